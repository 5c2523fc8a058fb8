// The real velnor-compute coordinator, started for a benchmark of what single requests cost it: on
// a loopback port, with room in its queue for every job the benchmark submits (accepted jobs stay
// queued), stopped with SIGTERM when the object ends. Each request goes on a connection of its
// own; its cost is the coordinator's CPU time from before the request is sent until the
// coordinator is idle again after the answer, and its peak resident memory growth (the peak reset
// through /proc/<pid>/clear_refs before the request, read from VmHWM after it, less the resident
// memory before). Header-only: every file in bench/ that ends in .cpp is a program.
//
// Used by one thread.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process_meter.hpp"
#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/http_client.hpp"

namespace bench {

class MeteredCoordinator {
 public:
  // `extra`: more TOML lines for the configuration's root table.
  explicit MeteredCoordinator(std::vector<std::string> nodes = {"bench-node"},
                              const std::string& extra = "")
      : setup_(std::move(nodes)) {
    setup_.write_config("max_queue_bytes = 17179869184\n" + extra);
    process_ = std::make_unique<support::BackgroundProcess>(setup_.command());
    if (!setup_.wait_listening(*process_)) {
      throw std::runtime_error("coordinator did not start: " + process_->stderr_text());
    }
  }
  MeteredCoordinator(const MeteredCoordinator&) = delete;
  MeteredCoordinator& operator=(const MeteredCoordinator&) = delete;
  ~MeteredCoordinator() {
    process_->send_signal(SIGTERM);
    process_->wait_exit(std::chrono::seconds(60));
  }

  const support::CoordinatorSetup& setup() const { return setup_; }
  const support::BackgroundProcess& process() const { return *process_; }

  // Sends `request`, a whole request as it goes on the wire, and returns the answer.
  support::HttpAnswer exchange(const std::string& request) const {
    support::HttpConnection connection(setup_.port());
    connection.send(request);
    return connection.read_answer(std::chrono::seconds(600));
  }

  struct Cost {
    double cpu = 0;     // seconds
    double memory = 0;  // bytes
  };

  // Sends `request`, checks that the answer's status is `status` and returns what the
  // coordinator spent on it.
  Cost cost(const std::string& request, int status) const {
    return cost_of([&] {
      const support::HttpAnswer answer = exchange(request);
      if (answer.status != status) {
        throw std::runtime_error(request.substr(0, request.find('\r')) + ": unexpected answer " +
                                 std::to_string(answer.status) + ": " + answer.body.substr(0, 200));
      }
    });
  }

  // What the coordinator spent while `exchange` ran, until it was idle again after it.
  template <class Exchange>
  Cost cost_of(Exchange&& exchange) const {
    const double before = idle_cpu(*process_);
    const long resident = reset_peak();
    std::forward<Exchange>(exchange)();
    const double cpu = idle_cpu(*process_) - before;
    return {cpu, static_cast<double>(std::max(0L, peak() - resident)) * 1024};
  }

  // The coordinator's resident memory now, in KiB.
  long resident_kib() const { return status_kib("VmRSS:"); }

 private:
  // Resets the peak resident size to the current one and returns it, in KiB.
  long reset_peak() const {
    std::ofstream("/proc/" + std::to_string(process_->pid()) + "/clear_refs") << "5";
    return resident_kib();
  }
  long peak() const { return status_kib("VmHWM:"); }
  long status_kib(std::string_view key) const {
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    }
    throw std::runtime_error("no " + std::string(key) + " in /proc status");
  }

  support::CoordinatorSetup setup_;
  std::unique_ptr<support::BackgroundProcess> process_;
};

}  // namespace bench
