// Runs a short, trusted probe program and captures what it prints.
//
// Deliberately small: one program started by absolute path with posix_spawn in a process group of
// its own, an exact environment, standard input and standard error on /dev/null, standard output
// captured up to a cap, and one deadline over the whole run. When the deadline passes or the
// output exceeds the cap, the whole group is killed with SIGKILL; the child is always reaped
// before run() returns. Programs that need input, a working directory or long runs belong to the
// handler runner, not here.
//
// Stateless; any thread may call run(). It blocks for at most the deadline plus the reaping of a
// killed child, so asynchronous callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace probe_process {

struct Request {
  // Absolute path; it is also the child's argv[0].
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // The child's whole environment, as "NAME=value" entries.
  std::vector<std::string> environment;
  std::chrono::milliseconds timeout{2000};
  // Bytes of standard output kept; one byte more ends the run.
  std::size_t max_output = 4096;
};

enum class Ending {
  exited,            // the child ended and closed its output within the deadline
  timed_out,         // the deadline passed first; the group was killed
  output_too_large,  // more than max_output bytes arrived; the group was killed
};

struct Outcome {
  Ending ending = Ending::exited;
  // The exit status when the child exited on its own; -1 when a signal ended it.
  int exit_status = -1;
  // Standard output as read, at most max_output + 1 bytes.
  std::string output;
};

// Runs the program to its end or to its first limit. Throws errors::Error when the program cannot
// be started or watched (after killing and reaping it).
Outcome run(const Request& request);

}  // namespace probe_process
