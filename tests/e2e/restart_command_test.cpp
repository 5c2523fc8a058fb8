// Operator restart commands end to end on the prepare road: the real coordinator, and the real
// worker installed in the test account's home and run as that account, with only its login agent
// installed. The operator asks for a restart that first prepares the boot service; the worker
// polls, claims, prepares through sudo, drains, arms and restarts. The stub sudo hands every call
// to the test: a preparation runs the real node-boot-setup as root, the way sudo starts it
// (SUDO_UID, SUDO_USER); a restart is answered at once. Nothing of the machine's own is touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/build_constants.hpp"
#include "core/codec.hpp"
#include "node/node_bootstrap_definitions.hpp"
#include "node/node_control_host.hpp"
#include "support/background_process.hpp"
#include "support/boot_installation.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/tls_front.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::HttpAnswer;

constexpr std::string_view kNode = "boot-node";
constexpr std::string_view kPassword = "account password";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : text) {
    if (c == '\n') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

class PrepareRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = support::boot_installation_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    installation_.emplace();
    const fs::path key = setup_.directory().file("vault.key");
    support::write_private_file(key, std::string(32, '\x5a'));
    setup_.write_config("postgres_vault_key_file = " + support::toml_string(key));
    coordinator_ = std::make_unique<support::BackgroundProcess>(setup_.command());
    ASSERT_TRUE(coordinator_->wait_for_stderr(setup_.listening_line()))
        << coordinator_->stderr_text();

    // The worker reaches the coordinator over https, as its update settings require.
    front_.emplace(setup_.port());
    install_worker();
    std::ofstream(stand_ins().paths().boot_id) << "6a1f0c3e-2b4d-4e5f-8a9b-0c1d2e3f4a5b\n";
    boot_ = node_control::boot_id(stand_ins().paths().boot_id);
    // The stub sudo runs as the account: it records and hands off in a directory it may write.
    ::chmod(stand_ins().records().c_str(), 0777);
    stand_ins().script_sudo("hand");
    hand_off_ = std::thread([this] { serve_sudo(); });
  }

  void TearDown() override {
    if (worker_) {
      worker_->send_signal(SIGTERM);
      worker_->wait_exit(30s);
    }
    stop_ = true;
    if (hand_off_.joinable()) hand_off_.join();
    front_.reset();
    if (coordinator_) {
      coordinator_->send_signal(SIGTERM);
      coordinator_->wait_exit(30s);
    }
  }

  const node_bootstrap::Account& account() const { return installation_->account(); }
  const node_bootstrap::Layout& layout() const { return installation_->layout(); }
  const support::PlatformStandIns& stand_ins() const { return installation_->stand_ins(); }

  void give(const fs::path& path, fs::perms mode) const {
    fs::permissions(path, mode);
    ASSERT_EQ(::chown(path.c_str(), account().uid, account().gid), 0);
  }

  // The installation's worker.toml, pointed at the test's coordinator, its token, and the login
  // agent as the only boot service.
  void install_worker() {
    const std::string origin = "https://localhost";
    // The account's own copy of the front's authority, for SSL_CERT_FILE.
    ca_ = fs::path(account().home) / "test-ca.pem";
    fs::copy_file(front_->ca_certificate(), ca_, fs::copy_options::overwrite_existing);
    give(ca_, fs::perms(0644));
    std::string text;
    text += "node_id = \"" + std::string(kNode) + "\"\n";
    text += "label = \"boot node\"\n";
    text += "coordinator_url = \"" + origin + "/\"\n";
    text += "token_file = " + support::toml_string(layout().token) + "\n";
    text += "database = " + support::toml_string(layout().database) + "\n";
    text += "image_previews = false\nvideo_processing = false\n";
    text += "\n[updates]\n";
    text += "manifest_url = \"" + origin + "/release.json\"\n";
    text += "public_key_base64 = \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"\n";
    text += "installed_binary = " + support::toml_string(layout().executable) + "\n";
    text += "allowed_targets = [\"" + std::string(build::kTarget) + "\"]\n";
    support::write_private_file(layout().configuration, text);
    give(layout().configuration, fs::perms(0600));
    support::write_private_file(layout().token, setup_.node_tokens.at(std::string(kNode)));
    give(layout().token, fs::perms(0600));
    {
      std::ofstream(layout().agent_definition, std::ios::binary)
          << node_bootstrap::plist_document(node_bootstrap::agent_definition(account()));
    }
    give(layout().agent_definition, fs::perms(0644));
  }

  void start_worker() {
    const std::string uid = std::to_string(account().uid);
    worker_ = std::make_unique<support::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + uid,
                                 "--regid=" + std::to_string(account().gid), "--clear-groups", "--",
                                 layout().executable.string(), "worker", "--config",
                                 layout().configuration.string()},
        support::BackgroundOptions{
            .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + account().home,
                                                    "SSL_CERT_FILE=" + ca_.string(),
                                                    "ASAN_OPTIONS=detect_leaks=0"}});
    const std::string line = "compute worker " + std::string(build::kVersion) + " started\n";
    ASSERT_TRUE(worker_->wait_for_stderr(line, 120s)) << worker_->stderr_text();
  }

  // The stub sudo's calls: a preparation runs node-boot-setup as root for the account and answers
  // with its status (unless `refuse_preparation`); anything else is answered 0.
  void serve_sudo() {
    const fs::path request = stand_ins().records() / "hand.request";
    while (!stop_) {
      if (!fs::exists(request)) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const std::vector<std::string> argv = lines(read_file(stand_ins().records() / "sudo.argv"));
      const std::string input = read_file(stand_ins().records() / "sudo.input");
      int status = 0;
      if (!argv.empty() && argv.back() == "node-boot-setup") {
        status = refuse_preparation_ ? 1 : prepare();
      }
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(argv);
        inputs_.push_back(input);
      }
      fs::remove(request);
      const fs::path answer = stand_ins().records() / "hand.status.tmp";
      { std::ofstream(answer) << status << "\n"; }
      fs::rename(answer, stand_ins().records() / "hand.status");
    }
  }

  int prepare() {
    const std::vector<std::string> environment = {"SUDO_UID=" + std::to_string(account().uid),
                                                  "SUDO_USER=" + account().name,
                                                  "ASAN_OPTIONS=detect_leaks=0"};
    const support::RunResult result =
        support::run({.argv = {layout().executable.string(), "node-boot-setup"},
                      .environment = environment,
                      .stdin_text = "",
                      .working_directory = std::nullopt,
                      .timeout = std::chrono::seconds(120)});
    setup_output_ = result.stdout_text + result.stderr_text;
    return result.exit_status;
  }

  HttpAnswer restart(bool prepare_boot_startup) {
    command_id_ = codec::new_uuid_v4();
    const std::string body =
        R"({"command_id":")" + command_id_ + R"(","node_id":")" + std::string(kNode) +
        R"(","expected_boot_id":")" + boot_ + R"(","action":"restart","prepare_boot_startup":)" +
        (prepare_boot_startup ? "true" : "false") + R"(,"confirm_node_id":")" + std::string(kNode) +
        R"(","sudo_password":")" + std::string(kPassword) + "\"}";
    return setup_.send("POST", "/v1/node-control/restart", setup_.producer_token, body);
  }

  // The node's entry in the operator's status view.
  boost::json::value node_status() {
    const HttpAnswer answer = setup_.send("GET", "/v1/node-control/status", setup_.producer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const boost::json::value shown = boost::json::parse(answer.body);
    for (const boost::json::value& entry : shown.at("nodes").as_array()) {
      if (entry.at("node_id") == kNode.data()) return entry;
    }
    return nullptr;
  }

  // Waits until `ready` holds for the node's status entry; false after `limit`.
  bool wait_for(const std::function<bool(const boost::json::value&)>& ready,
                std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const boost::json::value entry = node_status();
      if (!entry.is_null() && ready(entry)) return true;
      if (worker_ && worker_->wait_exit(200ms)) return false;
    }
    return false;
  }

  bool reported() {
    return wait_for([this](const boost::json::value& entry) {
      const boost::json::value* boot = entry.as_object().if_contains("boot_id");
      const boost::json::value* online = entry.as_object().if_contains("online");
      return boot && boot->is_string() && boot->as_string() == boot_.c_str() && online &&
             *online == true;
    });
  }

  bool command_status(const std::string& status, std::optional<std::string> code = {}) {
    return wait_for([&](const boost::json::value& entry) {
      const boost::json::value* command = entry.as_object().if_contains("command");
      if (!command || !command->is_object()) return false;
      if (command->at("status") != status.c_str()) return false;
      return !code || command->at("error_code") == code->c_str();
    });
  }

  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

  std::optional<support::BootInstallation> installation_;
  support::CoordinatorSetup setup_{{std::string(kNode)}};
  std::unique_ptr<support::BackgroundProcess> coordinator_;
  std::unique_ptr<support::BackgroundProcess> worker_;
  std::optional<support::TlsFront> front_;
  fs::path ca_;
  std::string boot_;
  std::string command_id_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_preparation_{false};
  std::thread hand_off_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> inputs_;
  std::string setup_output_;
};

TEST_F(PrepareRoad, PreparesTheBootServiceThenArmsAndRestarts) {
  ASSERT_NO_FATAL_FAILURE(start_worker());
  ASSERT_TRUE(reported()) << worker_->stderr_text() << boost::json::serialize(node_status());
  EXPECT_EQ(node_status().at("preflight").at("persistence"), "launch_agent")
      << boost::json::serialize(node_status());

  const HttpAnswer queued = restart(true);
  ASSERT_EQ(queued.status, 202) << queued.body;
  ASSERT_TRUE(command_status("executing"))
      << worker_->stderr_text() << boost::json::serialize(node_status()) << setup_output_;

  // Two sudo calls: the preparation, then the restart, each with the password on its input. The
  // restart follows the executing report.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (calls().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<std::vector<std::string>> made = calls();
  ASSERT_EQ(made.size(), 2U);
  EXPECT_EQ(made[0].back(), "node-boot-setup");
  EXPECT_EQ(std::vector<std::string>(made[0].begin() + 1, made[0].begin() + 6),
            (std::vector<std::string>{"-k", "-p", "", "-S", "--"}));
  EXPECT_EQ(std::vector<std::string>(made[1].begin() + 6, made[1].end()),
            (std::vector<std::string>{stand_ins().paths().shutdown.native(), "-r", "now"}));
  for (const std::string& input : inputs()) EXPECT_EQ(input, std::string(kPassword) + "\n");
  // The daemon that the preparation installed is what the worker reports now.
  EXPECT_TRUE(fs::exists(layout().daemon_definition));
}

TEST_F(PrepareRoad, AFailingPreparationIsReportedFailed) {
  refuse_preparation_ = true;
  ASSERT_NO_FATAL_FAILURE(start_worker());
  ASSERT_TRUE(reported()) << worker_->stderr_text();
  const HttpAnswer queued = restart(true);
  ASSERT_EQ(queued.status, 202) << queued.body;
  ASSERT_TRUE(command_status("failed", "preflight_failed"))
      << worker_->stderr_text() << boost::json::serialize(node_status());
  EXPECT_EQ(calls().size(), 1U);
  EXPECT_FALSE(fs::exists(layout().daemon_definition));
}

}  // namespace
