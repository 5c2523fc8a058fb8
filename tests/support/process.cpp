#include "support/process.hpp"

#include <unistd.h>

#include <limits>
#include <stdexcept>

#include "core/process.hpp"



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

RunResult run(std::vector<std::string> argv) {
  RunOptions options;
  options.argv = std::move(argv);
  return run(options);
}

}  // namespace support
