/*
 * Checks the poller that fetches restart commands from a coordinator over HTTP, records them in
 * the journal and reports the ones that failed. A loopback server plays the coordinator: it picks
 * its answer by request path from a table the tests change between passes, and keeps the requests
 * for inspection. All tests but the last call a single pass at a time and compare its outcome, the
 * requests sent and the journal left behind; the last runs the polling loop itself. The journal
 * file admits one owner at a time, so a test must destroy its poller before it opens the journal.
 */
#include "node/node_control_polling.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/strand.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/security.hpp"
#include "node/node_control_host.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using node_control::CommandPoller;
using node_control::Controller;
using node_control::Journal;
using node_control::PassOutcome;
using node_restart_protocol::CommandMetadata;
using node_restart_protocol::ControlFailure;
using node_restart_protocol::ControlPreflight;
using support::LoopbackServer;
using support::ReceivedRequest;
using support::ScriptedReply;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kPoll = "/v1/nodes/control/poll";
constexpr std::string_view kClaim = "/v1/nodes/control/claim";
constexpr std::string_view kComplete = "/v1/nodes/control/complete";

// Returns the text between the first two spaces of the request line. For "GET /a HTTP/1.1" the
// start is 4, the next space is at 6, and the result is the two characters "/a".
std::string path_of(const ReceivedRequest& request) {
  const auto start = request.head.find(' ') + 1;
  return request.head.substr(start, request.head.find(' ', start) - start);
}

class PollingTest : public ::testing::Test {
 protected:
  PollingTest()
      : server_([this](const ReceivedRequest& request) {
          // The table is also written by set, possibly while the server is answering on another
          // thread, so both sides take the lock.
          std::lock_guard lock(mutex_);
          const auto found = replies_.find(path_of(request));
          if (found != replies_.end()) return found->second;
          // A path without a scripted reply gets a valid answer with no command, so a test need
          // only script what it cares about.
          return LoopbackServer::answer(200, R"({"command":null})");
        }) {
    std::ofstream(dir_.file("boot_id")) << "0f6c7a54-9d1e-4b8a-a2c3-5e6f70819203\n";
    // The poller reads the same file through its options, so commands built with this value match
    // the boot it sees.
    boot_ = node_control::boot_id(dir_.file("boot_id"));
    // A controller starts with reporting off, and passes would then be idle.
    controller_.set_reporting(true);
  }

  void set(std::string_view path, ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    replies_[std::string(path)] = std::move(reply);
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> paths;
    for (const ReceivedRequest& request : server_.requests()) paths.push_back(path_of(request));
    return paths;
  }
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const std::string& p : paths()) n += p == path ? 1 : 0;
    return n;
  }

  // The journal's path is derived from this database path, which is how the fixture's own journal
  // helper finds the poller's file.
  node_control::PollTarget target() const {
    return node_control::PollTarget{"node-a", server_.url("/"), dir_.file("worker.sqlite3"),
                                    dir_.file("worker.token"), nullptr};
  }
  // The options point at the fixture's clock and capture the fixture itself, so a poller must not
  // outlive the test that started it.
  node_control::PollOptions options() {
    node_control::PollOptions options;
    options.host.clock = &clock_;
    options.host.paths = platform_paths::Paths::under(dir_.path());
    options.host.paths.boot_id = dir_.file("boot_id");
    options.host.inspect = [](std::uint32_t) -> boost::asio::awaitable<ControlPreflight> {
      // Never eligible: a command handed over fails at once, before the coordinator is asked.
      co_return ControlPreflight{};
    };
    options.period = std::chrono::milliseconds(1);
    options.pause = std::chrono::hours(1);
    // Counting the calls shows when the poller replaced its client.
    options.new_client = [this] {
      ++rebuilt_;
      return security::client();
    };
    return options;
  }
  std::unique_ptr<CommandPoller> start() {
    return CommandPoller::start(target(), security::client(), "node-token", controller_, options());
  }
  PassOutcome pass(CommandPoller& poller) { return runtime_.block_on(poller.pass()); }
  // Throws while a poller is alive, because that poller holds the lock on the file.
  Journal journal() {
    return Journal::open(node_control::journal_path(dir_.file("worker.sqlite3")), clock_);
  }

  CommandMetadata command() const {
    CommandMetadata command;
    command.command_id = codec::new_uuid_v4();
    command.claim_id = codec::new_uuid_v4();
    command.expected_boot_id = boot_;
    command.expires_at = kNow + 60;
    return command;
  }
  static std::string poll_reply(const CommandMetadata& command) {
    return R"({"command":)" + json::to_text(command) + "}";
  }

  runtime::Runtime runtime_;
  timekeeping::ManualClock clock_{kNow};
  support::TempDir dir_;
  std::string boot_;
  Controller controller_;
  int rebuilt_ = 0;
  std::mutex mutex_;
  std::map<std::string, ScriptedReply> replies_;
  // Declared last, so the server is built after the mutex and the table its handler uses, and is
  // destroyed before them.
  LoopbackServer server_;
};

// The same poller first idles and then polls, so the switch is read on each pass and not only at
// the start.
TEST_F(PollingTest, WithReportingOffNothingIsSent) {
  controller_.set_reporting(false);
  std::unique_ptr<CommandPoller> poller = start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(*poller), PassOutcome::idle);
  EXPECT_TRUE(server_.requests().empty());
  controller_.set_reporting(true);
  EXPECT_EQ(pass(*poller), PassOutcome::succeeded);
  EXPECT_EQ(paths(), std::vector<std::string>{std::string(kPoll)});
}

TEST_F(PollingTest, ThePollCarriesTheNodeTheBootAndAPreflight) {
  std::unique_ptr<CommandPoller> poller = start();
  EXPECT_EQ(pass(*poller), PassOutcome::succeeded);
  const ReceivedRequest request = server_.requests().at(0);
  EXPECT_EQ(request.body, R"({"node_id":"node-a","boot_id":")" + boot_ + R"(","preflight":)" +
                              json::to_text(ControlPreflight{}) + "}");
  EXPECT_NE(request.head.find("Authorization: Bearer node-token\r\n"), std::string::npos);
}

TEST_F(PollingTest, RepliesThatMeanNoCommandAndRepliesThatFail) {
  struct Case {
    ScriptedReply reply;
    PassOutcome outcome;
  };
  const std::string null_reply = R"({"command":null})";
  // The empty reply is 16 bytes long, so padding it to 32768 reaches the size limit exactly and
  // 32769 is one byte over. Trailing spaces are valid JSON, so length alone decides that pair. A
  // missing command counts as none, while an unknown key, a repeated key or trailing text fails
  // the pass.
  const std::vector<Case> cases = {
      {LoopbackServer::answer(200, null_reply), PassOutcome::succeeded},
      {LoopbackServer::answer(200, "{}"), PassOutcome::succeeded},
      {LoopbackServer::answer(200, "[null]"), PassOutcome::succeeded},
      {LoopbackServer::answer(200, null_reply + std::string(32768 - null_reply.size(), ' ')),
       PassOutcome::succeeded},
      {LoopbackServer::answer(200, null_reply + std::string(32769 - null_reply.size(), ' ')),
       PassOutcome::failed},
      {LoopbackServer::answer(200, R"({"command":null,"extra":1})"), PassOutcome::failed},
      {LoopbackServer::answer(200, R"({"command":null,"command":null})"), PassOutcome::failed},
      {LoopbackServer::answer(200, R"({"command":null} x)"), PassOutcome::failed},
      {LoopbackServer::answer(204, ""), PassOutcome::failed},
      {LoopbackServer::answer(300, null_reply), PassOutcome::failed},
      {LoopbackServer::answer(500, null_reply), PassOutcome::failed},
  };
  // One poller serves all cases, so the seven failures at the end also rebuild its client on the
  // way; the outcomes do not depend on that.
  std::unique_ptr<CommandPoller> poller = start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    set(kPoll, cases[i].reply);
    EXPECT_EQ(pass(*poller), cases[i].outcome) << i;
  }
}

TEST_F(PollingTest, ThreeFailedPassesInARowRebuildTheClientOnce) {
  std::unique_ptr<CommandPoller> poller = start();
  set(kPoll, LoopbackServer::answer(500, "{}"));
  EXPECT_EQ(pass(*poller), PassOutcome::failed);
  EXPECT_EQ(pass(*poller), PassOutcome::failed);
  EXPECT_EQ(rebuilt_, 0);
  set(kPoll, LoopbackServer::answer(200, "{}"));
  EXPECT_EQ(pass(*poller), PassOutcome::succeeded);
  // A success sets the count back to zero. The two failures before it therefore do not add to the
  // two after it, and only the third in a row rebuilds the client.
  EXPECT_EQ(poller->failures(), 0);
  set(kPoll, LoopbackServer::answer(500, "{}"));
  EXPECT_EQ(pass(*poller), PassOutcome::failed);
  EXPECT_EQ(pass(*poller), PassOutcome::failed);
  EXPECT_EQ(rebuilt_, 0);
  EXPECT_EQ(pass(*poller), PassOutcome::failed);
  EXPECT_EQ(rebuilt_, 1);
  // The rebuild also restarts the count, so the next failure is the first of a new run and leaves
  // the new client in place.
  EXPECT_EQ(poller->failures(), 0);
  EXPECT_EQ(pass(*poller), PassOutcome::failed);
  EXPECT_EQ(rebuilt_, 1);
}

// The first pass records the command and fails it. The second reports that failure and is offered
// the same command again, which the journal already knows. The third has nothing left to report or
// run.
TEST_F(PollingTest, ACommandOfferedTwiceRunsOnceAndItsFailureIsReported) {
  const CommandMetadata offered = command();
  set(kPoll, LoopbackServer::answer(200, poll_reply(offered)));
  set(kComplete, LoopbackServer::answer(200, R"({"ok":true})"));
  std::unique_ptr<CommandPoller> poller = start();
  // The host is not eligible: the command fails before it is claimed.
  EXPECT_EQ(pass(*poller), PassOutcome::succeeded);
  EXPECT_FALSE(controller_.pending());
  EXPECT_EQ(pass(*poller), PassOutcome::succeeded);
  EXPECT_EQ(pass(*poller), PassOutcome::succeeded);
  EXPECT_EQ(count(kClaim), 0U);
  // Reported once on the next pass, then no more.
  EXPECT_EQ(count(kComplete), 1U);
  for (const ReceivedRequest& request : server_.requests()) {
    if (path_of(request) != kComplete) continue;
    EXPECT_EQ(request.body, R"({"node_id":"node-a","command_id":")" + offered.command_id +
                                R"(","claim_id":")" + offered.claim_id + R"(","boot_id":")" +
                                boot_ + R"(","state":"failed","error_code":"preflight_failed"})");
  }
  // Gives up the journal's lock, without which the open on the next line would fail.
  poller.reset();
  EXPECT_TRUE(journal().failures().empty());
}

// Each offer breaks one rule: a different boot, an expiry equal to the present second, which
// already counts as expired, and an expiry 301 seconds ahead, which is too far. The pass fails
// each time, and no completion is sent.
TEST_F(PollingTest, ACommandForAnotherBootOrOutOfTimeIsIgnored) {
  std::unique_ptr<CommandPoller> poller = start();
  CommandMetadata other = command();
  other.expected_boot_id = std::string(64, 'c');
  CommandMetadata stale = command();
  stale.expires_at = kNow;
  CommandMetadata early = command();
  early.expires_at = kNow + 301;
  for (const CommandMetadata& offered : {other, stale, early}) {
    set(kPoll, LoopbackServer::answer(200, poll_reply(offered)));
    EXPECT_EQ(pass(*poller), PassOutcome::failed);
  }
  EXPECT_EQ(count(kComplete), 0U);
  poller.reset();
  // The `this->` is needed because the new variable hides the member function of the same name
  // from its own declaration onwards.
  Journal journal = this->journal();
  // Never recorded: each is new to the journal.
  for (const CommandMetadata& offered : {other, stale, early}) {
    EXPECT_TRUE(journal.remember(offered));
  }
}

TEST_F(PollingTest, AFinalRefusalOfAReportMarksItAndThePollStillRuns) {
  struct Case {
    int status;
    std::string reply;
    PassOutcome outcome;
    bool still_failed;  // the row is reported again later
  };
  // Statuses 409 and 400 settle a report just as an accepted one does, since repeating it would
  // change nothing for the poller. With 500, 401 or `ok` false the row stays failed, so a later
  // pass can send it again.
  const std::vector<Case> cases = {
      {409, "{}", PassOutcome::succeeded, false},
      {400, "{}", PassOutcome::succeeded, false},
      {200, R"({"ok":true})", PassOutcome::succeeded, false},
      {500, "{}", PassOutcome::failed, true},
      {200, R"({"ok":false})", PassOutcome::failed, true},
      {401, "{}", PassOutcome::failed, true},
  };
  for (const Case& c : cases) {
    const CommandMetadata failed = command();
    {
      // The inner block closes this journal before the poller opens the same file.
      Journal journal = this->journal();
      ASSERT_TRUE(journal.remember(failed));
      journal.state(failed.command_id, "failed", ControlFailure::sudo_denied);
    }
    set(kComplete, LoopbackServer::answer(c.status, c.reply));
    // The server keeps its requests across cases, so the check compares with the count before the
    // pass.
    const std::size_t polls = count(kPoll);
    std::unique_ptr<CommandPoller> poller = start();
    EXPECT_EQ(pass(*poller), c.outcome) << c.status << " " << c.reply;
    // Holds for failed reports too: the pass ends as failed, yet the poll was still sent.
    EXPECT_EQ(count(kPoll), polls + 1) << c.status;
    poller.reset();
    Journal journal = this->journal();
    const auto left = journal.failures();
    EXPECT_EQ(left.size(), c.still_failed ? 1U : 0U) << c.status << " " << c.reply;
    // Clears what this case left behind. Otherwise the next poller would report the old row as
    // well, and the count of remaining failures would be off.
    for (const auto& [metadata, code] : left) {
      journal.state(metadata.command_id, "reported", code);
    }
  }
}

TEST_F(PollingTest, ARunThatCannotOpenItsJournalTurnsReportingOff) {
  // A journal file others may read is not the worker's private file.
  const std::filesystem::path journal = node_control::journal_path(dir_.file("worker.sqlite3"));
  std::ofstream(journal).close();
  ::chmod(journal.c_str(), 0644);
  // The controller is taken by value: the copy lives in the coroutine's frame and shares its state
  // with the original, so it sees the switch go off.
  auto until_off = [](Controller controller) -> boost::asio::awaitable<void> {
    while (controller.reporting()) co_await runtime::wait_for(std::chrono::milliseconds(1));
  };
  // Both sides of the race run on one strand, so their handlers never run at the same time.
  auto strand = boost::asio::make_strand(runtime_.executor());
  const runtime::Raced<void, void> raced = runtime_.block_on(
      runtime::race(strand,
                    node_control::poll_commands(target(), security::client(), "node-token",
                                                controller_, options()),
                    until_off(controller_)));
  // The loop does not return when the journal is refused. The watcher wins because reporting was
  // on at the start and has been turned off.
  EXPECT_FALSE(raced.first_won());
  EXPECT_FALSE(controller_.reporting());
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
