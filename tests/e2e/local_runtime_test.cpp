// The real velnor-compute executable with local runtimes: the `local-runtime-prepare` mode writes
// a verifiable host record into a private directory; and a worker with a managed Python command
// installs the signed uv runtime from its coordinator's origin (loopback TLS, trusted through
// SSL_CERT_FILE), synchronises the fixed project with it and then offers the command.
#include "desktop/local_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "protocol/update.hpp"
#include "support/background_process.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

// Runs the executable in two ways: briefly, to write a host record or refuse to, and as a
// long-lived worker that has to fetch, install and use a runtime. In the second test one loopback
// server plays both the coordinator and the release origin, and a shell script takes the place of
// uv. The script writes its arguments, directory and environment into the cache directory, and
// these files are the evidence checked once the worker has stopped. The signing key links the two
// sides: it signs the manifest that the server hands out, and its public half goes into the
// worker's configuration.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::LoopbackServer;
using support::ReceivedRequest;

using support::read_file;

// The mode of a new directory depends on the umask, so it is set explicitly afterwards. Only the
// last path component is created, so a parent has to be made first.
fs::path private_dir(const fs::path& path) {
  fs::create_directory(path);
  ::chmod(path.c_str(), 0700);
  return path;
}

// Runs the executable to its end and returns its status and output. The arguments are taken by
// value, so moving them out leaves the caller's list intact for later messages.
support::RunResult velnor(std::vector<std::string> arguments) {
  support::RunOptions options;
  options.argv = {VELNOR_COMPUTE_BINARY};
  for (std::string& argument : arguments) options.argv.push_back(std::move(argument));
  return support::run(options);
}

TEST(LocalRuntimePrepare, WritesTheRecordSilentlyIntoAPrivateDirectory) {
  support::TempDir dir;
  const fs::path runtime = private_dir(dir.file("worker.runtime"));
  const std::string nonce = codec::new_uuid_v4();
  const support::RunResult done =
      velnor({"local-runtime-prepare", "--directory", runtime.string(), "--nonce", nonce});
  EXPECT_EQ(done.exit_status, 0) << done.stderr_text;
  EXPECT_EQ(done.stdout_text, "");
  EXPECT_EQ(done.stderr_text, "");
  // The record is read back under the nonce that was passed on the command line.
  const local_runtime::RuntimeTrust trust =
      local_runtime::read_record(runtime, codec::parse_uuid(nonce));
  // The command line asked for neither of these, so neither may appear in the record.
  EXPECT_FALSE(trust.postgres || trust.nvidia_smi);

  // Swapped options, a directory others may enter, a parent others may enter: status 1, silent.
  const fs::path open = dir.file("open");
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  // The order of the options is fixed, which makes the first entry a refusal although its
  // directory is the one accepted above. In the last entry the directory itself is the test's own,
  // and its parent is the one at fault.
  const std::vector<std::vector<std::string>> refused = {
      {"local-runtime-prepare", "--nonce", nonce, "--directory", runtime.string()},
      {"local-runtime-prepare", "--directory", open.string(), "--nonce", nonce},
      {"local-runtime-prepare", "--directory", dir.path().string(), "--nonce", nonce},
  };
  for (const auto& arguments : refused) {
    const support::RunResult result = velnor(arguments);
    // Element 2 is the nonce in the first case and the directory in the other two, enough to tell
    // which one failed.
    EXPECT_EQ(result.exit_status, 1) << arguments[2];
    EXPECT_EQ(result.stdout_text + result.stderr_text, "") << arguments[2];
  }
  // A refusal must come before anything is written into the directory.
  EXPECT_FALSE(fs::exists(open / "host-assets.json"));
}

TEST(ManagedRuntimeEndToEnd, WorkerInstallsSignedUvAndOffersTheManagedCommand) {
  support::TempDir dir;
  support::TestPki pki(dir.path());
  const fs::path home = private_dir(dir.file("worker"));
  const fs::path project = private_dir(home / "project");
  support::write_private_file(project / ".python-version", "3.12.4\n");
  support::write_private_file(project / "pyproject.toml", "[project]\nname = \"demo\"\n");
  support::write_private_file(project / "uv.lock", "version = 1\n");

  // The uv stand-in records how it was run and creates the project's interpreter.
  const std::string uv =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$*\" > \"$UV_CACHE_DIR/args\"\n"
      "pwd > \"$UV_CACHE_DIR/cwd\"\n"
      "env | sort > \"$UV_CACHE_DIR/env\"\n"
      "mkdir -p .venv/bin && printf '#!/bin/sh\\n' > .venv/bin/python && "
      "chmod 755 .venv/bin/python\n";
  const support::SigningKey key;
  // The manifest contains the server's URL, so it can be signed only after the server is running.
  // The handler shares this string and sees the text filled in later.
  auto channel = std::make_shared<std::string>();
  support::ServerOptions tls;
  tls.certificate = pki.server_certificate;
  tls.key = pki.server_key;
  // The space at the end closes the request target, so a longer path with the same beginning does
  // not match.
  const std::string channel_path =
      "GET /releases/manifest-runtime-uv-" + std::string(build::kTarget) + ".json ";
  // The handler holds uv and channel_path by reference; both are declared earlier and therefore
  // outlive the server.
  LoopbackServer server(
      [channel, &uv, &channel_path](const ReceivedRequest& request) {
        if (request.head.starts_with(channel_path)) return LoopbackServer::answer(200, *channel);
        if (request.head.starts_with("GET /releases/uv ")) return LoopbackServer::answer(200, uv);
        // No release of the executable itself is on offer, only the runtime.
        if (request.head.starts_with("GET /releases/manifest.json ")) {
          return LoopbackServer::answer(404, "");
        }
        if (request.head.starts_with("POST /v1/nodes/claim ")) {
          // The worker never gets a job; the test needs only its preparation and its heartbeats.
          return LoopbackServer::answer(200, R"({"job":null})");
        }
        return LoopbackServer::answer(200, "{}");
      },
      tls);
  update::Manifest manifest;
  manifest.sequence = 3;
  manifest.version = "runtime-uv-0.5.0";
  manifest.target = std::string(build::kTarget);
  manifest.url = server.url("/releases/uv");
  // Digest and size are computed from the very bytes the server sends, so the download agrees with
  // the manifest. The digest also names the installation directory checked below.
  manifest.sha256 = codec::sha256_hex(uv);
  manifest.size = uv.size();
  *channel = support::signed_envelope(key, manifest.to_json());

  const fs::path token = home / "node.token";
  support::write_private_file(token, support::random_token() + "\n");
  std::string text;
  text += "node_id = \"node-uv\"\n";
  text += "label = \"managed python worker\"\n";
  text += "coordinator_url = \"" + server.url("/") + "\"\n";
  text += "token_file = " + support::toml_string(token) + "\n";
  text += "database = " + support::toml_string(home / "worker.sqlite3") + "\n";
  text += "poll_seconds = 1\n";
  text += "image_previews = false\n";
  text += "video_processing = false\n";
  text += "[commands.demo]\n";
  text += "managed_python = true\n";
  // This interpreter does not exist yet; it appears only when the uv script has run in the
  // project.
  text += "argv = [" + support::toml_string(project / ".venv/bin/python") + ", \"main.py\"]\n";
  text += "working_directory = " + support::toml_string(project) + "\n";
  text += "[updates]\n";
  // Only the general manifest is configured. The worker has to find the runtime's manifest next to
  // it, under the name that the handler answers.
  text += "manifest_url = \"" + server.url("/releases/manifest.json") + "\"\n";
  text += "public_key_base64 = \"" + key.public_key_base64() + "\"\n";
  text += "installed_binary = " + support::toml_string(fs::path(VELNOR_COMPUTE_BINARY)) + "\n";
  text += "allowed_targets = [\"" + std::string(build::kTarget) + "\"]\n";
  text += "interval_seconds = 3600\n";
  const fs::path config = home / "worker.toml";
  support::write_private_file(config, text);

  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // An inherited value is dropped before the new one is added, since with two entries of the
    // same name it would be unclear which one counts.
    if (!std::string_view(*entry).starts_with("SSL_CERT_FILE=")) environment.emplace_back(*entry);
  }
  environment.push_back("SSL_CERT_FILE=" + pki.ca_certificate.string());
  support::BackgroundProcess worker({VELNOR_COMPUTE_BINARY, "worker", "--config", config.string()},
                                    support::BackgroundOptions{.environment = environment});
  ASSERT_TRUE(worker.wait_for_stderr("compute worker", 120s)) << worker.stderr_text();

  // The heartbeat names the command among the capabilities once its project is prepared.
  bool offered = false;
  // Up to 600 rounds with pauses of 100 ms give the worker about 60 seconds. Each round looks
  // through all requests received so far, so a heartbeat that arrives between two rounds is not
  // missed.
  for (int attempt = 0; attempt < 600 && !offered; ++attempt) {
    for (const ReceivedRequest& request : server.requests()) {
      offered = offered || (request.head.starts_with("POST /v1/nodes/heartbeat ") &&
                            request.body.find("\"demo\"") != std::string::npos);
    }
    if (!offered) std::this_thread::sleep_for(100ms);
  }
  // The worker is stopped before its files are examined, so they no longer change during the
  // checks.
  worker.send_signal(SIGTERM);
  worker.wait_exit(60s);
  EXPECT_TRUE(offered) << worker.stderr_text();
  EXPECT_EQ(worker.stderr_text().find("Managed Python runtime unavailable"), std::string::npos)
      << worker.stderr_text();

  // No setting names this directory; the worker chooses it beside its own files.
  const fs::path runtime = home / "worker.runtime";
  const fs::path installed = runtime / "dependencies" / "uv" / manifest.sha256 / "uv";
  EXPECT_EQ(read_file(installed), uv);
  // The signed envelope is stored exactly as received, not rewritten.
  EXPECT_EQ(read_file(runtime / "dependencies" / "uv" / "release.json"), *channel);
  struct stat status {};
  ASSERT_EQ(::stat(installed.c_str(), &status), 0);
  // The mask removes the file type bits. The server sent plain bytes, so the execute permission
  // must come from the installation.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // The version is the content of .python-version without its newline; the newline at the end here
  // comes from the script's printf. Finding the file at this path also shows that UV_CACHE_DIR
  // pointed into the runtime directory.
  EXPECT_EQ(read_file(runtime / "uv-cache" / "args"),
            "sync --locked --no-dev --no-editable --managed-python --python 3.12.4\n");
  EXPECT_EQ(read_file(runtime / "uv-cache" / "cwd"), project.string() + "\n");
  const std::string env = read_file(runtime / "uv-cache" / "env");
  // The search path is a fixed one, not the one the worker inherited.
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("UV_NO_PROGRESS=1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("UV_PYTHON_INSTALL_DIR=" + (runtime / "python").string() + "\n"),
            std::string::npos)
      << env;
  // The worker was started with this variable, so its absence shows that uv does not simply
  // receive the worker's environment.
  EXPECT_EQ(env.find("SSL_CERT_FILE"), std::string::npos) << env;
  EXPECT_TRUE(fs::exists(runtime / "host-assets.json"));
}

}  // namespace
