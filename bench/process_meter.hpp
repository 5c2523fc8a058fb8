// What the whole-system benchmarks measure on a process they started: the CPU time and context
// switches it used (read from /proc while it runs) and the flushing and connecting system calls it
// made (recorded by strace into a file while it runs, read once it has ended), each over a
// measured window. Header-only: every file in bench/ that ends in .cpp is a program.
//
// strace stops the traced process only at the traced calls (--seccomp-bpf), but each stop is two
// context switches and strace's own work while the process waits: measured here, a coordinator
// under strace used 0.2 to 1.4 ms more CPU per job (up to twice as much) and completed fewer jobs.
// So the benchmarks take CPU time and rates from a bare run and count calls in a traced run of
// their own. Where strace is missing or ptrace is refused, the trace is unavailable and the
// benchmark says so instead of printing a count.
//
// The free functions may be called from any thread; a SyscallTrace is used by one thread.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/background_process.hpp"
#include "support/process.hpp"

namespace bench {

// Seconds since the epoch, on the clock whose readings strace -ttt prints.
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The value at `fraction` (0.5 is the median) of `samples`, which it sorts; 0 when empty.
inline double percentile(std::vector<double>& samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  return samples[index];
}

// CPU seconds, user and system together, of every thread of a process.
struct CpuTime {
  double own = 0;
  // Of the children it has reaped so far.
  double reaped_children = 0;
};

// The CPU time process `pid` has used so far; nullopt once it is gone.
inline std::optional<CpuTime> cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name in parentheses may hold spaces; the numbered fields follow its last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // values[0] is field 3 (state): utime, stime, cutime and cstime are fields 14 to 17.
  if (values.size() < 15) return std::nullopt;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto seconds = [&](std::size_t field) { return std::stod(values[field - 3]) / tick; };
  return CpuTime{seconds(14) + seconds(15), seconds(16) + seconds(17)};
}

// The CPU seconds `process` has used, read once two readings 50 ms apart agree (at most 2 s of
// waiting): the work it was given last, its memory given back included, is done. Throws
// std::runtime_error once the process is gone.
inline double idle_cpu(const support::BackgroundProcess& process) {
  auto now = [&] {
    const std::optional<CpuTime> time = cpu_time(process.pid());
    if (!time) throw std::runtime_error("process gone: " + process.stderr_text());
    return time->own;
  };
  double last = now();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double next = now();
    if (next == last) break;
    last = next;
  }
  return last;
}

// The distance of the quartiles of `samples` over their median; 0 when the median is 0.
inline double quartile_spread(std::vector<double> samples) {
  const double median = percentile(samples, 0.5);
  if (median <= 0) return 0;
  return (percentile(samples, 0.75) - percentile(samples, 0.25)) / median;
}

// The context switches, voluntary and not, of the threads process `pid` has now; 0 once it is
// gone. A thread that ended takes its count with it.
inline long context_switches(pid_t pid) {
  long total = 0;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return total;
}

// The first child of `parent` (the program strace started), waiting up to `timeout` for it.
inline pid_t child_of(pid_t parent, std::chrono::milliseconds timeout) {
  const std::string path =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream in(path);
    pid_t child = 0;
    if (in >> child && child > 0) return child;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("no child of process " + std::to_string(parent));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One system call as strace recorded it.
struct TracedCall {
  double at = 0;     // seconds since the epoch, when it was entered
  std::string name;  // "fsync"
  std::string args;  // the arguments as strace printed them, file descriptors with their paths

  // The path strace gave the first argument (a file descriptor), or "" when it gave none.
  std::string path() const {
    const std::size_t open = args.find('<');
    if (open == std::string::npos || args.find_first_not_of("0123456789") != open) return "";
    const std::size_t close = args.find(">,", open);
    const std::size_t end = close == std::string::npos ? args.rfind('>') : close;
    if (end == std::string::npos || end <= open) return "";
    return args.substr(open + 1, end - open - 1);
  }

  // Whether the call forces data to the disk: fsync, fdatasync, sync_file_range, msync(MS_SYNC).
  bool flushes() const {
    if (name == "fsync" || name == "fdatasync" || name == "sync_file_range") return true;
    return name == "msync" && args.find("MS_SYNC") != std::string::npos;
  }
};

// The system calls that flush, as strace's -e trace= list.
inline constexpr std::string_view kFlushCalls = "fsync,fdatasync,sync_file_range,msync";

// What kind of file a flush went to: the file's name with long runs of hex digits (per-claim and
// temporary names) folded to "*", a directory's name ending in "/", the call's name when it named
// no file.
inline std::string file_kind(const TracedCall& call) {
  const std::string path = call.path();
  if (path.empty()) return call.name;
  const std::filesystem::path file(path);
  std::string name = file.filename().string();
  std::string folded;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t j = i;
    while (j < name.size() &&
           (std::isxdigit(static_cast<unsigned char>(name[j])) != 0 || name[j] == '-')) {
      ++j;
    }
    if (j - i >= 8) {
      folded += '*';
      i = j;
    } else {
      folded += name[i++];
    }
  }
  std::error_code error;
  if (std::filesystem::is_directory(file, error)) folded += '/';
  return folded;
}

// Runs a program under strace, recording the named system calls with timestamps and file paths.
class SyscallTrace {
 public:
  // A trace into `output` of the calls in `calls` (strace's -e trace= list); nullopt, with the
  // reason in `why`, when strace is not installed or may not trace here.
  static std::optional<SyscallTrace> open(std::filesystem::path output, std::string calls,
                                          std::string& why) {
    const std::optional<std::string> strace = find_strace();
    if (!strace) {
      why = "strace is not installed";
      return std::nullopt;
    }
    const support::RunResult probe =
        support::run({*strace, "-f", "-qq", "-o", "/dev/null", "/bin/true"});
    if (probe.exit_status != 0) {
      why = "strace cannot trace here (ptrace refused?)";
      return std::nullopt;
    }
    return SyscallTrace(*strace, std::move(output), std::move(calls));
  }

  // The command line that runs `argv` under the trace.
  std::vector<std::string> command(const std::vector<std::string>& argv) const {
    std::vector<std::string> line = {
        strace_, "-f",   "-qq", "--seccomp-bpf",  "-e", "trace=" + calls_, "-e", "signal=none",
        "-y",    "-ttt", "-o",  output_.string(), "--"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
  }

  // Every call recorded, in the order strace wrote them. Read once the traced program has ended,
  // when strace has written everything.
  std::vector<TracedCall> calls() const {
    std::ifstream in(output_);
    std::vector<TracedCall> calls;
    for (std::string line; std::getline(in, line);) {
      // "<pid> <seconds>.<micros> <name>(<args>) = <result>"; a call that another thread's line
      // interrupted comes as "... <unfinished ...>" and later "<... name resumed>": counted once.
      std::istringstream fields(line);
      std::string pid;
      std::string at;
      if (!(fields >> pid >> at)) continue;
      std::string rest;
      std::getline(fields, rest);
      rest.erase(0, rest.find_first_not_of(' '));
      const std::size_t open = rest.find('(');
      if (open == std::string::npos || rest.starts_with("<...") || rest.starts_with("---")) {
        continue;
      }
      TracedCall call;
      call.at = std::strtod(at.c_str(), nullptr);
      call.name = rest.substr(0, open);
      std::size_t end = rest.rfind(") = ");
      if (end == std::string::npos || end < open) end = rest.find(" <unfinished");
      if (end == std::string::npos || end < open) end = rest.size();
      call.args = rest.substr(open + 1, end - open - 1);
      calls.push_back(std::move(call));
    }
    return calls;
  }

 private:
  SyscallTrace(std::string strace, std::filesystem::path output, std::string calls)
      : strace_(std::move(strace)), output_(std::move(output)), calls_(std::move(calls)) {}

  static std::optional<std::string> find_strace() {
    for (const char* directory : {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin"}) {
      const std::filesystem::path candidate = std::filesystem::path(directory) / "strace";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
  }

  std::string strace_;
  std::filesystem::path output_;
  std::string calls_;
};

// Prints one figure on a line of its own, its label padded so the values line up.
inline void print_figure(const std::string& label, double value, const char* unit = "") {
  std::printf("%-52s %.3f%s\n", label.c_str(), value, unit);
}

// A program started for a benchmark, bare or under a trace, until it is stopped.
class MeteredProcess {
 public:
  // Starts argv, under `trace` unless that is null, and waits up to 30 s for `ready` on its
  // standard error.
  MeteredProcess(const std::vector<std::string>& argv, const SyscallTrace* trace,
                 std::string_view ready)
      : trace_(trace),
        process_(
            std::make_unique<support::BackgroundProcess>(trace ? trace->command(argv) : argv)) {
    if (!process_->wait_for_stderr(ready)) {
      throw std::runtime_error(argv.front() + " " + argv.at(1) +
                               " did not start: " + process_->stderr_text());
    }
    pid_ = trace ? child_of(process_->pid(), std::chrono::seconds(5)) : process_->pid();
  }

  // The program's own process id (not strace's).
  pid_t pid() const { return pid_; }

  // Sends SIGTERM to the program and waits for it, and strace, to end.
  void stop(std::chrono::milliseconds timeout) {
    ::kill(pid_, SIGTERM);
    if (!process_->wait_exit(timeout)) throw std::runtime_error("a benchmarked program hung");
  }

  // The calls the trace recorded, once stopped; nullopt when it ran bare.
  std::optional<std::vector<TracedCall>> calls() const {
    if (!trace_) return std::nullopt;
    return trace_->calls();
  }

 private:
  const SyscallTrace* trace_;
  std::unique_ptr<support::BackgroundProcess> process_;
  pid_t pid_ = -1;
};

// The flushing system calls a running process makes over a window, counted by the kernel's own
// tracepoints through `perf stat` attached to it: unlike strace it never stops the process, so
// the count comes from the same run as the rates. Unavailable (with the reason) where perf or
// the tracepoints are not.
class KernelFlushCount {
 public:
  static std::optional<KernelFlushCount> attach(pid_t pid, const std::filesystem::path& output,
                                                std::string& why_not) {
    if (::access("/usr/bin/perf", X_OK) != 0) {
      why_not = "perf is not installed";
      return std::nullopt;
    }
    KernelFlushCount count;
    count.output_ = output;
    count.perf_ = std::make_unique<support::BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/perf", "stat", "-x", ",", "-o", output.string(), "-e",
                                 "syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync,"
                                 "syscalls:sys_enter_sync_file_range",
                                 "-p", std::to_string(pid)});
    // perf needs a moment to attach before the window opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (count.perf_->wait_exit(std::chrono::milliseconds(1))) {
      why_not = "perf stat could not attach: " + count.perf_->stderr_text();
      return std::nullopt;
    }
    return count;
  }

  // Ends the count (perf prints on SIGINT) and gives the calls counted, or nullopt with the
  // reason.
  std::optional<long> stop(std::string& why_not) {
    perf_->send_signal(SIGINT);
    if (!perf_->wait_exit(std::chrono::seconds(10))) {
      why_not = "perf stat did not end";
      return std::nullopt;
    }
    std::ifstream in(output_);
    std::string line;
    long total = 0;
    bool counted = false;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      const std::size_t comma = line.find(',');
      if (comma == std::string::npos || line.find("syscalls:") == std::string::npos) continue;
      const std::string value = line.substr(0, comma);
      if (value.empty() || !std::isdigit(static_cast<unsigned char>(value.front()))) {
        why_not = "perf stat could not count: " + line;
        return std::nullopt;
      }
      total += std::stol(value);
      counted = true;
    }
    if (!counted) {
      why_not = "perf stat wrote no counts";
      return std::nullopt;
    }
    return total;
  }

 private:
  KernelFlushCount() = default;
  std::filesystem::path output_;
  std::unique_ptr<support::BackgroundProcess> perf_;
};

// A measured window on a process: its CPU time and the wall clock at both ends.
class ProcessWindow {
 public:
  explicit ProcessWindow(pid_t pid) : pid_(pid) {}

  void start() {
    from_ = wall_seconds();
    cpu_from_ = cpu_time(pid_).value_or(CpuTime{});
    switches_from_ = bench::context_switches(pid_);
  }
  void stop() {
    to_ = wall_seconds();
    cpu_to_ = cpu_time(pid_).value_or(cpu_from_);
    switches_to_ = bench::context_switches(pid_);
  }

  double from() const { return from_; }
  double to() const { return to_; }
  double seconds() const { return to_ - from_; }
  // CPU seconds the process itself used in the window.
  double cpu_seconds() const { return cpu_to_.own - cpu_from_.own; }
  // Context switches of its threads in the window: each hand-off of work between threads costs
  // two.
  long context_switches() const { return switches_to_ - switches_from_; }
  // CPU seconds of the children it reaped in the window.
  double children_cpu_seconds() const {
    return cpu_to_.reaped_children - cpu_from_.reaped_children;
  }

  // The flushes among `calls` entered in the window, by file kind, and their total under "".
  std::map<std::string, long> flushes(const std::vector<TracedCall>& calls) const {
    std::map<std::string, long> counts;
    counts[""] = 0;
    for (const TracedCall& call : calls) {
      if (!within(call) || !call.flushes()) continue;
      ++counts[""];
      ++counts[file_kind(call)];
    }
    return counts;
  }

  bool within(const TracedCall& call) const { return call.at >= from_ && call.at <= to_; }

  // Prints the flushes per job in the window, "<what> per job" in all and then for each file
  // kind.
  void print_flushes_per_job(const std::vector<TracedCall>& calls, long jobs,
                             const std::string& what) const {
    for (const auto& [kind, count] : flushes(calls)) {
      const double per_job = jobs > 0 ? static_cast<double>(count) / jobs : 0;
      print_figure(kind.empty() ? what + " per job" : "  " + what + " per job to " + kind, per_job);
    }
  }

 private:
  pid_t pid_;
  double from_ = 0;
  double to_ = 0;
  CpuTime cpu_from_;
  CpuTime cpu_to_;
  long switches_from_ = 0;
  long switches_to_ = 0;
};

}  // namespace bench
