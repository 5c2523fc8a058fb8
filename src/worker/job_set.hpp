// The running-job set of a worker: one task per running job, owned by the main loop.
//
// The claim cycle spawns jobs into the set; when a job task ends, the set reports its outcome
// through the callback it was built with, and the job keeps counting as running until the owner
// has taken that outcome in with settle(), so a finished job's slot is freed only by the main
// loop. stop() aborts every job and forgets them: outcomes reported for a stopped job carry an
// old generation, and settle() refuses them. A cancelled job journals nothing.
//
// spawn, size, settle and stop belong to the owner's task; the callback runs on the ended task's
// own strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

#include "core/runtime.hpp"

namespace worker {

class JobSet {
 public:
  // Receives each task's generation and outcome: null for success, else the task's exception.
  using Ended = std::function<void(std::uint64_t generation, std::exception_ptr outcome)>;

  JobSet(boost::asio::any_io_executor executor, Ended ended);

  // Starts `job`; it counts as running until its outcome is settled.
  void spawn(boost::asio::awaitable<void> job);
  // Jobs spawned and not yet settled.
  std::size_t size() const { return unsettled_; }
  bool empty() const { return unsettled_ == 0; }
  // Takes one reported outcome in; false (and nothing changes) for the outcome of a stopped job.
  bool settle(std::uint64_t generation);

  // Aborts every job task, waits until none runs, and forgets them all.
  boost::asio::awaitable<void> stop();
  // Aborts every job task without waiting (the owner is going away).
  void abort() { tasks_.cancel_all(); }
  // Completes once no job task is running, without aborting any; outcomes still go to the
  // callback and still need settling.
  boost::asio::awaitable<void> finished();

 private:
  runtime::TaskSet tasks_;
  Ended ended_;
  std::size_t unsettled_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace worker
