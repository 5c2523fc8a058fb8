// The PostgreSQL recovery monitor: its health pass against the real test server and a listener
// that never answers, and its tick grid, provisioning passes and lines driven by a manual clock.
#include "worker/postgres_recovery.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "storage/postgres_credentials.hpp"
#include "support/held_port.hpp"
#include "support/postgres_server.hpp"
#include "support/provisioned_cache.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using operational_events::Code;
using operational_events::Event;
using support::PostgresServer;

// Tests the health probes, transition events and monitor loop of postgres::recovery.
// RecoveryMonitor opens a manager on a temporary journal, journals provisioned records and runs
// single health passes; a pass answers one bool per endpoint whose state changed, or nullopt when
// it broke off. MonitorLoop builds on that fixture and runs the whole loop, with the provisioning
// step, the sleep and the client builder replaced by lambdas that record their calls. Manager and
// pacing share one manual clock, so a receipt falls due when a test moves that clock, not when
// real time passes.
constexpr std::int64_t kNow = 1'800'000'000;

// A TCP listener on 127.0.0.1 that accepts connections and never says a word; counts them.
class SilentListener {
 public:
  SilentListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // sin_port is still zero here, so the kernel picks a free port and getsockname reads it back
    // in network byte order.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 8) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("silent listener");
    }
    port_ = ntohs(address.sin_port);
    // Started last, once socket_ and port_ are set, because the thread uses the socket at once.
    thread_ = std::thread([this] {
      for (;;) {
        const int accepted = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes the blocked accept fail, which is how the thread ends.
        if (accepted < 0) return;
        ++accepted_;
        // Kept open until the destructor. Closing it here would send the peer an end of stream, a
        // quick failure instead of silence.
        held_.push_back(accepted);
      }
    });
  }
  ~SilentListener() {
    ::shutdown(socket_, SHUT_RDWR);
    // Joined before the socket is closed, so the thread cannot accept on a descriptor number that
    // has been reused, and before held_ is read, which has no lock.
    thread_.join();
    ::close(socket_);
    for (const int held : held_) ::close(held);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because a test reads it while the accept thread is still counting.
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

class RecoveryMonitor : public ::testing::Test {
 protected:
  // May be called again within a test: the new manager replaces the old one but opens the same
  // path, so the journal is kept.
  void open_manager(std::vector<std::uint16_t> ports) {
    postgres::LocalPostgresConfig config;
    config.endpoints.clear();
    for (const std::uint16_t port : ports) config.endpoints.push_back(tcp(port));
    config.tls_ca_file = server_.ca_file();
    manager_.emplace(
        postgres::PostgresManager::open("node-1", dir_.file("worker.sqlite3"), config, clock_));
    // Pacing must follow the same clock as the manager, or due times written by one would be
    // judged by another time.
    pacing_.clock = &clock_;
  }

  static postgres::LocalEndpoint tcp(std::uint16_t port) { return {"tcp", "127.0.0.1", port}; }

  // A usable record of `port` without a health receipt, as right after its provisioning.
  postgres::ProvisionRecord fresh(std::uint16_t port, bool on_server) {
    const postgres::ProvisionRecord record =
        support::journal_provisioned(*manager_, tcp(port).candidate(), codec::new_uuid_v4());
    // Without this step the record exists in the journal alone, which is enough for a port that
    // refuses or never answers.
    if (on_server) support::create_cache(server_, *manager_, record);
    // The receipt is a file beside the record, named after its provisioning id. With it gone the
    // next pass treats the endpoint as never probed.
    fs::remove(manager_->journal_directory() / (record.provisioning_id + ".health"));
    return record;
  }

  // An empty vector means a completed pass without changes, nullopt a pass that ended early.
  // Comparing with a vector fails on nullopt, so the tests tell the two apart.
  std::optional<std::vector<bool>> health_pass() {
    return runtime_.block_on(postgres::recovery::check_health(*manager_, pacing_));
  }

  // NOLOGIN makes the server refuse new connections of this one role, an outage of a single
  // endpoint while the shared server keeps running.
  void login(const postgres::ProvisionRecord& record, bool allowed) {
    server_.psql("ALTER ROLE " + postgres::identifier(record.generated->username) +
                 (allowed ? " LOGIN" : " NOLOGIN"));
  }

  PostgresServer& server_ = PostgresServer::shared();
  support::TempDir dir_;
  timekeeping::ManualClock clock_{kNow};
  runtime::Runtime runtime_;
  std::optional<postgres::PostgresManager> manager_;
  postgres::recovery::Pacing pacing_;
};

TEST_F(RecoveryMonitor, AFirstProbeRecordsNothingOnSuccessAndAFailureOnFailure) {
  const support::HeldPort held;  // bound and never listening: connections are refused
  const std::uint16_t dead = held.port();
  open_manager({server_.port(), dead});
  const postgres::ProvisionRecord healthy = fresh(server_.port(), true);
  EXPECT_EQ(health_pass(), std::vector<bool>{});
  // No change was reported, yet a receipt was written: the endpoint is available and its next
  // check lies ahead.
  EXPECT_TRUE(manager_->health(healthy).available);
  EXPECT_GT(manager_->health(healthy).next_check, kNow);

  const postgres::ProvisionRecord failing = fresh(dead, false);
  // The healthy record is not due yet, so the single false belongs to the failing one.
  EXPECT_EQ(health_pass(), std::vector<bool>{false});
  EXPECT_FALSE(manager_->health(failing).available);
  // Neither is due again before its next check.
  EXPECT_EQ(health_pass(), std::vector<bool>{});
}

TEST_F(RecoveryMonitor, AComebackCountsOnlyAfterAReceiptThatWasWritten) {
  open_manager({server_.port()});
  const postgres::ProvisionRecord record = fresh(server_.port(), true);
  login(record, false);
  EXPECT_EQ(health_pass(), std::vector<bool>{false});
  login(record, true);
  EXPECT_EQ(health_pass(), std::vector<bool>{});  // not due yet
  // The clock has not moved since kNow, so this difference lands exactly on next_check, and a
  // receipt is due from that second on.
  clock_.advance(std::chrono::seconds(manager_->health(record).next_check - kNow));
  EXPECT_EQ(health_pass(), std::vector<bool>{true});
  EXPECT_TRUE(manager_->health(record).available);

  // A failure after a success is a change again; a failure after a failure is not.
  login(record, false);
  // Three days, enough to make the receipt due again after either outcome.
  clock_.advance(std::chrono::seconds(259200));
  EXPECT_EQ(health_pass(), std::vector<bool>{false});
  clock_.advance(std::chrono::seconds(259200));
  EXPECT_EQ(health_pass(), std::vector<bool>{});
  // The server is shared, so the role is left able to log in.
  login(record, true);
}

TEST_F(RecoveryMonitor, TheProbePurgesMediaAndUnsealedRows) {
  open_manager({server_.port()});
  const postgres::ProvisionRecord record = fresh(server_.port(), true);
  // Three rows: a media kind, a result without the ciphertext key, and a sealed one. The first two
  // must go, so one row remains.
  support::psql_in(server_, record,
                   "INSERT INTO compute.results(job_id,kind,result,result_bytes) VALUES "
                   "(gen_random_uuid(),'media.x','{\"velnor_ciphertext\":\"x\"}',1),"
                   "(gen_random_uuid(),'sha256','{\"plain\":1}',1),"
                   "(gen_random_uuid(),'sha256','{\"velnor_ciphertext\":\"x\"}',1)");
  EXPECT_EQ(health_pass(), std::vector<bool>{});
  EXPECT_EQ(support::psql_in(server_, record, "SELECT count(*) FROM compute.results"), "1\n");
}

TEST_F(RecoveryMonitor, AHungProbeIsCutAndNotProbedOnTheNextTick) {
  SilentListener silent;
  open_manager({silent.port()});
  const postgres::ProvisionRecord record = fresh(silent.port(), false);
  // Long enough for the connection to reach the listener even on a loaded machine.
  pacing_.probe_limit = 1s;
  EXPECT_EQ(health_pass(), std::vector<bool>{false});
  const postgres::Health after = manager_->health(record);
  EXPECT_FALSE(after.available);
  EXPECT_GT(after.next_check, kNow);
  // A probe on the next tick would rewrite the receipt one second later.
  clock_.advance(1s);
  EXPECT_EQ(health_pass(), std::vector<bool>{});
  // The whole receipt is compared, so even a rewrite with the same availability and a later check
  // time would show.
  EXPECT_EQ(manager_->health(record), after);
  // The kernel completes a connection before accept4 returns it, so the probe may be over before
  // the thread has counted. Waits up to 1000 times 10 ms, then lets the comparison fail.
  for (int i = 0; i < 1000 && silent.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(silent.accepted(), 1);
}

TEST_F(RecoveryMonitor, ABrokenReceiptEndsTheHealthPassWithoutEvents) {
  open_manager({server_.port()});
  const postgres::ProvisionRecord record = fresh(server_.port(), true);
  std::ofstream(manager_->journal_directory() / (record.provisioning_id + ".health"))
      << "vlenc1:broken";
  // Mode 0600, whatever the umask gave the new file.
  fs::permissions(manager_->journal_directory() / (record.provisioning_id + ".health"),
                  fs::perms::owner_read | fs::perms::owner_write);
  // A receipt that cannot be opened ends the pass with nullopt; it counts neither as a failed
  // endpoint nor as a first probe.
  EXPECT_EQ(health_pass(), std::nullopt);
}

TEST(RecoveryEvents, TransitionsBecomeReadyAndFailedEventsInOrder) {
  std::vector<Event> recorded;
  const operational_events::Recorder events([&](Event event) { recorded.push_back(event); });
  postgres::recovery::record_transitions(events, {false, true});
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].code, Code::postgres_failed);
  EXPECT_EQ(recorded[0].reason, operational_events::EventReason::unavailable);
  EXPECT_EQ(recorded[1].code, Code::postgres_ready);
  EXPECT_EQ(recorded[1].reason, std::nullopt);
}

// The monitor's loop with a scripted provisioning pass and a sleep that only records where the
// grid put the next tick.
class MonitorLoop : public RecoveryMonitor {
 protected:
  // Thrown from the sleep, not from the provisioning step: the monitor survives errors of a pass,
  // while this one has to leave the loop and reach run().
  struct Stop : errors::Error {
    Stop() : errors::Error("stop") {}
  };

  MonitorLoop() {
    worker_health::Settings settings;
    // Far longer than a test, so the interval does not elapse during one.
    settings.check_interval = 24h;
    health_.emplace(worker_health::Monitor::start(dir_.file("health.sqlite3"), settings));
    open_manager({server_.port()});
  }

  // Runs the monitor until `ticks` ticks have run; answers what it printed.
  std::string run(std::size_t ticks, std::function<void(std::size_t pass)> during_pass,
                  std::vector<bool> outcomes) {
    postgres::recovery::MonitorTask task{
        .manager = std::make_shared<const postgres::PostgresManager>(*manager_),
        .transport = worker::Transport{security::client()},
        .probe = health_->probe(),
        .events =
            operational_events::Recorder([this](Event event) { codes_.push_back(event.code); }),
        .provision = [this, during_pass, outcomes](const security::Client&,
                                                   bool discover) -> asio::awaitable<void> {
          // Passes are numbered by the calls recorded so far. A second run in the same test would
          // go on counting, so each test runs once.
          const std::size_t pass = discovers_.size();
          discovers_.push_back(discover);
          if (during_pass) during_pass(pass);
          // at() demands an outcome for each pass that runs, so the list must be at least as long
          // as the number of ticks.
          if (!outcomes.at(pass)) throw errors::fixed_message("coordinator unavailable");
          co_return;
        },
        .pacing = pacing_,
        .build =
            [this] {
              ++rebuilt_;
              return security::client();
            },
    };
    task.pacing.sleep_until =
        [this, ticks](std::chrono::steady_clock::time_point when) -> asio::awaitable<void> {
      wakes_.push_back(when - start_);
      // Jumps straight to the requested time, so no test waits for the grid in real time.
      clock_.advance(when - clock_.now_steady());
      // Checked after recording, so three ticks leave three entries in wakes_, the last being a
      // tick that never runs.
      if (wakes_.size() >= ticks) throw Stop();
      co_return;
    };
    // Taken just before the loop starts, which makes wakes_ offsets from the first tick.
    start_ = clock_.now_steady();
    testing::internal::CaptureStderr();
    try {
      runtime_.block_on(runtime::run_on(asio::make_strand(runtime_.executor()),
                                        postgres::recovery::monitor(std::move(task))));
    } catch (const Stop&) {
    }
    return testing::internal::GetCapturedStderr();
  }

  std::optional<worker_health::Monitor> health_;
  std::chrono::steady_clock::time_point start_;
  std::vector<bool> discovers_;
  std::vector<std::chrono::steady_clock::duration> wakes_;
  std::vector<Code> codes_;
  int rebuilt_ = 0;
};

TEST_F(MonitorLoop, ASlowPassKeepsTheTickGrid) {
  (void)run(3, [this](std::size_t pass) { clock_.advance(pass == 0 ? 25s : 1s); },
            {true, true, true});
  // The grid has a step of 10 s. The first pass ends at 25 s, so 10 s and 20 s are missed without
  // being made up and the next tick is at 30 s. The next passes end at 31 s and 41 s and wait for
  // 40 s and 50 s.
  const std::vector<std::chrono::steady_clock::duration> expected = {30s, 40s, 50s};
  EXPECT_EQ(wakes_, expected);
}

TEST_F(MonitorLoop, DiscoveryRunsUntilAPassSucceedsAndEachFailedPassPrintsTheLine) {
  const std::string printed = run(5, {}, {false, false, false, true, false});
  // The fourth pass still discovers, because no earlier one had succeeded; the fifth no longer
  // does, although it fails itself.
  EXPECT_EQ(discovers_, (std::vector<bool>{true, true, true, true, false}));
  std::size_t lines = 0;
  for (std::size_t at = printed.find(postgres::recovery::kCoordinationUnavailable);
       at != std::string::npos;
       at = printed.find(postgres::recovery::kCoordinationUnavailable, at + 1)) {
    ++lines;
  }
  // Passes one, two, three and five failed.
  EXPECT_EQ(lines, 4u);
  // The third failure in a row rebuilt the client once.
  EXPECT_EQ(rebuilt_, 1);
  EXPECT_EQ(codes_, std::vector<Code>{Code::transport_refreshed});
}

TEST_F(MonitorLoop, HealthEventsAreRecordedAfterTheLockIsGivenBack) {
  const support::HeldPort held;  // bound and never listening: connections are refused
  const std::uint16_t dead = held.port();
  open_manager({server_.port(), dead});
  const postgres::ProvisionRecord record = fresh(dead, false);
  std::vector<bool> lock_free;
  (void)run(1,
            [this, &lock_free](std::size_t) {
              // Tried from inside the provisioning step, where the guard can be had if the tick
              // holds no lock of the manager at that point.
              lock_free.push_back(manager_->try_idle_guard().has_value());
            },
            {true});
  EXPECT_EQ(codes_, std::vector<Code>{Code::postgres_failed});
  EXPECT_EQ(lock_free, std::vector<bool>{true});
  EXPECT_FALSE(manager_->health(record).available);
}

}  // namespace
