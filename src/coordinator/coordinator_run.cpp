#include "coordinator/coordinator_run.hpp"

#include <fmt/core.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>

#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/http_server.hpp"
#include "coordinator/maintenance.hpp"
#include "coordinator/router.hpp"
#include "core/build_constants.hpp"
#include "core/config_file.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"

namespace coordinator {
namespace {

namespace asio = boost::asio;

// Stops the server at the first termination signal; a cancelled wait leaves it alone.
asio::awaitable<void> stop_on_signal(runtime::TerminationSignals& signals, HttpServer& server) {
  co_await signals.next();
  server.stop();
}

void announce(const config::SocketAddress& bind) {
  const std::string line =
      fmt::format("compute coordinator {} listening on {}\n", build::kVersion, bind.to_string());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

asio::awaitable<int> run(std::filesystem::path config_path) {
  auto load = [&config_path] { return config::load<config::CoordinatorConfig>(config_path); };
  config::CoordinatorConfig config = co_await runtime::blocking(load);
  const config::SocketAddress bind = config.bind;
  auto open = [&config] { return Coordinator::open(std::move(config)); };
  Coordinator state = co_await runtime::blocking(open);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Installed before the listening line, so that a signal arriving as soon as the line is out
  // already starts the orderly stop.
  runtime::TerminationSignals signals(executor);
  HttpServer server(executor, bind, state.router());
  announce(bind);

  runtime::TaskSet tasks(executor);
  tasks.spawn(maintenance_task(state));
  runtime::TaskSet watchers(executor);
  watchers.spawn(stop_on_signal(signals, server));

  std::exception_ptr failure;
  try {
    co_await server.serve();
  } catch (...) {
    failure = std::current_exception();
  }
  // Serving is over: the maintenance task ends with it, and so does a signal wait that never
  // fired (the server failed).
  tasks.cancel_all();
  watchers.cancel_all();
  try {
    co_await tasks.wait();
  } catch (...) {
  }
  try {
    co_await watchers.wait();
  } catch (...) {
  }
  if (failure) std::rethrow_exception(failure);
  co_return 0;
}

}  // namespace coordinator
