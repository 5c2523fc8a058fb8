/*
 * Counts unsettled jobs and tags each outcome with the generation it was spawned in.
 */
#include "worker/job_set.hpp"

#include <utility>

namespace worker {

JobSet::JobSet(boost::asio::any_io_executor executor, Ended ended)
    : tasks_(std::move(executor)), ended_(std::move(ended)) {}

void JobSet::spawn(boost::asio::awaitable<void> job) {
  ++unsettled_;
  tasks_.spawn(std::move(job),
               [ended = ended_, generation = generation_](std::exception_ptr outcome) {
                 ended(generation, std::move(outcome));
               });
}

bool JobSet::settle(std::uint64_t generation) {
  if (generation != generation_ || unsettled_ == 0) return false;
  --unsettled_;
  return true;
}

boost::asio::awaitable<void> JobSet::finished() {
  try {
    co_await tasks_.wait();
  } catch (...) {
    // Outcomes reach the owner through the callback; waiting only waits.
  }
}

boost::asio::awaitable<void> JobSet::stop() {
  tasks_.cancel_all();
  co_await finished();
  // Raised after the tasks have ended: an outcome tagged 0 that is settled later meets generation
  // 1 and is refused, so it cannot lower the count of newer jobs.
  ++generation_;
  unsettled_ = 0;
}

}  // namespace worker
