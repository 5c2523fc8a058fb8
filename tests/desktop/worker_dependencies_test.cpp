/*
 * Checks which directories, files, manifests and servers the managed runtime code accepts, using
 * real files in a temporary directory and a TLS server on loopback. The first tests call the
 * directory, install, manifest and Python project checks directly and compare error texts, where
 * an empty text means success. The last fixture joins these steps: it signs a channel, serves it
 * with an executable, runs the whole install and then looks at the marker, the installed file and
 * the count of downloads. Steps within a test build on the files and settings left by earlier
 * ones, so their order matters. Several tests give files to user 65534, which needs the privilege
 * to change ownership.
 */
#include "desktop/worker_dependencies.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/runtime.hpp"
#include "protocol/update.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace deps = worker_dependencies;

using support::read_file;

using support::write_file;

// The mode is set by a separate chmod because the umask limits the mode a directory is created
// with. Returning the path lets fixtures create the directory in their initializer lists.
fs::path private_dir(const fs::path& path) {
  fs::create_directory(path);
  ::chmod(path.c_str(), 0700);
  return path;
}

// Looks only at direct entries. The iterator throws when the directory does not exist, so callers
// must name one that does.
bool has_temporary(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(".tmp")) return true;
  }
  return false;
}

TEST(WorkerDependencies, PrivateDirectoryRules) {
  support::TempDir temp;
  const fs::path good = private_dir(temp.file("good"));
  // Mode 0710 gives the group nothing but the search bit, which is already enough for refusal.
  const fs::path loose = temp.file("loose");
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0710);
  const fs::path foreign = private_dir(temp.file("foreign"));
  // The mode stays 0700, so the owner is the only thing wrong with this directory.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(good, temp.file("link"));
  // This link points back at the temporary directory, so "up/good" reaches the accepted directory
  // through a link in the middle of the path. The other link is itself the last component, and the
  // two get different errors.
  fs::create_directory_symlink(temp.path(), temp.file("up"));

  // An empty expectation means the directory is accepted; otherwise the text has to occur
  // somewhere in the error.
  struct Case {
    fs::path path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {good, ""},
      {good.string() + "/", ""},
      {loose, "runtime directory must be private"},
      {foreign, "runtime directory must be private"},
      {temp.file("link"), "runtime directory must be private"},
      {temp.file("up") / "good", "canonical runtime directory required"},
      {temp.file("missing"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string message = support::error_of([&] { deps::private_directory(c.path); });
    if (c.expected.empty()) {
      EXPECT_EQ(message, "") << c.path;
    } else {
      // A substring is enough here because a system error such as the one for the missing
      // directory may carry more text around it.
      EXPECT_NE(message.find(c.expected), std::string::npos) << c.path << ": " << message;
    }
  }

  // Unlike the check above, this call creates a missing directory. It must come out as 0700, a
  // second call must accept it as it is, and a missing parent is an error.
  EXPECT_EQ(support::error_of([&] { deps::directory(temp.file("made")); }), "");
  struct stat status {};
  ASSERT_EQ(::stat(temp.file("made").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(support::error_of([&] { deps::directory(temp.file("made")); }), "");
  EXPECT_NE(support::error_of([&] { deps::directory(temp.file("no") / "such"); }), "");
}

// Describes a 17-byte script as a tool whose path, digest and size agree, but does not write it.
// Each test installs or damages the file itself and then sees which check notices.
class ManagedTool : public ::testing::Test {
 protected:
  // The digest and size can be taken in the body because bytes_ has been initialized by then,
  // although it is declared after directory_.
  ManagedTool() : directory_(private_dir(temp_.file("release"))) {
    tool_.directory = directory_;
    tool_.path = directory_ / "uv";
    tool_.sha256 = codec::sha256_hex(bytes_);
    tool_.size = bytes_.size();
  }
  // Gives an empty string when the installed file passes, so a test can compare one value for both
  // outcomes.
  std::string verify_failure() {
    return support::error_of([&] { tool_.verify(); });
  }

  // Must stay ahead of directory_, whose initializer creates a directory inside this one.
  support::TempDir temp_;
  fs::path directory_;
  std::string bytes_ = "#!/bin/sh\nexit 0\n";
  deps::Tool tool_;
};

TEST_F(ManagedTool, InstallsAndReverifies) {
  EXPECT_EQ(support::error_of([&] { deps::install_verified(tool_, bytes_); }), "");
  EXPECT_EQ(read_file(tool_.path), bytes_);
  struct stat status {};
  ASSERT_EQ(::stat(tool_.path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(verify_failure(), "");
  // A second installation replaces the private file in place.
  EXPECT_EQ(support::error_of([&] { deps::install_verified(tool_, bytes_); }), "");
  EXPECT_FALSE(has_temporary(directory_));

  // One byte more makes 18 instead of 17, and the size is reported rather than the digest, which
  // differs too.
  write_file(tool_.path, bytes_ + "x", 0700);
  EXPECT_EQ(verify_failure(), "runtime size changed");
  // Replacing a byte keeps the length at 17, so only the digest can reveal the change.
  std::string changed = bytes_;
  changed[0] = '?';
  write_file(tool_.path, changed, 0700);
  EXPECT_EQ(verify_failure(), "runtime digest changed");

  // The link's target has the right bytes and mode, so the refusal is due to the link alone.
  write_file(temp_.file("same"), bytes_, 0700);
  fs::remove(tool_.path);
  fs::create_symlink(temp_.file("same"), tool_.path);
  EXPECT_EQ(verify_failure(), "runtime path changed");

  fs::remove(tool_.path);
  write_file(tool_.path, bytes_, 0700);
  // A second name raises the link count to 2 while content, owner and mode stay right. Removing
  // that name below makes the same file pass again.
  fs::create_hard_link(tool_.path, temp_.file("second"));
  EXPECT_EQ(verify_failure(),
            "private file must belong to service account, have one link and mode 600");
  fs::remove(temp_.file("second"));
  EXPECT_EQ(verify_failure(), "");

  // The path now lies outside the tool's directory. No file exists there either, yet the error is
  // about the path and not about a missing file.
  deps::Tool moved = tool_;
  moved.path = temp_.file("uv");
  EXPECT_EQ(support::error_of([&] { moved.verify(); }), "runtime path changed");
}

TEST_F(ManagedTool, RefusesBadDownloadsAndForeignFiles) {
  // Dropping the first byte leaves 16 of the 17 expected. The next attempt has the right length
  // and a wrong digest, and both give the same error.
  EXPECT_EQ(support::error_of([&] { deps::install_verified(tool_, bytes_.substr(1)); }),
            "downloaded runtime mismatch");
  std::string changed = bytes_;
  changed[1] = '?';
  EXPECT_EQ(support::error_of([&] { deps::install_verified(tool_, changed); }),
            "downloaded runtime mismatch");
  // A mismatch must leave neither a file under the final name nor a temporary one.
  EXPECT_FALSE(fs::exists(tool_.path));
  EXPECT_FALSE(has_temporary(directory_));

  // Something at the path that is not a private file of ours stays untouched.
  write_file(tool_.path, "old", 0755);
  EXPECT_EQ(support::error_of([&] { deps::install_verified(tool_, bytes_); }),
            "private file must belong to service account, have one link and mode 600");
  EXPECT_EQ(read_file(tool_.path), "old");
  EXPECT_FALSE(has_temporary(directory_));

  ::chmod(directory_.c_str(), 0750);
  // The 0755 file from the previous step is still in place and would be refused as well, so this
  // message shows that the directory is judged first.
  EXPECT_EQ(support::error_of([&] { deps::install_verified(tool_, bytes_); }),
            "runtime directory must be private");
}

TEST(WorkerDependencies, ManifestRules) {
  // The base path is there to show that only the origin has to match: the accepted URL has the
  // same scheme, host and port but does not lie under /base/.
  const std::string coordinator = "https://coord.example:8443/base/";
  update::Manifest good;
  good.version = "runtime-ffmpeg-7.1";
  good.target = std::string(deps::runtime_target());
  good.url = "https://coord.example:8443/releases/ffmpeg";
  good.sha256 = std::string(64, 'a');
  // The largest allowed size is part of the accepted manifest, which pins the bound as inclusive.
  good.size = deps::kMaxRuntimeBytes;
  // Names the one manifest field to replace and its new value. An empty field leaves the manifest
  // as it is, so that only the requested name varies.
  struct Case {
    std::string name;
    std::string field;
    std::string value;
    std::string expected;
  };
  const std::string identity = "runtime manifest identity mismatch";
  const std::string origin = "update URL must use the coordinator origin";
  const std::string https = "runtime download requires same-origin HTTPS";
  // A python runtime is refused even when its version has the matching form, and
  // "runtime-ffmpeg7.1" fails for want of the hyphen after the name. The size 134217729 is 128 MiB
  // plus one byte. A fragment is reported as an origin error, while a query, even an empty one
  // after "?", gets the HTTPS error.
  const std::vector<Case> cases = {
      {"ffmpeg", "", "", ""},
      {"ffprobe", "", "", identity},
      {"python", "version", "runtime-python-3", identity},
      {"ffmpeg", "version", "runtime-ffprobe-7.1", identity},
      {"ffmpeg", "version", "runtime-ffmpeg7.1", identity},
      {"ffmpeg", "target", std::string(deps::runtime_target()) + " ", identity},
      {"ffmpeg", "size", "134217729", "runtime too large"},
      {"ffmpeg", "url", "https://other.example:8443/releases/ffmpeg", origin},
      {"ffmpeg", "url", "https://coord.example:8443/releases/ffmpeg#x", origin},
      {"ffmpeg", "url", "http://coord.example:8443/releases/ffmpeg", origin},
      {"ffmpeg", "url", "https://coord.example:8443/releases/ffmpeg?", https},
      {"ffmpeg", "url", "https://coord.example:8443/releases/ffmpeg?v=1", https},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's change out of the next.
    update::Manifest manifest = good;
    if (c.field == "version") manifest.version = c.value;
    if (c.field == "target") manifest.target = c.value;
    if (c.field == "size") manifest.size = std::stoull(c.value);
    if (c.field == "url") manifest.url = c.value;
    EXPECT_EQ(support::error_of([&] { deps::validate(coordinator, c.name, manifest); }), c.expected)
        << c.name << " " << c.field << " " << c.value;
  }
  // Plain HTTP is refused even for a loopback coordinator.
  update::Manifest loopback = good;
  // Both sides share one origin here, so the scheme is the only ground left for refusal.
  loopback.url = "http://127.0.0.1:8080/releases/ffmpeg";
  EXPECT_EQ(
      support::error_of([&] { deps::validate("http://127.0.0.1:8080/", "ffmpeg", loopback); }),
      https);
}

// Sets up a private project with the three files that are checked and fingerprinted. Tests change
// one of them at a time and must restore it before relying on a pass again.
class PythonProject : public ::testing::Test {
 protected:
  PythonProject() : project_(private_dir(temp_.file("demo"))) {
    write_file(project_ / ".python-version", "3.12.4\n", 0644);
    write_file(project_ / "pyproject.toml", "[project]\nname = \"demo\"\n", 0644);
    write_file(project_ / "uv.lock", "version = 1\n", 0644);
  }
  // No .venv is ever created, so the accepted cases also show that the interpreter need not exist
  // for this check.
  std::vector<std::string> argv() const { return {(project_ / ".venv/bin/python").string()}; }
  std::string failure() {
    return support::error_of([&] { deps::python_project(project_, argv()); });
  }

  support::TempDir temp_;
  fs::path project_;
};

TEST_F(PythonProject, ChecksAndFingerprints) {
  const deps::PythonProject checked = deps::python_project(project_, argv());
  EXPECT_EQ(checked.project, project_);
  // The file ends in a newline, which must not become part of the version.
  EXPECT_EQ(checked.python_version, "3.12.4");
  EXPECT_TRUE(codec::is_hex_digest(checked.fingerprint));

  struct Case {
    std::string pin;
    std::string expected;
  };
  const std::string pin = "pin an exact Python patch version";
  const std::vector<Case> cases = {
      {"3.12.4", ""},
      {" 3.12.4\t\n", ""},
      {"3.12", pin},
      {"3.12.4.1", pin},
      {"3.12.x", pin},
      {"3..4", pin},
      {"2.7.18", pin},
      {"v3.12.4", pin},
      {"3.12.4\xff", "stream did not contain valid UTF-8"},
      {std::string(65, '3'), "bounded Python lock file required"},
  };
  for (const Case& c : cases) {
    write_file(project_ / ".python-version", c.pin, 0644);
    EXPECT_EQ(failure(), c.expected) << c.pin;
  }
  // Another patch version must change the fingerprint. Writing the old bytes back must restore it,
  // so it cannot depend on when the file was written.
  write_file(project_ / ".python-version", "3.12.5", 0644);
  EXPECT_NE(deps::python_project(project_, argv()).fingerprint, checked.fingerprint);
  write_file(project_ / ".python-version", "3.12.4\n", 0644);
  EXPECT_EQ(deps::python_project(project_, argv()).fingerprint, checked.fingerprint);

  // Bytes moved from one file to the next make another fingerprint.
  write_file(project_ / "pyproject.toml", "[project]\nname = \"demo\"\nv", 0644);
  // Joined end to end, the two files hold the same bytes as before, so a hash over plain
  // concatenation would not notice. The boundary between the files has to count.
  write_file(project_ / "uv.lock", "ersion = 1\n", 0644);
  EXPECT_NE(deps::python_project(project_, argv()).fingerprint, checked.fingerprint);
}

TEST_F(PythonProject, RefusesUntrustedFilesAndPlaces) {
  EXPECT_EQ(support::error_of([&] { deps::python_project(std::nullopt, argv()); }),
            "managed Python requires a fixed project");
  EXPECT_EQ(support::error_of([&] { deps::python_project(fs::path("demo"), argv()); }),
            "canonical Python project required");
  // This names an existing directory, but the dots make the path non-canonical.
  EXPECT_EQ(support::error_of([&] { deps::python_project(project_ / "..", argv()); }),
            "canonical Python project required");
  const std::string venv = "managed Python executable must belong to the fixed project venv";
  // The third entry leads to the right interpreter once its dots are resolved and is still
  // refused, so the path has to match as written. The fourth only lacks the dot before "venv".
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"/usr/bin/python3"},
      {(project_ / ".venv/bin/../bin/python").string()},
      {(project_ / "venv/bin/python").string()}};
  for (const auto& args : wrong) {
    EXPECT_EQ(support::error_of([&] { deps::python_project(project_, args); }), venv);
  }

  ::chmod((project_ / "uv.lock").c_str(), 0664);
  // Write permission for the group is enough to refuse the file; its content has not changed.
  EXPECT_EQ(failure(), "untrusted Python lock file");
  ::chmod((project_ / "uv.lock").c_str(), 0644);
  // The mode is back at 0644, so this refusal rests on the owner alone.
  ASSERT_EQ(::chown((project_ / "uv.lock").c_str(), 65534, 65534), 0);
  EXPECT_EQ(failure(), "untrusted Python lock file");
  fs::remove(project_ / "uv.lock");
  write_file(temp_.file("real.lock"), "version = 1\n", 0644);
  // The target would be an acceptable lock file, so it is the link that is refused. A directory
  // under that name gets the same error, whereas a missing file gives the system's own message.
  fs::create_symlink(temp_.file("real.lock"), project_ / "uv.lock");
  EXPECT_EQ(failure(), "bounded Python lock file required");
  fs::remove(project_ / "uv.lock");
  fs::create_directory(project_ / "uv.lock");
  EXPECT_EQ(failure(), "bounded Python lock file required");
  fs::remove(project_ / "uv.lock");
  EXPECT_NE(failure().find("No such file"), std::string::npos);
  write_file(project_ / "uv.lock", "version = 1\n", 0644);
  // Confirms that the files are in order again, so that the failures below can only come from
  // directory modes.
  EXPECT_EQ(failure(), "");

  // A project others can enter is walked up to the root: the temporary directory's parent is
  // world-writable.
  ::chmod(project_.c_str(), 0755);
  ::chmod(temp_.path().c_str(), 0755);
  EXPECT_EQ(failure(), "untrusted Python project ancestor");
  ::chmod(temp_.path().c_str(), 0700);
  // Closing the temporary directory to others is enough although the project stays 0755: the
  // world-writable parent further up no longer counts.
  EXPECT_EQ(failure(), "");
  ::chmod(project_.c_str(), 0775);
  // The project itself is now writable by its group, and the private directory above it does not
  // make up for that.
  EXPECT_EQ(failure(), "untrusted Python project ancestor");
}

// A coordinator origin on loopback TLS serving runtime channels and executables the test signs.
class RuntimeInstall : public ::testing::Test {
 protected:
  // Shared by the test and the server's request handler, which may run at the same time, so the
  // mutex must be held for any access to the other fields.
  struct Origin {
    std::mutex mutex;
    std::string channel;
    int channel_status = 200;
    std::string executable;
    int executable_status = 200;
    // Counts requests for the executable whatever status they get, which lets tests tell a reused
    // file from a new download.
    int executable_requests = 0;
  };

  RuntimeInstall() : pki_(temp_.path()), origin_(std::make_shared<Origin>()) {
    // The process-wide trust store of the client is extended by the test CA only.
    ::setenv("SSL_CERT_FILE", pki_.ca_certificate.c_str(), 1);
    // The server has to run before the settings are filled in, since the coordinator URL is taken
    // from it.
    start_server();
    settings_.coordinator_url = server_->url("/");
    settings_.database = temp_.file("worker.sqlite3");
    settings_.public_key_base64 = key_.public_key_base64();
    // The expected place follows from the database name: worker.sqlite3 leads to worker.runtime
    // beside it.
    tool_directory_ = temp_.file("worker.runtime") / "dependencies" / "uv";
  }
  // The variable belongs to the whole process and would otherwise name a certificate inside a
  // directory that is about to go.
  ~RuntimeInstall() override { ::unsetenv("SSL_CERT_FILE"); }

  void start_server() {
    support::ServerOptions tls;
    tls.certificate = pki_.server_certificate;
    tls.key = pki_.server_key;
    // The handler holds its own reference to the shared state and its own copy of the target, so
    // it does not depend on the fixture's members.
    server_ = std::make_unique<support::LoopbackServer>(
        [origin = origin_,
         target = std::string(deps::runtime_target())](const support::ReceivedRequest& request) {
          std::lock_guard lock(origin->mutex);
          // The space at the end of the prefix is the one after the path in the request line, so a
          // longer path or an added query does not match and gets 404.
          if (request.head.starts_with("GET /releases/manifest-runtime-uv-" + target + ".json ")) {
            if (origin->channel_status == 302) {
              return support::LoopbackServer::answer(302, "", {"Location: /elsewhere"});
            }
            return support::LoopbackServer::answer(origin->channel_status, origin->channel);
          }
          if (request.head.starts_with("GET /releases/uv ")) {
            ++origin->executable_requests;
            return support::LoopbackServer::answer(origin->executable_status, origin->executable);
          }
          return support::LoopbackServer::answer(404, "");
        },
        tls);
  }

  // The sequence also goes into the version, so 7 gives "runtime-uv-0.5.7". Digest and size come
  // from the bytes passed in, which need not be the bytes served later.
  update::Manifest manifest(std::uint64_t sequence, const std::string& executable) const {
    update::Manifest out;
    out.sequence = sequence;
    out.version = "runtime-uv-0.5." + std::to_string(sequence);
    out.target = std::string(deps::runtime_target());
    out.url = server_->url("/releases/uv");
    out.sha256 = codec::sha256_hex(executable);
    out.size = executable.size();
    return out;
  }
  // Publishes `executable` as release `sequence`; answers the channel bytes.
  std::string publish(std::uint64_t sequence, const std::string& executable) {
    return publish(manifest(sequence, executable), executable);
  }
  // Manifest and executable are passed separately so that a test can make them disagree. The
  // channel status returns to 200, but the executable's status stays as it was last set.
  std::string publish(const update::Manifest& published, const std::string& executable) {
    std::lock_guard lock(origin_->mutex);
    origin_->channel = support::signed_envelope(key_, published.to_json());
    origin_->channel_status = 200;
    origin_->executable = executable;
    return origin_->channel;
  }
  void set_channel_status(int status) {
    std::lock_guard lock(origin_->mutex);
    origin_->channel_status = status;
  }
  int executable_requests() {
    std::lock_guard lock(origin_->mutex);
    return origin_->executable_requests;
  }

  // Waits for the asynchronous install to finish. An empty result means that no runtime is
  // available, which is not an error.
  std::optional<deps::Tool> install(std::string name = "uv") {
    return runtime_.block_on(deps::install_runtime(settings_, std::move(name)));
  }
  // An empty string only says that nothing was thrown. It does not tell an installed tool from an
  // empty result, so tests that care call install directly.
  std::string install_failure(std::string name = "uv") {
    try {
      install(std::move(name));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  runtime::Runtime runtime_{2, 2};
  // Members are destroyed in reverse order, so the server stops before its certificates and this
  // directory are removed.
  support::TempDir temp_;
  support::TestPki pki_;
  support::SigningKey key_;
  std::shared_ptr<Origin> origin_;
  std::unique_ptr<support::LoopbackServer> server_;
  deps::InstallSettings settings_;
  fs::path tool_directory_;
  const std::string executable_ = "#!/bin/sh\necho uv 0.5\n";
};

TEST_F(RuntimeInstall, InstallsKeepsAndRefreshesTheRelease) {
  const std::string channel = publish(7, executable_);
  const std::optional<deps::Tool> tool = install();
  ASSERT_TRUE(tool);
  // The directory is named after the executable's digest, which is why two releases can lie side
  // by side.
  EXPECT_EQ(tool->directory, tool_directory_ / codec::sha256_hex(executable_));
  EXPECT_EQ(tool->path, tool->directory / "uv");
  EXPECT_EQ(read_file(tool->path), executable_);
  // The marker is the signed channel exactly as it was served, not a rewritten form of it.
  EXPECT_EQ(read_file(tool_directory_ / "release.json"), channel);
  EXPECT_EQ(executable_requests(), 1);

  // Same release again: nothing is downloaded.
  ASSERT_TRUE(install());
  EXPECT_EQ(executable_requests(), 1);

  // Coordinator refusing the channel: the marker's release is used and the marker kept.
  set_channel_status(503);
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(tool_directory_ / "release.json"), channel);
  EXPECT_EQ(executable_requests(), 1);

  // A newer release lands beside the old one and moves the marker.
  const std::string newer = executable_ + "# 8\n";
  const std::string channel8 = publish(8, newer);
  const std::optional<deps::Tool> refreshed = install();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(read_file(refreshed->path), newer);
  EXPECT_TRUE(fs::exists(tool->path));
  EXPECT_EQ(read_file(tool_directory_ / "release.json"), channel8);

  // Rollbacks: a lower sequence, or the same sequence with another digest.
  publish(7, executable_);
  // Sequence 7 is below the 8 in the marker. The next attempt repeats 8 with other bytes and so
  // another digest.
  EXPECT_EQ(install_failure(), "runtime rollback rejected");
  publish(8, executable_ + "# other\n");
  EXPECT_EQ(install_failure(), "runtime rollback rejected");
  EXPECT_EQ(read_file(tool_directory_ / "release.json"), channel8);
  // The two downloads are those of releases 7 and 8, so the rejected rollbacks fetched nothing.
  EXPECT_EQ(executable_requests(), 2);

  // The same release signed anew is accepted without a download, and its bytes become the marker.
  update::Manifest same = manifest(8, newer);
  const std::string resigned = publish(same, newer);
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(tool_directory_ / "release.json"), resigned);
  EXPECT_EQ(executable_requests(), 2);

  // Executable gone and the coordinator unreachable: the download's transport error.
  fs::remove(refreshed->path);
  server_.reset();
  // Only some error is required, because the text of a failed connection depends on the system.
  EXPECT_NE(install_failure(), "");
  EXPECT_FALSE(fs::exists(refreshed->path));
}

TEST_F(RuntimeInstall, UnavailableWithoutChannelOrSettings) {
  // An unknown name must fail before any directory is created, as the next line checks.
  EXPECT_EQ(install_failure("python"), "unregistered runtime");
  EXPECT_FALSE(fs::exists(temp_.file("worker.runtime")));

  // A bundled desktop and a missing public key each mean quietly having no managed runtime.
  // Neither may touch the disk, so these steps have to come before the 404 below, after which the
  // directory exists.
  settings_.bundled_desktop = true;
  EXPECT_FALSE(install());
  settings_.bundled_desktop = false;
  settings_.public_key_base64.reset();
  EXPECT_FALSE(install());
  EXPECT_FALSE(fs::exists(temp_.file("worker.runtime")));
  settings_.public_key_base64 = key_.public_key_base64();

  set_channel_status(404);
  EXPECT_FALSE(install());
  EXPECT_TRUE(fs::is_directory(tool_directory_));
  set_channel_status(302);
  EXPECT_FALSE(install());
  EXPECT_FALSE(fs::exists(tool_directory_ / "release.json"));

  settings_.coordinator_url = "http://127.0.0.1:1/";
  EXPECT_EQ(install_failure(),
            "worker requires HTTPS; development HTTP only permits explicit 127.0.0.1");
  settings_.coordinator_url = server_->url("/");
  // Appending an empty component leaves a trailing separator, so the path has no filename.
  settings_.database = temp_.path() / "";
  EXPECT_EQ(install_failure(), "worker database filename required");
  settings_.database = temp_.file("missing") / "worker.sqlite3";
  EXPECT_EQ(install_failure(), "worker state parent required");
}

TEST_F(RuntimeInstall, RefusesBadChannelsMarkersAndDownloads) {
  // A channel body of exactly the bound is read (and then fails as JSON); one byte more is refused.
  {
    // The lock has to be released before the install starts: the request handler needs the same
    // mutex, and the test would otherwise wait for an answer that cannot be given.
    std::lock_guard lock(origin_->mutex);
    origin_->channel = std::string(deps::kMaxChannelBytes, ' ');
  }
  EXPECT_NE(install_failure(), "runtime exceeds bound");
  {
    std::lock_guard lock(origin_->mutex);
    origin_->channel = std::string(deps::kMaxChannelBytes + 1, ' ');
  }
  EXPECT_EQ(install_failure(), "runtime exceeds bound");

  struct Case {
    std::string field;
    std::string expected;
  };
  // The manifest promises 22 bytes. The longer body of 23 is stopped by the bound, while the
  // shorter one of 21 is within it and fails the comparison.
  const std::vector<Case> cases = {
      {"longer", "runtime exceeds bound"},
      {"shorter", "downloaded runtime mismatch"},
      {"other host", "update URL must use the coordinator origin"},
      {"query", "runtime download requires same-origin HTTPS"},
      {"redirect", "runtime unavailable"},
      {"identity", "runtime manifest identity mismatch"},
  };
  for (const Case& c : cases) {
    update::Manifest published = manifest(1, executable_);
    std::string served = executable_;
    if (c.field == "longer") served += "x";
    if (c.field == "shorter") served.pop_back();
    if (c.field == "other host") published.url = "https://localhost:1/releases/uv";
    if (c.field == "query") published.url += "?v=1";
    if (c.field == "identity") published.version = "runtime-ffmpeg-1";
    publish(published, served);
    {
      // Taken only after publish has returned, since publish locks the same non-recursive mutex.
      // Setting the status in each round also clears the 302 for the case after the redirect.
      std::lock_guard lock(origin_->mutex);
      origin_->executable_status = c.field == "redirect" ? 302 : 200;
    }
    EXPECT_EQ(install_failure(), c.expected) << c.field;
    // A failed install must not leave a marker, or a later run could take the release for an
    // accepted one.
    EXPECT_FALSE(fs::exists(tool_directory_ / "release.json")) << c.field;
    EXPECT_FALSE(has_temporary(tool_directory_ / codec::sha256_hex(executable_))) << c.field;
  }

  // A signature by another key.
  const support::SigningKey other;
  {
    std::lock_guard lock(origin_->mutex);
    // The manifest itself is acceptable, so the signing key is the only thing wrong.
    origin_->channel = support::signed_envelope(other, manifest(1, executable_).to_json());
    origin_->executable_status = 200;
  }
  EXPECT_EQ(install_failure(), "update signature invalid");

  // Markers: too large, or not verifying, stop the runtime before anything is fetched.
  publish(1, executable_);
  support::write_private_file(tool_directory_ / "release.json",
                              std::string(deps::kMaxChannelBytes + 1, ' '));
  EXPECT_EQ(install_failure(), "runtime marker too large");
  // The channel being served is valid at this point, so the error can only come from the marker.
  support::write_private_file(tool_directory_ / "release.json",
                              support::signed_envelope(other, manifest(1, executable_).to_json()));
  EXPECT_EQ(install_failure(), "update signature invalid");
  ::chmod((tool_directory_ / "release.json").c_str(), 0644);
  // The marker still has the wrong signature, but its mode is reported, so the file is checked
  // before its content is judged.
  EXPECT_EQ(install_failure(),
            "private file must belong to service account, have one link and mode 600");
  // Only the longer, shorter and redirect cases got as far as requesting the executable. The other
  // refusals came from the channel, the manifest or the marker.
  EXPECT_EQ(executable_requests(), 3);
}

}  // namespace
