// An operator restart through the real coordinator with a vault key, a test client playing the
// node: heartbeat, poll, control status, the restart request and its repetition, claim, arm,
// completion and the confirmation by a new boot identity. The sudo password travels only sealed:
// neither the database nor its write-ahead log ever holds its bytes.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using support::HttpAnswer;

// One test walks a single restart command from queued over executing to completed, playing the
// operator with the producer token and node-a with its node token. The coordinator issues a claim
// id in its answer to a poll, and the node repeats it in claim, arm and complete together with the
// command id and its boot id. Each step relies on the one before, so the calls cannot be
// reordered. The files on disk are searched for the password while the command waits, after it has
// completed and once the process has ended.
constexpr const char* kCommand = "7d2f4c1a-0e5b-4f3a-9c8d-1b2a3c4d5e6f";
// The two escaped bytes form one UTF-8 character outside ASCII, so the comparison after the claim
// also shows that such text comes back unchanged. The space after them ends the escape; a hex
// digit there would be read as part of it.
constexpr const char* kPassword = "Correct horse \xCE\xA3 battery 7!";
const std::string kBoot = "3f" + std::string(62, '0');
const std::string kNewBoot = "4e" + std::string(62, '1');

const std::string kPreflight =
    R"({"platform":"linux","persistence":"systemd_system","filevault":"not_applicable",)"
    R"("sudo":"passwordless","boot_setup_supported":false,"active_jobs":0,"blockers":[]})";

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// the caller first checks that the path exists.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RestartEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path key = setup.directory().file("vault.key");
    support::write_private_file(key, std::string(32, '\x5a'));
    setup.write_config("postgres_vault_key_file = " + support::toml_string(key));
    process = std::make_unique<support::BackgroundProcess>(setup.command());
    ASSERT_TRUE(setup.wait_listening(*process)) << process->stderr_text();
  }

  void TearDown() override {
    // The test stops the coordinator itself and resets the pointer, so null is the normal case
    // here after a full run.
    if (!process) return;
    process->send_signal(SIGTERM);
    EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
  }

  HttpAnswer node(std::string_view path, const std::string& body) {
    return setup.send("POST", path, setup.node_tokens.at("node-a"), body);
  }

  // The preflight is inserted without quotes because it is a JSON object already. The boot id is a
  // parameter since the last poll reports a new one.
  HttpAnswer poll(const std::string& boot) {
    return node("/v1/nodes/control/poll", R"({"node_id":"node-a","boot_id":")" + boot +
                                              R"(","preflight":)" + kPreflight + "}");
  }

  // Returns the fields without braces so that callers can append their own. The boot id is fixed
  // to kBoot, because claim, arm and complete all come from the node before its restart.
  std::string ids(const std::string& claim_id) {
    return R"("node_id":"node-a","command_id":")" + std::string(kCommand) + R"(","claim_id":")" +
           claim_id + R"(","boot_id":")" + kBoot + "\"";
  }

  boost::json::value control_status() {
    const HttpAnswer answer = setup.send("GET", "/v1/node-control/status", setup.producer_token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    return boost::json::parse(answer.body);
  }

  // Neither the database file nor its log holds the password's bytes.
  void expect_no_password_on_disk() {
    // SQLite may hold recent pages in a write-ahead log or a rollback journal beside the database,
    // so the main file alone would not show everything written.
    for (const std::string suffix : {"", "-wal", "-journal"}) {
      const std::filesystem::path path = setup.database().string() + suffix;
      if (!std::filesystem::exists(path)) continue;
      // The searched word is a plain ASCII part of the password, so it would be found even if the
      // character outside ASCII were stored in an escaped form.
      EXPECT_EQ(read_bytes(path).find("horse"), std::string::npos) << path;
    }
  }

  support::CoordinatorSetup setup{{"node-a"}};
  std::unique_ptr<support::BackgroundProcess> process;
};

TEST_F(RestartEndToEnd, RestartsANodeAndConfirmsItByItsNewBoot) {
  const std::string beat =
      R"({"node_id":"node-a","label":"a","capabilities":["sha256"],"version":"1","slots":2,)"
      R"("active_jobs":[],"sync_cursor":0})";
  ASSERT_EQ(node("/v1/nodes/heartbeat", beat).status, 200);
  const HttpAnswer first_poll = poll(kBoot);
  ASSERT_EQ(first_poll.status, 200) << first_poll.body;
  EXPECT_EQ(first_poll.body, R"({"command":null})");
  EXPECT_EQ(first_poll.header("cache-control"), "no-store");
  EXPECT_EQ(first_poll.header("pragma"), "no-cache");

  boost::json::value shown = control_status();
  // This refers into shown, so it must not be used once shown is assigned again near the end.
  const boost::json::value& entry = shown.at("nodes").at(0);
  EXPECT_EQ(entry.at("node_id"), "node-a");
  EXPECT_EQ(entry.at("online"), true);
  // The heartbeat carries no boot id; the status knows it from the poll.
  EXPECT_EQ(entry.at("boot_id"), kBoot.c_str());
  EXPECT_TRUE(entry.at("command").is_null());

  const std::string request = R"({"command_id":")" + std::string(kCommand) +
                              R"(","node_id":"node-a","expected_boot_id":")" + kBoot +
                              R"(","action":"restart","prepare_boot_startup":false,)"
                              R"("confirm_node_id":"node-a","sudo_password":")" +
                              kPassword + "\"}";
  const HttpAnswer queued =
      setup.send("POST", "/v1/node-control/restart", setup.producer_token, request);
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_EQ(boost::json::parse(queued.body).at("command").at("status"), "queued");
  EXPECT_EQ(queued.body.find("horse"), std::string::npos);
  // Sending the same command again gives 200 instead of 202 and the same body, so a lost answer
  // can be asked for again.
  const HttpAnswer repeated =
      setup.send("POST", "/v1/node-control/restart", setup.producer_token, request);
  EXPECT_EQ(repeated.status, 200);
  EXPECT_EQ(repeated.body, queued.body);
  std::string changed = request;
  // Just one letter of the password changes, while the command id stays. The 409 shows that a
  // repetition is compared down to the password and does not replace the queued one.
  changed.replace(changed.find("battery"), 7, "Battery");
  const HttpAnswer conflict =
      setup.send("POST", "/v1/node-control/restart", setup.producer_token, changed);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"error":"worker restart unavailable or changed"})");
  expect_no_password_on_disk();

  // The same poll that was answered with null before the request now carries the command and its
  // claim id.
  const HttpAnswer handed = poll(kBoot);
  ASSERT_EQ(handed.status, 200);
  const boost::json::value command = boost::json::parse(handed.body).at("command");
  ASSERT_TRUE(command.is_object()) << handed.body;
  EXPECT_EQ(command.at("command_id"), kCommand);
  EXPECT_EQ(command.at("action"), "restart");
  EXPECT_EQ(command.at("expected_boot_id"), kBoot.c_str());
  const std::string claim_id(command.at("claim_id").as_string());

  const HttpAnswer grant = node("/v1/nodes/control/claim", "{" + ids(claim_id) + "}");
  ASSERT_EQ(grant.status, 200) << grant.body;
  EXPECT_EQ(grant.header("cache-control"), "no-store");
  const boost::json::value granted = boost::json::parse(grant.body);
  EXPECT_EQ(granted.at("sudo_password"), kPassword);
  // Claiming does not extend the command's life: the expiry is the one the poll announced.
  EXPECT_EQ(granted.at("expires_at"), command.at("expires_at"));
  // The password is released once; the same claim again is a conflict, and its answer must not
  // contain the password either.
  const HttpAnswer second = node("/v1/nodes/control/claim", "{" + ids(claim_id) + "}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body.find("horse"), std::string::npos);

  const HttpAnswer armed =
      node("/v1/nodes/control/arm", "{" + ids(claim_id) + R"(,"preflight":)" + kPreflight + "}");
  EXPECT_EQ(armed.status, 200) << armed.body;
  EXPECT_EQ(armed.body, R"({"ok":true})");
  // The node reports executing as its last word, since it cannot report the end of its own
  // restart.
  const HttpAnswer executing =
      node("/v1/nodes/control/complete",
           "{" + ids(claim_id) + R"(,"state":"executing","error_code":null})");
  EXPECT_EQ(executing.status, 200) << executing.body;
  EXPECT_EQ(executing.body, R"({"ok":true})");
  EXPECT_EQ(control_status().at("nodes").at(0).at("command").at("status"), "executing");

  // The node comes back with a new boot identity.
  ASSERT_EQ(node("/v1/nodes/heartbeat", beat).status, 200);
  // No request says that the restart has finished. The poll with a boot id other than the expected
  // one moves the command from executing to completed, and its null answer shows that the command
  // is not handed out again.
  const HttpAnswer after = poll(kNewBoot);
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.body, R"({"command":null})");
  shown = control_status();
  EXPECT_EQ(shown.at("nodes").at(0).at("boot_id"), kNewBoot.c_str());
  EXPECT_EQ(shown.at("nodes").at(0).at("command").at("status"), "completed");
  EXPECT_TRUE(shown.at("nodes").at(0).at("command").at("error_code").is_null());

  expect_no_password_on_disk();
  // Stopping here instead of in TearDown lets the test read the whole error output and search the
  // files the process leaves behind.
  process->send_signal(SIGTERM);
  EXPECT_EQ(process->wait_exit(30s), 0) << process->stderr_text();
  EXPECT_EQ(process->stderr_text().find("horse"), std::string::npos);
  process.reset();
  // SQLite can move the log's content into the main file when the last connection closes, so the
  // files are searched once more after the exit.
  expect_no_password_on_disk();
}

}  // namespace
