#include "worker/tool_reverification.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "core/runtime.hpp"
#include "media/media_tool.hpp"
#include "worker/capabilities.hpp"

namespace worker {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// True when the first element of `argv` names a regular file (links followed).
bool executable_present(const config::CommandConfig& command) {
  if (command.argv.empty()) return false;
  std::error_code error;
  return std::filesystem::is_regular_file(command.argv.front(), error) && !error;
}

// Every managed-Python command is prepared and its interpreter is still there.
bool commands_hold(const Snapshot& snapshot) {
  for (const auto& [name, command] : snapshot.config.commands) {
    if (!command.managed_python) continue;
    if (!snapshot.prepared.python_ready.contains(name) || !executable_present(command)) {
      return false;
    }
  }
  return true;
}

// The tool set's FFmpeg, then its FFprobe, still verify.
bool media_holds(const media_video::MediaTools* tools) {
  if (tools == nullptr) return false;
  try {
    media_video::verify_attested(tools->ffmpeg);
    media_video::verify_attested(tools->ffprobe);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Preparation on a copy it owns with the caller, stopped at the limit.
asio::awaitable<void> prepare_bounded(std::shared_ptr<Snapshot> copy,
                                      std::optional<local_runtime::AttestedTools> attested,
                                      const ReverifyOptions& options) {
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  media_video::DiscoverySettings discovery = options.discovery;
  asio::awaitable<void> preparing =
      prepare_capabilities(copy->config, copy->prepared, std::move(attested), std::move(discovery));
  // The race waits for a stopped preparation to end, so the copy is no longer written when it is
  // published. Its own outcome is not looked at.
  co_await runtime::race(strand, std::move(preparing),
                         runtime::wait_for(options.preparation_limit));
  co_await runtime::throw_if_cancelled();
}

}  // namespace

asio::awaitable<void> reverify_tools(ConfigWatch snapshots, WorkerStore store,
                                     std::optional<local_runtime::AttestedTools> attested,
                                     ReverifyOptions options) {
  Clock::time_point last_gpu_refresh = Clock::now();
  for (;;) {
    co_await runtime::wait_for(options.period);

    // Tools are re-verified only while the worker holds no work.
    bool idle = false;
    try {
      idle = co_await runtime::blocking([&store] { return store.active().empty(); });
    } catch (...) {
      if (runtime::is_cancellation(std::current_exception())) throw;
    }
    if (!idle) {
      if (options.checked) options.checked(ReverifyCheck::skipped);
      continue;
    }

    auto copy = std::make_shared<Snapshot>(snapshots.current());
    const bool commands_ok = co_await runtime::blocking([&copy] { return commands_hold(*copy); });
    bool media_ok = true;
    bool gpu_due = false;
    if (copy->config.video_processing) {
      const media_video::MediaTools* tools = copy->prepared.media_tools.get();
      media_ok = co_await runtime::blocking([tools] { return media_holds(tools); });
      const bool detected = !options.inventory.detected_devices().empty();
      const bool without_gpu = tools == nullptr || !tools->gpu_backend();
      gpu_due = detected && without_gpu && Clock::now() - last_gpu_refresh >= options.gpu_refresh;
    }
    if (!gpu_due && commands_ok && media_ok) {
      if (options.checked) options.checked(ReverifyCheck::unchanged);
      continue;
    }

    if (gpu_due) last_gpu_refresh = Clock::now();
    // Withdraw first, so nothing that failed is offered while preparation runs. The copy loses
    // the same: a preparation that ends before it reaches a command leaves that command's flag as
    // it was, and publishing it would offer a command whose interpreter is gone.
    const auto withdraw = [media_ok](Snapshot& snapshot) {
      if (!media_ok) snapshot.prepared.media_tools.reset();
      for (const auto& [name, command] : snapshot.config.commands) {
        if (command.managed_python && !executable_present(command)) {
          snapshot.prepared.python_ready.erase(name);
        }
      }
    };
    snapshots.publish(withdraw);
    co_await runtime::blocking([&withdraw, &copy] { withdraw(*copy); });

    co_await prepare_bounded(copy, attested, options);
    snapshots.publish([&copy](Snapshot& shared) {
      shared.prepared.media_tools = copy->prepared.media_tools;
      shared.prepared.python_ready = copy->prepared.python_ready;
    });
    if (options.checked) options.checked(ReverifyCheck::refreshed);
  }
}

}  // namespace worker
