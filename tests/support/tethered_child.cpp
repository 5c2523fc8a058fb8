#include "support/tethered_child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace support {
namespace {

// The thread that forks. It is never joined and its state never freed: it has to outlast every
// test, and ends only with the process.
class ForkingThread {
 public:
  static ForkingThread& instance() {
    static ForkingThread* lasting = new ForkingThread();
    return *lasting;
  }

  // Runs `work` on this thread and answers what it answered.
  pid_t run(std::function<pid_t()> work) {
    std::packaged_task<pid_t()> task(std::move(work));
    std::future<pid_t> answer = task.get_future();
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(&task);
    }
    ready_.notify_one();
    return answer.get();
  }

 private:
  ForkingThread() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    // Signals for the test process go to its other threads; this one only forks.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::packaged_task<pid_t()>* task = nullptr;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !waiting_.empty(); });
        task = waiting_.front();
        waiting_.erase(waiting_.begin());
      }
      (*task)();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::packaged_task<pid_t()>*> waiting_;  // guarded by mutex_
};

// What the forked child does before it executes, all prepared beforehand: between fork and exec it
// may make async-signal-safe calls only.
struct Plan {
  pid_t parent = -1;
  int report = -1;  // close-on-exec, above every target; a failure's errno is written here
  const std::vector<std::pair<int, int>>* descriptors = nullptr;
  bool own_group = false;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] void give_up(int report, int code) noexcept {
  while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void become(const Plan& plan) noexcept {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(plan.report, errno);
  // The test process may have ended before the request above was made.
  if (::getppid() != plan.parent) ::_exit(127);
  if (plan.own_group && ::setpgid(0, 0) != 0) give_up(plan.report, errno);
  for (const auto& [ours, number] : *plan.descriptors) {
    // Placing a descriptor on its own number would leave it close-on-exec.
    const int placed = ours == number ? ::fcntl(ours, F_SETFD, 0) : ::dup2(ours, number);
    if (placed < 0) give_up(plan.report, errno);
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int signal : {SIGPIPE, SIGTERM, SIGINT}) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.argv[0], plan.argv, plan.envp);
  give_up(plan.report, errno);
}

[[noreturn]] void fail(const std::string& program, int code) {
  throw std::runtime_error("spawn " + program + ": " + std::strerror(code));
}

}  // namespace

pid_t spawn_tethered(const TetheredChild& child) {
  if (child.argv.empty()) throw std::runtime_error("spawn: empty argv");
  const std::string& program = child.argv.front();
  std::vector<char*> argv;
  for (const std::string& argument : child.argv)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (child.environment) {
    for (const std::string& entry : *child.environment) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail(program, errno);
  int highest = 2;
  for (const auto& placement : child.descriptors) highest = std::max(highest, placement.second);
  const int above = ::fcntl(report[1], F_DUPFD_CLOEXEC, highest + 1);
  const int above_error = errno;
  ::close(report[1]);
  if (above < 0) {
    ::close(report[0]);
    fail(program, above_error);
  }

  Plan plan;
  plan.parent = ::getpid();
  plan.report = above;
  plan.descriptors = &child.descriptors;
  plan.own_group = child.own_group;
  plan.argv = argv.data();
  plan.envp = child.environment ? envp.data() : environ;
  const pid_t pid = ForkingThread::instance().run([&plan]() -> pid_t {
    const pid_t forked = ::fork();
    if (forked == 0) become(plan);
    return forked < 0 ? -errno : forked;
  });
  ::close(above);
  if (pid < 0) {
    ::close(report[0]);
    fail(program, -pid);
  }

  // End of file: the exec happened. A number: the child failed before it and has exited.
  int code = 0;
  ssize_t count;
  while ((count = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (count == 0) return pid;
  if (count != static_cast<ssize_t>(sizeof code)) code = count < 0 ? errno : EIO;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  fail(program, code);
}

}  // namespace support
