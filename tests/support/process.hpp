// Running a child process to completion from a test.
//
// support::run starts a program by absolute path in its own process group, feeds it standard input,
// collects standard output and standard error while it runs (so a chatty child never blocks on a
// full pipe) and waits for it. A child still running at the deadline is killed with its whole
// group and reported as timed out. support::run_measured also reports the child's peak resident
// size. Either child is killed by the kernel should the test process end first (support::run
// through the program's own process module, run_measured through support/tethered_child.hpp).
// Each call is independent; any thread may call either.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct RunOptions {
  // Program path first, then its arguments. argv[0] is also the path that gets executed.
  std::vector<std::string> argv;
  // Exact environment as "NAME=value" entries; absent means the test's own environment.
  std::optional<std::vector<std::string>> environment;
  // Written to the child's standard input, which is then closed.
  std::string stdin_text;
  // Working directory of the child; absent means the test's own.
  std::optional<std::filesystem::path> working_directory;
  std::chrono::milliseconds timeout{60000};
};

struct RunResult {
  std::string stdout_text;
  std::string stderr_text;
  // The exit status when the child exited; -1 when a signal ended it.
  int exit_status = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
  // True when the child was killed because it outlived the timeout.
  bool timed_out = false;
};

// Runs the program to completion. Throws std::runtime_error only when the child cannot be started
// or waited for; whatever the child does is reported in the result.
RunResult run(const RunOptions& options);

// Shorthand: runs argv with the test's environment and no input.
RunResult run(std::vector<std::string> argv);

// A run whose peak resident size the kernel reported when the child was reaped.
struct MeasuredRun {
  RunResult result;
  std::uint64_t peak_resident_bytes = 0;
};

// Runs argv with the test's environment, `stdin_text` as its input and its output and errors in
// files of a temporary directory, and reaps it with its resource usage. A child still running after
// `timeout` is killed and reported as timed out. Throws std::runtime_error only when the child
// cannot be started or waited for.
MeasuredRun run_measured(const std::vector<std::string>& argv, const std::string& stdin_text,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

}  // namespace support
