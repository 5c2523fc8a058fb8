/*
 * Runs child programs to their end for tests and collects their output and how they ended. run()
 * adapts RunOptions to the core process runner and copies its outcome back. run_measured() instead
 * spawns and reaps the child itself, because it needs the resource usage that wait4 reports for
 * that child. In both, a non-zero exit, a signal or a timeout is reported in the result, while
 * failing to run the program throws.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/tethered_child.hpp"

namespace support {
namespace {

std::vector<std::string> own_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace

RunResult run(const RunOptions& options) {
  // Tests keep whatever the child says, however much.
  constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() - 1;
  process::Command command;
  command.argv = options.argv;
  // A given environment replaces the inherited one entirely; an empty list therefore means no
  // variables, not the defaults.
  command.environment = options.environment.value_or(own_environment());
  command.working_directory = options.working_directory;
  command.input = options.stdin_text;
  command.output = process::OutputPolicy::at_most(kUnbounded);
  command.errors = process::OutputPolicy::at_most(kUnbounded);
  command.timeout = options.timeout;

  process::Result outcome;
  try {
    outcome = process::run_blocking(std::move(command));
  } catch (const std::exception& error) {
    // `command` has been moved from, so the name comes from `options`.
    throw std::runtime_error(std::string("run ") + options.argv.at(0) + ": " + error.what());
  }
  RunResult result;
  result.stdout_text = std::move(outcome.output);
  result.stderr_text = std::move(outcome.errors);
  result.exit_status = outcome.exit_code;
  result.signal = outcome.signal;
  result.timed_out = outcome.ending == process::Ending::timed_out;
  return result;
}

// Files rather than pipes carry the streams: the parent only polls, so a full pipe would block the
// child until the timeout. The directory lives until return, after the outputs are read.
MeasuredRun run_measured(const std::vector<std::string>& argv, const std::string& stdin_text,
                         std::chrono::milliseconds timeout) {
  const TempDir dir;
  const std::string input = dir.file("stdin").string();
  const std::string output = dir.file("stdout").string();
  const std::string errors = dir.file("stderr").string();
  write_private_file(input, stdin_text);
  const int input_fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errors_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = -1;
  std::exception_ptr failure;
  // The failure is kept until the parent's descriptors are closed, so they do not leak on either
  // path.
  try {
    if (input_fd < 0 || output_fd < 0 || errors_fd < 0) {
      throw std::runtime_error("run " + argv.at(0) + ": cannot open its files");
    }
    pid = spawn_tethered({.argv = argv,
                          .environment = std::nullopt,
                          .descriptors = {{input_fd, 0}, {output_fd, 1}, {errors_fd, 2}},
                          .own_group = false});
  } catch (...) {
    failure = std::current_exception();
  }
  for (const int fd : {input_fd, output_fd, errors_fd}) {
    if (fd >= 0) ::close(fd);
  }
  if (failure) std::rethrow_exception(failure);

  MeasuredRun measured;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t reaped = ::wait4(pid, &status, WNOHANG, &usage);
    if (reaped == pid) break;
    if (reaped < 0 && errno != EINTR) throw std::runtime_error("run " + argv.at(0) + ": wait");
    // After the kill the loop continues, since the child must still be reaped for its status and
    // usage. The flag limits this to one kill.
    if (std::chrono::steady_clock::now() >= deadline && !measured.result.timed_out) {
      ::kill(pid, SIGKILL);
      measured.result.timed_out = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  measured.result.stdout_text = read_file(output);
  measured.result.stderr_text = read_file(errors);
  // A child either exits or dies by a signal, so just one of these fields is set and the other
  // keeps its default.
  if (WIFEXITED(status)) measured.result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) measured.result.signal = WTERMSIG(status);
  // Linux counts the peak in kibibytes.
  measured.peak_resident_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  return measured;
}

RunResult run(std::vector<std::string> argv) {
  RunOptions options;
  options.argv = std::move(argv);
  return run(options);
}

}  // namespace support
