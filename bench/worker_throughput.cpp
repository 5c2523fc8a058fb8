// Worker throughput: one real velnor-compute worker, configured as the end-to-end tests configure
// theirs, against the real coordinator on a loopback port, running sha256 jobs. A benchmark, not
// a test: it asserts nothing about speed.
//
// The benchmark queues --jobs sha256 jobs before the worker starts, so the worker never waits for
// work and nothing but the worker (and the benchmark's own status reads) loads the coordinator.
// It reads the coordinator's status summary every 50 ms; the measured window runs from the
// reading that shows a tenth of the jobs done to the one that shows nine tenths, so neither the
// worker's start nor its last jobs, when the queue runs dry, are in it.
//
// A bare run gives the rate and the CPU time per job of the worker and of the coordinator
// (/proc/<pid>/stat). A second run, the same but with the worker under strace from its start
// (which stops it only at the traced calls, yet slows it: that run prints its own rate and CPU
// time), counts the worker's flushes (fsync, fdatasync, sync_file_range and msync with MS_SYNC,
// by the kind of file each went to) and its connect() calls (those to the coordinator's port are
// its TCP connections to it). Every figure is per job done in the window; --no-trace leaves the
// second run out.
//
//   worker_throughput [--jobs N] [--slots N] [--no-trace]

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "keep_alive_client.hpp"
#include "process_meter.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"

namespace {

using bench::print_figure;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kNode = "bench-worker";
constexpr int kSubmitters = 8;
constexpr auto kStatusEvery = 50ms;
// The longest the worker may take for the jobs between two status readings' thresholds.
constexpr auto kRunLimit = 600s;

struct Options {
  long jobs = 3000;
  int slots = 1;
  bool trace = true;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--no-trace") {
      options.trace = false;
      continue;
    }
    if (i + 1 >= argc) throw std::runtime_error("option needs a value: " + name);
    const long value = std::atol(argv[++i]);
    if (value <= 0) throw std::runtime_error("option values must be positive: " + name);
    if (name == "--jobs") {
      options.jobs = value;
    } else if (name == "--slots") {
      options.slots = static_cast<int>(value);
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  if (options.jobs < 100) throw std::runtime_error("--jobs needs at least 100 jobs");
  return options;
}

// One coordinator and one worker on fresh state, measured over one window. A bare run reports
// the rate and CPU times; a traced run reports the connections and syncs, with its own rate and
// CPU time to show what tracing cost.
class Run {
 public:
  Run(const Options& options, bool traced) : options_(options), traced_(traced), setup_({kNode}) {
    // The metered process waits for an exact start-up line: the port is known beforehand.
    setup_.hold_port();
    setup_.write_config("max_queued_jobs = " + std::to_string(options.jobs + 16) + "\n");
  }

  void measure() {
    std::optional<bench::SyscallTrace> trace;
    if (traced_) {
      std::string why_not;
      trace = bench::SyscallTrace::open(setup_.directory().file("worker.strace"),
                                        std::string(bench::kFlushCalls) + ",connect", why_not);
      if (!trace) {
        std::printf("TCP connections per job: unavailable (%s)\n", why_not.c_str());
        std::printf("syncs per job: unavailable (%s)\n", why_not.c_str());
        return;
      }
    }
    bench::MeteredProcess coordinator(setup_.command(), nullptr, setup_.listening_line());
    queue_jobs();
    const std::string slots = "slots = " + std::to_string(options_.slots) + "\n";
    bench::MeteredProcess worker(support::CoordinatorSetup::worker_command(
                                     setup_.write_worker_config(kNode, "bench", slots)),
                                 trace ? &*trace : nullptr,
                                 support::CoordinatorSetup::worker_started_line());

    bench::ProcessWindow window(worker.pid());
    bench::ProcessWindow coordinator_window(coordinator.pid());
    const long first = options_.jobs / 10;
    const long last = options_.jobs - options_.jobs / 10;
    long done_at_start = 0;
    long done_at_end = 0;
    const Clock::time_point limit = Clock::now() + kRunLimit;
    for (long done = 0; done < last;) {
      std::this_thread::sleep_for(kStatusEvery);
      if (Clock::now() > limit) throw std::runtime_error("the worker did not finish in time");
      done = jobs_done();
      if (done_at_start == 0 && done >= first) {
        window.start();
        coordinator_window.start();
        done_at_start = done;
      } else if (done_at_start != 0 && done >= last) {
        window.stop();
        coordinator_window.stop();
        done_at_end = done;
      }
    }
    // Jobs are claimed about in the order they were queued; this one finished well before the
    // window ended and is still retained.
    check_completed(std::max(0L, done_at_end - 200));
    worker.stop(60s);
    coordinator.stop(60s);

    const long jobs = done_at_end - done_at_start;
    const char* traced = traced_ ? " under strace" : "";
    std::printf("one worker, %d slot(s), %ld sha256 jobs queued before it started%s\n",
                options_.slots, options_.jobs, traced_ ? ", the worker under strace" : "");
    std::printf("window: jobs %ld to %ld done, %.2f s\n", done_at_start, done_at_end,
                window.seconds());
    print_figure(std::string("jobs/s") + traced, static_cast<double>(jobs) / window.seconds());
    print_figure(std::string("worker CPU per job") + traced, window.cpu_seconds() * 1000 / jobs,
                 " ms");
    if (!traced_) {
      print_figure("worker context switches per job",
                   static_cast<double>(window.context_switches()) / jobs);
      print_figure("worker's reaped children CPU per job",
                   window.children_cpu_seconds() * 1000 / jobs, " ms");
      print_figure("coordinator CPU per job", coordinator_window.cpu_seconds() * 1000 / jobs,
                   " ms");
      std::printf("\n");
      return;
    }
    const std::vector<bench::TracedCall> calls = *worker.calls();
    const std::string port = "htons(" + std::to_string(setup_.port()) + ")";
    long to_coordinator = 0;
    long elsewhere = 0;
    for (const bench::TracedCall& call : calls) {
      if (call.name != "connect" || !window.within(call)) continue;
      ++(call.args.find(port) != std::string::npos ? to_coordinator : elsewhere);
    }
    print_figure("TCP connections to the coordinator per job",
                 static_cast<double>(to_coordinator) / jobs);
    print_figure("other connect() calls per job", static_cast<double>(elsewhere) / jobs);
    window.print_flushes_per_job(calls, jobs, "syncs");
  }

 private:
  using Client = bench::KeepAliveClient;

  // Queues every job, from a few producers at once.
  void queue_jobs() {
    ids_.resize(options_.jobs);
    for (std::string& id : ids_) id = codec::new_uuid_v4();
    std::atomic<long> next{0};
    std::mutex mutex;
    std::string failure;
    std::vector<std::thread> submitters;
    for (int i = 0; i < kSubmitters; ++i) {
      submitters.emplace_back([&] {
        try {
          Client client(setup_.port());
          for (long index = next++; index < options_.jobs; index = next++) {
            const std::string body = R"({"id":")" + ids_[index] +
                                     R"(","kind":"sha256","payload":{"text":"bench payload"}})";
            const support::HttpAnswer answer = client.post("/v1/jobs", setup_.producer_token, body);
            if (answer.status != 202)
              throw std::runtime_error("submission refused: " + answer.body);
          }
        } catch (const std::exception& error) {
          const std::lock_guard lock(mutex);
          failure = error.what();
        }
      });
    }
    for (std::thread& submitter : submitters) submitter.join();
    if (!failure.empty()) throw std::runtime_error(failure);
  }

  // Throws unless the job queued as number `index` has completed with a digest: the worker ran
  // the jobs rather than failing them.
  void check_completed(long index) {
    const support::HttpAnswer answer =
        setup_.send("GET", "/v1/jobs/" + ids_[index], setup_.producer_token);
    if (answer.status != 200 || answer.body.find(R"("status":"completed")") == std::string::npos ||
        answer.body.find(R"("sha256")") == std::string::npos) {
      throw std::runtime_error("job " + ids_[index] + " did not complete: " + answer.body);
    }
  }

  // The jobs that are neither queued nor running: done, whether they succeeded or failed.
  long jobs_done() {
    const support::HttpAnswer answer = setup_.send("GET", "/v1/status", setup_.observer_token);
    if (answer.status != 200) throw std::runtime_error("status refused: " + answer.body);
    const boost::json::value status = boost::json::parse(answer.body);
    const boost::json::object& jobs = status.at("jobs").as_object();
    return options_.jobs - jobs.at("queued").to_number<long>() -
           jobs.at("running").to_number<long>();
  }

  const Options options_;
  const bool traced_;
  support::CoordinatorSetup setup_;
  // The jobs' ids, in the order they were handed to the submitters.
  std::vector<std::string> ids_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    Run(options, false).measure();
    if (options.trace) {
      Run(options, true).measure();
    } else {
      std::printf("TCP connections per job: unavailable (--no-trace)\n");
      std::printf("syncs per job: unavailable (--no-trace)\n");
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "worker_throughput: %s\n", error.what());
    return 1;
  }
}
