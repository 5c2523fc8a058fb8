// A child process that runs beside the test: a server started, watched and stopped by signal.
//
// The child is started by absolute path in its own process group, with the test's environment
// unless options give one; its standard input is /dev/null unless options ask for a stream the test
// writes to. Its standard output and error are collected by a reader thread while it runs, so a
// test can wait for a status line. The destructor kills the whole group and reaps the child if it
// still runs; should the test process end first, however it ends, the kernel kills the child
// (support/tethered_child.hpp, which also says what that tie does not cover). All methods may be
// called from the test's thread while the reader collects.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

struct BackgroundOptions {
  // Exact environment as "NAME=value" entries; absent means the test's own environment.
  std::optional<std::vector<std::string>> environment;
  // Standard input from a stream that write_input feeds, instead of /dev/null.
  bool piped_input = false;
  // A descriptor the child receives as its descriptor 3 (a lock it must hold for as long as it
  // lives), or -1. The test's own descriptor stays as it is.
  int inherited = -1;
};

class BackgroundProcess {
 public:
  // Starts argv (argv[0] is the program's absolute path). Throws std::runtime_error when it cannot
  // be started.
  explicit BackgroundProcess(std::vector<std::string> argv, BackgroundOptions options = {});
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  // Waits until standard error holds `text`; false when the child closed its output first or the
  // time ran out.
  bool wait_for_stderr(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until standard error holds a whole line that starts with `start` and returns the first
  // such line without its newline; nullopt when the child closed its output first or the time ran
  // out.
  std::optional<std::string> wait_for_stderr_line(
      std::string_view start, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until standard output holds `text`; false when the child closed its output first or the
  // time ran out.
  bool wait_for_stdout(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Writes all of `text` to the child's standard input; false when it cannot (the child closed
  // it or is gone).
  bool write_input(std::string_view text);
  // Closes the child's standard input: it sees the end of its input.
  void close_input();
  // Sends `signal` to the child.
  void send_signal(int signal);
  // Waits for the child to end and returns its exit status, or -N when signal N ended it;
  // nullopt when it still runs after `timeout`. Once it has returned a status, stdout_text and
  // stderr_text hold everything the child wrote.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string stderr_text() const;
  std::string stdout_text() const;
  pid_t pid() const { return pid_; }

 private:
  void collect(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int input_ = -1;             // our end of the child's standard input, when piped
  std::optional<int> status_;  // set once reaped
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  bool output_closed_ = false;
  int exited_ = -1;      // eventfd: the child was reaped, the reader drains the pipes
  bool drained_ = false;  // the reader drained the pipes after the child was reaped
  std::thread reader_;
};

}  // namespace support
