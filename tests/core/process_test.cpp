/*
 * Starts real child processes, many of them small shell scripts, and checks what comes back:
 * output, errors, exit status, and whether descendants are still alive. Most tests fill a
 * process::Command and hand it to process::run_blocking, then compare the Result; the abandonment
 * tests instead spawn process::run on an io_context and drop it midway. Where a process must be
 * checked after its run, the script writes a pid to a file in the fixture's directory and the test
 * reads it back afterwards. That file has one fixed name, so a test that runs several scripts
 * removes it before each run.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using process::Ending;
using process::OutputPolicy;

// GoogleTest builds a new fixture object for each test, so the script counter starts at 0 and the
// directory member is constructed anew each time.
class ProcessTest : public ::testing::Test {
 protected:
  // A command running `body` as a shell script, its standard output read up to 1 MiB.
  process::Command script(std::string_view body) {
    // The defaults here are starting points that tests override before the run. The 20 s timeout
    // bounds a run that would otherwise hang, and PATH is given because the child receives only
    // the listed variables.
    process::Command command;
    // The counter gives each script its own file (child0, child1, ...), so a test may prepare
    // several commands without one overwriting another.
    command.argv = {support::write_script(dir_.file("child" + std::to_string(next_++)), body)};
    command.environment = {"PATH=/usr/bin:/bin"};
    command.output = OutputPolicy::at_most(1 << 20);
    command.timeout = 20s;
    return command;
  }

  std::string pid_file() const { return dir_.file("pid").string(); }

  support::TempDir dir_;
  int next_ = 0;
};

TEST_F(ProcessTest, PassesInputAndReadsOutputsWhileTheChildRuns) {
  // Both directions carry far more than a pipe holds: the child only reads on once its output was
  // taken, so an exchange that wrote everything first, or read only after the exit, would hang.
  process::Command command = script(
      "head -c 300000 /dev/zero | tr '\\0' o\n"
      "head -c 200000 /dev/zero | tr '\\0' e >&2\n"
      "cat\n");
  command.input = std::string(500000, 'i');
  // script() sets a policy for standard output only, so the error stream needs its own. The
  // expected output is 300000 + 500000 = 800000 bytes, below the 1 MiB (1048576) limit, so neither
  // stream is cut off.
  command.errors = OutputPolicy::at_most(1 << 20);
  const process::Result result = process::run_blocking(std::move(command));
  EXPECT_TRUE(result.succeeded());
  // The order is fixed: the shell reaches cat only after both generating pipelines have ended, so
  // every 'o' precedes the first 'i'.
  EXPECT_EQ(result.output, std::string(300000, 'o') + std::string(500000, 'i'));
  EXPECT_EQ(result.errors, std::string(200000, 'e'));
}

TEST_F(ProcessTest, ChildTakesTheGivenIdentityBeforeExec) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
  // Supplementary groups are dropped, so the group list is the primary group alone.
  for (const auto& [flag, expected] : {std::pair{"-u", "65534\n"}, std::pair{"-G", "65534\n"}}) {
    process::Command command;
    // Runs id directly rather than through script(), so uid 65534 needs no access to the fixture's
    // directory.
    command.argv = {"/usr/bin/id", flag};
    command.environment = {"PATH=/usr/bin:/bin"};
    command.output = OutputPolicy::at_most(4096);
    command.timeout = 20s;
    command.identity = process::Command::Identity{.uid = 65534, .gid = 65534};
    const process::Result result = process::run_blocking(std::move(command));
    EXPECT_TRUE(result.succeeded()) << flag;
    EXPECT_EQ(result.output, expected) << flag;
  }
}

TEST_F(ProcessTest, OutputLimits) {
  struct Case {
    const char* name;
    OutputPolicy policy;
    Ending ending;
    std::string output;
  };
  const std::string bytes(70000, 'x');
  // An at_most(n) run that goes over keeps n + 1 bytes: 69999 yields all 70000, and 0 yields a
  // single "x". first(n) instead keeps n bytes, drops the rest and still counts as a normal exit.
  const Case cases[] = {
      {"at the limit", OutputPolicy::at_most(70000), Ending::exited, bytes},
      {"one byte over", OutputPolicy::at_most(69999), Ending::output_too_large, bytes},
      {"nothing allowed", OutputPolicy::at_most(0), Ending::output_too_large, "x"},
      {"truncated", OutputPolicy::first(10), Ending::exited, "xxxxxxxxxx"},
      {"discarded", OutputPolicy::discard(), Ending::exited, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::Command command = script("head -c 70000 /dev/zero | tr '\\0' x\n");
    command.output = c.policy;
    const process::Result result = process::run_blocking(std::move(command));
    EXPECT_EQ(result.ending, c.ending);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(ProcessTest, ReportsHowTheChildEnded) {
  process::Result exited = process::run_blocking(script("echo out; exit 3\n"));
  EXPECT_EQ(exited.ending, Ending::exited);
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.signal, 0);
  EXPECT_EQ(exited.output, "out\n");
  EXPECT_FALSE(exited.succeeded());

  // $$ is the shell's own pid, so it ends by signal. Ending::exited covers this too; exit_code -1
  // with a nonzero signal is what tells it apart from an ordinary exit.
  process::Result killed = process::run_blocking(script("kill -TERM $$\n"));
  EXPECT_EQ(killed.ending, Ending::exited);
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signal, SIGTERM);
}

TEST_F(ProcessTest, SilentChildIsKilledAtTheDeadline) {
  // The deadline must pass after the child has named itself.
  pid_t child = -1;
  // The lambda answers whether this timeout left the child time to write its pid. Removing the
  // file first keeps a pid from an earlier attempt from being taken for this one.
  support::with_growing_deadline(300ms, 60s, [&](std::chrono::milliseconds timeout) {
    std::filesystem::remove(pid_file());
    // exec replaces the shell with sleep under the same pid, so the pid written is that of the
    // process which must be killed.
    process::Command command = script("echo $$ > " + pid_file() + "\nexec sleep 60\n");
    command.input = "never read";
    command.timeout = timeout;
    const process::Result result = process::run_blocking(std::move(command));
    EXPECT_EQ(result.ending, Ending::timed_out);
    // The child has been killed: whatever the file holds now is all it will ever hold.
    child = support::read_pid_file(pid_file(), 0ms);
    return child > 0;
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(support::process_ends(child));
}

TEST_F(ProcessTest, GrandchildHoldingTheOutputKeepsTheExchangeOpenUntilItEnds) {
  // The background subshell inherits standard output, so the pipe reaches end of file only when it
  // ends too, 0.3 s after the shell has gone. Stopping at the child's exit would lose "late".
  const process::Result result =
      process::run_blocking(script("(sleep 0.3; echo late) &\necho early\n"));
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.output, "early\nlate\n");
}

TEST_F(ProcessTest, GrandchildHoldingTheOutputIsKilledAtTheDeadline) {
  // The deadline must pass after the child has exited, its grandchild still running.
  process::Result result;
  support::with_growing_deadline(500ms, 60s, [&](std::chrono::milliseconds timeout) {
    std::filesystem::remove(pid_file());
    // $! is the pid of the background sleep, which holds the output pipe open long after the shell
    // has exited.
    process::Command command = script("sleep 60 &\necho $! > " + pid_file() + "\necho done\n");
    command.timeout = timeout;
    result = process::run_blocking(std::move(command));
    EXPECT_EQ(result.ending, Ending::timed_out);
    // Both values together show that the shell finished before the deadline; otherwise the attempt
    // tested the killing of the child, not of the grandchild.
    return result.output == "done\n" && result.exit_code == 0;
  });
  EXPECT_EQ(result.ending, Ending::timed_out);
  EXPECT_EQ(result.exit_code, 0);  // the child itself had exited
  EXPECT_EQ(result.output, "done\n");
  const pid_t grandchild = support::read_pid_file(pid_file(), 0ms);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(support::process_ends(grandchild));
}

TEST_F(ProcessTest, GroupIsKilledAfterAFailedRunAndKeptAfterASuccessfulOne) {
  struct Case {
    const char* name;
    const char* exit;
    bool accept;
    bool group_survives;
  };
  // accept is what the callback answers, and it is consulted only after exit code 0. The second
  // row would accept, yet its group is killed because the exit code is already a failure.
  const Case cases[] = {
      {"exit 0", "exit 0", true, true},
      {"exit 1", "exit 1", true, false},
      {"exit 0, refused", "exit 0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file());
    // The grandchild's output goes to /dev/null so that it does not hold the pipes; otherwise the
    // run would wait for it instead of ending with the shell.
    process::Command command =
        script("sleep 60 >/dev/null 2>&1 &\necho $! > " + pid_file() + "\n" + c.exit + "\n");
    bool asked = false;
    command.accept = [&](const process::Result& result) {
      asked = true;
      return c.accept;
    };
    process::run_blocking(std::move(command));
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_EQ(asked, std::string_view(c.exit) == "exit 0");
    const pid_t grandchild = support::read_pid_file(pid_file());
    // The pid must be positive before it reaches kill(): 0 addresses the caller's own process
    // group and -1 nearly every process it may signal.
    ASSERT_GT(grandchild, 0);
    if (c.group_survives) {
      // Signal 0 delivers nothing and only checks that the process exists. The survivor is then
      // killed here, as it would otherwise sleep on for up to 60 s.
      EXPECT_EQ(::kill(grandchild, 0), 0);
      ::kill(grandchild, SIGKILL);
    } else {
      EXPECT_TRUE(support::process_ends(grandchild));
    }
  }
}

TEST_F(ProcessTest, ChildGetsExactlyTheGivenEnvironmentAndNoStrayDescriptors) {
  // A descriptor opened without close-on-exec must not reach the child either.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  process::Command environment;
  // env is run without a shell in between, because a shell may add variables of its own, such as
  // PWD.
  environment.argv = {"/usr/bin/env"};
  environment.environment = {"B=2", "A=one two"};
  environment.output = OutputPolicy::at_most(4096);
  process::Command descriptors;
  descriptors.argv = {"/bin/ls", "/proc/self/fd"};
  descriptors.output = OutputPolicy::at_most(4096);
  const process::Result seen_environment = process::run_blocking(std::move(environment));
  const process::Result seen_descriptors = process::run_blocking(std::move(descriptors));
  ::close(stray);
  // The entries arrive in the order given, unsorted, and a value containing a space stays whole.
  EXPECT_EQ(seen_environment.output, "B=2\nA=one two\n");
  // 3 is the directory ls itself reads.
  EXPECT_EQ(seen_descriptors.output, "0\n1\n2\n3\n");
}

TEST_F(ProcessTest, WorkingDirectoryProcessGroupAndUmask) {
  // Field 5 of /proc/PID/stat is the process group. Cutting at spaces works because the command
  // name in field 2 contains none.
  process::Command command = script("pwd -P; cut -d' ' -f5 /proc/$$/stat; echo $$; umask\n");
  command.working_directory = dir_.path();
  command.private_umask = true;
  // umask() can only be read by setting it, hence each set-and-restore pair. Comparing the two
  // readings shows that the private mask never stays behind in the calling process.
  const mode_t before = ::umask(022);
  ::umask(before);
  const process::Result result = process::run_blocking(std::move(command));
  const mode_t after = ::umask(022);
  ::umask(after);
  EXPECT_EQ(before, after);
  std::istringstream lines(result.output);
  std::string directory, group, pid, mask;
  lines >> directory >> group >> pid >> mask;
  // pwd -P prints the path with symbolic links resolved, so the expected path has to be resolved
  // as well.
  EXPECT_EQ(directory, std::filesystem::canonical(dir_.path()).string());
  EXPECT_EQ(group, pid);  // the child leads a group of its own
  EXPECT_EQ(mask, "0077");

  const process::Result plain = process::run_blocking(script("umask\n"));
  EXPECT_NE(plain.output, "0077\n");
}

TEST_F(ProcessTest, ResourceLimitsAreSetBeforeTheProgramRuns) {
  process::Command command = script("ulimit -S -t; ulimit -H -t; ulimit -S -n; ulimit -H -n\n");
  // The first two numbers are the soft and hard CPU time in seconds; 40 becomes both the soft and
  // the hard limit on open files, as the four printed lines show.
  command.limits = process::ResourceLimits{7, 8, 1 << 20, 40};
  const process::Result limited = process::run_blocking(std::move(command));
  EXPECT_TRUE(limited.succeeded());
  EXPECT_EQ(limited.output, "7\n8\n40\n40\n");
  // The program's own limits are untouched.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_NE(files.rlim_cur, 40u);

  // A limit the kernel refuses (soft above hard) fails the start with its OS error.
  process::Command refused = script("touch " + dir_.file("ran").string() + "\n");
  // Soft 9 above hard 8 makes setrlimit fail with EINVAL, whose text ends the error chain checked
  // below.
  refused.limits = process::ResourceLimits{9, 8, 1 << 20, 40};
  try {
    process::run_blocking(std::move(refused));
    ADD_FAILURE() << "started";
  } catch (const process::StartError& error) {
    EXPECT_EQ(errors::full_chain(error), "start child process: Invalid argument");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("ran")));
}

TEST_F(ProcessTest, StartFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> directory;
    int os_code;  // 0: not an OS error
  };
  // The first two rows are refused with a cause for which no OS code is checked. In the last row
  // the program is an ordinary one, so ENOENT comes from the directory.
  const Case cases[] = {
      {"no program", {}, std::nullopt, 0},
      {"relative path", {"bin/sh"}, std::nullopt, 0},
      {"missing program", {dir_.file("missing").string()}, std::nullopt, ENOENT},
      {"missing directory", {"/bin/true"}, dir_.file("missing"), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::Command command;
    command.argv = c.argv;
    command.working_directory = c.directory;
    try {
      process::run_blocking(std::move(command));
      ADD_FAILURE() << "started";
    } catch (const process::StartError& error) {
      EXPECT_STREQ(error.what(), "start child process");
      ASSERT_TRUE(error.cause());
      if (c.os_code != 0) {
        EXPECT_TRUE(errors::has_os_code(error.cause(), c.os_code));
      }
    }
  }
}

TEST_F(ProcessTest, InputLeftUnreadIsDropped) {
  // Whether the child exits before or after the input has been written depends on timing; either
  // way its answer counts.
  for (const char* body : {"echo answer\n", "exec 0<&-\necho answer\nsleep 0.2\n"}) {
    SCOPED_TRACE(body);
    process::Command command = script(body);
    // 1 MiB is more than a pipe holds by default, so the write cannot complete unless someone
    // reads. The resulting broken pipe must not turn the run into a failure.
    command.input = std::string(1 << 20, 'i');
    const process::Result result = process::run_blocking(std::move(command));
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "answer\n");
  }
}

// Runs an exchange on an io_context of two threads and abandons it, by cancellation or by
// destroying the context, once the child has started.
class AbandonTest : public ProcessTest {
 protected:
  // Starts the exchange, bound to `signal` when given, and answers the child's pid once it runs.
  pid_t start(asio::io_context& context, std::future<process::Result>& done,
              asio::cancellation_signal* signal) {
    process::Command command = script("echo $$ > " + pid_file() + "\nexec sleep 60\n");
    if (signal != nullptr) {
      done = asio::co_spawn(context, process::run(std::move(command)),
                            asio::bind_cancellation_slot(signal->slot(), asio::use_future));
    } else {
      done = asio::co_spawn(context, process::run(std::move(command)), asio::use_future);
    }
    // The threads start after co_spawn, so the context already has work and run() does not return
    // at once.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([&context] { context.run(); });
    return support::read_pid_file(pid_file());
  }
  void join() {
    // Joining blocks until run() returns on both threads, so the caller must first let the context
    // run out of work or stop it.
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  std::vector<std::thread> threads_;
};

TEST_F(AbandonTest, CancellationKillsTheGroup) {
  asio::io_context context;
  // Keeps run() from returning when the exchange ends, until the guard is reset.
  auto work = asio::make_work_guard(context);
  std::future<process::Result> done;
  asio::cancellation_signal signal;
  const pid_t child = start(context, done, &signal);
  ASSERT_GT(child, 0);
  asio::post(context, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  try {
    // get() rethrows the exception that ended the coroutine, so cancellation shows up here as
    // operation_aborted rather than as a Result.
    done.get();
    ADD_FAILURE() << "not cancelled";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  // Must come before join(): with the guard still held, run() would never return and the join
  // would hang.
  work.reset();
  join();
  EXPECT_TRUE(support::process_ends(child));
}

TEST_F(AbandonTest, DestroyedExchangeKillsTheGroup) {
  // Declared outside the block because the check has to follow the destruction of the context.
  pid_t child;
  {
    asio::io_context context;
    std::future<process::Result> done;
    child = start(context, done, nullptr);
    // stop() makes run() return while the coroutine is still suspended. Once the threads are
    // joined, leaving the block destroys the context and the coroutine frame with it, and that
    // destruction must kill the group.
    context.stop();
    join();
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(support::process_ends(child));
}

TEST(ProcessEnvironment, InheritsOnlyVariablesThatAreSet) {
  ::setenv("VELNOR_PROCESS_TEST", "a=b", 1);
  ::unsetenv("VELNOR_PROCESS_TEST_UNSET");
  std::vector<std::string> environment;
  process::inherit_variable(environment, "VELNOR_PROCESS_TEST");
  process::inherit_variable(environment, "VELNOR_PROCESS_TEST_UNSET");
  ::unsetenv("VELNOR_PROCESS_TEST");
  // A value may itself contain '=', so "a=b" is appended whole after the name. The unset variable
  // adds no entry at all, not even one with an empty value.
  EXPECT_EQ(environment, std::vector<std::string>{"VELNOR_PROCESS_TEST=a=b"});
}

}  // namespace
