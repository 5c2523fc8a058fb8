// Child processes of the program: media tools, handler programs, probes and self-checks.
//
// A child is started by absolute path (fork and exec on one thread that lives as long as the
// program), in a process group of its own (it leads the group, so the group id is its pid), with
// exactly the environment it is given, default signal dispositions, and no descriptor of ours
// except the standard streams chosen here; a private file-creation mask and resource limits, when
// asked for, are set in the child before it executes. It receives SIGKILL when this program ends,
// however it ends, and every started child is listed until it is reaped, so the program's exit can
// kill the groups still alive (kill_live_groups). Standard input is a buffer written while the
// child runs (or the null device); standard output and error are read while it runs (or go to the
// null device), so a child that writes more than a pipe holds never blocks the exchange. One
// deadline, counted from the start, covers the whole exchange: writing the input, reading both
// outputs to their end (a grandchild that keeps a pipe open keeps the exchange going) and the
// child's exit.
//
// The whole process group receives SIGKILL when the deadline passes, when an output exceeds its
// limit, when an I/O step fails, when the child does not exit with status 0, and when the exchange
// is abandoned (its coroutine cancelled or destroyed). After a clean exit with status 0 nothing is
// killed. The child is always reaped; one that does not die promptly after SIGKILL is reaped by a
// detached thread so that the exchange never outlives its deadline by more than a short grace.
//
// A child that stops reading its input early (closes it, or exits) is not a failure in itself: the
// rest of the input is dropped, and the exit status and output decide.
//
// Starting the first child makes the program ignore SIGPIPE (a child that stops reading must show
// up as a write error, not end the program); children get every signal back at its default.
//
// Thread-safety: run() and run_blocking() may be called from any number of threads at once; each
// call owns its child. run() does its work on a strand of its own, so its caller may sit on any
// executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace process {

// What becomes of one output stream of the child.
struct OutputPolicy {
  enum class Mode : std::uint8_t {
    discard,    // the null device
    limited,    // read whole; more than `limit` bytes ends the exchange as output_too_large
    truncated,  // read whole; the first `limit` bytes are kept, the rest is dropped
  };
  Mode mode = Mode::discard;
  std::size_t limit = 0;

  static OutputPolicy discard() { return {}; }
  static OutputPolicy at_most(std::size_t limit) { return {Mode::limited, limit}; }
  static OutputPolicy first(std::size_t limit) { return {Mode::truncated, limit}; }
};

struct Result;

// Resource limits the child takes on before it executes the program (setrlimit in the child, after
// the file-creation mask).
struct ResourceLimits {
  std::uint64_t cpu_seconds_soft = 0;  // RLIMIT_CPU: SIGXCPU at the soft limit,
  std::uint64_t cpu_seconds_hard = 0;  // SIGKILL at the hard one
  std::uint64_t file_size_bytes = 0;   // RLIMIT_FSIZE, soft and hard
  std::uint64_t open_files = 0;        // RLIMIT_NOFILE, soft and hard
};

struct Command {
  // argv[0] is the absolute path of the program, executed without any search; it is also the
  // program's own argv[0]. The other elements are its arguments, passed unchanged.
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries, in this order.
  std::vector<std::string> environment;
  // The child's working directory; absent: the program's own.
  std::optional<std::filesystem::path> working_directory;
  // Written to standard input, which is then closed; absent: standard input is the null device.
  std::optional<std::string> input;
  // A secret for standard input, used instead of `input` when set: its pieces are written in
  // order straight from the caller's buffers, then standard input is closed. This layer keeps no
  // copy of the bytes; the buffers must stay alive and unchanged until the exchange returns, and
  // the caller wipes them.
  std::optional<std::vector<std::string_view>> secret_input;
  OutputPolicy output;  // standard output
  OutputPolicy errors;  // standard error
  // The deadline of the whole exchange, counted from the moment the child has started.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Starts the child with umask 077, so that every file it creates is private.
  bool private_umask = false;
  // Set in the child in this order: CPU time, file size, open files. A limit that cannot be set
  // makes the start fail with its OS error. Absent: the program's own limits are inherited.
  std::optional<ResourceLimits> limits;
  // The identity the child takes on before exec, which only a root program can give: its
  // supplementary groups are dropped, then its group id and its user id are set, in that order. A
  // failed step fails the start with that OS error. Absent: the child keeps this program's ids.
  struct Identity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
  };
  std::optional<Identity> identity;
  // Asked about a child that exited with status 0, before it is reaped; false makes the run count
  // as failed for the group, which is then killed (the result is still returned).
  std::function<bool(const Result&)> accept;
};

enum class Ending : std::uint8_t {
  exited,            // the child exited and both outputs reached their end within the deadline
  timed_out,         // the deadline passed first; the group was killed
  output_too_large,  // an output exceeded its `limited` policy; the group was killed
};

struct Result {
  Ending ending = Ending::exited;
  // The exit code when the child exited on its own, else -1.
  int exit_code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;
  // What was kept of standard output and standard error (a limited output that overflowed holds
  // limit + 1 bytes).
  std::string output;
  std::string errors;

  // True when the exchange completed and the child exited with status 0.
  bool succeeded() const { return ending == Ending::exited && signal == 0 && exit_code == 0; }
};

// The child could not be started: message "start child process", the cause says why (an OS error
// from fork or exec, a missing or relative program path).
class StartError : public errors::Error {
 public:
  explicit StartError(std::exception_ptr cause);
};

// Starts the command and runs the exchange to its end. Throws StartError when the child cannot be
// started; errors::OsError when writing, reading or waiting fails (after killing the group); and
// boost::system::system_error(operation_aborted) when the awaiting coroutine is cancelled (after
// killing the group).
boost::asio::awaitable<Result> run(Command command);

// The same on the calling thread, for modes that run before any runtime exists; must not be called
// from a thread that runs an io_context it would block.
Result run_blocking(Command command);

// Sends SIGKILL to the process group (and the leader) of every child started and not yet reaped.
// For the program's way out, just before it exits; callable from any thread.
void kill_live_groups() noexcept;

// Appends "NAME=value" to `environment` when NAME is set in this program's environment.
void inherit_variable(std::vector<std::string>& environment, std::string_view name);

}  // namespace process
