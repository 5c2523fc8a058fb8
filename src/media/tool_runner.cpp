/*
 * Runs an external media tool as a child process under time, CPU, file size, descriptor and output
 * limits, and returns its captured output as a string. The tool is verified first, then a command
 * is built with a small environment and raced against a watcher that polls the file the tool is
 * expected to write. Whichever side finishes first settles the run: the watcher can only end by
 * throwing, while the process result still has to pass checks on how it ended. Timeouts, oversized
 * output and unsuccessful exits all reach the caller as exceptions.
 */
#include "media/tool_runner.hpp"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"

namespace media_video {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kOpenFiles = 64;
// The output file is polled, so it can pass the limit for up to about this long before the watcher
// notices.
constexpr auto kWatchInterval = std::chrono::milliseconds(100);
// Longer limits are cut to this; the process layer bounds its deadline the same way.
constexpr std::uint64_t kLongestTimeoutSeconds = 10ULL * 365 * 24 * 3600;

// Signal 0 means the process exited by itself. A run killed by signal 9 gives "signal: 9
// (SIGKILL)"; sigabbrev_np returns "KILL" without the prefix, and null for an unknown number,
// which leaves just "signal: N".
std::string status_text(const process::Result& result) {
  if (result.signal == 0) return "exit status: " + std::to_string(result.exit_code);
  std::string text = "signal: " + std::to_string(result.signal);
  if (const char* name = ::sigabbrev_np(result.signal)) text += std::string(" (SIG") + name + ")";
  return text;
}

// Fails once the watched file is something other than a regular file no larger than `largest`; a
// file not yet created is fine. Without a watched file it only waits.
asio::awaitable<void> watch_output(std::optional<std::filesystem::path> watched,
                                   std::uint64_t largest) {
  // There is no normal way out of this loop; it ends by an exception or by cancellation during the
  // wait.
  for (;;) {
    if (watched) {
      struct stat status {};
      // lstat does not follow links, so a symbolic link at the output path fails the regular file
      // test whatever it points to.
      if (::lstat(watched->c_str(), &status) != 0) {
        if (errno != ENOENT) throw errors::last_os_error();
      } else if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > largest) {
        throw errors::fixed_message("media output exceeded resource limit");
      }
    }
    co_await runtime::wait_for(kWatchInterval);
  }
}

// take() rethrows what the run threw. Only a StartError is reworded, keeping its cause; other
// exceptions pass through unchanged.
process::Result started_result(runtime::Outcome<process::Result>& outcome) {
  try {
    return outcome.take();
  } catch (const process::StartError& failure) {
    throw errors::Error("cannot start fixed media tool", failure.cause());
  }
}

}  // namespace

std::vector<std::string> tool_environment(const std::optional<gpu::Backend>& gpu) {
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",     "LANG=C",
      "MALLOC_ARENA_MAX=2",     "OMP_NUM_THREADS=2",
      "OPENBLAS_NUM_THREADS=1", "VECLIB_MAXIMUM_THREADS=2",
  };
  if (gpu && gpu->kind() == gpu::Backend::Kind::nvidia_uuid) {
    environment.push_back("CUDA_VISIBLE_DEVICES=" + gpu->uuid());
  }
  return environment;
}

std::optional<std::filesystem::path> watched_output(const std::vector<std::string>& args,
                                                    const std::filesystem::path& cwd) {
  // Only the last argument is considered, and only as an absolute path; a relative name or an
  // option there means nothing is watched.
  if (args.empty() || args.back().empty() || args.back().front() != '/') return std::nullopt;
  const std::filesystem::path last(args.back());
  // Below the working directory, not the directory itself.
  if (last.lexically_normal() == cwd.lexically_normal()) return std::nullopt;
  if (!starts_with_components(last, cwd)) return std::nullopt;
  return last;
}

asio::awaitable<std::string> run_tool(MediaTool tool, std::vector<std::string> args,
                                      std::filesystem::path cwd, std::uint64_t timeout_seconds,
                                      std::uint64_t cpu_seconds, std::uint64_t file_size_bytes,
                                      std::uint64_t output_bytes, std::optional<gpu::Backend> gpu) {
  co_await runtime::blocking([&tool] { verify_attested(tool); });

  // This must come before the loop below, which moves the strings out of args.
  std::optional<std::filesystem::path> watched = watched_output(args, cwd);
  process::Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(tool.path.string());
  for (std::string& argument : args) command.argv.push_back(std::move(argument));
  command.environment = tool_environment(gpu);
  command.working_directory = cwd;
  // The cap is applied in 64 bits before the cast, so a large limit cannot be truncated where
  // size_t is narrower.
  command.output = process::OutputPolicy::at_most(
      static_cast<std::size_t>(std::min<std::uint64_t>(output_bytes, SIZE_MAX - 1)));
  command.errors = process::OutputPolicy::discard();
  // Cutting the value before the conversion matters because chrono seconds are signed, and a huge
  // unsigned count would turn negative.
  command.timeout = std::chrono::seconds(std::min(timeout_seconds, kLongestTimeoutSeconds));
  command.private_umask = true;
  process::ResourceLimits limits;
  limits.cpu_seconds_soft = cpu_seconds;
  // The hard limit sits one second above the soft one, so 30 gives 30 and 31. The largest value is
  // kept as it is, since adding 1 would wrap to 0.
  limits.cpu_seconds_hard =
      cpu_seconds == std::numeric_limits<std::uint64_t>::max() ? cpu_seconds : cpu_seconds + 1;
  limits.file_size_bytes = file_size_bytes;
  limits.open_files = kOpenFiles;
  command.limits = limits;

  // The process layer owns the kill guard: a run that ends in failure, or whose coroutine is
  // cancelled or destroyed (the watcher failing first cancels it), kills the whole group.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::awaitable<process::Result> running = process::run(std::move(command));
  asio::awaitable<void> watching = watch_output(std::move(watched), file_size_bytes);
  runtime::Raced<process::Result, void> raced =
      co_await runtime::race(strand, std::move(running), std::move(watching));
  // Cancellation is checked before either outcome is read, so a cancelled caller does not see it
  // reported as a tool failure.
  co_await runtime::throw_if_cancelled();
  // The watcher finishing first means it threw, and take() rethrows that error here.
  if (!raced.first_won()) raced.second.take();

  const process::Result result = started_result(raced.first);
  // The ending is examined before the exit status, so a timeout or too much output gets its own
  // message instead of a signal or exit code.
  switch (result.ending) {
    case process::Ending::timed_out:
      throw errors::fixed_message("media tool timed out");
    case process::Ending::output_too_large:
      throw errors::fixed_message("media tool output exceeded limit");
    case process::Ending::exited:
      break;
  }
  if (!result.succeeded()) {
    throw errors::fixed_message("media tool exited with " + status_text(result));
  }
  co_return result.output;
}

// Passing no GPU leaves CUDA_VISIBLE_DEVICES out of the tool's environment.
asio::awaitable<std::string> run_fixed_tool(MediaTool tool, std::vector<std::string> args,
                                            std::filesystem::path cwd,
                                            std::uint64_t timeout_seconds,
                                            std::uint64_t cpu_seconds,
                                            std::uint64_t file_size_bytes,
                                            std::uint64_t output_bytes) {
  co_return co_await run_tool(std::move(tool), std::move(args), std::move(cwd), timeout_seconds,
                              cpu_seconds, file_size_bytes, output_bytes, std::nullopt);
}

}  // namespace media_video
