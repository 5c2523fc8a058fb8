#include "worker/job_set.hpp"

#include <utility>

namespace worker {

JobSet::JobSet(boost::asio::any_io_executor executor, Ended ended)
    : tasks_(std::move(executor)), ended_(std::move(ended)) {}

void JobSet::spawn(boost::asio::awaitable<void> job) {
  ++unsettled_;
  tasks_.spawn(std::move(job), ended_);
}

void JobSet::settle() {
  if (unsettled_ > 0) --unsettled_;
}

boost::asio::awaitable<void> JobSet::finished() {
  try {
    co_await tasks_.wait();
  } catch (...) {
    // Outcomes reach the owner through the callback; waiting only waits.
  }
}

}  // namespace worker
