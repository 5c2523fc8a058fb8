// The machine's power source, asked of a small trusted probe program.
//
// The probe prints the power source on its first line, "Now drawing from 'AC Power'" or "Now
// drawing from 'Battery Power'", and a line about the battery after it; the caller parses the
// text. The program shipped for Linux (platform/power-source) answers from
// /sys/class/power_supply and reports mains power on a machine without a battery.
//
// The program is trusted only when, links followed, it is a regular file owned by root that
// neither its group nor others may write; otherwise it is not run. It runs with the arguments
// "-g" and "batt", only PATH=/usr/bin:/bin and LC_ALL=C in its environment, no input, and a
// deadline of 2 s over the whole run.
//
// The program runs through the process layer (process::run_blocking), which gives it a process
// group of its own and kills that group when the run fails.
//
// Stateless; any thread may call query(). It blocks for up to the deadline: asynchronous callers
// run it on the blocking pool, never on a thread that runs an io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace power_probe {

// Where the worker finds the probe unless told otherwise.
inline constexpr const char* kDefaultProgram = "/usr/local/libexec/velnor-compute/power-source";
// Output beyond this many bytes makes the answer unknown.
inline constexpr std::size_t kMaxOutputBytes = 4096;

struct Probe {
  // Absolute path of the program.
  std::filesystem::path program = kDefaultProgram;
  std::chrono::milliseconds timeout{2000};
};

// The probe's output, or nullopt ("unknown") when the program is missing or untrusted, cannot be
// run, outlives its deadline, prints more than kMaxOutputBytes bytes or text that is not UTF-8, or
// exits with a status other than 0. Never throws for any of these; a child that had to be stopped
// has been sent SIGKILL with its whole process group before this returns.
std::optional<std::string> query(const Probe& probe);

// True when the program at `path` (links followed) is a regular file owned by root without write
// permission for group or others.
bool trusted(const std::filesystem::path& path);

}  // namespace power_probe
