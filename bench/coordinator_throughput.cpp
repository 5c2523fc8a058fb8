// Coordinator throughput: simulated workers (heartbeat, claim, complete) and producers (submit)
// against the real velnor-compute coordinator on a loopback port, each client on its own
// keep-alive connection. A benchmark, not a test: it asserts nothing about speed.
//
// The simulated workers keep the real worker's cadence: a worker with one slot claims when its
// claim timer ticks (every --poll-seconds, 1 s by default as with image previews on, which they
// are by default; otherwise the configuration's poll_seconds, 2 by default), claims again at once
// after completing a job, and after an empty claim waits for the next tick on its timer's grid.
// Every node heartbeats every 8 s; the heartbeats come from one thread on a connection of its own,
// spread over the period, so that, as in the real worker whose heartbeat is a task of its own, a
// heartbeat never holds up a claim. The claim interval and heartbeat grids start at random phases.
//
// Closed loop (the default): --producers threads submit as fast as the coordinator answers while
// fewer than one job per worker plus --backlog are submitted and not completed, so that no claim
// finds the queue empty and the coordinator is the limit. Open loop (--offered R, or --open-loop,
// which first measures capacity in a closed run of its own and then offers half of it): producers
// submit R jobs per second on a fixed schedule, whatever the answers take, and the claim latency
// is reported there, where it is not only queueing.
//
// After a warm-up, one measured window (--seconds) gives every figure. In the window, beside the
// load and in the coordinator's own directory (so on its disk, with its file system), two probes
// run: every 20 ms one 4 KiB write + fsync of a small file (the median is the fsync figure), and
// every second a 100 ms burst of single-row SQLite commits with WAL and synchronous=FULL (the
// commit rate is commits over burst time). Their flushes queue with the coordinator's at the
// disk: the probes take about a tenth of the window's disk time from it and see the disk as
// loaded as the coordinator does. A third probe asks, every 20 ms, for a path no route serves:
// its round trip is what a claim costs on this machine under this load before any database work.
//
// Measured on the coordinator process over the window: its CPU time (/proc/<pid>/stat) per job
// completed, and its flushes (fsync, fdatasync, sync_file_range) counted by the kernel's syscall
// tracepoints through perf stat attached to it, which never stops it. A second run under the same
// load with the coordinator under strace splits the flushes by file (strace stops it at those
// calls and slows it, and so changes how writes group: that run prints its own rate and CPU time
// so the cost shows); --no-trace leaves that run out.
//
//   coordinator_throughput [--workers N] [--producers N] [--seconds S] [--warmup S]
//                          [--poll-seconds S] [--backlog N] [--offered R | --open-loop]
//                          [--no-trace]            (e.g. --workers 32, then --workers 128)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "core/sqlite.hpp"
#include "keep_alive_client.hpp"
#include "process_meter.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"

namespace {

using bench::print_figure;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The real worker's heartbeat period.
constexpr auto kHeartbeatPeriod = 8s;
// The probes' cadence inside the window.
constexpr auto kFsyncProbeEvery = 20ms;
constexpr auto kRoundTripProbeEvery = 20ms;
constexpr auto kCommitBurstEvery = 1s;
constexpr auto kCommitBurst = 100ms;
// The longest a waiting client sleeps before it looks at the stop flag again.
constexpr auto kNap = 50ms;

struct Options {
  int workers = 32;
  // Raised until jobs/s stopped growing and no claim found the queue empty, with 32 and with 128
  // workers: jobs/s stopped growing at 8, which still left about one claim in a hundred empty.
  int producers = 16;
  double seconds = 10;
  double warmup = 3;
  int poll_seconds = 1;
  // Jobs kept queued beyond the one each worker runs: deep enough that no claim finds the queue
  // empty, and the same for any number of workers (a deeper queue costs the coordinator more per
  // job).
  int backlog = 64;
  double offered = 0;
  bool open_loop = false;
  bool trace = true;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--open-loop") {
      options.open_loop = true;
      continue;
    }
    if (name == "--no-trace") {
      options.trace = false;
      continue;
    }
    if (i + 1 >= argc) throw std::runtime_error("option needs a value: " + name);
    const double value = std::atof(argv[++i]);
    if (value <= 0) throw std::runtime_error("option values must be positive: " + name);
    if (name == "--workers") {
      options.workers = static_cast<int>(value);
    } else if (name == "--producers") {
      options.producers = static_cast<int>(value);
    } else if (name == "--seconds") {
      options.seconds = value;
    } else if (name == "--warmup") {
      options.warmup = value;
    } else if (name == "--poll-seconds") {
      options.poll_seconds = static_cast<int>(value);
    } else if (name == "--backlog") {
      options.backlog = static_cast<int>(value);
    } else if (name == "--offered") {
      options.offered = value;
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  if (options.open_loop && options.offered > 0) {
    throw std::runtime_error("--open-loop measures the rate it offers: give --offered or it");
  }
  return options;
}

// The first point of the grid through `anchor` with spacing `period` that lies after `now`.
Clock::time_point next_on_grid(Clock::time_point anchor, Clock::duration period,
                               Clock::time_point now) {
  if (now < anchor) return anchor;
  return anchor + ((now - anchor) / period + 1) * period;
}

double millis_since(Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(Clock::now() - at).count();
}

// Sleeps until `until` or until `stop` is set, whichever comes first.
void nap_until(Clock::time_point until, const std::atomic<bool>& stop) {
  while (!stop && Clock::now() < until) {
    std::this_thread::sleep_until(std::min(until, Clock::now() + kNap));
  }
}

// The figures of one run that a later run needs.
struct Figures {
  double jobs_per_second = 0;
};

// One coordinator on a fresh database under one load, measured over one window. A bare run
// reports every figure but the flushes; a traced run reports the flushes, with its own rate and
// CPU time to show what tracing cost.
class Run {
 public:
  Run(const Options& options, double offered, bool traced)
      : options_(options), offered_(offered), traced_(traced), setup_(node_ids(options.workers)) {
    // The queue bound stays the default unless the closed loop's backlog needs more.
    const int queue = options.backlog + 2 * options.producers + 64;
    // The metered process waits for an exact start-up line: the port is known beforehand.
    setup_.hold_port();
    setup_.write_config(queue > 1000 ? "max_queued_jobs = " + std::to_string(queue) + "\n" : "");
  }

  Figures measure() {
    std::optional<bench::SyscallTrace> trace;
    std::string why_not = "--no-trace";
    if (traced_) {
      trace = bench::SyscallTrace::open(setup_.directory().file("coordinator.strace"),
                                        std::string(bench::kFlushCalls), why_not);
      if (!trace) {
        std::printf("flushes per job: unavailable (%s)\n\n", why_not.c_str());
        return Figures{};
      }
    }
    bench::MeteredProcess process(setup_.command(), trace ? &*trace : nullptr,
                                  setup_.listening_line());
    const pid_t coordinator = process.pid();

    std::vector<std::thread> threads;
    auto guarded = [this](auto body) {
      return [this, body] {
        try {
          body();
        } catch (const std::exception& error) {
          const std::lock_guard lock(mutex_);
          if (failure_.empty()) failure_ = error.what();
          stop_ = true;
        }
      };
    };
    enrol_all();
    threads.emplace_back(guarded([this] { heartbeats(); }));
    for (int i = 0; i < options_.producers; ++i) {
      threads.emplace_back(guarded([this, i] { offered_ > 0 ? offer(i) : produce(); }));
    }
    // The closed loop starts its workers on a full backlog: none of them meets an empty queue.
    const Clock::time_point fill_deadline = Clock::now() + 30s;
    while (offered_ == 0 && !stop_ && submitted_ < backlog() && Clock::now() < fill_deadline) {
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < options_.workers; ++i) {
      threads.emplace_back(guarded([this, i] { work(i); }));
    }

    nap_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options_.warmup)),
              stop_);
    bench::ProcessWindow window(coordinator);
    bench::ProcessWindow clients(::getpid());
    // The bare run counts its flushes with the kernel's tracepoints, which never stop the
    // coordinator; the traced run splits them by file.
    std::string why_no_count;
    std::optional<bench::KernelFlushCount> kernel_flushes;
    if (!trace) {
      kernel_flushes = bench::KernelFlushCount::attach(
          coordinator, setup_.directory().file("coordinator.perf"), why_no_count);
    }
    const long completed_before = completed_;
    const long submitted_before = submitted_;
    window.start();
    clients.start();
    measuring_ = true;
    std::thread fsync_probe(guarded([this] { probe_fsync(); }));
    std::thread commit_probe(guarded([this] { probe_commits(); }));
    std::thread round_trip_probe(guarded([this] { probe_round_trip(); }));
    nap_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(options_.seconds)),
              stop_);
    measuring_ = false;
    window.stop();
    clients.stop();
    const long jobs = completed_ - completed_before;
    std::optional<long> flushes;
    if (kernel_flushes) flushes = kernel_flushes->stop(why_no_count);
    const long submissions = submitted_ - submitted_before;
    const long backlog_at_end = submitted_ - completed_;

    stop_ = true;
    fsync_probe.join();
    commit_probe.join();
    round_trip_probe.join();
    for (std::thread& thread : threads) thread.join();
    process.stop(60s);
    if (!failure_.empty()) throw std::runtime_error(failure_);

    if (trace) {
      report_traced(window, jobs, *process.calls());
      return Figures{};
    }
    Figures figures = report(window, clients, jobs, submissions, backlog_at_end);
    if (flushes && jobs > 0) {
      print_figure("flushes per job (kernel count, this run)",
                   static_cast<double>(*flushes) / static_cast<double>(jobs));
    } else {
      std::printf("flushes per job (kernel count, this run): unavailable (%s)\n",
                  why_no_count.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
    return figures;
  }

 private:
  using Client = bench::KeepAliveClient;

  static std::vector<std::string> node_ids(int workers) {
    std::vector<std::string> ids;
    for (int i = 0; i < workers; ++i) ids.push_back(node_id(i));
    return ids;
  }
  static std::string node_id(int i) { return "bench-" + std::to_string(i); }

  void heartbeat(Client& client, const std::string& node) {
    const std::string body = R"({"node_id":")" + node +
                             R"(","label":"bench","capabilities":["sha256","text_stats"],)"
                             R"("version":"bench","slots":1,"active_jobs":[],"sync_cursor":0})";
    const support::HttpAnswer answer =
        client.post("/v1/nodes/heartbeat", setup_.node_tokens.at(node), body);
    if (answer.status != 200) throw std::runtime_error("heartbeat refused: " + answer.body);
  }

  // Every node's first heartbeat: a claim needs a fresh one.
  void enrol_all() {
    Client client(setup_.port());
    for (int i = 0; i < options_.workers; ++i) heartbeat(client, node_id(i));
  }

  // Node i heartbeats on its own 8 s grid, the grids spread evenly over the period.
  void heartbeats() {
    Client client(setup_.port());
    const Clock::time_point started = Clock::now();
    std::vector<Clock::time_point> due;
    for (int i = 0; i < options_.workers; ++i) {
      due.push_back(started + kHeartbeatPeriod * (i + 1) / options_.workers);
    }
    while (!stop_) {
      const auto next = std::min_element(due.begin(), due.end());
      nap_until(*next, stop_);
      if (stop_) break;
      const int i = static_cast<int>(next - due.begin());
      heartbeat(client, node_id(i));
      *next = next_on_grid(*next, kHeartbeatPeriod, Clock::now());
    }
  }

  // One worker with one slot: claim on the timer, complete, claim again at once.
  void work(int index) {
    const std::string node = node_id(index);
    const std::string& token = setup_.node_tokens.at(node);
    const std::string claim_body = R"({"node_id":")" + node + R"("})";
    const std::string digest(64, 'a');
    const Clock::duration period = std::chrono::seconds(options_.poll_seconds);
    std::mt19937_64 random(static_cast<std::uint64_t>(index) * 7919 + 1);
    // The claim timer's grid is anchored where it was last reset; a job's end resets it.
    Clock::time_point anchor =
        Clock::now() + std::uniform_int_distribution<Clock::rep>(0, period.count() - 1)(random) *
                           Clock::duration(1);
    Clock::time_point due = anchor;
    Client client(setup_.port());
    std::vector<double> with_job;
    std::vector<double> empty;
    while (!stop_) {
      nap_until(due, stop_);
      if (stop_) break;
      const bool measured = measuring_;
      const Clock::time_point asked = Clock::now();
      const support::HttpAnswer answer = client.post("/v1/nodes/claim", token, claim_body);
      const double millis = millis_since(asked);
      if (answer.status != 200) throw std::runtime_error("claim refused: " + answer.body);
      const boost::json::value job = boost::json::parse(answer.body).at("job");
      if (job.is_null()) {
        if (measured) empty.push_back(millis);
        due = next_on_grid(anchor, period, Clock::now());
        continue;
      }
      if (measured) with_job.push_back(millis);
      const std::string report = R"({"node_id":")" + node + R"(","job_id":")" +
                                 std::string(job.at("job_id").as_string()) + R"(","claim_id":")" +
                                 std::string(job.at("claim_id").as_string()) +
                                 R"(","result":{"sha256":")" + digest + R"("}})";
      const support::HttpAnswer ack = client.post("/v1/nodes/complete", token, report);
      if (ack.status != 200) throw std::runtime_error("completion refused: " + ack.body);
      ++completed_;
      anchor = Clock::now();
      due = anchor;
    }
    const std::lock_guard lock(mutex_);
    claims_with_job_.insert(claims_with_job_.end(), with_job.begin(), with_job.end());
    empty_claims_.insert(empty_claims_.end(), empty.begin(), empty.end());
  }

  // Submits one job; false when the queue was full (429).
  bool submit(Client& client) {
    const std::string body = R"({"id":")" + codec::new_uuid_v4() +
                             R"(","kind":"sha256","payload":{"text":"bench payload"}})";
    const support::HttpAnswer answer = client.post("/v1/jobs", setup_.producer_token, body);
    if (answer.status == 429) {
      ++rejected_;
      return false;
    }
    if (answer.status != 202) throw std::runtime_error("submission refused: " + answer.body);
    ++submitted_;
    return true;
  }

  // The jobs submitted and not yet completed that the closed loop keeps: one running on each
  // worker and the backlog queued.
  long backlog() const { return options_.workers + options_.backlog; }

  // Closed loop: submits as fast as answered while fewer than the backlog wait.
  void produce() {
    Client client(setup_.port());
    while (!stop_) {
      if (submitted_ - completed_ >= backlog()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (!submit(client)) std::this_thread::sleep_for(1ms);
    }
  }

  // Open loop: producer `index` submits its share of the offered rate on a fixed schedule.
  void offer(int index) {
    Client client(setup_.port());
    const std::chrono::duration<double> spacing(options_.producers / offered_);
    const Clock::time_point start = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       spacing * index / options_.producers);
    for (long k = 0; !stop_; ++k) {
      const Clock::time_point due =
          start + std::chrono::duration_cast<Clock::duration>(spacing * static_cast<double>(k));
      nap_until(due, stop_);
      if (stop_) break;
      if (measuring_ && Clock::now() - due > 100ms) fell_behind_ = true;
      submit(client);
    }
  }

  // Every 20 ms in the window: 4 KiB written and fsynced, on the coordinator's disk.
  // Every 20 ms in the window: one request for a path no route serves, which the coordinator
  // answers without touching its database: the floor of a claim's latency on this machine, under
  // this load.
  void probe_round_trip() {
    Client client(setup_.port());
    const std::string request = support::request_text("GET", "/v1/no-such-route");
    Clock::time_point due = Clock::now();
    while (measuring_ && !stop_) {
      const Clock::time_point at = Clock::now();
      client.exchange(request);
      round_trip_millis_.push_back(millis_since(at));
      due += kRoundTripProbeEvery;
      std::this_thread::sleep_until(due);
    }
  }

  void probe_fsync() {
    const std::string path = setup_.directory().file("fsync-probe").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    const std::string block(4096, 'x');
    Clock::time_point due = Clock::now();
    while (measuring_ && !stop_) {
      const Clock::time_point at = Clock::now();
      if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) ||
          ::fsync(fd) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path);
      }
      fsync_millis_.push_back(millis_since(at));
      due += kFsyncProbeEvery;
      std::this_thread::sleep_until(due);
    }
    ::close(fd);
  }

  // Every second in the window: 100 ms of single-row commits with the coordinator's durability.
  void probe_commits() {
    sqlite::Database db = sqlite::Database::open(setup_.directory().file("commit-probe.sqlite3"));
    db.pragma("journal_mode", "WAL");
    db.pragma("synchronous", "FULL");
    db.exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, value TEXT NOT NULL)");
    sqlite::Statement insert = db.prepare("INSERT INTO rows(value)VALUES(?1)");
    Clock::time_point due = Clock::now();
    while (measuring_ && !stop_) {
      const Clock::time_point started = Clock::now();
      while (Clock::now() - started < kCommitBurst) {
        sqlite::Transaction transaction(db);
        insert.run(std::string_view("row"));
        transaction.commit();
        ++probe_commits_;
      }
      probe_commit_seconds_ += std::chrono::duration<double>(Clock::now() - started).count();
      due += kCommitBurstEvery;
      nap_until(due, stop_);
    }
  }

  void print_heading(const bench::ProcessWindow& window) const {
    if (offered_ > 0) {
      std::printf("open loop: %d workers, %d producers offering %.1f jobs/s\n", options_.workers,
                  options_.producers, offered_);
    } else {
      std::printf("closed loop: %d workers, %d producers, backlog %d queued\n", options_.workers,
                  options_.producers, options_.backlog);
    }
    std::printf("claim interval %d s, heartbeat %lld s, window %.1f s after %.1f s warm-up%s\n",
                options_.poll_seconds, static_cast<long long>(kHeartbeatPeriod.count()),
                window.seconds(), options_.warmup, traced_ ? ", coordinator under strace" : "");
  }

  // The traced run's figures: the flushes, and what tracing cost.
  void report_traced(const bench::ProcessWindow& window, long jobs,
                     const std::vector<bench::TracedCall>& calls) const {
    print_heading(window);
    print_figure("jobs/s under strace", static_cast<double>(jobs) / window.seconds());
    print_figure("coordinator CPU per job under strace",
                 jobs > 0 ? window.cpu_seconds() * 1000 / jobs : 0, " ms");
    window.print_flushes_per_job(calls, jobs, "flushes");
    std::printf("\n");
    std::fflush(stdout);
  }

  Figures report(const bench::ProcessWindow& window, const bench::ProcessWindow& clients, long jobs,
                 long submissions, long backlog) {
    const double jobs_per_second = static_cast<double>(jobs) / window.seconds();
    const double commits_per_second = probe_commits_ / probe_commit_seconds_;
    const double fsync_median = bench::percentile(fsync_millis_, 0.5);
    print_heading(window);
    print_figure("jobs completed in window", static_cast<double>(jobs));
    print_figure("jobs/s", jobs_per_second);
    print_figure("submissions/s", static_cast<double>(submissions) / window.seconds());
    print_figure("submissions refused (429), whole run", static_cast<double>(rejected_));
    print_figure("jobs submitted, not completed, at window end", static_cast<double>(backlog));
    if (offered_ > 0 && fell_behind_) std::printf("producers fell behind the offered rate\n");
    const char* where = offered_ > 0 ? "" : " (saturated: queueing)";
    print_figure(std::string("claims with a job: median") + where,
                 bench::percentile(claims_with_job_, 0.5), " ms");
    print_figure(std::string("claims with a job: p99") + where,
                 bench::percentile(claims_with_job_, 0.99), " ms");
    print_figure("empty claims in window", static_cast<double>(empty_claims_.size()));
    print_figure("empty claims: median", bench::percentile(empty_claims_, 0.5), " ms");
    print_figure("empty claims: p99", bench::percentile(empty_claims_, 0.99), " ms");
    print_figure("empty claims per job",
                 jobs > 0 ? static_cast<double>(empty_claims_.size()) / jobs : 0);
    print_figure("sqlite commits/s (WAL, FULL; beside the load)", commits_per_second);
    print_figure("fsync median (4 KiB; beside the load)", fsync_median, " ms");
    print_figure("round trip without database work: median",
                 bench::percentile(round_trip_millis_, 0.5), " ms");
    print_figure("round trip without database work: p99",
                 bench::percentile(round_trip_millis_, 0.99), " ms");
    print_figure("jobs/s per commit/s", jobs_per_second / commits_per_second);
    const double cpu_per_job = jobs > 0 ? window.cpu_seconds() * 1000 / jobs : 0;
    print_figure("coordinator CPU per job", cpu_per_job, " ms");
    print_figure("coordinator CPU cores busy", window.cpu_seconds() / window.seconds());
    print_figure("coordinator context switches per job",
                 jobs > 0 ? static_cast<double>(window.context_switches()) / jobs : 0);
    // The clients share the machine with the coordinator: when they take most of it, they are
    // the limit.
    print_figure("benchmark clients CPU cores busy", clients.cpu_seconds() / clients.seconds());
    if (offered_ > 0) {
      const double bound = 2 + 4 * fsync_median;
      const double p99 = bench::percentile(claims_with_job_, 0.99);
      print_figure("claim p99 bound: 2 ms + 4 x fsync median", bound, " ms");
      print_figure("claims with a job: p99 / bound", p99 / bound);
      print_figure("empty claims: p99 / bound", bench::percentile(empty_claims_, 0.99) / bound);
    }
    return Figures{jobs_per_second};
  }

  const Options options_;
  const double offered_;
  const bool traced_;
  support::CoordinatorSetup setup_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> measuring_{false};
  std::atomic<bool> fell_behind_{false};
  std::atomic<long> submitted_{0};
  std::atomic<long> completed_{0};
  std::atomic<long> rejected_{0};
  std::mutex mutex_;
  std::string failure_;
  std::vector<double> claims_with_job_;
  std::vector<double> empty_claims_;
  // Written by the probe threads only, read once they have ended.
  std::vector<double> fsync_millis_;
  std::vector<double> round_trip_millis_;
  long probe_commits_ = 0;
  double probe_commit_seconds_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    double offered = options.offered;
    if (options.open_loop) offered = Run(options, 0, false).measure().jobs_per_second / 2;
    Run(options, offered, false).measure();
    if (options.trace) {
      Run(options, offered, true).measure();
    } else {
      std::printf("flushes per job: unavailable (--no-trace)\n");
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "coordinator_throughput: %s\n", error.what());
    return 1;
  }
}
