// Operator restart commands end to end: the real coordinator with a vault key, and the real worker
// installed in the test account's home and run as that account. Nothing of the machine's own is
// touched: the service manager, sudo, shutdown and the kernel's boot identity are the stand-ins
// under the build's platform root, and a "reboot" is a new boot identity written there while the
// worker is stopped. The stub sudo hands every call to the test, which records it and answers: a
// preparation runs the real node-boot-setup as root, the way sudo starts it (SUDO_UID, SUDO_USER);
// a restart is answered with the status the test chose.
//
// The prepare road starts with only the login agent installed, so the command first prepares the
// boot service. The plain road starts with the system daemon in place (installed by the real
// node-boot-setup before the worker starts): the worker polls, claims, drains, arms and restarts.
// Polls come every 5 s, so each case walks several steps in one process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/tls_front.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::HttpAnswer;

constexpr std::string_view kNode = "boot-node";
constexpr std::string_view kPassword = "account password";

using support::read_file;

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

// What the stub sudo was called with, as it recorded the call.
struct SudoCall {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string input;
};

class RestartRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unavailable = support::boot_installation_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    installation_.emplace();
    const fs::path key = setup_.directory().file("vault.key");
    support::write_private_file(key, std::string(32, '\x5a'));
    // The front and the worker keep the coordinator's address across its restarts.
    setup_.hold_port();
    setup_.write_config("postgres_vault_key_file = " + support::toml_string(key) + "\n" +
                        coordinator_settings_);
    ASSERT_NO_FATAL_FAILURE(start_coordinator());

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

  void start_coordinator() {
    coordinator_ = std::make_unique<support::BackgroundProcess>(setup_.command());
    ASSERT_TRUE(setup_.wait_listening(*coordinator_)) << coordinator_->stderr_text();
  }

  void stop_coordinator() {
    coordinator_->send_signal(SIGTERM);
    EXPECT_EQ(coordinator_->wait_exit(30s), 0) << coordinator_->stderr_text();
    coordinator_.reset();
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
    text += worker_keys_;
    text += "\n[updates]\n";
    text += "manifest_url = \"" + origin + "/release.json\"\n";
    text += "public_key_base64 = \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"\n";
    text += "installed_binary = " + support::toml_string(layout().executable) + "\n";
    text += "allowed_targets = [\"" + std::string(build::kTarget) + "\"]\n";
    text += worker_tables_;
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
        // Becoming the account would cut the worker's tie to this process; setpriv ties it again.
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + uid,
                                 "--regid=" + std::to_string(account().gid), "--clear-groups",
                                 "--pdeathsig=keep", "--", layout().executable.string(), "worker",
                                 "--config", layout().configuration.string()},
        support::BackgroundOptions{
            .environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + account().home,
                                                    "SSL_CERT_FILE=" + ca_.string(),
                                                    "ASAN_OPTIONS=detect_leaks=0"}});
    const std::string line = "compute worker " + std::string(build::kVersion) + " started\n";
    ASSERT_TRUE(worker_->wait_for_stderr(line, 120s)) << worker_->stderr_text();
  }

  // Stops the worker the way its supervisor would before the host goes down: it drains and exits 0.
  void stop_worker() {
    worker_->send_signal(SIGTERM);
    EXPECT_EQ(worker_->wait_exit(60s), 0) << worker_->stderr_text();
    worker_.reset();
  }

  // The host "boots" again: a new kernel boot identity.
  void reboot() {
    std::ofstream(stand_ins().paths().boot_id, std::ios::trunc) << codec::new_uuid_v4() << "\n";
    boot_ = node_control::boot_id(stand_ins().paths().boot_id);
  }

  // The stub sudo's calls: a preparation runs node-boot-setup as root for the account and answers
  // with its status (unless `refuse_preparation_`); anything else is answered with
  // `restart_status_`, once `held_` is false. Each call is recorded before it is answered.
  void serve_sudo() {
    const fs::path request = stand_ins().records() / "hand.request";
    while (!stop_) {
      if (!fs::exists(request)) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      SudoCall call{lines(read_file(stand_ins().records() / "sudo.argv")),
                    lines(read_file(stand_ins().records() / "sudo.environment")),
                    read_file(stand_ins().records() / "sudo.input")};
      const bool preparation = !call.argv.empty() && call.argv.back() == "node-boot-setup";
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(call.argv);
        inputs_.push_back(call.input);
        sudo_calls_.push_back(std::move(call));
      }
      int status = restart_status_;
      if (preparation) {
        status = refuse_preparation_ ? 1 : prepare();
      } else {
        while (held_ && !stop_) std::this_thread::sleep_for(20ms);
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

  // The operator's restart request for the node's current boot.
  HttpAnswer request_restart(std::string_view action, bool prepare_boot_startup,
                             std::optional<std::string_view> password) {
    command_id_ = codec::new_uuid_v4();
    std::string body = R"({"command_id":")" + command_id_ + R"(","node_id":")" +
                       std::string(kNode) + R"(","expected_boot_id":")" + boot_ +
                       R"(","action":")" + std::string(action) + R"(","prepare_boot_startup":)" +
                       (prepare_boot_startup ? "true" : "false") + R"(,"confirm_node_id":")" +
                       std::string(kNode) + "\"";
    if (password) body += R"(,"sudo_password":")" + std::string(*password) + "\"";
    body += "}";
    return setup_.send("POST", "/v1/node-control/restart", setup_.producer_token, body);
  }

  HttpAnswer restart(bool prepare_boot_startup) {
    return request_restart("restart", prepare_boot_startup, kPassword);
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
      if (command->at("command_id") != command_id_.c_str()) return false;
      if (command->at("status") != status.c_str()) return false;
      return !code || command->at("error_code") == code->c_str();
    });
  }

  // Waits for `count` further polls of the worker (each stores a new control report).
  bool wait_polls(int count) {
    for (int i = 0; i < count; ++i) {
      const boost::json::value before = node_status().at("observed_at");
      const bool seen = wait_for(
          [&before](const boost::json::value& entry) { return entry.at("observed_at") != before; });
      if (!seen) return false;
    }
    return true;
  }

  // Waits for `count` further heartbeats of the worker (each moves its last_seen), up to 60 s.
  bool wait_heartbeats(int count) {
    auto last_seen = [this] {
      const HttpAnswer answer = setup_.send("GET", "/v1/status", setup_.observer_token);
      EXPECT_EQ(answer.status, 200) << answer.body;
      const boost::json::value view = boost::json::parse(answer.body);
      for (const boost::json::value& node : view.at("nodes").as_array()) {
        if (node.at("id") == kNode.data()) return node.at("last_seen");
      }
      return boost::json::value(nullptr);
    };
    for (int i = 0; i < count; ++i) {
      const boost::json::value before = last_seen();
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (last_seen() == before) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (worker_ && worker_->wait_exit(200ms)) return false;
      }
    }
    return true;
  }

  // Submits a job and answers its id.
  std::string submit(std::string_view kind, std::string_view payload) {
    const std::string id = codec::new_uuid_v4();
    const std::string body = R"({"id":")" + id + R"(","kind":")" + std::string(kind) +
                             R"(","payload":)" + std::string(payload) + "}";
    const HttpAnswer answer = setup_.send("POST", "/v1/jobs", setup_.producer_token, body);
    EXPECT_EQ(answer.status, 202) << answer.body;
    return id;
  }

  boost::json::value job(const std::string& id) {
    const HttpAnswer answer = setup_.send("GET", "/v1/jobs/" + id, setup_.producer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return boost::json::parse(answer.body);
  }

  // Waits until the job shows `status`; false after `limit` or when the worker has ended.
  bool wait_job(const std::string& id, std::string_view status, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (job(id).at("status") == status.data()) return true;
      if (worker_ && worker_->wait_exit(200ms)) return false;
    }
    return false;
  }

  // Waits until the stub sudo has been called `count` times; false after 30 s.
  bool wait_sudo_calls(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sudo_calls().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }
  std::vector<SudoCall> sudo_calls() {
    std::lock_guard lock(mutex_);
    return sudo_calls_;
  }

  // Set by a derived fixture before SetUp: lines for the coordinator's root table, keys for the
  // root table of worker.toml, and tables appended to it.
  std::string coordinator_settings_;
  std::string worker_keys_;
  std::string worker_tables_;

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
  std::atomic<bool> held_{false};
  std::atomic<int> restart_status_{0};
  std::thread hand_off_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> inputs_;
  std::vector<SudoCall> sudo_calls_;
  std::string setup_output_;
};

class PrepareRoad : public RestartRoad {};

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

// The plain road: the system daemon is in place before the worker starts, so the worker's
// preflight is eligible as it stands (platform macos, persistence launch_daemon, disk encryption
// off, sudo with a password, no blocker) unless the test asks for a blocker. Besides the text jobs
// the worker offers "gate", a command that records each start in ~/runs, waits for ~/gate and then
// answers its payload.
class PlainRoad : public RestartRoad {
 protected:
  void SetUp() override {
    coordinator_settings_ = "lease_seconds = 30\n";
    setup_.capabilities = {"sha256", "text_stats", "gate"};
    worker_keys_ = "poll_seconds = 1\n";
    worker_tables_ = "\n[commands.gate]\nargv = [\"/bin/sh\", " +
                     support::toml_string(fs::path("/home") / support::kTestAccount / "gate.sh") +
                     "]\ntimeout_seconds = 300\n";
    ASSERT_NO_FATAL_FAILURE(RestartRoad::SetUp());
    if (IsSkipped()) return;
    ASSERT_EQ(fs::path(account().home), fs::path("/home") / support::kTestAccount);
    const fs::path home = account().home;
    gate_ = home / "gate";
    runs_ = home / "runs";
    {
      std::ofstream(home / "gate.sh")
          << "echo run >> " << runs_.string() << "\nwhile [ ! -e " << gate_.string()
          << " ]; do /bin/sleep 0.1; done\nexec /bin/cat\n";
    }
    ASSERT_NO_FATAL_FAILURE(give(home / "gate.sh", fs::perms(0644)));
    // The boot service as an earlier preparation left it: the approved daemon, loaded.
    ASSERT_EQ(prepare(), 0) << setup_output_;
    ASSERT_TRUE(fs::exists(layout().daemon_definition));
  }

  void open_gate() const { std::ofstream(gate_).close(); }
  void close_gate() const { fs::remove(gate_); }
  // How often the gate job has started.
  std::size_t runs() const { return lines(read_file(runs_)).size(); }
  // Waits until the gate job has started `count` times; false after 30 s.
  bool wait_runs(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (runs() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  bool blockers(const std::vector<std::string>& expected) {
    return wait_for([&expected](const boost::json::value& entry) {
      const boost::json::value& preflight = entry.at("preflight");
      if (!preflight.is_object()) return false;
      std::vector<std::string> listed;
      for (const boost::json::value& blocker : preflight.at("blockers").as_array()) {
        listed.emplace_back(blocker.as_string());
      }
      return listed == expected;
    });
  }

  // The sudo call of a restart: the fixed argument vector with -S, PATH and LANG only, and the
  // password with one line feed on standard input.
  void expect_restart_call(const SudoCall& call) const {
    const std::vector<std::string> argv = {
        stand_ins().paths().sudo.native(),     "-k", "-p", "", "-S", "--",
        stand_ins().paths().shutdown.native(), "-r", "now"};
    EXPECT_EQ(call.argv, argv);
    std::vector<std::string> environment = call.environment;
    std::sort(environment.begin(), environment.end());
    EXPECT_EQ(environment,
              (std::vector<std::string>{"LANG=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
    EXPECT_EQ(call.input, std::string(kPassword) + "\n");
  }

  // Every file of the worker's installation that holds the password (the executable aside).
  std::vector<fs::path> files_holding_password() const {
    std::vector<fs::path> holding;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(account().home)) {
      if (!entry.is_regular_file() || entry.path() == layout().executable) continue;
      if (read_file(entry.path()).find(kPassword) != std::string::npos) {
        holding.push_back(entry.path());
      }
    }
    return holding;
  }

  fs::path gate_;
  fs::path runs_;
};

TEST_F(PlainRoad, RefusesWhatIsNotSafeThenRestartsOnceWithThePasswordAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(start_worker());
  ASSERT_TRUE(reported()) << worker_->stderr_text() << boost::json::serialize(node_status());
  const boost::json::value preflight = node_status().at("preflight");
  EXPECT_EQ(preflight.at("platform"), "macos");
  EXPECT_EQ(preflight.at("persistence"), "launch_daemon");
  EXPECT_EQ(preflight.at("filevault"), "disabled");
  EXPECT_EQ(preflight.at("sudo"), "password_required");
  EXPECT_TRUE(preflight.at("blockers").as_array().empty()) << boost::json::serialize(preflight);

  // A blocker in the preflight: the request is refused and nothing is queued.
  stand_ins().script_filevault("FileVault is On.");
  ASSERT_TRUE(blockers({"filevault_unlock_required"})) << boost::json::serialize(node_status());
  const HttpAnswer blocked = request_restart("restart", false, kPassword);
  EXPECT_EQ(blocked.status, 409) << blocked.body;
  EXPECT_TRUE(node_status().at("command").is_null());
  stand_ins().script_filevault("FileVault is Off.");
  ASSERT_TRUE(blockers({})) << boost::json::serialize(node_status());
  // This node's sudo needs the password: a request without one is refused too.
  const HttpAnswer unauthorised = request_restart("restart", false, std::nullopt);
  EXPECT_EQ(unauthorised.status, 400) << unauthorised.body;
  EXPECT_TRUE(node_status().at("command").is_null());

  const HttpAnswer queued = request_restart("restart", false, kPassword);
  ASSERT_EQ(queued.status, 202) << queued.body;
  ASSERT_TRUE(command_status("executing"))
      << worker_->stderr_text() << boost::json::serialize(node_status());
  ASSERT_TRUE(wait_sudo_calls(1));

  // The restart was handed to sudo: the worker takes no work until the host is back.
  const std::string waiting = submit("sha256", R"({"text":"hello"})");
  ASSERT_TRUE(wait_polls(2)) << worker_->stderr_text();
  EXPECT_EQ(job(waiting).at("status"), "queued");

  const std::vector<SudoCall> made = sudo_calls();
  ASSERT_EQ(made.size(), 1U);
  expect_restart_call(made[0]);
  EXPECT_FALSE(fs::exists(stand_ins().records() / "shutdown.argv"));
  EXPECT_EQ(files_holding_password(), std::vector<fs::path>{});

  ASSERT_NO_FATAL_FAILURE(stop_worker());
  reboot();
  ASSERT_NO_FATAL_FAILURE(start_worker());
  ASSERT_TRUE(command_status("completed"))
      << worker_->stderr_text() << boost::json::serialize(node_status());
  ASSERT_TRUE(wait_job(waiting, "completed")) << worker_->stderr_text();
  EXPECT_TRUE(job(waiting).at("result").as_object().contains("sha256"));
  EXPECT_EQ(sudo_calls().size(), 1U);
  EXPECT_EQ(files_holding_password(), std::vector<fs::path>{});
}

TEST_F(PlainRoad, ARefusedRestartFailsTheCommandAndAStoppedCoordinatorGetsNoControlRequests) {
  ASSERT_NO_FATAL_FAILURE(start_worker());
  ASSERT_TRUE(reported()) << worker_->stderr_text() << boost::json::serialize(node_status());

  // sudo refuses the restart (exit 1), after the command was reported executing.
  restart_status_ = 1;
  held_ = true;
  const HttpAnswer queued = request_restart("restart", false, kPassword);
  ASSERT_EQ(queued.status, 202) << queued.body;
  ASSERT_TRUE(command_status("executing"))
      << worker_->stderr_text() << boost::json::serialize(node_status());
  ASSERT_TRUE(wait_sudo_calls(1));
  const std::string waiting = submit("sha256", R"({"text":"held"})");
  ASSERT_TRUE(wait_heartbeats(1));
  EXPECT_EQ(job(waiting).at("status"), "queued");
  held_ = false;
  ASSERT_TRUE(command_status("failed", "sudo_denied"))
      << worker_->stderr_text() << boost::json::serialize(node_status());
  // The command is released: the worker takes work again.
  ASSERT_TRUE(wait_job(waiting, "completed")) << worker_->stderr_text();
  EXPECT_EQ(sudo_calls().size(), 1U);

  // The coordinator goes away; a recorder on its port refuses everything. Once the heartbeats
  // fail, the worker sends no node-control request. The first failing heartbeat may cross a poll
  // that had already started, so the recorder's log is judged from its second heartbeat on.
  const boost::json::value last_report = node_status().at("observed_at");
  ASSERT_NO_FATAL_FAILURE(stop_coordinator());
  auto path_of = [](const support::ReceivedRequest& request) {
    const std::size_t start = request.head.find(' ') + 1;
    return request.head.substr(start, request.head.find(' ', start) - start);
  };
  {
    support::ServerOptions options;
    options.port = setup_.port();
    support::LoopbackServer recorder(
        [](const support::ReceivedRequest&) {
          return support::LoopbackServer::answer(503, R"({"error":"unavailable"})");
        },
        options);
    std::vector<std::string> paths;
    auto heartbeats = [&paths] {
      return std::count(paths.begin(), paths.end(), "/v1/nodes/heartbeat");
    };
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (heartbeats() < 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      paths.clear();
      for (const support::ReceivedRequest& request : recorder.requests()) {
        paths.push_back(path_of(request));
      }
    }
    ASSERT_EQ(heartbeats(), 4) << worker_->stderr_text();
    const auto second = std::find(std::find(paths.begin(), paths.end(), "/v1/nodes/heartbeat") + 1,
                                  paths.end(), "/v1/nodes/heartbeat");
    for (auto path = second; path != paths.end(); ++path) {
      EXPECT_EQ(path->rfind("/v1/nodes/control/", 0), std::string::npos) << *path;
    }
  }

  // Back again: heartbeats succeed and polling resumes.
  ASSERT_NO_FATAL_FAILURE(start_coordinator());
  ASSERT_TRUE(wait_for([&last_report](const boost::json::value& entry) {
    return entry.at("online") == true && entry.at("observed_at") != last_report;
  })) << worker_->stderr_text();
}

TEST_F(PlainRoad, ARunningJobHoldsARestartUntilAcknowledgedAndAForcedRestartCancelsIt) {
  ASSERT_NO_FATAL_FAILURE(start_worker());
  ASSERT_TRUE(reported()) << worker_->stderr_text() << boost::json::serialize(node_status());

  // A plain restart waits for the running job and for its completion's acknowledgement.
  const std::string first = submit("gate", R"({"n":1})");
  ASSERT_TRUE(wait_job(first, "running")) << worker_->stderr_text();
  const HttpAnswer queued = request_restart("restart", false, kPassword);
  ASSERT_EQ(queued.status, 202) << queued.body;
  ASSERT_TRUE(command_status("claimed"))
      << worker_->stderr_text() << boost::json::serialize(node_status());
  // The job outlasts the coordinator's 30 s window for control reports; the polling task, busy
  // with the command, reports nothing meanwhile.
  ASSERT_TRUE(wait_heartbeats(5));
  EXPECT_EQ(node_status().at("command").at("status"), "claimed");
  EXPECT_EQ(job(first).at("status"), "running");
  EXPECT_TRUE(sudo_calls().empty());
  open_gate();
  // The coordinator arms a plain restart only while the node runs no job: an early arm would
  // have failed the command.
  ASSERT_TRUE(command_status("executing"))
      << worker_->stderr_text() << boost::json::serialize(node_status());
  const boost::json::value done = job(first);
  EXPECT_EQ(done.at("status"), "completed");
  EXPECT_EQ(done.at("result"), boost::json::parse(R"({"n":1})"));
  ASSERT_TRUE(wait_sudo_calls(1));
  expect_restart_call(sudo_calls()[0]);

  ASSERT_NO_FATAL_FAILURE(stop_worker());
  reboot();
  close_gate();
  ASSERT_NO_FATAL_FAILURE(start_worker());
  ASSERT_TRUE(command_status("completed"))
      << worker_->stderr_text() << boost::json::serialize(node_status());

  // A forced restart does not wait: the running job is cancelled, and its claim dropped.
  const std::string second = submit("gate", R"({"n":2})");
  ASSERT_TRUE(wait_job(second, "running")) << worker_->stderr_text();
  ASSERT_TRUE(wait_runs(2));
  const HttpAnswer forced = request_restart("force_restart", false, kPassword);
  ASSERT_EQ(forced.status, 202) << forced.body;
  ASSERT_TRUE(command_status("executing"))
      << worker_->stderr_text() << boost::json::serialize(node_status());
  ASSERT_TRUE(wait_sudo_calls(2));
  expect_restart_call(sudo_calls()[1]);
  // The coordinator still holds the lease the worker let go.
  EXPECT_EQ(job(second).at("status"), "running");

  ASSERT_NO_FATAL_FAILURE(stop_worker());
  reboot();
  open_gate();
  ASSERT_NO_FATAL_FAILURE(start_worker());
  ASSERT_TRUE(command_status("completed"))
      << worker_->stderr_text() << boost::json::serialize(node_status());
  // Once its lease has ended the job is queued again, claimed and run from the start.
  ASSERT_TRUE(wait_job(second, "completed", 120s)) << worker_->stderr_text();
  EXPECT_EQ(job(second).at("result"), boost::json::parse(R"({"n":2})"));
  EXPECT_EQ(runs(), 3U);
}

}  // namespace
