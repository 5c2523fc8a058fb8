#include "personal-bridge/bridge_entry.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "personal-bridge/line_reader.hpp"
#include "personal-bridge/main_queue.hpp"
#include "personal-bridge/native_bridge.hpp"
#include "personal-bridge/update_quarantine.hpp"
#include "platform/download_quarantine.hpp"
#include "platform/personal_sources_fixture.hpp"

namespace personal_bridge {
namespace {

// Writes all of `text` to standard output; a failed write is given up silently, as there is no
// one left to tell.
void writeStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int runQuarantine(const std::string& path, std::string_view version,
                  std::string_view architecture) {
  try {
    const auto system = download_quarantine::attribute_system(timekeeping::system_clock());
    UpdateQuarantine::apply(path, version, architecture, *system, timekeeping::system_clock());
  } catch (...) {
    return kExitFailure;
  }
  writeStandardOutput("quarantine-ready\n");
  return 0;
}

[[noreturn]] void runLineBridge() {
  AsioMainQueue queue;
  // Every end of the bridge ends the process at once: its output is already written, and the
  // reader and store threads must not outlive it.
  NativeBridge bridge(queue, personal_sources_fixture::from_environment(),
                      {writeStandardOutput, [](int status) { ::_exit(status); }});
  std::thread reader([&] {
    readLines(STDIN_FILENO, {.line =
                                 [&](std::string line) {
                                   std::promise<void> handled;
                                   std::future<void> done = handled.get_future();
                                   queue.post([&] {
                                     bridge.receive(line);
                                     handled.set_value();
                                   });
                                   done.wait();
                                 },
                             .overflow = [&] { queue.post([&] { bridge.overflowed(); }); },
                             .ended = [&] { queue.post([&] { bridge.stop(); }); }});
  });
  reader.detach();
  try {
    queue.run();
  } catch (...) {
  }
  // The queue only returns when bridge work failed unexpectedly.
  ::_exit(kExitFailure);
}

}  // namespace

int runEntry(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 4 && arguments[0] == "--quarantine-update") {
    return runQuarantine(arguments[1], arguments[2], arguments[3]);
  }
  if (!arguments.empty()) return kExitUsage;
  runLineBridge();
}

}  // namespace personal_bridge
