/*
 * Checks how facts about a host's tools and database certificate are written to a record in a
 * private runtime directory, and how that record is read back and accepted only while fresh. The
 * fixtures give each test a new temporary directory: one writes records by hand and reads them
 * against a manual clock, the other runs the helper over made-up tool directories and decodes its
 * record. The remaining tests call the certificate, digest, directory and attestation functions
 * directly. The tests need the openssl command, ffmpeg and ffprobe in /usr/bin, and the right to
 * change a file's owner.
 */
#include "desktop/local_runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The test clock starts at the real time: the certificates made here are valid from now on.
const std::int64_t kNow = timekeeping::system_clock().now_unix();
const char* const kNonce = "6f1c2a3b-4d5e-4f60-8a1b-2c3d4e5f6a7b";

using support::read_file;

using support::write_file;

// Returns void because ASSERT_EQ can only be used in such a function. A failure marks the test as
// failed but ends only this call, so certificate still goes on to read the file. The arguments
// reach the shell unquoted, so paths and names must hold no blanks.
void openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A self-signed certificate with the given subject alternative names ("" for none), as PEM.
std::string certificate(const fs::path& directory, const std::string& name,
                        const std::string& san) {
  // The private key stays beside the certificate, where a later test reads it as "late.key".
  const fs::path key = directory / (name + ".key");
  const fs::path pem = directory / (name + ".pem");
  std::string arguments =
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
      "-subj /CN=" +
      name + " -keyout " + key.string() + " -out " + pem.string();
  if (!san.empty()) arguments += " -addext subjectAltName=" + san;
  openssl(arguments);
  return read_file(pem);
}

// Runs read_record on hand-written JSON. The manual clock stands still unless a test moves it, so
// the edges of the freshness window can be tested to the second however long a test takes.
class LocalRuntimeRecord : public ::testing::Test {
 protected:
  LocalRuntimeRecord() : clock_(kNow), directory_(temp_.file("worker.runtime")) {
    fs::create_directory(directory_);
    ::chmod(directory_.c_str(), 0700);
  }

  // Lets the reader's error pass to the test. Each call replaces the record of the one before.
  local_runtime::RuntimeTrust read(std::string_view text) {
    support::write_private_file(directory_ / "host-assets.json", text);
    return local_runtime::read_record(directory_, codec::parse_uuid(kNonce), clock_);
  }
  // An empty result means that the record was accepted.
  std::string failure(std::string_view text) {
    support::write_private_file(directory_ / "host-assets.json", text);
    try {
      local_runtime::read_record(directory_, codec::parse_uuid(kNonce), clock_);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  // trust and ca are inserted as raw JSON, so a digest has to bring its own quotes. Without a time
  // the record is dated by the manual clock and so is fresh, even after a test has moved that
  // clock.
  std::string record(std::string_view trust, std::optional<std::int64_t> at = {},
                     std::string_view nonce = kNonce, int schema = 1,
                     std::string_view ca = "null") const {
    const std::int64_t created = at.value_or(clock_.now_unix());
    return "{\"schema\":" + std::to_string(schema) + ",\"nonce\":\"" + std::string(nonce) +
           "\",\"created\":" + std::to_string(created) + ",\"trust\":" + std::string(trust) +
           ",\"ca_sha256\":" + std::string(ca) + "}";
  }
  static std::string tools(const std::string& ffmpeg, const std::string& ffmpeg_digest,
                           const std::string& ffprobe, const std::string& ffprobe_digest) {
    return "{\"tools\":{\"ffmpeg\":{\"path\":\"" + ffmpeg + "\",\"sha256\":\"" + ffmpeg_digest +
           "\"},\"ffprobe\":{\"path\":\"" + ffprobe + "\",\"sha256\":\"" + ffprobe_digest + "\"}}}";
  }

  support::TempDir temp_;
  timekeeping::ManualClock clock_;
  // Has to stay below temp_: members are initialized in order of declaration, and the constructor
  // builds this path from temp_.
  fs::path directory_;
};

TEST_F(LocalRuntimeRecord, SizeFreshnessAndNonce) {
  std::string padded = record("{}");
  // Blanks at the end leave the JSON unchanged but count towards its size: 16384 bytes are
  // accepted and 16385 refused.
  padded += std::string(16384 - padded.size(), ' ');
  EXPECT_NO_THROW(read(padded));
  EXPECT_EQ(failure(padded + " "), "host assets record too large");

  struct Case {
    std::string text;
    std::string expected;
  };
  // The window includes both ends, 30 seconds old and 5 seconds ahead; 31 and 6 are refused. A
  // wrong schema or nonce gives the same message as a wrong time. The nonce is compared as a UUID
  // value, so capitals without hyphens match kNonce, while text that is no UUID has its own error.
  // The last row is the array form, with schema, nonce, created, trust and ca_sha256 by position
  // and trust itself as three nulls.
  const std::vector<Case> cases = {
      {record("{}", kNow - 30), ""},
      {record("{}", kNow + 5), ""},
      {record("{}", kNow - 31), "stale host assets record"},
      {record("{}", kNow + 6), "stale host assets record"},
      {record("{}", kNow, kNonce, 2), "stale host assets record"},
      {record("{}", kNow, "00000000-0000-4000-8000-000000000000"), "stale host assets record"},
      {record("{}", kNow, "6F1C2A3B4D5E4F608A1B2C3D4E5F6A7B"), ""},
      {record("{}", kNow, "not-a-uuid"), "invalid UUID"},
      {" [1,\"" + std::string(kNonce) + "\"," + std::to_string(kNow) + ",[null,null,null],null] ",
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.text), c.expected) << c.text;
}

TEST_F(LocalRuntimeRecord, StrictDecoding) {
  const local_runtime::RuntimeTrust empty = read(record("{}"));
  EXPECT_FALSE(empty.postgres || empty.tools || empty.nvidia_smi);
  // Unknown fields are refused at each level, in the record, in trust and in a tool entry, even
  // when their value is null.
  const std::vector<std::string> refused = {
      record("{}") + "x",
      "{\"schema\":1,\"nonce\":\"" + std::string(kNonce) + "\",\"created\":1,\"trust\":{},\"x\":1}",
      record("{\"extra\":null}"),
      record("{\"nvidia_smi\":{\"path\":\"/usr/bin/nvidia-smi\",\"sha256\":\"\",\"x\":1}}"),
  };
  for (const std::string& text : refused) EXPECT_NE(failure(text), "") << text;
}

TEST_F(LocalRuntimeRecord, ToolRules) {
  // Taken from the installed programs, so the test is not tied to one build of them.
  const std::string ffmpeg = codec::sha256_hex(read_file("/usr/bin/ffmpeg"));
  const std::string ffprobe = codec::sha256_hex(read_file("/usr/bin/ffprobe"));
  const local_runtime::RuntimeTrust trust =
      read(record(tools("/usr/bin/ffmpeg", ffmpeg, "/usr/bin/ffprobe", ffprobe)));
  ASSERT_TRUE(trust.tools);
  EXPECT_EQ(trust.tools->ffmpeg.path, "/usr/bin/ffmpeg");
  EXPECT_EQ(trust.tools->ffprobe.sha256, ffprobe);

  struct Case {
    std::string ffmpeg_path;
    std::string ffmpeg_digest;
    std::string expected;
  };
  const std::string invalid = "invalid local tool attestation";
  // A wrong directory, a wrong file name and a digest of 63 characters share one message. A digest
  // of the right length that does not match gives "local tool changed", and capitals never match.
  // The last path has an accepted form, so it gets as far as the file system and fails because
  // nothing is there.
  const std::vector<Case> cases = {
      {"/usr/libexec/ffmpeg", ffmpeg, invalid},
      {"/opt/local/bin/ffmpeg", ffmpeg, invalid},
      {"/usr/bin/ffmpeg-7", ffmpeg, invalid},
      {"/usr/bin/ffmpeg", ffmpeg.substr(1), invalid},
      {"/usr/bin/ffmpeg", ffprobe, "local tool changed"},
      {"/usr/bin/ffmpeg", std::string(64, 'A'), "local tool changed"},
      {"/usr/local/ffmpeg-7.1/bin/ffmpeg", ffmpeg, "No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string text =
        failure(record(tools(c.ffmpeg_path, c.ffmpeg_digest, "/usr/bin/ffprobe", ffprobe)));
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.ffmpeg_path << ": " << text;
  }
}

TEST_F(LocalRuntimeRecord, PostgresCertificateRules) {
  const std::string pem = certificate(temp_.path(), "db", "DNS:localhost,IP:127.0.0.1");
  // The certificate is valid from the moment it was made, which can be later than kNow. Without
  // this step the reader could find it not yet valid.
  clock_.set_unix(timekeeping::system_clock().now_unix());
  const std::string digest = codec::sha256_hex(pem);
  // The name carries the digest of the PEM text, the same value that the record gives as
  // ca_sha256.
  const fs::path ca = directory_ / ("postgres-" + digest + ".pem");
  support::write_private_file(ca, pem);
  const auto postgres = [](const fs::path& file, const std::string& name) {
    return "{\"postgres\":{\"ca_file\":\"" + file.string() + "\",\"server_name\":\"" + name +
           "\"}}";
  };
  const std::string quoted = "\"" + digest + "\"";
  const local_runtime::RuntimeTrust trust =
      read(record(postgres(ca, "localhost"), std::nullopt, kNonce, 1, quoted));
  ASSERT_TRUE(trust.postgres);
  EXPECT_EQ(trust.postgres->server_name, "localhost");

  // The right name and content, but one level above the runtime directory, so only the place is
  // wrong.
  const fs::path elsewhere = temp_.file("postgres-" + digest + ".pem");
  support::write_private_file(elsewhere, pem);
  const std::string other_digest = std::string(64, '1');
  struct Case {
    std::string trust;
    std::string ca;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {postgres(ca, "localhost"), "null", "certificate hash required"},
      {postgres(ca, "localhost"), "\"abc\"", "invalid certificate path"},
      {postgres(elsewhere, "localhost"), quoted, "invalid certificate path"},
      {postgres(ca, "localhost"), "\"" + other_digest + "\"", "invalid certificate path"},
      {postgres(ca, "LOCALHOST"), quoted, "local certificate changed"},
      {postgres(ca, "127.0.0.1"), quoted, "local certificate changed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(record(c.trust, std::nullopt, kNonce, 1, c.ca)), c.expected)
        << c.trust << c.ca;
  }
  // Upper-case digests name the file but never match the computed digest.
  std::string upper = digest;
  // The cast is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const fs::path upper_ca = directory_ / ("postgres-" + upper + ".pem");
  support::write_private_file(upper_ca, pem);
  EXPECT_EQ(failure(record(postgres(upper_ca, "localhost"), std::nullopt, kNonce, 1,
                           "\"" + upper + "\"")),
            "local certificate changed");
  ::chmod(ca.c_str(), 0644);
  // The same record was accepted above; only the mode of the certificate file has changed.
  EXPECT_NE(failure(record(postgres(ca, "localhost"), std::nullopt, kNonce, 1, quoted)), "");
}

TEST(LocalRuntimeCertificate, NamesAndRefusals) {
  support::TempDir temp;
  const timekeeping::Clock& now = timekeeping::system_clock();
  struct Case {
    std::string san;
    std::string expected;
  };
  // A DNS name is preferred to an address, wildcard names are passed over, and letters keep their
  // case. IPv6 addresses come back in short form: 2001:db8:0:0:1:0:0:1 has two zero runs of equal
  // length and the first is shortened, giving 2001:db8::1:0:0:1. The subject does not stand in for
  // a missing name: the last certificate has the common name c7 and is still refused.
  const std::vector<Case> cases = {
      {"DNS:db.local,IP:10.0.0.1", "db.local"},
      {"IP:127.0.0.1", "127.0.0.1"},
      {"DNS:*.example.org,IP:127.0.0.1", "127.0.0.1"},
      {"DNS:*.example.org,DNS:Second.Host", "Second.Host"},
      {"IP:::1", "::1"},
      {"IP:2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"email:a@example.org", "local certificate has no supported SAN"},
      {"", "local certificate has no SAN"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string pem = certificate(temp.path(), fmt::format("c{}", index++), c.san);
    // A wrong name is turned into an error, so one comparison serves both kinds of row: accepted
    // rows expect "", and a mismatch shows the name that came back.
    EXPECT_EQ(support::error_of([&] {
                const std::string name = local_runtime::certificate_name(pem, now);
                if (name != c.expected) throw errors::fixed_message("name " + name);
              }),
              c.san.starts_with("email") || c.san.empty() ? c.expected : "")
        << c.san;
  }
  const std::string pem = certificate(temp.path(), "late", "DNS:localhost");
  // The certificate lasts 30 days, so 40 days ahead is past its end; the clock below is a day
  // before its start.
  const timekeeping::ManualClock later(timekeeping::system_clock().now_unix() + 40 * 86400);
  EXPECT_EQ(support::error_of([&] { local_runtime::certificate_name(pem, later); }),
            "local certificate is not currently valid");
  const timekeeping::ManualClock earlier(timekeeping::system_clock().now_unix() - 86400);
  EXPECT_EQ(support::error_of([&] { local_runtime::certificate_name(pem, earlier); }),
            "local certificate is not currently valid");

  // Only the first block counts, whatever it holds.
  const std::string key = read_file(temp.file("late.key"));
  EXPECT_EQ(support::error_of([&] { local_runtime::certificate_name(key + pem, now); }),
            "invalid local certificate");
  EXPECT_EQ(support::error_of([&] { local_runtime::certificate_name("no pem", now); }),
            "invalid local certificate");
}

TEST(LocalRuntimeAssets, DigestAndNvidiaRules) {
  support::TempDir temp;
  const fs::path file = temp.file("asset");
  write_file(file, "abc", 0644);
  // The limit is inclusive: three bytes pass with a limit of 3 and fail with 2. Mode 0644 is no
  // obstacle here.
  EXPECT_EQ(local_runtime::asset_digest(file, 3), codec::sha256_hex("abc"));
  EXPECT_EQ(support::error_of([&] { local_runtime::asset_digest(file, 2); }),
            "local asset must be a bounded regular file");
  EXPECT_EQ(support::error_of([&] { local_runtime::asset_digest(temp.path(), 1 << 20); }),
            "local asset must be a bounded regular file");
  fs::create_symlink(file, temp.file("link"));
  // The link is refused although its target passed above.
  EXPECT_NE(support::error_of([&] { local_runtime::asset_digest(temp.file("link"), 10); }), "");

  const std::string invalid = "invalid local NVIDIA tool attestation";
  EXPECT_EQ(support::error_of([] {
              local_runtime::verify_nvidia_smi({"", std::string(64, '0')});
            }),
            invalid);
  // The digest is right, so the refusal comes from the path.
  EXPECT_EQ(support::error_of([&] {
              local_runtime::verify_nvidia_smi({file, codec::sha256_hex("abc")});
            }),
            invalid);
}

TEST(LocalRuntimeDirectory, PrivateDirectoryRules) {
  support::TempDir temp;
  const fs::path good = temp.file("good");
  fs::create_directory(good);
  ::chmod(good.c_str(), 0700);
  const fs::path open = temp.file("open");
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  const fs::path foreign = temp.file("foreign");
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  // Giving a directory away needs privilege, so the test stops here under an ordinary account. The
  // id only has to differ from the one running the test.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::create_symlink(good, temp.file("link"));
  write_file(temp.file("file"), "", 0600);
  // Points back to the temporary directory, so "up/good" reaches the accepted directory by a path
  // that is not its real one.
  fs::create_directory_symlink(temp.path(), temp.file("up"));

  struct Case {
    fs::path path;
    std::string expected;
  };
  // A link in the last place is refused as no directory, even though its target is accepted, and a
  // link further up as not canonical. A trailing slash changes nothing.
  const std::vector<Case> cases = {
      {good, ""},
      {good.string() + "/", ""},
      {"relative", "absolute private directory required"},
      {"", "absolute private directory required"},
      {temp.file("link"), "private directory required"},
      {temp.file("file"), "private directory required"},
      {open, "private account directory required"},
      {foreign, "private account directory required"},
      {temp.file("up") / "good", "canonical private directory required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::error_of([&] { local_runtime::private_directory(c.path); }), c.expected)
        << c.path;
  }
}

// The helper's tool search over candidate directories in a trusted root.
class LocalRuntimeHelper : public ::testing::Test {
 protected:
  LocalRuntimeHelper() : runtime_(temp_.file("worker.runtime")) {
    fs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    search_.trusted_prefixes = {trusted_.path()};
    for (const char* name : {"first", "second"}) {
      fs::create_directory(trusted_.file(name));
      ::chmod(trusted_.file(name).c_str(), 0755);
      // The list is searched in order, so "first" is tried before "second".
      search_.candidates.push_back(trusted_.file(name));
    }
  }

  // The content is plain text that could not run as a program, so acceptance rests on the file's
  // attributes.
  void tool(const fs::path& path, std::string_view content, mode_t mode = 0755) {
    write_file(path, content, mode);
  }
  // The record as written (the reader would refuse tools outside its fixed locations, and the
  // trusted root lies outside them).
  local_runtime::Record written() {
    return json::from_text<local_runtime::Record>(read_file(runtime_ / "host-assets.json"));
  }

  support::TempDir temp_;
  support::TrustedDir trusted_;
  fs::path runtime_;
  local_runtime::SearchPaths search_;
};

TEST_F(LocalRuntimeHelper, FindsTheFirstTrustworthyPair) {
  // A group-writable ffmpeg in the first candidate is passed over for the second.
  tool(trusted_.file("first") / "ffmpeg", "one", 0775);
  // This ffprobe breaks no rule, but the tools are taken as a pair, so the bad ffmpeg beside it
  // rules it out too.
  tool(trusted_.file("first") / "ffprobe", "one-probe");
  fs::create_directories(trusted_.file("second-7.1"));
  ::chmod(trusted_.file("second-7.1").c_str(), 0755);
  tool(trusted_.file("second-7.1") / "ffmpeg", "two");
  tool(trusted_.file("second") / "ffprobe", "two-probe");
  fs::create_symlink(trusted_.file("second-7.1") / "ffmpeg", trusted_.file("second") / "ffmpeg");

  local_runtime::run_helper_searching(runtime_, codec::parse_uuid(kNonce), search_);
  const local_runtime::Record record = written();
  EXPECT_EQ(record.schema, 1u);
  EXPECT_EQ(record.nonce, kNonce);
  EXPECT_FALSE(record.ca_sha256);
  ASSERT_TRUE(record.trust.tools);
  // The link in "second" is resolved, so the record names the real file and not the candidate
  // path.
  EXPECT_EQ(record.trust.tools->ffmpeg.path, trusted_.file("second-7.1") / "ffmpeg");
  EXPECT_EQ(record.trust.tools->ffmpeg.sha256, codec::sha256_hex("two"));
  EXPECT_EQ(record.trust.tools->ffprobe.path, trusted_.file("second") / "ffprobe");
  const std::string text = read_file(runtime_ / "host-assets.json");
  // Absent parts are not all written alike: nvidia_smi is left out, while postgres appears as
  // null.
  EXPECT_EQ(text.find("nvidia_smi"), std::string::npos) << text;
  EXPECT_NE(text.find("\"trust\":{\"postgres\":null,\"tools\":{"), std::string::npos) << text;
  struct stat status {};
  ASSERT_EQ(::stat((runtime_ / "host-assets.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(LocalRuntimeHelper, SkipsToolsThatFailTheRules) {
  struct Case {
    std::string name;
    mode_t mode;
    bool hard_link;
  };
  const std::vector<Case> cases = {
      {"no execute bit", 0644, false}, {"two links", 0755, true}, {"world writable", 0757, false}};
  for (const Case& c : cases) {
    tool(trusted_.file("first") / "ffmpeg", "a", c.mode);
    tool(trusted_.file("first") / "ffprobe", "b");
    if (c.hard_link) fs::create_hard_link(trusted_.file("first") / "ffmpeg", trusted_.file("x"));
    local_runtime::run_helper_searching(runtime_, codec::parse_uuid(kNonce), search_);
    // A rejected pair is no error: the record is still written, without tools.
    EXPECT_FALSE(written().trust.tools) << c.name;
    // Brings the link count of ffmpeg back to one for the next row. In rows without a link there
    // is nothing to remove, which is not an error.
    fs::remove(trusted_.file("x"));
  }
  // Outside every trusted prefix.
  tool(trusted_.file("first") / "ffmpeg", "a");
  // The pair now meets the rules on mode and links, so only the prefix can rule it out.
  search_.trusted_prefixes = {"/Applications"};
  local_runtime::run_helper_searching(runtime_, codec::parse_uuid(kNonce), search_);
  EXPECT_FALSE(written().trust.tools);
  EXPECT_NE(read_file(runtime_ / "host-assets.json").find("\"tools\":null"), std::string::npos);
}

TEST_F(LocalRuntimeHelper, RefusesUnsafePlaces) {
  const codec::Uuid nonce = codec::parse_uuid(kNonce);
  // An existing record that is not private makes the write fail and leaves no temporary file.
  write_file(runtime_ / "host-assets.json", "{}", 0644);
  EXPECT_NE(
      support::error_of([&] { local_runtime::run_helper_searching(runtime_, nonce, search_); }),
      "");
  for (const auto& entry : fs::directory_iterator(runtime_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
  // Removed so that the last check can show that the refused runs wrote nothing.
  fs::remove(runtime_ / "host-assets.json");

  ::chmod(runtime_.c_str(), 0755);
  EXPECT_EQ(
      support::error_of([&] { local_runtime::run_helper_searching(runtime_, nonce, search_); }),
      "private account directory required");
  ::chmod(runtime_.c_str(), 0700);
  ::chmod(temp_.path().c_str(), 0755);
  // The parent of the runtime directory has to be private as well: runtime_ is back at 0700 and
  // only temp_ is open to others.
  EXPECT_EQ(
      support::error_of([&] { local_runtime::run_helper_searching(runtime_, nonce, search_); }),
      "private account directory required");
  ::chmod(temp_.path().c_str(), 0700);
  EXPECT_FALSE(fs::exists(runtime_ / "host-assets.json"));
}

TEST(LocalRuntimeAttest, EmptyTrustOnAnyFailureAndRecordOtherwise) {
  runtime::Runtime runtime(1, 1);
  support::TempDir temp;
  const fs::path database = temp.file("worker.sqlite3");
  // The runtime directory is a sibling of the database, found by path alone before either exists.
  EXPECT_EQ(local_runtime::runtime_directory(database), temp.file("worker.runtime"));

  // The installed host's own tools, if it has a trustworthy pair: the record is read back.
  const local_runtime::RuntimeTrust trust = runtime.block_on(local_runtime::attest_host(database));
  EXPECT_TRUE(fs::is_directory(temp.file("worker.runtime")));
  EXPECT_TRUE(fs::exists(temp.file("worker.runtime") / "host-assets.json"));
  EXPECT_FALSE(trust.postgres || trust.nvidia_smi);
  // Whether a pair is found depends on the machine, so its absence is no failure.
  if (trust.tools) {
    EXPECT_EQ(trust.tools->ffmpeg.path.filename(), "ffmpeg");
  }

  // A runtime directory others may enter: nothing is written.
  support::TempDir other;
  fs::create_directory(other.file("worker.runtime"));
  ::chmod(other.file("worker.runtime").c_str(), 0755);
  const local_runtime::RuntimeTrust refused =
      runtime.block_on(local_runtime::attest_host(other.file("worker.sqlite3")));
  // The refusal comes back as empty trust and not as an exception, so a caller has to look at the
  // fields to notice it.
  EXPECT_FALSE(refused.postgres || refused.tools || refused.nvidia_smi);
  EXPECT_FALSE(fs::exists(other.file("worker.runtime") / "host-assets.json"));

  // No parent directory at all.
  const local_runtime::RuntimeTrust orphan =
      runtime.block_on(local_runtime::attest_host(other.file("missing") / "worker.sqlite3"));
  EXPECT_FALSE(orphan.tools);
}

}  // namespace
