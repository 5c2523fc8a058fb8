#include "platform/probe_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/errors.hpp"

namespace probe_process {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(std::string_view what, int code) {
  throw errors::context_io(what, std::make_exception_ptr(errors::OsError(code)));
}

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns the spawn attributes and file actions so that every exit path destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// A started child that is killed with its group and reaped unless it has been reaped already.
// Exit is observed with WNOWAIT, so the child stays a zombie, and its pid and process group id
// cannot be reused, until reap(): killing the group is safe right up to that point.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      kill_group();
      reap();
    }
  }

  pid_t pid() const { return pid_; }

  void kill_group() noexcept {
    ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case the child had not yet entered its own group
  }

  // True once the child has ended; does not reap it.
  bool ended() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) fail("watch probe program", errno);
    }
    return info.si_pid == pid_;
  }

  // Waits for the child's end and returns its wait status.
  int reap() noexcept {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const Request& request, int output_fd) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, output_fd, 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors opened elsewhere without O_CLOEXEC must not reach the probe either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);

  std::vector<std::string> argv;
  argv.push_back(request.program.native());
  argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> envp = request.environment;
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> envp_pointers = pointers(envp);

  pid_t pid = -1;
  const int code = ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attributes,
                                 argv_pointers.data(), envp_pointers.data());
  if (code != 0) fail("start probe program", code);
  return pid;
}

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

}  // namespace

Outcome run(const Request& request) {
  if (!request.program.is_absolute()) {
    throw errors::fixed_message("probe program path must be absolute");
  }
  const Clock::time_point deadline = Clock::now() + request.timeout;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("start probe program", errno);
  Fd output_read(fds[0]);
  Fd output_write(fds[1]);
  Child child(spawn(request, output_write.get()));
  output_write.reset();

  // Without pidfds (kernels before 5.3) the exit is noticed by polling waitid every 10 ms.
  // (glibc 2.36 declares pidfd_open without C linkage, hence the raw system call.)
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

  Outcome outcome;
  bool output_closed = false;
  bool ended = false;
  char buffer[4096];
  while (!(output_closed && ended)) {
    if (Clock::now() >= deadline) {
      child.kill_group();
      child.reap();
      outcome.ending = Ending::timed_out;
      return outcome;
    }
    pollfd watched[2];
    nfds_t count = 0;
    if (!output_closed) watched[count++] = {output_read.get(), POLLIN, 0};
    if (!ended && exit_fd.get() >= 0) watched[count++] = {exit_fd.get(), POLLIN, 0};
    int wait_ms = milliseconds_until(deadline);
    if (!ended && exit_fd.get() < 0) wait_ms = std::min(wait_ms, 10);
    const int ready = ::poll(watched, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("watch probe program", errno);
    }
    if (!output_closed && watched[0].revents != 0) {
      const std::size_t room = request.max_output + 1 - outcome.output.size();
      const ssize_t got = ::read(output_read.get(), buffer, std::min(sizeof buffer, room));
      if (got < 0) {
        if (errno != EINTR && errno != EAGAIN) fail("read probe output", errno);
      } else if (got == 0) {
        output_closed = true;
      } else {
        outcome.output.append(buffer, static_cast<std::size_t>(got));
        if (outcome.output.size() > request.max_output) {
          child.kill_group();
          child.reap();
          outcome.ending = Ending::output_too_large;
          return outcome;
        }
      }
    }
    if (!ended) ended = child.ended();
  }

  const int status = child.reap();
  outcome.ending = Ending::exited;
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

}  // namespace probe_process
