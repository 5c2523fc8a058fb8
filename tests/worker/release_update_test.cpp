// The release check in-process against a loopback TLS origin signed by a throwaway CA, with
// releases signed by an Ed25519 key made for the test. The installed executable is a stand-in in
// a private directory that the check is told is the running executable; the release that must
// pass its self-check is a copy of the real velnor-compute.
#include "worker/release_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "protocol/update.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using operational_events::Code;
using operational_events::Event;
using support::LoopbackServer;
using support::ReceivedRequest;
using support::ScriptedReply;
using worker::UpdateOutcome;

// RequestsCarryTheNodeToken searches the recorded request heads for this value as a bearer token.
const std::string kUpdateToken = "node-token-0123456789abcdefghijklmnopqrstuvwxyz";
// The bytes double as evidence: expect_failed compares the installed file with them after a
// refused check, and a release record counts as matching when it carries their digest.
const std::string kInstalled = "#!/bin/sh\nexit 0\n# the installed stand-in\n";
// Every failure prints this same line, whatever its cause. The cause is in the error chain, which
// check() returns separately.
const std::string kFailedLine = "update check failed; current version retained\n";

using support::read_file;

// The temporary stream is destroyed at the end of its statement, so the bytes are flushed and the
// file closed before chmod runs. Setting the mode afterwards makes it exact whatever the umask,
// and an existing file is truncated and takes the new mode too.
void write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0700) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
  ::chmod(path.c_str(), mode);
}

// Gives the lowercase or uppercase form that codec::hex_digest produces, which is the form the
// manifest's sha256 field is filled with here.
std::string digest_of(std::string_view bytes) {
  crypto::Sha256 hash;
  hash.update(bytes);
  return codec::hex_digest(hash.finish());
}

// The match runs through the protocol version and line end, so the path must be the whole target:
// "/release" does not match a request for "/release2" or "/release?x=1".
bool is_get(const ReceivedRequest& request, std::string_view path) {
  return request.head.starts_with("GET " + std::string(path) + " HTTP/1.1\r\n");
}

// A 200 answer whose body is sent chunked, so that no length is announced.
ScriptedReply chunked(std::string_view body) {
  // With no Content-Length the client cannot compare sizes up front and has to count the bytes as
  // they arrive.
  std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size[32];
  // Chunk sizes are hexadecimal: a body of 18 bytes is announced as "12".
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  text += size;
  text += body;
  // The first line end closes the data chunk; the zero-size chunk and blank line then mark a
  // complete body, so a short body reads as finished and not as a broken connection.
  text += "\r\n0\r\n\r\n";
  return ScriptedReply{.pieces = {text}};
}

// What the origin serves: the manifest's body and the release's answer, each replaceable.
struct Origin {
  // Guards the two fields below, which the server's handler reads while a test may be replacing
  // them.
  std::mutex mutex;
  std::string manifest;
  // While this is empty, the handler answers /release with 404.
  std::function<ScriptedReply()> release;
};

// Holds all that one check needs: a private directory with the installed file, the journal, a
// health monitor, a TLS client and an event recorder. A test calls serve(), adjusts config_ or the
// manifest, publishes, and then runs check(). serve() has to come first because it supplies the
// URLs and rewrites config_.updates.
class ReleaseUpdate : public testing::Test {
 protected:
  // The certificates are made once and shared by the tests of this suite. The PKI is built in the
  // directory's path, so the directory is created first and deleted last.
  static void SetUpTestSuite() {
    pki_dir_ = new support::TempDir();
    pki_ = new support::TestPki(pki_dir_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  // By the time this body runs the members are built, so store_ has already opened the database
  // file that config_.database names here.
  ReleaseUpdate() {
    write_file(installed_, kInstalled);
    config_.node_id = "node-1";
    config_.database = dir_.file("worker.sqlite3");
    worker_health::Settings settings;
    // A day is far longer than a test runs, so the monitor's periodic check should not come round
    // during one.
    settings.check_interval = 24h;
    monitor_.emplace(worker_health::Monitor::start(config_.database, std::move(settings)));
    security::ClientSettings client;
    // The origin's certificate comes from the test CA, which no system trust store holds. Without
    // this anchor the TLS handshake would fail before any rule of the update check was reached.
    client.extra_trust_anchors = pki_->ca_certificate;
    client_ = security::client(client);
  }

  static support::ServerOptions tls() {
    support::ServerOptions options;
    options.certificate = pki_->server_certificate;
    options.key = pki_->server_key;
    return options;
  }

  // An origin on TLS (or plain HTTP) serving origin_.manifest at /manifest and the release
  // answer at /release; everything else is 404.
  std::unique_ptr<LoopbackServer> serve(bool over_tls = true) {
    // The handler captures this fixture, so the returned server must be gone before the fixture
    // is. The tests keep it in a local variable, which ensures that.
    auto server = std::make_unique<LoopbackServer>(
        [this](const ReceivedRequest& request) {
          std::lock_guard lock(origin_.mutex);
          if (is_get(request, "/manifest")) return LoopbackServer::answer(200, origin_.manifest);
          // An unset release falls through to the 404 below, which the check reports as "binary
          // unavailable".
          if (is_get(request, "/release") && origin_.release) return origin_.release();
          return LoopbackServer::answer(404, "");
        },
        over_tls ? tls() : support::ServerOptions{});
    // The URLs can be filled in only once the server exists. Coordinator, manifest and release
    // share one origin, so the origin rule passes unless a test changes one of them.
    config_.coordinator_url = server->url("/");
    config::UpdateConfig updates;
    updates.manifest_url = server->url("/manifest");
    updates.public_key_base64 = key_.public_key_base64();
    updates.installed_binary = installed_;
    updates.allowed_targets = {std::string(build::kTarget)};
    updates.interval_seconds = 60;
    // Replaces the whole update section, so a test's own changes to config_.updates must follow
    // serve() and are lost at the next call.
    config_.updates = updates;
    return server;
  }

  // Size and digest are computed from the release bytes, so a manifest is truthful by default. A
  // test creates a mismatch by serving other bytes or by changing a field before publish() signs
  // it.
  update::Manifest manifest_for(const LoopbackServer& server, std::string_view release,
                                std::uint64_t sequence = 5) {
    update::Manifest manifest;
    manifest.sequence = sequence;
    manifest.version = "9.9.9";
    manifest.target = std::string(build::kTarget);
    manifest.url = server.url("/release");
    manifest.sha256 = digest_of(release);
    manifest.size = release.size();
    return manifest;
  }

  // Publishes `manifest` signed by the test key, and `release` as a plain answer.
  void publish(const update::Manifest& manifest, std::optional<std::string> release = {}) {
    // The lock covers manifest and release together, so a request sees either the old pair or the
    // new one.
    std::lock_guard lock(origin_.mutex);
    origin_.manifest = support::signed_envelope(key_, manifest.to_json());
    // Leaving out the release does not clear an earlier one; the previous answer, or the 404 of an
    // unset one, stays in force.
    if (release) {
      // The closure owns the bytes, so the answer can be given repeatedly and does not depend on
      // the caller's string.
      origin_.release = [body = std::move(*release)] { return LoopbackServer::answer(200, body); };
    }
  }

  struct Outcome {
    UpdateOutcome outcome;
    std::string failure;  // the failure's chain, empty when there is none
    std::string printed;  // what the check wrote to standard error
  };

  // Runs one check to its end on runtime_ and gathers its result. The installed file passes as the
  // running executable unless the caller names another.
  Outcome check(std::optional<std::filesystem::path> running = {}) {
    const worker::UpdateInputs inputs{
        .config = config_,
        .token = kUpdateToken,
        .client = client_,
        .store = store_,
        .probe = monitor_->probe(),
        .events = recorder_,
        .running_executable = running ? *running : installed_,
        .self_check_limit = self_check_limit_,
    };
    // The capture takes in whatever the process writes to standard error until GetCapturedStderr
    // ends it. Only one capture may be active at a time, so check() must not be called inside
    // another.
    testing::internal::CaptureStderr();
    const worker::UpdateResult result = runtime_.block_on(worker::check_release(inputs));
    Outcome outcome{result.outcome, "", testing::internal::GetCapturedStderr()};
    // The full chain is kept so that a test can match the outermost message and still show the
    // causes when it fails.
    if (result.failure) outcome.failure = errors::full_chain(result.failure);
    return outcome;
  }

  // Copies the codes under the lock that the recorder's callback takes when it appends.
  std::vector<Code> event_codes() {
    std::lock_guard lock(mutex_);
    std::vector<Code> codes;
    for (const Event& event : events_) codes.push_back(event.code);
    return codes;
  }

  // Looks in the directory that holds the installed executable, without descending, for names with
  // the download prefix.
  std::vector<std::string> leftover_downloads() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(worker::kDownloadPrefix)) names.push_back(name);
    }
    return names;
  }

  // Zero here shows that a refusal came before the download; is_get adds 1 for a match and 0
  // otherwise.
  std::size_t release_requests(const LoopbackServer& server) const {
    std::size_t count = 0;
    for (const ReceivedRequest& request : server.requests()) count += is_get(request, "/release");
    return count;
  }

  // Expects a failure with `message` at the head of its chain and everything left as it was.
  void expect_failed(const Outcome& outcome, std::string_view message) {
    EXPECT_EQ(outcome.outcome, UpdateOutcome::failed);
    // Just the start of the chain is compared, so causes that follow the message may vary.
    EXPECT_TRUE(outcome.failure.starts_with(message)) << outcome.failure;
    EXPECT_EQ(outcome.printed, kFailedLine);
    // Exactly one event is expected, so a test that runs several checks must clear events_ before
    // each.
    EXPECT_EQ(event_codes(), std::vector<Code>{Code::update_failed});
    EXPECT_EQ(read_file(installed_), kInstalled);
    EXPECT_TRUE(leftover_downloads().empty());
  }

  static support::TempDir* pki_dir_;
  static support::TestPki* pki_;

  runtime::Runtime runtime_{2, 2};
  support::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  std::filesystem::path installed_ = dir_.file("velnor-compute");
  config::WorkerConfig config_;
  // Tests assign a newly opened store here when they need a journal with no sequence in it.
  worker::WorkerStore store_ = worker::WorkerStore::open(dir_.file("worker.sqlite3"));
  std::optional<worker_health::Monitor> monitor_;
  security::Client client_ = security::client();
  support::SigningKey key_;
  Origin origin_;
  // Starts as the production limit; FailedSelfCheckChangesNothing shortens it so that a hanging
  // release ends soon.
  std::chrono::milliseconds self_check_limit_ = worker::kSelfCheckLimit;
  std::mutex mutex_;
  std::vector<Event> events_;
  // Declared after mutex_ and events_, which its callback uses. Members are destroyed in reverse
  // order, so the recorder goes before them.
  operational_events::Recorder recorder_{[this](Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }};
};

support::TempDir* ReleaseUpdate::pki_dir_ = nullptr;
support::TestPki* ReleaseUpdate::pki_ = nullptr;

TEST_F(ReleaseUpdate, CompanionFilesAreNamedAfterTheInstalledExecutable) {
  EXPECT_EQ(worker::previous_path("/opt/velnor/velnor-compute"),
            "/opt/velnor/velnor-compute.previous");
  EXPECT_EQ(worker::release_record_path("/opt/velnor/velnor-compute"),
            "/opt/velnor/velnor-compute.release.json");
  // The record's suffix replaces an extension, so worker.bin gives worker.release.json, whereas
  // ".previous" is appended to the full name. velnor-compute has no extension, which makes the two
  // look alike above.
  EXPECT_EQ(worker::release_record_path("/opt/velnor/worker.bin"),
            "/opt/velnor/worker.release.json");
}

// The manifest body is read up to 65536 bytes; one more is refused before it is parsed.
TEST_F(ReleaseUpdate, ManifestBodyLimit) {
  for (const std::size_t length : {std::size_t{65536}, std::size_t{65537}}) {
    SCOPED_TRACE(length);
    events_.clear();
    const auto server = serve();
    const update::Manifest manifest = manifest_for(*server, "release");
    // Journalling the manifest's own sequence gives an accepted body a quiet end at not_newer,
    // with no download needed.
    store_.set_state(worker::kUpdateSequenceKey, manifest.sequence);
    std::string body = support::signed_envelope(key_, manifest.to_json());
    // JSON permits trailing whitespace, so the padding changes the length but not the signed
    // content.
    body.append(length - body.size(), ' ');
    {
      // Set directly because publish() would sign and store an envelope without the padding.
      std::lock_guard lock(origin_.mutex);
      origin_.manifest = body;
    }
    const Outcome outcome = check();
    if (length == 65536) {
      EXPECT_EQ(outcome.outcome, UpdateOutcome::not_newer) << outcome.failure;
    } else {
      expect_failed(outcome, "manifest too large");
    }
  }
}

TEST_F(ReleaseUpdate, RefusedManifests) {
  struct Case {
    const char* name;
    std::function<void(update::Manifest&, config::UpdateConfig&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"target not in allowed_targets",
       [](update::Manifest&, config::UpdateConfig& updates) {
         // Replaces the list, so this build's own target is no longer in it.
         updates.allowed_targets = {"x86_64-unknown-linux-gnu-other"};
       },
       "release target is not allowed"},
      {"allowed target that is not this build's",
       [](update::Manifest& manifest, config::UpdateConfig& updates) {
         // Being on the list is not enough: the manifest's target must also be the one this build
         // was made for.
         manifest.target = "aarch64-apple-darwin-other";
         updates.allowed_targets.push_back(manifest.target);
       },
       "release target is not allowed"},
      {"binary on another origin",
       [](update::Manifest& manifest, config::UpdateConfig&) {
         // The port is part of an origin, so port 1 alone would set this URL apart.
         manifest.url = "https://localhost:1/release";
       },
       "update URL must use the coordinator origin"},
      {"binary over plain HTTP on another origin",
       [](update::Manifest& manifest, config::UpdateConfig&) {
         // Replaces the five letters of "https", leaving host and port alone. The scheme belongs
         // to the origin too, so the origin rule refuses this before the HTTPS rule is reached.
         manifest.url.replace(0, 5, "http");
       },
       "update URL must use the coordinator origin"},
      {"manifest on another origin",
       [](update::Manifest&, config::UpdateConfig& updates) {
         // Here the configuration is at fault, so the refusal does not depend on what any manifest
         // says.
         updates.manifest_url = "https://localhost:1/manifest";
       },
       "update URL must use the coordinator origin"},
      {"another signing key",
       [](update::Manifest&, config::UpdateConfig& updates) {
         // The envelope is still signed by key_, while the configuration now holds the public half
         // of a fresh key pair.
         updates.public_key_base64 = support::SigningKey().public_key_base64();
       },
       "update signature invalid"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    events_.clear();
    const auto server = serve();
    update::Manifest manifest = manifest_for(*server, "release");
    // Must run between serve(), which fills config_.updates, and publish(), which signs. A changed
    // manifest therefore has a valid signature and is refused for its content.
    test.change(manifest, *config_.updates);
    publish(manifest, "release");
    expect_failed(check(), test.message);
    // A refused manifest must not lead to a request for the binary.
    EXPECT_EQ(release_requests(*server), 0u);
  }
}

// With an http origin the binary URL is on the coordinator's origin but not on HTTPS.
TEST_F(ReleaseUpdate, PlainHttpBinaryIsRefused) {
  // Coordinator, manifest and binary are all on the same http origin, so the origin rule passes
  // and the manifest is read; the binary's scheme is what stops the check.
  const auto server = serve(false);
  publish(manifest_for(*server, "release"), "release");
  expect_failed(check(), "binary download requires HTTPS");
  EXPECT_EQ(release_requests(*server), 0u);
}

TEST_F(ReleaseUpdate, UnavailableManifest) {
  const auto server = serve();
  // The handler answers 404 to this path. The change follows serve(), which would otherwise
  // overwrite it.
  config_.updates->manifest_url = server->url("/missing");
  expect_failed(check(), "manifest unavailable");
}

// Both requests carry the node token.
TEST_F(ReleaseUpdate, RequestsCarryTheNodeToken) {
  const auto server = serve();
  // No release is published, so the second request gets a 404. That ends the check after both
  // requests have been sent, with nothing to install.
  publish(manifest_for(*server, "release"));
  expect_failed(check(), "binary unavailable");
  const std::vector<ReceivedRequest> requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const ReceivedRequest& request : requests) {
    // The line ends on both sides make this match a complete header line, so a longer token or a
    // header name with a prefix would not pass.
    EXPECT_NE(request.head.find("\r\nAuthorization: Bearer " + kUpdateToken + "\r\n"),
              std::string::npos)
        << request.head;
  }
}

// A release no newer than the journal's sequence or a matching record's ends the check quietly.
TEST_F(ReleaseUpdate, SameSequenceIsNotNewer) {
  struct Case {
    const char* name;
    std::uint64_t journal;
    std::optional<std::uint64_t> record;  // a record that matches the installed executable
  };
  // The published manifest has sequence 5, the default of manifest_for, so the cases cover equal
  // and larger journal values and an equal record.
  const std::vector<Case> cases = {
      {"journal equal", 5, std::nullopt},
      {"journal larger", 6, std::nullopt},
      {"matching record equal", 0, 5},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    support::TempDir dir;
    // A new journal for each case, so that the sequence of the case before cannot decide this one.
    store_ = worker::WorkerStore::open(dir.file("worker.sqlite3"));
    events_.clear();
    const auto server = serve();
    const update::Manifest manifest = manifest_for(*server, "release");
    // Zero stands for no entry. In the last case the journal is therefore empty and the record
    // alone must stop the check.
    if (test.journal != 0) store_.set_state(worker::kUpdateSequenceKey, test.journal);
    std::filesystem::remove(worker::release_record_path(installed_));
    if (test.record) {
      update::Manifest record = manifest;
      record.sequence = *test.record;
      // The digest ties the record to the installed file. The size stays at the 7 bytes of
      // "release", so a match on the digest is enough.
      record.sha256 = digest_of(kInstalled);
      write_file(worker::release_record_path(installed_), record.to_json(), 0600);
    }
    publish(manifest, "release");
    const Outcome outcome = check();
    EXPECT_EQ(outcome.outcome, UpdateOutcome::not_newer) << outcome.failure;
    // Being up to date is no failure: nothing is printed, no event is recorded and the binary is
    // not requested.
    EXPECT_EQ(outcome.printed, "");
    EXPECT_TRUE(event_codes().empty());
    EXPECT_EQ(release_requests(*server), 0u);
  }
}

// A record that is missing, unreadable or describes another executable does not count: the check
// goes on to the download (which this origin does not have).
TEST_F(ReleaseUpdate, MissingOrForeignRecordDoesNotBlock) {
  struct Case {
    const char* name;
    std::optional<std::string> record;
  };
  update::Manifest foreign;
  // Higher than the published 5, so if this record counted the check would end as not_newer and
  // the test would notice.
  foreign.sequence = 9;
  foreign.version = "9.0.0";
  foreign.target = std::string(build::kTarget);
  foreign.url = "https://127.0.0.1/release";
  // The digest of other bytes than the installed ones is what makes the record foreign.
  foreign.sha256 = digest_of("another executable");
  foreign.size = 18;
  const std::vector<Case> cases = {
      {"deleted", std::nullopt},
      {"foreign", foreign.to_json()},
      {"not a manifest", std::string("{\"sequence\":")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    events_.clear();
    const auto server = serve();
    std::filesystem::remove(worker::release_record_path(installed_));
    if (test.record) write_file(worker::release_record_path(installed_), *test.record, 0600);
    // Below the published 5, so the journal does not end the check either.
    store_.set_state(worker::kUpdateSequenceKey, 1);
    publish(manifest_for(*server, "release"));
    expect_failed(check(), "binary unavailable");
    // The one request proves that the check got past the record and on to the download.
    EXPECT_EQ(release_requests(*server), 1u);
  }
}

TEST_F(ReleaseUpdate, InstalledBinaryMustBeTheRunningOne) {
  const auto server = serve();
  publish(manifest_for(*server, "release"), "release");
  const std::filesystem::path other = dir_.file("other-copy");
  // The copy has the same bytes as the installed file, so the refusal rests on which file is
  // running and not on its content.
  write_file(other, kInstalled);
  expect_failed(check(other), "configured update executable differs from running executable");
  EXPECT_EQ(release_requests(*server), 0u);
}

// The body is checked against the signed length and digest while it arrives; nothing of a
// refused download is left behind.
TEST_F(ReleaseUpdate, RefusedDownloads) {
  // 17 bytes long. The cases vary it by one byte: 18 chunked bytes break the size limit, while 16
  // end early and are caught by the final integrity check.
  const std::string release = "#!/bin/sh\nexit 0\n";
  struct Case {
    const char* name;
    std::function<ScriptedReply()> reply;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one byte over, no length", [&] { return chunked(release + "x"); },
       "binary exceeds declared size"},
      {"one byte short, no length", [&] { return chunked(release.substr(1)); },
       "binary integrity check failed"},
      {"announced length differs", [&] { return LoopbackServer::answer(200, release + "x"); },
       "binary size differs from manifest"},
      {"changed digest",
       [&] {
         std::string changed = release;
         // The second to last byte is the "0" of "exit 0", so the length stays at 17 and the
         // digest alone gives the change away.
         changed[changed.size() - 2] = '1';
         return LoopbackServer::answer(200, changed);
       },
       "binary integrity check failed"},
      {"not found", [] { return LoopbackServer::answer(404, ""); }, "binary unavailable"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    events_.clear();
    const auto server = serve();
    // Signs a truthful manifest for the unchanged release; the case's own reply is put in place
    // afterwards.
    publish(manifest_for(*server, release));
    {
      std::lock_guard lock(origin_.mutex);
      origin_.release = test.reply;
    }
    expect_failed(check(), test.message);
    // No backup, no record and no journal entry may appear, since the check stopped before
    // activation. A sequence that was not set reads as 0.
    EXPECT_FALSE(std::filesystem::exists(worker::previous_path(installed_)));
    EXPECT_FALSE(std::filesystem::exists(worker::release_record_path(installed_)));
    EXPECT_EQ(store_.state(worker::kUpdateSequenceKey), 0);
  }
}

// A release that fails its self-check, by its status or by running too long, changes nothing.
TEST_F(ReleaseUpdate, FailedSelfCheckChangesNothing) {
  struct Case {
    const char* name;
    std::string release;
    const char* message;
  };
  // The first script fails only when its argument is self-check, so it also pins that argument.
  // The third has an ELF signature followed by text, 15 bytes in all, so the system refuses to
  // start it.
  const std::vector<Case> cases = {
      {"exits 1", "#!/bin/sh\n[ \"$1\" = self-check ] && exit 1\nexit 0\n",
       "new executable self-check failed"},
      {"outlives the limit", "#!/bin/sh\nexec /bin/sleep 60\n",
       "new executable self-check timed out"},
      {"cannot be executed",
       std::string("\x7f"
                   "ELF not really",
                   15),
       "start child process"},
  };
  // Far below the 60 seconds the second script sleeps, so the time limit ends it.
  self_check_limit_ = 1s;
  const std::string previous = "the previous executable";
  // Not a valid manifest, so it does not count as a record and the check still reaches the
  // self-check. Its exact bytes show later whether the file was touched.
  const std::string record = "{\"an\":\"old record\"}";
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    events_.clear();
    write_file(worker::previous_path(installed_), previous);
    write_file(worker::release_record_path(installed_), record, 0600);
    const auto server = serve();
    // Manifest and body agree, so the download passes and the self-check is the step that fails.
    publish(manifest_for(*server, test.release), test.release);
    expect_failed(check(), test.message);
    // The earlier backup must survive a failed release; losing it would leave nothing older to go
    // back to.
    EXPECT_EQ(read_file(worker::previous_path(installed_)), previous);
    EXPECT_EQ(read_file(worker::release_record_path(installed_)), record);
    EXPECT_EQ(store_.state(worker::kUpdateSequenceKey), 0);
  }
}

// The real executable, as a release: it passes its self-check and takes the installed one's
// place, with the old one kept, the release recorded and the sequence journaled.
TEST_F(ReleaseUpdate, ActivatesAVerifiedRelease) {
  support::write_release_copy(dir_.file("release-source"));
  std::string release = read_file(dir_.file("release-source"));
  ASSERT_FALSE(release.empty());
  // Trailing bytes keep the executable runnable and make this release its own file.
  release += "\nrelease 9.9.9\n";
  const auto server = serve();
  // Sequence 7 against a journalled 3 makes the release newer.
  const update::Manifest manifest = manifest_for(*server, release, 7);
  store_.set_state(worker::kUpdateSequenceKey, 3);
  publish(manifest, release);

  const Outcome outcome = check();
  EXPECT_EQ(outcome.outcome, UpdateOutcome::activated) << outcome.failure;
  EXPECT_EQ(outcome.printed, "verified update activated; supervisor restart requested\n");
  EXPECT_EQ(event_codes(), std::vector<Code>{Code::update_activated});
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both executables on a mismatch.
  EXPECT_TRUE(read_file(installed_) == release);
  EXPECT_EQ(read_file(worker::previous_path(installed_)), kInstalled);
  // The record is the manifest's JSON byte for byte, which lets a later check compare its digest
  // with the installed file.
  EXPECT_EQ(read_file(worker::release_record_path(installed_)), manifest.to_json());
  EXPECT_EQ(store_.state(worker::kUpdateSequenceKey), 7);
  EXPECT_TRUE(leftover_downloads().empty());
  struct stat info {};
  ASSERT_EQ(::stat(installed_.c_str(), &info), 0);
  // The mask keeps the set-user-ID, set-group-ID and sticky bits as well, so none of them may be
  // set on the activated file.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // The record now describes the installed executable: the same release is not newer, even for
  // a journal that lost its sequence.
  support::TempDir fresh;
  // This journal has no sequence, and the origin still serves sequence 7, so the record beside the
  // executable must decide.
  store_ = worker::WorkerStore::open(fresh.file("worker.sqlite3"));
  events_.clear();
  EXPECT_EQ(check().outcome, UpdateOutcome::not_newer);
  EXPECT_TRUE(event_codes().empty());
}

}  // namespace
