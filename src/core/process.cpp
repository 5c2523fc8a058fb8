#include "core/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "core/runtime.hpp"

namespace process {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kChunk = 65536;
// How long a child that was sent SIGKILL is waited for before a background thread takes over.
constexpr auto kReapGrace = std::chrono::seconds(2);
// Longer timeouts are treated as this one, so that the deadline never overflows the clock.
constexpr auto kLongestTimeout = std::chrono::hours(24 * 365 * 10);

// An output stream exceeded its limit; turned into Ending::output_too_large.
struct OutputOverflow {};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void fail_start(std::exception_ptr cause) { throw StartError(std::move(cause)); }
[[noreturn]] void fail_start_os(int code) {
  fail_start(std::make_exception_ptr(errors::OsError(code)));
}

// Child-side descriptors live at 3 or above, so that placing them on 0, 1 and 2 can never
// overwrite one another (a program started with a closed standard stream hands out 0..2).
Fd above_standard(Fd fd) {
  if (fd.get() >= 3) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) fail_start_os(errno);
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_start_os(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Fd open_null() {
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) fail_start_os(errno);
  return above_standard(Fd(fd));
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

void check_command(const Command& command) {
  if (command.argv.empty())
    fail_start(std::make_exception_ptr(errors::fixed_message("no program")));
  if (command.argv[0].empty() || command.argv[0][0] != '/') {
    fail_start(std::make_exception_ptr(errors::fixed_message("program path must be absolute")));
  }
  auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (std::any_of(command.argv.begin(), command.argv.end(), has_nul) ||
      std::any_of(command.environment.begin(), command.environment.end(), has_nul) ||
      (command.working_directory && has_nul(command.working_directory->native()))) {
    fail_start(std::make_exception_ptr(errors::fixed_message("command text holds a NUL byte")));
  }
}

// Every started child until it is reaped. Its pid is its group id, and neither can be reused before
// the reap, so killing what is listed here never hits a stranger. Never destroyed: the entry reads
// it on its way out, after static destructors may have begun.
struct LiveGroups {
  std::mutex mutex;
  std::set<pid_t> pids;  // guarded by mutex
};

LiveGroups& live_groups() {
  static LiveGroups* groups = new LiveGroups();
  return *groups;
}

void remember(pid_t pid) {
  LiveGroups& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  groups.pids.insert(pid);
}

void forget(pid_t pid) noexcept {
  LiveGroups& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  groups.pids.erase(pid);
}

// The one thread that forks every child. A child asks the kernel for SIGKILL when its parent goes,
// and "parent" there means the forking thread, not the process: a pool thread that ended would take
// its children with it. This thread lives as long as the process, so only the program's end does.
// It blocks every signal, which go to the program's other threads.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  // Runs fn on the spawner thread and answers its result; fn must not throw.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::optional<R> result;
    std::function<void()> task = [&] { result.emplace(fn()); };
    std::unique_lock lock(mutex_);
    start_locked();
    queue_.push_back(&task);
    changed_.notify_all();
    changed_.wait(lock, [&] { return result.has_value(); });
    return std::move(*result);
  }

 private:
  void start_locked() {
    if (started_) return;
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error& failure) {
      fail_start_os(failure.code().value());
    }
    started_ = true;
  }

  void serve() {
    // Named, so that a count of the program's threads can tell it from the runtime's.
    ::pthread_setname_np(::pthread_self(), "process-spawner");
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      std::function<void()>* task = queue_.front();
      queue_.pop_front();
      (*task)();
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>*> queue_;  // guarded by mutex_
  bool started_ = false;                      // guarded by mutex_
};

// A limit as setrlimit takes it; values beyond what the type holds mean no limit.
rlim_t to_rlim(std::uint64_t value) {
  return value >= static_cast<std::uint64_t>(RLIM_INFINITY) ? RLIM_INFINITY
                                                            : static_cast<rlim_t>(value);
}

// Everything the forked child needs, prepared before the fork: between fork and exec the child may
// only make async-signal-safe calls (no allocation, no locks).
struct ChildPlan {
  pid_t parent = -1;
  int input = -1;
  int output = -1;
  int errors = -1;
  int report = -1;  // close-on-exec; an exec failure's errno is written here
  const char* directory = nullptr;
  bool private_umask = false;
  bool limited = false;
  rlimit cpu{};
  rlimit file_size{};
  rlimit open_files{};
  std::optional<Command::Identity> identity;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] void child_failed(int report, int code) noexcept {
  while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void become_child(const ChildPlan& plan) noexcept {
  if (::setpgid(0, 0) != 0) child_failed(plan.report, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(plan.report, errno);
  // The program may have gone before the request above was made.
  if (::getppid() != plan.parent) ::_exit(127);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Every source is at 3 or above, so no placement overwrites another.
  if (::dup2(plan.input, 0) < 0 || ::dup2(plan.output, 1) < 0 || ::dup2(plan.errors, 2) < 0) {
    child_failed(plan.report, errno);
  }
  // Raw system calls: the child has a single thread, and glibc's wrappers would try to change the
  // ids of every thread the parent had.
  if (plan.identity && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                        ::syscall(SYS_setgid, plan.identity->gid) != 0 ||
                        ::syscall(SYS_setuid, plan.identity->uid) != 0)) {
    child_failed(plan.report, errno);
  }
  if (plan.directory != nullptr && ::chdir(plan.directory) != 0) child_failed(plan.report, errno);
  if (plan.private_umask) ::umask(077);
  if (plan.limited &&
      (::setrlimit(RLIMIT_CPU, &plan.cpu) != 0 || ::setrlimit(RLIMIT_FSIZE, &plan.file_size) != 0 ||
       ::setrlimit(RLIMIT_NOFILE, &plan.open_files) != 0)) {
    child_failed(plan.report, errno);
  }
  // Every descriptor of ours is close-on-exec already; this also covers any a library opened
  // without the flag.
  if (plan.report > 3) ::close_range(3, static_cast<unsigned>(plan.report) - 1, 0);
  ::close_range(static_cast<unsigned>(plan.report) + 1, ~0U, 0);
  ::execve(plan.argv[0], plan.argv, plan.envp);
  child_failed(plan.report, errno);
}

// Forks and execs the child on the spawner thread; the child is listed among the live groups from
// the fork on. Answers the child's pid or throws StartError.
pid_t fork_child(ChildPlan plan) {
  Pipe report = make_pipe();
  report.write = above_standard(std::move(report.write));
  plan.report = report.write.get();
  plan.parent = ::getpid();
  const std::pair<pid_t, int> forked = Spawner::instance().call([&]() -> std::pair<pid_t, int> {
    const pid_t pid = ::fork();
    if (pid < 0) return {-1, errno};
    if (pid == 0) become_child(plan);
    try {
      remember(pid);
    } catch (...) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return {-1, ENOMEM};
    }
    return {pid, 0};
  });
  report.write.reset();
  if (forked.first < 0) fail_start_os(forked.second);
  const pid_t pid = forked.first;

  // End of file: the exec happened. A number: the child failed before it and has exited.
  int code = 0;
  ssize_t count;
  while ((count = ::read(report.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (count == 0) return pid;
  if (count != static_cast<ssize_t>(sizeof code)) code = count < 0 ? errno : EIO;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  forget(pid);
  fail_start_os(code != 0 ? code : EIO);
}

// The parent's ends of the child's standard streams; unset where the stream is the null device.
struct Spawned {
  pid_t pid = -1;
  Fd input;
  Fd output;
  Fd errors;
};

Spawned spawn(const Command& command) {
  check_command(command);
  ignore_sigpipe();

  Spawned spawned;
  Fd null_device = open_null();
  Fd child_input, child_output, child_errors;
  if (command.input || command.secret_input) {
    Pipe pipe = make_pipe();
    child_input = above_standard(std::move(pipe.read));
    spawned.input = std::move(pipe.write);
  }
  if (command.output.mode != OutputPolicy::Mode::discard) {
    Pipe pipe = make_pipe();
    child_output = above_standard(std::move(pipe.write));
    spawned.output = std::move(pipe.read);
  }
  if (command.errors.mode != OutputPolicy::Mode::discard) {
    Pipe pipe = make_pipe();
    child_errors = above_standard(std::move(pipe.write));
    spawned.errors = std::move(pipe.read);
  }
  auto child_end = [&](const Fd& fd) { return fd ? fd.get() : null_device.get(); };

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const std::string& argument : command.argv)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(command.environment.size() + 1);
  for (const std::string& entry : command.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  ChildPlan plan;
  plan.input = child_end(child_input);
  plan.output = child_end(child_output);
  plan.errors = child_end(child_errors);
  plan.directory = command.working_directory ? command.working_directory->c_str() : nullptr;
  plan.private_umask = command.private_umask;
  if (command.limits) {
    const ResourceLimits& limits = *command.limits;
    plan.limited = true;
    plan.cpu = rlimit{to_rlim(limits.cpu_seconds_soft), to_rlim(limits.cpu_seconds_hard)};
    plan.file_size = rlimit{to_rlim(limits.file_size_bytes), to_rlim(limits.file_size_bytes)};
    plan.open_files = rlimit{to_rlim(limits.open_files), to_rlim(limits.open_files)};
  }
  plan.identity = command.identity;
  plan.argv = argv.data();
  plan.envp = envp.data();
  spawned.pid = fork_child(plan);
  return spawned;
}

struct Status {
  int exit_code = -1;
  int signal = 0;
};

Status status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return Status{info.si_status, 0};
  return Status{-1, info.si_status};
}

void reap_in_background(pid_t pid) noexcept {
  try {
    std::thread([pid] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until the program ends; nothing else is lost.
  }
}

// A started child until it is reaped. It is never reaped behind our back, so its pid (and with it
// the group id) cannot be reused while this object may still signal it. Dropped early, it kills
// the group and reaps the child.
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (!reaped_) {
      kill_group();
      reap_or_hand_off();
    }
  }

  pid_t pid() const { return pid_; }

  // True once the child has exited; it stays unreaped.
  bool exited() {
    if (exited_) return true;
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) !=
               0 &&
           errno == EINTR) {
    }
    if (rc != 0) throw errors::last_os_error();
    exited_ = info.si_pid != 0;
    return exited_;
  }

  // The exit status of a child that has exited, without reaping it.
  Status peek() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) throw errors::last_os_error();
    }
    return status_of(info);
  }

  void kill_group() noexcept {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    // The child may have left its group; it is still ours to kill.
    ::kill(pid_, SIGKILL);
  }

  // Reaps a child that has exited (or is about to, having been killed).
  std::optional<Status> reap_or_hand_off() noexcept {
    if (reaped_) return status_;
    forget(pid_);
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG)) != 0 &&
           errno == EINTR) {
    }
    reaped_ = true;
    if (rc == 0 && info.si_pid != 0) {
      status_ = status_of(info);
    } else if (rc == 0) {
      reap_in_background(pid_);
    }
    return status_;
  }

 private:
  pid_t pid_;
  bool exited_ = false;
  bool reaped_ = false;
  std::optional<Status> status_;
};

[[noreturn]] void throw_io(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  if (error.category() == boost::system::system_category()) throw errors::OsError(error.value());
  throw errors::Error(error.message());
}

// Runs `operation` until it ends or `deadline` passes; true when it ended (its failure is
// rethrown), false when the deadline came first and it was cancelled. Runs on the child's strand.
asio::awaitable<bool> before(Clock::time_point deadline, asio::awaitable<void> operation) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  runtime::Raced<void, void> raced =
      co_await runtime::race(strand, std::move(operation), runtime::wait_until(deadline));
  co_await runtime::throw_if_cancelled();
  if (!raced.first_won() && !raced.second.error) co_return false;
  raced.first.take();
  co_return true;
}

// One child and the parent's ends of its pipes, for the length of one exchange. Used on one strand.
class Child {
 public:
  Child(const asio::any_io_executor& executor, const Command& command)
      : Child(executor, command, spawn(command)) {}

  // Writes the input, reads both outputs to their end and waits for the exit, all at once; the
  // first failure cancels the rest and is rethrown.
  asio::awaitable<void> communicate() {
    auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, feed(), asio::deferred),
        asio::co_spawn(executor, drain(output_, command_.output, output_text_), asio::deferred),
        asio::co_spawn(executor, drain(errors_, command_.errors, errors_text_), asio::deferred),
        asio::co_spawn(executor, wait_exit(), asio::deferred));
    auto outcome =
        co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    const std::array<std::exception_ptr, 4> failures = {std::get<1>(outcome), std::get<2>(outcome),
                                                        std::get<3>(outcome), std::get<4>(outcome)};
    for (std::size_t index : std::get<0>(outcome)) {
      if (failures[index]) std::rethrow_exception(failures[index]);
    }
  }

  // Completes once the child has exited (it stays unreaped).
  asio::awaitable<void> wait_exit() {
    if (process_.exited()) co_return;
    auto executor = co_await asio::this_coro::executor;
    if (!exit_notice_) {
      // No pidfd on this kernel: look now and then.
      asio::steady_timer timer(executor);
      auto delay = std::chrono::milliseconds(5);
      while (!process_.exited()) {
        timer.expires_after(delay);
        co_await timer.async_wait(asio::use_awaitable);
        delay = std::min(delay * 2, std::chrono::milliseconds(200));
      }
      co_return;
    }
    // The reactor watches the pidfd edge-triggered: an exit that happened before the wait was
    // queued would never be reported. The second branch looks once the wait is queued, and
    // otherwise waits until it is cancelled.
    runtime::Raced<void, void> raced =
        co_await runtime::race(executor, exit_noticed(), look_then_idle());
    co_await runtime::throw_if_cancelled();
    if (raced.first_won()) raced.first.take();
    if (!raced.first_won()) raced.second.take();
    if (!process_.exited()) throw errors::fixed_message("child exit notice without an exit");
  }

  void close_pipes() {
    boost::system::error_code ignored;
    for (std::optional<Descriptor>* pipe : {&input_, &output_, &errors_}) {
      if (*pipe) (*pipe)->close(ignored);
    }
  }

  Process& process() { return process_; }
  std::string take_output() { return std::move(output_text_); }
  std::string take_errors() { return std::move(errors_text_); }

 private:
  Child(const asio::any_io_executor& executor, const Command& command, Spawned spawned)
      : command_(command), process_(spawned.pid) {
    // From here on process_ kills and reaps the child if anything below fails.
    auto attach = [&](std::optional<Descriptor>& slot, Fd& fd) {
      if (!fd) return;
      slot.emplace(executor, fd.get());
      fd.release();
    };
    attach(input_, spawned.input);
    attach(output_, spawned.output);
    attach(errors_, spawned.errors);
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0)));
    attach(exit_notice_, pidfd);
  }

  asio::awaitable<void> feed() {
    if (!input_) co_return;
    // The secret's pieces go out as one gathered write from the caller's own buffers.
    std::vector<asio::const_buffer> buffers;
    if (command_.secret_input) {
      for (std::string_view piece : *command_.secret_input) {
        if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
      }
    } else if (!command_.input->empty()) {
      buffers.emplace_back(command_.input->data(), command_.input->size());
    }
    if (!buffers.empty()) {
      auto written =
          co_await asio::async_write(*input_, buffers, asio::as_tuple(asio::use_awaitable));
      const boost::system::error_code error = std::get<0>(written);
      // A child that closed its input (or exited) without reading it all has answered already:
      // whether that was early depends only on timing, so the rest of the input is dropped and
      // its exit status and output decide.
      if (error && error != asio::error::broken_pipe) throw_io(error);
    }
    input_->close();
  }

  static asio::awaitable<void> drain(std::optional<Descriptor>& pipe, OutputPolicy policy,
                                     std::string& kept) {
    if (!pipe) co_return;
    std::vector<char> chunk(kChunk);
    for (;;) {
      std::size_t want = chunk.size();
      if (policy.mode == OutputPolicy::Mode::limited) {
        // One byte past the limit is enough to know it was exceeded.
        const std::size_t room = policy.limit - kept.size();
        if (room < want) want = room + 1;
      }
      auto read = co_await pipe->async_read_some(asio::buffer(chunk.data(), want),
                                                 asio::as_tuple(asio::use_awaitable));
      const boost::system::error_code error = std::get<0>(read);
      if (error == asio::error::eof) co_return;
      if (error) throw_io(error);
      std::size_t count = std::get<1>(read);
      if (policy.mode == OutputPolicy::Mode::truncated) {
        count = std::min(count, policy.limit - kept.size());
      }
      kept.append(chunk.data(), count);
      if (policy.mode == OutputPolicy::Mode::limited && kept.size() > policy.limit) {
        throw OutputOverflow{};
      }
    }
  }

  // Completes when the child's pidfd becomes readable, that is once the child has exited.
  asio::awaitable<void> exit_noticed() {
    auto [error] = co_await exit_notice_->async_wait(Descriptor::wait_read,
                                                     asio::as_tuple(asio::use_awaitable));
    if (error) throw_io(error);
  }

  asio::awaitable<void> look_then_idle() {
    if (process_.exited()) co_return;
    co_await runtime::wait_forever();
  }

  const Command& command_;
  Process process_;  // first to be built, last to go: guards the child from the start
  std::optional<Descriptor> input_;
  std::optional<Descriptor> output_;
  std::optional<Descriptor> errors_;
  std::optional<Descriptor> exit_notice_;  // the child's pidfd, when the kernel has them
  std::string output_text_;
  std::string errors_text_;
};

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const auto bounded = std::clamp<std::chrono::milliseconds>(
      timeout, std::chrono::milliseconds(0),
      std::chrono::duration_cast<std::chrono::milliseconds>(kLongestTimeout));
  return Clock::now() + bounded;
}

asio::awaitable<Result> exchange(Command command) {
  // Cleanup after a cancellation still waits for things; the cancellation is reported at the end.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  Child child(executor, command);
  const Clock::time_point deadline = deadline_after(command.timeout);

  bool completed = false;
  bool overflow = false;
  std::exception_ptr failure;
  try {
    asio::awaitable<void> talk = child.communicate();
    completed = co_await before(deadline, std::move(talk));
  } catch (const OutputOverflow&) {
    overflow = true;
  } catch (...) {
    failure = std::current_exception();
  }
  child.close_pipes();

  Result result;
  if (completed) {
    const Status status = child.process().peek();
    result.exit_code = status.exit_code;
    result.signal = status.signal;
    result.output = child.take_output();
    result.errors = child.take_errors();
    if (!result.succeeded() || (command.accept && !command.accept(result))) {
      child.process().kill_group();
    }
    child.process().reap_or_hand_off();
    co_return result;
  }

  child.process().kill_group();
  if (!failure) {
    try {
      asio::awaitable<void> gone = child.wait_exit();
      co_await before(Clock::now() + kReapGrace, std::move(gone));
    } catch (...) {
      // Whatever happened, the child is reaped below or by a background thread.
    }
  }
  const std::optional<Status> status = child.process().reap_or_hand_off();
  if (failure) std::rethrow_exception(failure);
  result.ending = overflow ? Ending::output_too_large : Ending::timed_out;
  result.exit_code = status ? status->exit_code : -1;
  result.signal = status ? status->signal : SIGKILL;
  result.output = child.take_output();
  result.errors = child.take_errors();
  co_return result;
}

}  // namespace

StartError::StartError(std::exception_ptr cause)
    : errors::Error("start child process", std::move(cause)) {}

asio::awaitable<Result> run(Command command) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::awaitable<Result> work = exchange(std::move(command));
  co_return co_await runtime::run_on(strand, std::move(work));
}

Result run_blocking(Command command) {
  asio::io_context context(1);
  std::future<Result> done = asio::co_spawn(context, run(std::move(command)), asio::use_future);
  context.run();
  return done.get();
}

void kill_live_groups() noexcept {
  LiveGroups& groups = live_groups();
  std::lock_guard lock(groups.mutex);
  for (const pid_t pid : groups.pids) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void inherit_variable(std::vector<std::string>& environment, std::string_view name) {
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) environment.push_back(key + "=" + value);
}

}  // namespace process
