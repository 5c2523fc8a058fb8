#include "coordinator/coordinator_run.hpp"

#include <fmt/core.h>
#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "coordinator/coordinator.hpp"
#include "coordinator/coordinator_config.hpp"
#include "coordinator/coordinator_top.hpp"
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

// Raises the soft descriptor limit to the hard one: the server's connection cap stays far below
// it, and the database, artifact files and child pipes need descriptors besides. A refusal leaves
// the limit as it was.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Bounds the allocator's arenas. With one arena per busy thread, the pages of large request
// bodies end up spread over many arenas that hand little back to the system; two keep the memory
// retained after a burst of large submissions near the idle figure.
//
// Fixed trim and mapping thresholds: with the defaults the allocator hands the top of a heap back
// (and maps and unmaps mid-sized blocks) after nearly every request, thousands of system calls a
// second under load. Freed memory below 8 MiB now stays for the next request; the server trims
// explicitly after a request with a large body.
void bound_allocator_arenas() {
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Says when the database starts refusing writes and when it takes them again; the requests
// meanwhile answer 500 without a line each.
void report_database_writes(const std::exception_ptr& failure) {
  if (failure) {
    write_line(
        fmt::format("coordinator database refuses writes: {}\n", errors::full_chain(failure)));
  } else {
    write_line("coordinator database accepts writes again\n");
  }
}

// Names the port the listener got, which differs from the configured one when that is 0.
void announce(config::SocketAddress bind, std::uint16_t port) {
  bind.port = port;
  write_line(
      fmt::format("compute coordinator {} listening on {}\n", build::kVersion, bind.to_string()));
}

}  // namespace

asio::awaitable<int> run(std::filesystem::path config_path) {
  raise_descriptor_limit();
  bound_allocator_arenas();
  auto load = [&config_path] { return config::load<config::CoordinatorConfig>(config_path); };
  config::CoordinatorConfig config = co_await runtime::blocking(load);
  const config::SocketAddress bind = config.bind;
  auto open = [&config] { return Coordinator::open(std::move(config)); };
  Coordinator state = co_await runtime::blocking(open);
  state.on_database_writes(report_database_writes);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Installed before the listening line, so that a signal arriving as soon as the line is out
  // already starts the orderly stop.
  runtime::TerminationSignals signals(executor);
  HttpServer server(executor, bind, router(state));
  announce(bind, server.port());

  runtime::TaskSet tasks(executor);
  tasks.spawn(maintenance_task(state));
  tasks.spawn(presence_watch(state));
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
  // The next start counts the time down from here.
  co_await runtime::blocking([&state] { keep_alive(state, true); });
  if (failure) std::rethrow_exception(failure);
  co_return 0;
}

}  // namespace coordinator
