/*
 * Runs a child process for a test, capturing its stdout and stderr while the test waits for text,
 * writes input, sends signals or collects the exit status. A reader thread appends the output
 * under mutex_ and announces it through changed_, on which the waiting methods sleep. wait_exit
 * reaps the child, then wakes the reader through the eventfd exited_ and waits until the pipes are
 * drained, so the texts are complete once a status is returned. status_ and input_ are not guarded
 * by the mutex, so one thread should make the calls.
 */
#include "support/background_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "support/tethered_child.hpp"

namespace support {
namespace {

// Takes the error code as an argument because cleanup calls such as close() may overwrite errno
// before the message is built.
[[noreturn]] void fail(const std::string& what, int code) {
  throw std::runtime_error(what + ": " + std::strerror(code));
}

}  // namespace

BackgroundProcess::BackgroundProcess(std::vector<std::string> argv, BackgroundOptions options) {
  if (argv.empty()) throw std::runtime_error("BackgroundProcess: empty argv");
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // -1 marks a descriptor that was never opened, which the cleanup loops skip.
  int in[2] = {-1, -1};
  // A copy numbered above 3, since duplicating a descriptor onto itself would keep it
  // close-on-exec.
  const int handed = options.inherited >= 0 ? ::fcntl(options.inherited, F_DUPFD_CLOEXEC, 4) : -1;
  if (options.inherited >= 0 && handed < 0) fail("inherited descriptor", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int error = errno;
    if (handed >= 0) ::close(handed);
    fail("pipe", error);
  }
  // Input goes through a socket pair, so that writing to a child that is gone fails with EPIPE
  // instead of raising SIGPIPE in the test.
  if (::pipe2(err, O_CLOEXEC) != 0 ||
      (options.piped_input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)) {
    const int error = errno;
    for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1], handed}) {
      if (fd >= 0) ::close(fd);
    }
    fail("pipe", error);
  }
  const int null_device = options.piped_input ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Each descriptor pair is the parent's number and the number the child sees. The separate
  // process group lets kill(-pid_) reach the child's descendants too.
  TetheredChild child{
      .argv = std::move(argv),
      .environment = std::move(options.environment),
      .descriptors = {{options.piped_input ? in[0] : null_device, 0}, {out[1], 1}, {err[1], 2}},
      .own_group = true};
  if (handed >= 0) child.descriptors.emplace_back(handed, 3);
  std::exception_ptr failure;
  try {
    // A failed open of /dev/null is reported only here, so that it goes through the same cleanup
    // as a failed spawn.
    if (child.descriptors.front().first < 0) fail("/dev/null", errno);
    pid_ = spawn_tethered(child);
  } catch (...) {
    failure = std::current_exception();
  }
  // The parent must drop its copies of the child's ends, or the reader would never see the end of
  // the output.
  for (int fd : {null_device, handed, out[1], err[1], in[0]}) {
    if (fd >= 0) ::close(fd);
  }
  input_ = in[1];
  if (failure) {
    ::close(out[0]);
    ::close(err[0]);
    // A throwing constructor gets no destructor call, so everything still open is released here.
    close_input();
    std::rethrow_exception(failure);
  }
  // The reader never blocks in a read: it drains what is there when asked (see wait_exit).
  exited_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (exited_ < 0 || ::fcntl(out[0], F_SETFL, O_NONBLOCK) != 0 ||
      ::fcntl(err[0], F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    for (int fd : {out[0], err[0], exited_}) {
      if (fd >= 0) ::close(fd);
    }
    close_input();
    fail("reader", error);
  }
  // Started last, when nothing after it can fail; from here on the reader owns both output
  // descriptors and closes them.
  reader_ = std::thread([this, out_fd = out[0], err_fd = err[0]] { collect(out_fd, err_fd); });
}

// Closing the input first tells a child that reads it to finish. One still running is killed with
// its group and reaped. exited_ is closed only after the join because the reader polls it until
// then.
BackgroundProcess::~BackgroundProcess() {
  close_input();
  if (!wait_exit(std::chrono::milliseconds(0))) {
    ::kill(-pid_, SIGKILL);
    wait_exit(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
  if (exited_ >= 0) ::close(exited_);
}

void BackgroundProcess::collect(int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  char chunk[65536];
  // Reads what descriptor i holds now; closes it at its end.
  const auto read_available = [&](int i) {
    for (;;) {
      const ssize_t n = ::read(fds[i], chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // The pipe is empty for now but still open, so control goes back to poll.
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        return;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? stdout_ : stderr_).append(chunk, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  };
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd ready[3];
    nfds_t count = 0;
    int owner[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      ready[count] = {fds[i], POLLIN, 0};
      // Closed streams are left out of the poll set, so a position in it does not identify the
      // stream: once stdout is closed, stderr sits at index 0 with owner 1.
      owner[count++] = i;
    }
    ready[count] = {exited_, POLLIN, 0};
    owner[count++] = 2;
    if (::poll(ready, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      // Any event counts, including a hang-up without data, since only a read that returns 0
      // closes the stream.
      if (ready[k].revents == 0) continue;
      if (owner[k] < 2) {
        read_available(owner[k]);
        continue;
      }
      // The child was reaped: all it wrote is in the pipes now, though a descendant may keep
      // them open. Take it all before saying so.
      eventfd_t ignored = 0;
      ::eventfd_read(exited_, &ignored);
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) read_available(i);
      }
      std::lock_guard lock(mutex_);
      drained_ = true;
      changed_.notify_all();
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

bool BackgroundProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The end of the output also ends the wait, so the text is searched once more to tell a match
  // from a child that closed its streams. Text printed before the call counts too.
  return changed_.wait_for(lock, timeout, [&] {
    return stderr_.find(text) != std::string::npos || output_closed_;
  }) && stderr_.find(text) != std::string::npos;
}

std::optional<std::string> BackgroundProcess::wait_for_stderr_line(
    std::string_view start, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> line;
  const auto find = [&] {
    for (std::size_t at = 0; at < stderr_.size();) {
      const std::size_t end = stderr_.find('\n', at);
      // An unfinished last line is not matched, as its remainder may still arrive.
      if (end == std::string::npos) break;
      if (std::string_view(stderr_).substr(at, end - at).starts_with(start)) {
        line = stderr_.substr(at, end - at);
        return true;
      }
      at = end + 1;
    }
    return output_closed_;
  };
  changed_.wait_for(lock, timeout, find);
  return line;
}

bool BackgroundProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return stdout_.find(text) != std::string::npos || output_closed_;
  }) && stdout_.find(text) != std::string::npos;
}

bool BackgroundProcess::write_input(std::string_view text) {
  // send() may take only part of the text, so the loop goes on with the rest. False means that
  // there is no input channel or the child is gone.
  while (!text.empty()) {
    if (input_ < 0) return false;
    const ssize_t n = ::send(input_, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void BackgroundProcess::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void BackgroundProcess::send_signal(int signal) {
  // Once reaped, the pid may belong to another process, so nothing is sent any more.
  if (!status_) ::kill(pid_, signal);
}

std::optional<int> BackgroundProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; later calls must answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code 3 gives 3, while death by SIGKILL gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      // What the child wrote is collected before its status is told, so the texts are whole.
      ::eventfd_write(exited_, 1);
      std::unique_lock lock(mutex_);
      // output_closed_ covers a reader that finished before the event and will never set drained_.
      changed_.wait(lock, [this] { return drained_ || output_closed_; });
      return status_;
    }
    if (done < 0 && errno != EINTR) fail("waitpid", errno);
    // Checked after waitpid, so a timeout of zero still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polling the child's state: there is no portable way to wait for it with a time limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string BackgroundProcess::stderr_text() const {
  // Returns a copy made under the lock, since the reader may be appending at the same time.
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::string BackgroundProcess::stdout_text() const {
  std::lock_guard lock(mutex_);
  return stdout_;
}

}  // namespace support
