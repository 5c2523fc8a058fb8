// Managed Python preparation against a loopback TLS origin that publishes a signed uv stand-in:
// which commands end up prepared, and the one fixed line a failure prints.
#include "worker/capabilities.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "media/media_tool.hpp"
#include "media/media_video.hpp"
#include "protocol/update.hpp"
#include "support/errors.hpp"
#include "support/files.hpp"
#include "support/loopback_server.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWithheld =
    "Managed Python runtime unavailable; affected capability withheld\n";

// create_directory makes a single level, so the parent must exist. The chmod gives 0700 whatever
// the umask left, to a directory that was already there as well.
fs::path private_dir(const fs::path& path) {
  fs::create_directory(path);
  ::chmod(path.c_str(), 0700);
  return path;
}

class ManagedPython : public ::testing::Test {
 protected:
  // SSL_CERT_FILE points OpenSSL's default trust at the test CA, without which the loopback
  // origin's certificate would be refused. The variable is process-wide, so the destructor clears
  // it.
  ManagedPython() : pki_(temp_.path()), home_(private_dir(temp_.file("worker"))) {
    ::setenv("SSL_CERT_FILE", pki_.ca_certificate.c_str(), 1);
    config_.node_id = "node-py";
    config_.database = home_ / "worker.sqlite3";
    config_.video_processing = false;
    config_.image_previews = false;
  }
  ~ManagedPython() override { ::unsetenv("SSL_CERT_FILE"); }

  // Serves `uv` as the signed uv release.
  void serve(const std::string& uv) { serve_runtimes({{"uv", uv}}); }

  // Serves each named runtime as its signed release.
  void serve_runtimes(const std::map<std::string, std::string>& runtimes) {
    support::ServerOptions tls;
    tls.certificate = pki_.server_certificate;
    tls.key = pki_.server_key;
    // The manifests carry the server's URL, so the server has to exist before they can be signed.
    // The handler therefore shares this map, which is filled further down, before a pass sends its
    // first request.
    auto channels = std::make_shared<std::map<std::string, std::string>>();
    server_ = std::make_unique<support::LoopbackServer>(
        [channels, runtimes](const support::ReceivedRequest& request) {
          for (const auto& [name, bytes] : runtimes) {
            // This prefix stops at the hyphen after the name, so any ending of the channel file's
            // name is accepted. The binary's route below ends in a space and must match the whole
            // path.
            if (request.head.starts_with("GET /releases/manifest-runtime-" + name + "-")) {
              return support::LoopbackServer::answer(200, channels->at(name));
            }
            if (request.head.starts_with("GET /releases/" + name + " ")) {
              return support::LoopbackServer::answer(200, bytes);
            }
          }
          return support::LoopbackServer::answer(404, "");
        },
        tls);
    // Digest and size come from the same bytes the handler serves, so a download agrees with its
    // signed manifest.
    for (const auto& [name, bytes] : runtimes) {
      update::Manifest manifest;
      manifest.sequence = 1;
      manifest.version = "runtime-" + name + "-1";
      manifest.target = std::string(build::kTarget);
      manifest.url = server_->url("/releases/" + name);
      manifest.sha256 = codec::hex_digest(crypto::sha256(bytes));
      manifest.size = bytes.size();
      (*channels)[name] = support::signed_envelope(key_, manifest.to_json());
    }
    config_.coordinator_url = server_->url("/");
    config::UpdateConfig updates;
    updates.public_key_base64 = key_.public_key_base64();
    config_.updates = updates;
  }

  // Registers a managed command whose interpreter lies in a .venv that is not there yet, so a pass
  // depends on uv to create it. The name is both the directory and the key in the command table.
  fs::path project(const std::string& name) {
    const fs::path dir = private_dir(home_ / name);
    support::write_private_file(dir / ".python-version", "3.12.4\n");
    support::write_private_file(dir / "pyproject.toml", "[project]\n");
    support::write_private_file(dir / "uv.lock", "version = 1\n");
    config::CommandConfig command;
    command.managed_python = true;
    command.argv = {(dir / ".venv/bin/python").string()};
    command.working_directory = dir;
    config_.commands[name] = command;
    return dir;
  }

  // Runs one pass; answers what it printed.
  std::string prepare(media_video::DiscoverySettings discovery = {}) {
    // prepared_ is updated in place: a second call starts from what the first one left, and
    // several tests rely on that.
    testing::internal::CaptureStderr();
    runtime_.block_on(
        worker::prepare_capabilities(config_, prepared_, std::nullopt, std::move(discovery)));
    return testing::internal::GetCapturedStderr();
  }

  // Members are built in this order and destroyed in reverse. pki_ and home_ need temp_, and the
  // server is gone before the directory holding its certificates is removed.
  runtime::Runtime runtime_{2, 2};
  support::TempDir temp_;
  support::TestPki pki_;
  support::SigningKey key_;
  fs::path home_;
  std::unique_ptr<support::LoopbackServer> server_;
  config::WorkerConfig config_;
  worker::Prepared prepared_;
};

// The paths are relative, so the script makes the right file only when uv is started in the
// project's directory. The doubled backslash leaves \n for the shell's printf to expand.
const std::string kMakeVenv =
    "mkdir -p .venv/bin && printf '#!/bin/sh\\n' > .venv/bin/python && chmod 755 "
    ".venv/bin/python\n";

TEST_F(ManagedPython, PreparesEveryManagedCommand) {
  serve("#!/bin/sh\n" + kMakeVenv);
  project("a");
  project("b");
  EXPECT_EQ(prepare(), "");
  EXPECT_EQ(prepared_.python_ready, (std::set<std::string, std::less<>>{"a", "b"}));
  EXPECT_TRUE(fs::is_directory(home_ / "worker.runtime" / "uv-cache"));
  EXPECT_TRUE(fs::is_directory(home_ / "worker.runtime" / "python"));
}

TEST_F(ManagedPython, AFailureWithholdsTheCommandAndStopsThePass) {
  struct Case {
    std::string name;
    std::string uv;
  };
  // The second script reports success without making .venv/bin/python, the third makes it but
  // appends a line to uv.lock, and the last works normally against a lock whose mode is changed
  // below.
  const std::vector<Case> cases = {
      {"uv fails", "#!/bin/sh\nexit 1\n"},
      {"no interpreter", "#!/bin/sh\nexit 0\n"},
      {"lock rewritten", "#!/bin/sh\n" + kMakeVenv + "echo more >> uv.lock\n"},
      {"lock untrusted", "#!/bin/sh\n" + kMakeVenv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are seeded as if an earlier pass had prepared them, which tells the removal of a
    // from b being left alone. The directories go because a .venv left by one case could supply
    // the interpreter another case must lack.
    prepared_ = worker::Prepared();
    prepared_.python_ready = {"a", "b"};
    config_.commands.clear();
    fs::remove_all(home_ / "a");
    fs::remove_all(home_ / "b");
    fs::remove_all(home_ / "worker.runtime");
    serve(c.uv);
    const fs::path a = project("a");
    project("b");
    // project() has just written the file as private, so the mode has to change afterwards; 0664
    // adds write access for the group.
    if (c.name == "lock untrusted") ::chmod((a / "uv.lock").c_str(), 0664);
    EXPECT_EQ(prepare(), kWithheld);
    // a failed; b was not visited and keeps what an earlier pass gave it.
    EXPECT_EQ(prepared_.python_ready, (std::set<std::string, std::less<>>{"b"}));
  }
}

TEST_F(ManagedPython, NothingWithoutManagedCommandsOrWithoutARuntime) {
  EXPECT_EQ(prepare(), "");
  EXPECT_FALSE(fs::exists(home_ / "worker.runtime"));

  // No updates table: no signed uv, the command is withheld.
  project("a");
  config_.coordinator_url = "https://127.0.0.1:1/";
  EXPECT_EQ(prepare(), kWithheld);
  EXPECT_TRUE(prepared_.python_ready.empty());

  // Command a is still configured and there is still no updates table, yet with bundled_desktop
  // set the pass prints nothing.
  config_.bundled_desktop = true;
  EXPECT_EQ(prepare(), "");
}

// --- media tools ------------------------------------------------------------------------------

constexpr std::string_view kVideoWithheld =
    "Video processing unavailable; verified FFmpeg and FFprobe are required\n";

// The execution slots a tool set has: how many permits can be taken at once.
std::size_t slot_count(const media_video::MediaTools& tools) {
  // The permits stay in the vector because a dropped one would go back to the pool and the loop
  // would never run out. They are returned when the function ends, leaving the tool set as it was.
  std::vector<async_permits::Permit> held;
  while (async_permits::Permit permit = tools.execution_slots->try_acquire()) {
    held.push_back(std::move(permit));
  }
  return held.size();
}

class MediaPreparation : public ManagedPython {
 protected:
  MediaPreparation() { config_.video_processing = true; }

  // Discovery that finds nothing: the host has no trusted FFmpeg.
  static media_video::DiscoverySettings nowhere() {
    media_video::DiscoverySettings settings;
    settings.directories = {};
    return settings;
  }
};

TEST_F(MediaPreparation, ADiscoveredPairGetsTheWorkersBounds) {
  struct Case {
    std::uint32_t slots;
    bool desktop;
    std::size_t permits;
    std::uint64_t threads;
  };
  // Without desktop limits 4 slots give 4 permits and 32 are cut to 8, with 2 threads. With them,
  // max_jobs and max_cpu_threads of 1 bring 4 slots down to one permit and one thread.
  for (const Case& c : std::vector<Case>{{4, false, 4, 2}, {32, false, 8, 2}, {4, true, 1, 1}}) {
    config_.slots = c.slots;
    config_.desktop.enabled = c.desktop;
    config_.desktop.max_jobs = 1;
    config_.desktop.max_cpu_threads = 1;
    config_.desktop.gpu_pause_percent = 40;
    config_.desktop.gpu_memory_pause_percent = 60;
    EXPECT_EQ(prepare(), "");
    ASSERT_TRUE(prepared_.media_tools);
    EXPECT_EQ(prepared_.media_tools->ffmpeg.path, fs::canonical("/usr/bin/ffmpeg"));
    EXPECT_EQ(slot_count(*prepared_.media_tools), c.permits) << c.slots;
    EXPECT_EQ(prepared_.media_tools->threads, c.threads);
    EXPECT_EQ(prepared_.media_tools->gpu_utilization_limit, c.desktop ? 40 : 90);
    EXPECT_EQ(prepared_.media_tools->gpu_memory_limit, c.desktop ? 60 : 90);
  }
  // Bounds out of range leave no tool set.
  config_.desktop.enabled = true;
  // prepared_ still holds the tools of the last turn, so the empty result shows that they were
  // dropped.
  config_.desktop.gpu_pause_percent = 0;
  EXPECT_EQ(prepare(), kVideoWithheld);
  EXPECT_FALSE(prepared_.media_tools);
}

TEST_F(MediaPreparation, WithoutDiscoveryOrManagedToolsVideoIsWithheld) {
  // An earlier tool set does not survive a pass that finds none.
  EXPECT_EQ(prepare(), "");
  ASSERT_TRUE(prepared_.media_tools);
  // The coordinator publishes no channel files.
  serve_runtimes({});
  EXPECT_EQ(prepare(nowhere()), kVideoWithheld);
  EXPECT_FALSE(prepared_.media_tools);
  // Only FFmpeg published: still none.
  serve_runtimes({{"ffmpeg", support::read_file("/usr/bin/ffmpeg")}});
  EXPECT_EQ(prepare(nowhere()), kVideoWithheld);
  EXPECT_FALSE(prepared_.media_tools);
  // Video processing off: nothing is prepared and nothing printed.
  config_.video_processing = false;
  EXPECT_EQ(prepare(nowhere()), "");
}

TEST_F(MediaPreparation, ManagedToolsAreUsedWhenDiscoveryFindsNone) {
  serve_runtimes({{"ffmpeg", support::read_file("/usr/bin/ffmpeg")},
                  {"ffprobe", support::read_file("/usr/bin/ffprobe")}});
  EXPECT_EQ(prepare(nowhere()), "");
  ASSERT_TRUE(prepared_.media_tools);
  const media_video::MediaTools& tools = *prepared_.media_tools;
  // The runtime directory is resolved first, since a symlink in the temporary path would make it
  // differ from a resolved tool path.
  EXPECT_TRUE(media_video::starts_with_components(tools.ffmpeg.path,
                                                  fs::canonical(home_ / "worker.runtime")));
  EXPECT_EQ(tools.ffmpeg.sha256,
            codec::hex_digest(crypto::sha256(support::read_file("/usr/bin/ffmpeg"))));
  EXPECT_TRUE(tools.ffprobe.sha256);
  EXPECT_NO_THROW(media_video::verify_attested(tools.ffmpeg));
}

}  // namespace
