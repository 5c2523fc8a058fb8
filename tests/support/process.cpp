#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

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

MeasuredRun run_measured(const std::vector<std::string>& argv, const std::string& stdin_text,
                         std::chrono::milliseconds timeout) {
  const TempDir dir;
  const std::string input = dir.file("stdin").string();
  const std::string output = dir.file("stdout").string();
  const std::string errors = dir.file("stderr").string();
  write_private_file(input, stdin_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("run " + argv.at(0) + ": cannot start");

  MeasuredRun measured;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t reaped = ::wait4(pid, &status, WNOHANG, &usage);
    if (reaped == pid) break;
    if (reaped < 0 && errno != EINTR) throw std::runtime_error("run " + argv.at(0) + ": wait");
    if (std::chrono::steady_clock::now() >= deadline && !measured.result.timed_out) {
      ::kill(pid, SIGKILL);
      measured.result.timed_out = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  measured.result.stdout_text = read_file(output);
  measured.result.stderr_text = read_file(errors);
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
