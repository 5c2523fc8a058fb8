/*
 * Runs real shell scripts as media tools through run_tool and compares the text that comes back.
 * The fixture writes each script into its own temporary directory, which is also the working
 * directory of the run, blocks on the coroutine, and folds a failure into a string, so output and
 * errors are checked by the same comparison. Tests about process groups let the script write the
 * pid of a background job to a file, because a run returns nothing but output. That pid then shows
 * whether the group was killed or left alone.
 */
#include "media/tool_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "support/scripts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using media_video::gpu::Backend;

// Limits of one run.
struct Limits {
  // The defaults are wide, so a test trips only the limit it lowers: 20 s of wall time, 10 s of
  // CPU, 1 MiB per file and 64 KiB of output.
  std::uint64_t timeout_seconds = 20;
  std::uint64_t cpu_seconds = 10;
  std::uint64_t file_size_bytes = 1 << 20;
  std::uint64_t output_bytes = 1 << 16;
};

class ToolRunnerTest : public ::testing::Test {
 protected:
  // A discovered (undigested) tool running `body` as a shell script.
  media_video::MediaTool script(std::string_view body) {
    // The counter gives each script a fresh name (tool0, tool1), so a later script never
    // overwrites one made earlier in the same test.
    const fs::path path = support::write_script(dir_.file("tool" + std::to_string(next_++)), body);
    return media_video::MediaTool{path, std::nullopt};
  }

  // Not a coroutine itself: it hands back an awaitable that runs nothing until block_on or
  // co_spawn takes it.
  asio::awaitable<std::string> start(media_video::MediaTool tool, std::vector<std::string> args,
                                     Limits limits, std::optional<Backend> gpu) {
    return media_video::run_tool(std::move(tool), std::move(args), dir_.path(),
                                 limits.timeout_seconds, limits.cpu_seconds, limits.file_size_bytes,
                                 limits.output_bytes, std::move(gpu));
  }

  // The output of a run, or the whole chain of its error.
  std::string run(media_video::MediaTool tool, std::vector<std::string> args = {},
                  Limits limits = {}, std::optional<Backend> gpu = std::nullopt) {
    // The prefix tells a failure from output only as long as no script here prints "error: "
    // itself.
    try {
      return runtime_.block_on(start(std::move(tool), std::move(args), limits, std::move(gpu)));
    } catch (const std::exception& error) {
      return "error: " + errors::full_chain(error);
    }
  }

  // The shell is the child, so its background job is the grandchild. The path is the same for the
  // whole test; a test that runs twice must remove the file in between.
  std::string pid_file() const { return dir_.file("grandchild").string(); }

  // Members are destroyed in reverse order, so the runtime is gone before the directory with the
  // scripts is removed.
  support::TempDir dir_;
  runtime::Runtime runtime_{2, 2};
  int next_ = 0;
};

TEST_F(ToolRunnerTest, OutputAtTheLimitPassesAndOneByteMoreFails) {
  Limits limits;
  limits.output_bytes = 100;
  // The limit is inclusive: 100 bytes pass at 100, and 101 fail without returning the first 100.
  EXPECT_EQ(run(script("head -c 100 /dev/zero | tr '\\0' x\n"), {}, limits), std::string(100, 'x'));
  EXPECT_EQ(run(script("head -c 101 /dev/zero | tr '\\0' x\n"), {}, limits),
            "error: media tool output exceeded limit");
  // A limit of zero still lets a silent tool succeed; a single byte is already too much.
  limits.output_bytes = 0;
  EXPECT_EQ(run(script("exit 0\n"), {}, limits), "");
  EXPECT_EQ(run(script("printf x\n"), {}, limits), "error: media tool output exceeded limit");
}

TEST_F(ToolRunnerTest, ArgumentsPassUnchangedAndStandardErrorIsDropped) {
  // Each argument is printed with a bar after it, so the empty one shows as "||". A second shell
  // in between would have expanded * and $HOME. The word "read" is missing from the result because
  // standard input offers no line.
  EXPECT_EQ(run(script("printf '%s|' \"$@\"; echo secret >&2; read line && echo read; exit 0\n"),
                {"a b", "", "*", "$HOME"}),
            "a b||*|$HOME|");
}

TEST_F(ToolRunnerTest, ChildGetsTheFixedEnvironmentAndConfinement) {
  // ${NAME-unset} prints "unset" only for a variable that does not exist, which tells it apart
  // from an empty one. The 10 from ulimit -t is the default cpu_seconds.
  const std::string report =
      run(script("echo \"$PATH|$LANG|$MALLOC_ARENA_MAX|$OMP_NUM_THREADS|$OPENBLAS_NUM_THREADS|"
                 "$VECLIB_MAXIMUM_THREADS|${CUDA_VISIBLE_DEVICES-unset}|${HOME-unset}\"\n"
                 "umask; ulimit -t; ulimit -n; pwd\n"));
  EXPECT_EQ(report, "/usr/bin:/bin|C|2|2|1|2|unset|unset\n0077\n10\n64\n" +
                        fs::canonical(dir_.path()).string() + "\n");
  EXPECT_EQ(media_video::tool_environment(std::nullopt),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C", "MALLOC_ARENA_MAX=2",
                                      "OMP_NUM_THREADS=2", "OPENBLAS_NUM_THREADS=1",
                                      "VECLIB_MAXIMUM_THREADS=2"}));
}

TEST_F(ToolRunnerTest, OnlyAnNvidiaByUuidBackendSelectsACudaDevice) {
  const std::string uuid = "GPU-abcdef01-2345-6789-abcd-ef0123456789";
  // Selecting by index leaves the variable unset even though that backend is NVIDIA too; only the
  // UUID form sets it, to the UUID itself.
  const std::vector<std::pair<Backend, std::string>> cases = {
      {Backend::nvidia_uuid(uuid, 1), uuid + "\n"},
      {Backend::nvidia_index(1), "unset\n"},
      {Backend::vaapi(128), "unset\n"},
      {Backend::apple_videotoolbox(), "unset\n"},
  };
  for (const auto& [backend, expected] : cases) {
    EXPECT_EQ(run(script("echo \"${CUDA_VISIBLE_DEVICES-unset}\"\n"), {}, {}, backend), expected)
        << backend.id();
  }
}

TEST_F(ToolRunnerTest, AFailedExitNamesItsStatus) {
  // The output printed before a failed exit is dropped; only the status is reported.
  EXPECT_EQ(run(script("echo partial; exit 3\n")), "error: media tool exited with exit status: 3");
  EXPECT_EQ(run(script("kill -TERM $$\n")), "error: media tool exited with signal: 15 (SIGTERM)");
}

TEST_F(ToolRunnerTest, ACpuSpinningChildHitsItsLimit) {
  Limits limits;
  // The loop uses shell builtins alone, so the CPU time is charged to the tool itself and one
  // second is reached long before the 20 s timeout.
  limits.cpu_seconds = 1;
  EXPECT_EQ(run(script("while :; do :; done\n"), {}, limits),
            "error: media tool exited with signal: 24 (SIGXCPU)");
}

TEST_F(ToolRunnerTest, AChildCannotWriteAFileLargerThanItsLimit) {
  Limits limits;
  limits.file_size_bytes = 1000;
  // Outside the working directory, so only the resource limit stops it.
  support::TempDir elsewhere;
  // exec puts head in the place of the shell, so the signal ends the tool itself. A shell waiting
  // for head would report an exit status instead.
  EXPECT_EQ(run(script("exec head -c 5000 /dev/zero > \"$1\"\n"), {elsewhere.file("out").string()},
                limits),
            "error: media tool exited with signal: 25 (SIGXFSZ)");
}

TEST_F(ToolRunnerTest, WatchedOutputIsTheLastArgumentBelowTheWorkingDirectory) {
  const fs::path cwd = "/scratch/run";
  struct Case {
    std::vector<std::string> args;
    std::optional<fs::path> watched;
  };
  // The comparison goes by path component: /scratch/running shares the text prefix but not the
  // directory. The working directory itself, a relative name, and a matching path that is not last
  // are not watched.
  const std::vector<Case> cases = {
      {{"-of", "json"}, std::nullopt},
      {{"-i", "/scratch/run/in.mp4", "out.mp4"}, std::nullopt},
      {{"/scratch/other/out.mp4"}, std::nullopt},
      {{"/scratch/running/out.mp4"}, std::nullopt},
      {{"/scratch/run"}, std::nullopt},
      {{}, std::nullopt},
      {{"/scratch/run/out.mp4", "-y"}, std::nullopt},
      {{"-y", "/scratch/run/out.mp4"}, fs::path("/scratch/run/out.mp4")},
      {{"/scratch/run/deeper/out.mp4"}, fs::path("/scratch/run/deeper/out.mp4")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_video::watched_output(c.args, cwd), c.watched)
        << (c.args.empty() ? "" : c.args.back());
  }
}

TEST_F(ToolRunnerTest, AWatchedOutputThatIsNotARegularFileEndsTheRunAndItsGroup) {
  // The tool starts a grandchild, then turns its output into a directory or a link and keeps
  // running until the watcher ends it. The grandchild's pid is written first: the watcher may end
  // the group as soon as the output changes.
  const std::vector<std::string> replacements = {"mkdir \"$1\"", "ln -s /etc/passwd \"$1\""};
  for (const std::string& replace : replacements) {
    // Read before script() raises the counter, so the two rounds use out0.mp4 and out1.mp4.
    const fs::path output = dir_.file("out" + std::to_string(next_) + ".mp4");
    // Without this, the second round could read the pid left by the first.
    fs::remove(pid_file());
    const std::string outcome =
        run(script("sleep 60 & echo $! > " + pid_file() + "\n" + replace + "\nwait\n"),
            {output.string()});
    EXPECT_EQ(outcome, "error: media output exceeded resource limit") << replace;
    const pid_t grandchild = support::read_pid_file(pid_file());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(support::process_ends(grandchild)) << replace;
  }
}

TEST_F(ToolRunnerTest, AWatchedOutputLargerThanTheLimitEndsTheRun) {
  Limits limits;
  limits.file_size_bytes = 1000;
  // The child itself cannot write past its limit; a file that is larger anyway is caught.
  const fs::path output = dir_.file("out.mp4");
  // Used only to get a file of at least 2000 bytes in place before the run; it is never executed.
  support::write_script(output, std::string(2000, '#'));
  EXPECT_EQ(run(script("exec sleep 60\n"), {output.string()}, limits),
            "error: media output exceeded resource limit");
  // Exactly 1000 bytes is within the limit, so the same path no longer ends the run.
  fs::resize_file(output, 1000);
  EXPECT_EQ(run(script("echo ok\n"), {output.string()}, limits), "ok\n");
}

TEST_F(ToolRunnerTest, ATimedOutRunLeavesNoMemberOfItsGroup) {
  Limits limits;
  limits.timeout_seconds = 1;
  EXPECT_EQ(run(script("sleep 60 & echo $! > " + pid_file() + "\nwait\n"), {}, limits),
            "error: media tool timed out");
  const pid_t grandchild = support::read_pid_file(pid_file());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(support::process_ends(grandchild));
}

TEST_F(ToolRunnerTest, ACancelledRunLeavesNoMemberOfItsGroup) {
  asio::cancellation_signal cancel;
  asio::awaitable<std::string> running =
      start(script("sleep 60 & echo $! > " + pid_file() + "\nwait\n"), {}, {}, std::nullopt);
  auto strand = asio::make_strand(runtime_.executor());
  // use_future turns the end of the run into a future, and the slot ties the run to the signal.
  std::future<std::string> done = asio::co_spawn(
      strand, std::move(running), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The pid is read before cancelling, so the cancellation meets a group that already has its
  // second member.
  const pid_t grandchild = support::read_pid_file(pid_file());
  ASSERT_GT(grandchild, 0);
  // A cancellation signal is not thread-safe. Emitting it on the strand of the run keeps it from
  // overlapping with the coroutine.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(done.get(), boost::system::system_error);
  EXPECT_TRUE(support::process_ends(grandchild));
}

TEST_F(ToolRunnerTest, ASuccessfulRunLeavesItsGroupAlone) {
  // The background job redirects its output so that it does not hold the standard output of the
  // tool open after the shell exits.
  const std::string output =
      run(script("sleep 60 >/dev/null 2>&1 & echo $! > " + pid_file() + "\necho done\n"));
  EXPECT_EQ(output, "done\n");
  const pid_t grandchild = support::read_pid_file(pid_file());
  ASSERT_GT(grandchild, 0);
  // Signal 0 delivers nothing and only tests that the process exists. The test then has to end it,
  // since the run did not.
  EXPECT_EQ(::kill(grandchild, 0), 0);
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(support::process_ends(grandchild));
}

TEST_F(ToolRunnerTest, StartAndVerificationFailures) {
  const fs::path plain = dir_.file("plain");
  support::write_script(plain, "exit 0\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // Root may execute nothing without an execute bit either.
  EXPECT_EQ(run({plain, std::nullopt}), "error: cannot start fixed media tool: Permission denied");
  EXPECT_EQ(run({dir_.file("missing"), std::nullopt}),
            "error: cannot start fixed media tool: No such file or directory");
  // An attested tool that changed is not started at all.
  const media_video::MediaTool changed{
      support::write_script(dir_.file("changed"), "touch " + dir_.file("ran").string() + "\n"),
      std::string(64, '0')};
  EXPECT_EQ(run(changed), "error: media tool changed after host attestation");
  // The script would have created this file, so its absence shows that the check came before the
  // start.
  EXPECT_FALSE(fs::exists(dir_.file("ran")));
}

}  // namespace
