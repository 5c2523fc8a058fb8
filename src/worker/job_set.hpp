// The running-job set of a worker: one task per running job, owned by the main loop.
//
// The claim cycle spawns jobs into the set; when a job task ends, the set reports its outcome
// through the callback it was built with, and the job keeps counting as running until the owner
// has taken that outcome in with settle(), so a finished job's slot is freed only by the main
// loop. Cancelling a job aborts its task; a cancelled job journals nothing.
//
// spawn, size and settle belong to the owner's task; cancel_all and finished may be called from
// any task; the callback runs on the ended task's own strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>

#include "core/runtime.hpp"

namespace worker {

class JobSet {
 public:
  // `ended` receives each task's outcome: null for success, else the task's exception.
  using Ended = std::function<void(std::exception_ptr)>;

  JobSet(boost::asio::any_io_executor executor, Ended ended);

  // Starts `job`; it counts as running until its outcome is settled.
  void spawn(boost::asio::awaitable<void> job);
  // Jobs spawned and not yet settled.
  std::size_t size() const { return unsettled_; }
  bool empty() const { return unsettled_ == 0; }
  // The owner took one reported outcome in.
  void settle();

  // Aborts every job task still running.
  void cancel_all() { tasks_.cancel_all(); }
  // Completes once no job task is running; their outcomes are ignored.
  boost::asio::awaitable<void> finished();

 private:
  runtime::TaskSet tasks_;
  Ended ended_;
  std::size_t unsettled_ = 0;
};

}  // namespace worker
