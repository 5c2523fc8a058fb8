// The first-level dispatch with substituted modes, run in a forked child so that the entry may
// change the environment and mask and end the process, and so that a mode can report exactly what
// it saw: its environment, the file-creation mask and how many threads the process had.
#include "app/entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this table of "NAME=value" strings. The observers walk
// it directly, since listing every variable needs the table itself and getenv answers only for
// names already known.
extern char** environ;

namespace {

using support::read_file;

// Linux lists one directory per thread under /proc/self/task, and the iterator skips "." and "..",
// so the number of entries is the number of threads. A process that has started no thread gives 1.
int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// What one forked run left behind. The status stays -1 when the child was ended by a signal
// instead of exiting, and an empty `seen` is how the tests tell that no mode was called.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::string seen;  // what the called mode wrote about itself
};

class EntryDispatch : public ::testing::Test {
 protected:
  support::TempDir dir_;

  // A mode that records its call, the sorted environment, the mask and the thread count.
  std::function<void()> observer(std::string name) {
    // The path is fixed here and copied into the closure together with the name, so the observer
    // stays usable after this function returns and in the forked child.
    const std::filesystem::path log = dir_.file("seen");
    return [log, name] {
      std::vector<std::string> variables;
      // After clearenv the table pointer itself can be null, not just its first entry, so both are
      // tested before reading.
      for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        variables.emplace_back(*entry);
      }
      // The table's order depends on how it was filled. Sorting by byte value makes the record
      // comparable: upper case comes before lower case, so PGSERVICE precedes PGdatestyle and
      // pghost comes last.
      std::sort(variables.begin(), variables.end());
      // umask can only be read by setting it. The old value goes back at once, before the log is
      // created, so observing leaves the mask as it was.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      // Appending keeps the record of every mode called in one run. If the entry called two modes,
      // both would show in `seen` and the comparison would fail.
      std::ofstream out(log, std::ios::app);
      out << name << "\n";
      for (const std::string& variable : variables) out << variable << "\n";
      // The mask is printed in octal without a leading zero, so 077 reads "umask=77" and 022 reads
      // "umask=22". The stream goes back to decimal before the thread count.
      out << "umask=" << std::oct << mask << std::dec << "\nthreads=" << thread_count() << "\n";
    };
  }

  // Every mode records itself and succeeds; tests replace the ones they look at.
  entry::Modes observing_modes() {
    // Every callable that the tests expect to be called is filled in below, while
    // `remove_variable` stays as Modes constructs it unless a test replaces it. The closures
    // capture `this`, so the fixture must outlive the returned modes.
    entry::Modes modes;
    modes.prepare_storage = [this](const std::filesystem::path& d) {
      observer("prepare_storage " + d.string())();
    };
    modes.cleanup_storage = [this](const std::filesystem::path& d) {
      observer("cleanup_storage " + d.string())();
    };
    modes.boot_setup = observer("boot_setup");
    modes.desktop_local = observer("desktop_local");
    modes.local_runtime_helper = [this](const std::filesystem::path& d, const codec::Uuid& n) {
      observer("local_runtime_helper " + d.string() + " " + codec::to_string(n))();
    };
    modes.image_preview = observer("image_preview");
    // Brackets mark where each argument begins and ends: {"worker", "--config", "/w.toml"} is
    // recorded as "second_level [worker] [--config] [/w.toml]". The returned 0 is what the tests
    // then expect as the exit status.
    modes.second_level = [this](std::vector<std::string> arguments) {
      std::string joined = "second_level";
      for (const std::string& a : arguments) joined += " [" + a + "]";
      observer(joined)();
      return 0;
    };
    return modes;
  }

  // Runs the entry in a child whose environment is exactly `environment` and whose mask is 022.
  Outcome run(std::vector<std::string> argv, const entry::Modes& modes,
              const std::vector<std::string>& environment = {"HOME=/root", "LANG=C.UTF-8"}) {
    // Tests list their arguments from the mode name on; the program name that takes argv[0] is put
    // in front here.
    argv.insert(argv.begin(), "velnor-compute");
    const std::filesystem::path out = dir_.file("stdout");
    const std::filesystem::path err = dir_.file("stderr");
    // Unwritten stdio buffers would be copied by the fork and could be flushed a second time by
    // the child, into the files that capture its output.
    std::fflush(nullptr);
    // The child works on its own copy of the process, so changes to environment, mask and
    // descriptors never reach the test. It starts with the calling thread alone, which is why the
    // records say "threads=1".
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Truncating matters because a test may call `run` several times in the same directory;
      // output of an earlier run would otherwise remain behind a shorter one.
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::clearenv();
      // putenv keeps the pointer it is given instead of copying the text. That holds here because
      // `environment` stays alive in the child until the process ends.
      for (const std::string& variable : environment) ::putenv(const_cast<char*>(variable.c_str()));
      ::umask(022);
      // The array follows the C convention for argv: a null pointer closes it, and the count
      // passed below leaves that pointer out. `argv` must not change from here on, or the pointers
      // would dangle.
      std::vector<char*> pointers;
      for (std::string& argument : argv) pointers.push_back(argument.data());
      pointers.push_back(nullptr);
      // An exception must not unwind into the copy of the test runner that the child carries.
      // Whether the entry throws or returns, the child ends with 99, a status no test expects.
      try {
        entry::run(static_cast<int>(argv.size()), pointers.data(), modes);
      } catch (...) {
      }
      ::_exit(99);  // the entry never returns
    }
    Outcome outcome;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // waitpid has returned, so the child has finished writing. A child ended by a signal has no
    // exit code and is reported as -1, which no expectation matches.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = read_file(out);
    outcome.err = read_file(err);
    outcome.seen = read_file(dir_.file("seen"));
    // The observers append, so the record is removed before the next run. Removing a file that
    // does not exist is no error, which covers runs where no mode was called.
    std::filesystem::remove(dir_.file("seen"));
    return outcome;
  }
};

// The user name contains the byte 0xff, which is not valid UTF-8, and must arrive unchanged.
// SUDO_COMMAND, PATH and the twenty EXTRA_ variables must all go, so a removal loop that skips
// entries while the table shrinks would leave some in the record.
TEST_F(EntryDispatch, BootSetupSeesOnlyTheSudoVariablesWithTheirRawValues) {
  std::vector<std::string> environment = {
      "SUDO_USER=al\xff"
      "ice",
      "SUDO_UID=501", "SUDO_COMMAND=/bin/sh", "PATH=/usr/bin"};
  for (int i = 0; i < 20; ++i) environment.push_back("EXTRA_" + std::to_string(i) + "=x");
  const Outcome outcome = run({"node-boot-setup"}, observing_modes(), environment);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.seen,
            "boot_setup\nSUDO_UID=501\nSUDO_USER=al\xff"
            "ice\numask=77\nthreads=1\n");
}

// A missing SUDO_USER is neither invented nor filled from USER. An SUDO_UID of 0 is a value like
// any other and is kept.
TEST_F(EntryDispatch, BootSetupWithoutSudoUserKeepsSudoUidAlone) {
  const Outcome outcome =
      run({"node-boot-setup"}, observing_modes(), {"SUDO_UID=0", "HOME=/root", "USER=root"});
  EXPECT_EQ(outcome.seen, "boot_setup\nSUDO_UID=0\numask=77\nthreads=1\n");
}

TEST_F(EntryDispatch, BootSetupFailurePrintsOnlyItsSentence) {
  entry::Modes modes = observing_modes();
  // The thrown text must not appear in the output; only the general sentence for this mode is
  // expected.
  modes.boot_setup = [] { throw errors::fixed_message("sudo invoking account missing"); };
  const Outcome outcome = run({"node-boot-setup"}, modes);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Worker boot service setup could not be verified.\n");
}

// The nonce is given in braces and upper case, and the helper receives it parsed: `to_string`
// prints it back in lower case without braces.
TEST_F(EntryDispatch, LocalRuntimeHelperRunsInAnEmptyEnvironmentWithMask077) {
  const std::string directory = dir_.path().string();
  const Outcome outcome = run({"local-runtime-prepare", "--directory", directory, "--nonce",
                               "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"},
                              observing_modes());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out + outcome.err, "");
  EXPECT_EQ(outcome.seen, "local_runtime_helper " + directory +
                              " 6ba7b810-9dad-11d1-80b4-00c04fd430c8\numask=77\nthreads=1\n");
}

TEST_F(EntryDispatch, LocalRuntimeHelperFailsSilently) {
  entry::Modes modes = observing_modes();
  modes.local_runtime_helper = [](const std::filesystem::path&, const codec::Uuid&) {
    throw errors::fixed_message("private directory required");
  };
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const std::vector<std::vector<std::string>> command_lines = {
      {"local-runtime-prepare", "--directory", "/d", "--nonce", uuid},  // the helper fails
      {"local-runtime-prepare", "--directory", "/d", "--nonce", "not-a-uuid"},
      {"local-runtime-prepare", "--directory", "/d", "--nonce"},
      {"local-runtime-prepare", "--dir", "/d", "--nonce", uuid},
      {"local-runtime-prepare", "--directory", "/d", "--Nonce", uuid},
      {"local-runtime-prepare"},
  };
  // The first command line reaches the failing helper, the others are malformed. None may fall
  // through to the second level: the observing one returns 0 and leaves status 0, not the 1
  // expected here.
  for (const auto& command_line : command_lines) {
    const Outcome outcome = run(command_line, modes);
    EXPECT_EQ(outcome.status, 1) << command_line.size();
    EXPECT_EQ(outcome.out + outcome.err, "") << command_line.size();
  }
}

TEST_F(EntryDispatch, NodeControlHelperReachesTheSecondLevelWithAnEmptyEnvironment) {
  const Outcome outcome = run({"node-control-helper", "--request", "x"}, observing_modes());
  EXPECT_EQ(outcome.status, 0);
  // The mask is the second level's own business; the entry leaves it alone here.
  EXPECT_EQ(outcome.seen,
            "second_level [node-control-helper] [--request] [x]\numask=22\nthreads=1\n");
}

TEST_F(EntryDispatch, DesktopModesAndPreviewsKeepEnvironmentAndMask) {
  // `run` starts the child with these two variables and mask 022, so this is the record of a mode
  // for which the entry changed nothing.
  const std::string kept = "HOME=/root\nLANG=C.UTF-8\numask=22\nthreads=1\n";
  EXPECT_EQ(run({"desktop-local"}, observing_modes()).seen, "desktop_local\n" + kept);
  EXPECT_EQ(run({"image-preview"}, observing_modes()).seen, "image_preview\n" + kept);

  const Outcome storage = run({"desktop-storage", "--directory", "/s"}, observing_modes());
  EXPECT_EQ(storage.status, 0);
  EXPECT_EQ(storage.out, "{\"ok\":true}\n");
  EXPECT_EQ(storage.err, "");
  EXPECT_EQ(storage.seen, "prepare_storage /s\n" + kept);

  const Outcome cleanup = run({"desktop-cleanup", "--directory", "/s"}, observing_modes());
  EXPECT_EQ(cleanup.out, "{\"ok\":true}\n");
  EXPECT_EQ(cleanup.seen, "cleanup_storage /s\n" + kept);
}

TEST_F(EntryDispatch, OtherCommandLinesKeepTheEnvironmentForTheSecondLevel) {
  const Outcome outcome = run({"self-check", "extra"}, observing_modes());
  EXPECT_EQ(outcome.seen,
            "second_level [self-check] [extra]\nHOME=/root\nLANG=C.UTF-8\numask=22\nthreads=1\n");
}

TEST_F(EntryDispatch, OnlyTheWorkerLosesThePgVariables) {
  // The names probe the edges of the prefix rule: "PG" alone and an empty value count, the
  // comparison is case-sensitive so pghost stays, and XPGHOST stays because the prefix must stand
  // at the start.
  const std::vector<std::string> environment = {
      "HOME=/root",    "PGSERVICE=elsewhere", "PGHOSTADDR=192.0.2.1", "PGPASSWORD=", "PG=1",
      "PGdatestyle=x", "XPGHOST=kept",        "pghost=kept",          "LANG=C.UTF-8"};
  const std::string all =
      "HOME=/root\nLANG=C.UTF-8\nPG=1\nPGHOSTADDR=192.0.2.1\nPGPASSWORD=\nPGSERVICE=elsewhere\n"
      "PGdatestyle=x\nXPGHOST=kept\npghost=kept\n";
  const std::string without_pg = "HOME=/root\nLANG=C.UTF-8\nXPGHOST=kept\npghost=kept\n";
  struct Case {
    std::vector<std::string> argv;
    std::string mode;         // the first line the called mode writes
    std::string environment;  // what it sees
  };
  const std::vector<Case> cases = {
      {{"worker", "--config", "/w.toml"}, "second_level [worker] [--config] [/w.toml]", without_pg},
      // A worker command line the second level refuses loses them too, before it is refused.
      {{"worker"}, "second_level [worker]", without_pg},
      {{"Worker", "--config", "/w.toml"}, "second_level [Worker] [--config] [/w.toml]", all},
      {{"coordinator", "--config", "/c.toml"},
       "second_level [coordinator] [--config] [/c.toml]",
       all},
      {{"local-runtime-check", "--config", "/w.toml"},
       "second_level [local-runtime-check] [--config] [/w.toml]",
       all},
      {{"self-check"}, "second_level [self-check]", all},
      {{"gpu-check"}, "second_level [gpu-check]", all},
      {{"desktop-local"}, "desktop_local", all},
      {{"image-preview"}, "image_preview", all},
      {{"desktop-storage", "--directory", "/s"}, "prepare_storage /s", all},
      {{"desktop-cleanup", "--directory", "/s"}, "cleanup_storage /s", all},
      {{"node-control-helper", "--request", "x"},
       "second_level [node-control-helper] [--request] [x]",
       ""},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.argv, observing_modes(), environment);
    EXPECT_EQ(outcome.status, 0) << c.mode;
    EXPECT_EQ(outcome.err, "") << c.mode;
    EXPECT_EQ(outcome.seen, c.mode + "\n" + c.environment + "umask=22\nthreads=1\n") << c.mode;
  }
}

// Every removal the entry makes goes through one seam; when it fails, no mode runs and the line
// names the variable and the system's reason.
TEST_F(EntryDispatch, AFailedRemovalStopsThePreparationNamingTheVariable) {
  const std::vector<std::string> environment = {"HOME=/root", "PGSERVICE=elsewhere",
                                                "LANG=C.UTF-8"};
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::vector<std::string> argv;
    std::string refused;  // the variable whose removal fails
    int error;
  };
  // Each row refuses a variable that this command line has to remove. HOME and LANG serve for the
  // modes that empty the environment, PGSERVICE for the worker and for the boot setup, which keeps
  // only sudo variables.
  const std::vector<Case> cases = {
      {{"worker", "--config", "/w.toml"}, "PGSERVICE", EPERM},
      {{"node-control-helper", "--request", "x"}, "LANG", EINVAL},
      {{"local-runtime-prepare", "--directory", "/d", "--nonce", uuid}, "HOME", EPERM},
      {{"node-boot-setup"}, "PGSERVICE", ENOMEM},
  };
  for (const Case& c : cases) {
    entry::Modes modes = observing_modes();
    // The substitute runs in the child and imitates unsetenv: it sets errno and returns -1 for the
    // refused name, and really removes the others. `c` is captured by reference and outlives the
    // run.
    modes.remove_variable = [&c](const char* name) {
      if (c.refused != name) return ::unsetenv(name);
      errno = c.error;
      return -1;
    };
    const Outcome outcome = run(c.argv, modes, environment);
    EXPECT_EQ(outcome.status, 1) << c.argv[0];
    EXPECT_EQ(outcome.out, "") << c.argv[0];
    EXPECT_EQ(outcome.err,
              "remove environment variable " + c.refused + ": " + std::strerror(c.error) + "\n")
        << c.argv[0];
    EXPECT_EQ(outcome.seen, "") << c.argv[0];
  }

  // The worker removes the PG variables alone: a removal that would fail elsewhere is never tried.
  entry::Modes modes = observing_modes();
  modes.remove_variable = [](const char* name) {
    if (std::string_view(name).starts_with("PG")) return ::unsetenv(name);
    errno = EPERM;
    return -1;
  };
  const Outcome worker = run({"worker", "--config", "/w.toml"}, modes, environment);
  EXPECT_EQ(worker.status, 0);
  EXPECT_EQ(worker.err, "");
  EXPECT_EQ(worker.seen,
            "second_level [worker] [--config] [/w.toml]\nHOME=/root\nLANG=C.UTF-8\n"
            "umask=22\nthreads=1\n");
}

TEST_F(EntryDispatch, FirstLevelFailuresPrintTheirSentenceWithoutDetail) {
  entry::Modes failing = observing_modes();
  // One thrower serves all four modes. The two storage modes take a path, so they wrap it in a
  // lambda that ignores the argument.
  auto fail = [] { throw errors::fixed_message("detail that must not be shown"); };
  failing.prepare_storage = [&](const std::filesystem::path&) { fail(); };
  failing.cleanup_storage = [&](const std::filesystem::path&) { fail(); };
  failing.desktop_local = fail;
  failing.image_preview = fail;
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"desktop-storage", "--directory", "/s"}, "Desktop storage could not be prepared.\n"},
      {{"desktop-cleanup", "--directory", "/s"}, "Desktop storage could not be prepared.\n"},
      {{"desktop-local"}, "Desktop processing could not complete.\n"},
      {{"image-preview"}, "Preview computation failed.\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run(c.argv, failing);
    EXPECT_EQ(outcome.status, 1) << c.argv[0];
    EXPECT_EQ(outcome.out, "") << c.argv[0];
    EXPECT_EQ(outcome.err, c.err) << c.argv[0];
  }
}

TEST_F(EntryDispatch, SecondLevelStatusAndErrorsReachTheProcess) {
  entry::Modes modes = observing_modes();
  // A status other than 0 or 1 must pass through unchanged as the exit code of the process.
  modes.second_level = [](std::vector<std::string>) { return 75; };
  EXPECT_EQ(run({"worker", "--config", "/w.toml"}, modes).status, 75);

  // The explicit return type is needed because the body has no return statement and would
  // otherwise be deduced as void. The message is built from inside out: system text, then "bind
  // coordinator", then the entry's own prefix.
  modes.second_level = [](std::vector<std::string>) -> int {
    try {
      throw errors::OsError(EADDRINUSE);
    } catch (...) {
      errors::rethrow_with_context("bind coordinator");
    }
  };
  const Outcome failed = run({"coordinator", "--config", "/c.toml"}, modes);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err,
            "compute runtime could not start: bind coordinator: Address already in use\n");
}

TEST_F(EntryDispatch, ArgumentsThatAreNotUtf8EndTheProcessBeforeAnyMode) {
  // 0xc3 opens a two-byte UTF-8 sequence that never continues. The message is the general one and
  // not the storage sentence, so the arguments are checked before the mode is chosen.
  const Outcome outcome = run({"desktop-storage", "--directory", "/s\xc3"}, observing_modes());
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.seen, "");
  EXPECT_EQ(outcome.err, "compute runtime could not start: command-line arguments must be UTF-8\n");
}

}  // namespace
