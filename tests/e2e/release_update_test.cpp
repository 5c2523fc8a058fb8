// The real velnor-compute worker updates itself: run from its own copy in a private directory,
// pointed at a scripted coordinator on loopback TLS whose CA it trusts through SSL_CERT_FILE, it
// finds a newer signed release of itself, downloads and checks it, activates it, prints the line
// and ends with exit status 75, leaving the new executable, the previous one and the release
// record in place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "protocol/update.hpp"
#include "support/background_process.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

// The single test builds a signed release from the worker's own executable, serves it from a
// loopback server and lets a real worker process find and install it. One signing key ties the two
// sides together: it signs the manifest envelope, and its public half goes into the worker's
// configuration. The set-up order matters, because the manifest needs the server's URL, so the
// server starts first and its handler reads the manifest text through a shared pointer filled in
// before the worker starts. The installed executable and the worker's own files share one private
// directory, where the final checks look for the outcome.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using support::LoopbackServer;
using support::ReceivedRequest;

using support::read_file;

std::string digest_of(std::string_view bytes) {
  crypto::Sha256 hash;
  hash.update(bytes);
  return codec::hex_digest(hash.finish());
}

TEST(ReleaseUpdateEndToEnd, WorkerActivatesANewerReleaseAndEndsWith75) {
  support::TempDir dir;
  support::TestPki pki(dir.path());
  const std::filesystem::path home = dir.file("worker");
  std::filesystem::create_directory(home);
  ::chmod(home.c_str(), 0700);
  // This path is both the program launched below and the configured installed_binary, so the
  // worker has to replace the very file it was started from.
  const std::filesystem::path installed = home / "velnor-compute";
  support::write_release_copy(installed);
  // Read before the worker runs, because the update replaces this file; the bytes are compared
  // with the kept previous executable at the end.
  const std::string original = read_file(installed);
  ASSERT_FALSE(original.empty());
  // Trailing bytes keep the executable runnable and make the release a file of its own.
  const std::string release = original + "\nrelease 9.9.9\n";

  const support::SigningKey key;
  auto manifest_text = std::make_shared<std::string>();
  support::ServerOptions tls;
  tls.certificate = pki.server_certificate;
  tls.key = pki.server_key;
  LoopbackServer server(
      [manifest_text, &release](const ReceivedRequest& request) {
        // The space after the path is part of the match, so a longer path that merely begins the
        // same way falls through to the default answer.
        if (request.head.starts_with("GET /releases/manifest.json ")) {
          return LoopbackServer::answer(200, *manifest_text);
        }
        if (request.head.starts_with("GET /releases/velnor-compute ")) {
          return LoopbackServer::answer(200, release);
        }
        // A null job keeps the worker without work.
        if (request.head.starts_with("POST /v1/nodes/claim ")) {
          return LoopbackServer::answer(200, R"({"job":null})");
        }
        return LoopbackServer::answer(200, "{}");
      },
      tls);

  update::Manifest manifest;
  manifest.sequence = 42;
  manifest.version = "9.9.9";
  manifest.target = std::string(build::kTarget);
  manifest.url = server.url("/releases/velnor-compute");
  manifest.sha256 = digest_of(release);
  // Size and digest both cover the appended line: the release is 15 bytes longer than the
  // original.
  manifest.size = release.size();
  *manifest_text = support::signed_envelope(key, manifest.to_json());

  const std::filesystem::path token = home / "node.token";
  support::write_private_file(token, support::random_token() + "\n");
  std::string text;
  text += "node_id = \"node-update\"\n";
  text += "label = \"updating worker\"\n";
  text += "coordinator_url = \"" + server.url("/") + "\"\n";
  text += "token_file = " + support::toml_string(token) + "\n";
  text += "database = " + support::toml_string(home / "worker.sqlite3") + "\n";
  text += "poll_seconds = 1\n";
  text += "image_previews = false\n";
  text += "video_processing = false\n";
  // Keys after this header belong to the updates table, so root keys such as poll_seconds must be
  // written above it.
  text += "[updates]\n";
  text += "manifest_url = \"" + server.url("/releases/manifest.json") + "\"\n";
  text += "public_key_base64 = \"" + key.public_key_base64() + "\"\n";
  text += "installed_binary = " + support::toml_string(installed) + "\n";
  text += "allowed_targets = [\"" + std::string(build::kTarget) + "\"]\n";
  text += "interval_seconds = 60\n";
  const std::filesystem::path config = home / "worker.toml";
  support::write_private_file(config, text);

  std::vector<std::string> environment;
  // An inherited SSL_CERT_FILE is dropped so that the entry added below is the only one the worker
  // sees.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("SSL_CERT_FILE=")) environment.emplace_back(*entry);
  }
  environment.push_back("SSL_CERT_FILE=" + pki.ca_certificate.string());
  support::BackgroundProcess worker({installed.string(), "worker", "--config", config.string()},
                                    support::BackgroundOptions{.environment = environment});
  const std::optional<int> status = worker.wait_exit(120s);
  // The status is empty if the worker has not ended in time, so this must stop the test before the
  // value is read.
  ASSERT_TRUE(status.has_value()) << worker.stderr_text();
  EXPECT_EQ(*status, 75) << worker.stderr_text();
  EXPECT_NE(worker.stderr_text().find("verified update activated; supervisor restart requested\n"),
            std::string::npos)
      << worker.stderr_text();
  // A check that failed and succeeded on a later try would still leave its message here, so the
  // first attempt has to work.
  EXPECT_EQ(worker.stderr_text().find("update check failed"), std::string::npos);

  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole executables.
  EXPECT_TRUE(read_file(installed) == release);
  EXPECT_TRUE(read_file(home / "velnor-compute.previous") == original);
  // The record holds the bare manifest JSON, without the signed envelope that was served.
  EXPECT_EQ(read_file(home / "velnor-compute.release.json"), manifest.to_json());
  for (const auto& entry : std::filesystem::directory_iterator(home)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".velnor-update-")) << entry.path();
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

}  // namespace
