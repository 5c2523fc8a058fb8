#include "worker/worker_run.hpp"

#include "core/errors.hpp"

namespace worker {

boost::asio::awaitable<int> run(config::WorkerConfig config) {
  config.validate();
  throw errors::fixed_message("worker role unavailable in this build");
  co_return 1;
}

}  // namespace worker
