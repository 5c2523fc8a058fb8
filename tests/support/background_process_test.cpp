// Children that tests start end with the test process, however it ends. The test process is played
// by a probe: this executable started again with kProbe set, which starts one long child the way
// the case says, prints "started" and waits to be killed. The test finds the probe's child in
// /proc, kills the probe with SIGKILL, and expects the child to go too.
#include "support/background_process.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProbe = "VELNOR_TETHER_PROBE";
const std::vector<std::string> kLongChild = {"/bin/sleep", "600"};

// The probe's whole life, before main: it never returns to it.
[[noreturn]] void serve_as_probe(const std::string& how) {
  std::optional<support::BackgroundProcess> kept;
  if (how == "background") {
    kept.emplace(kLongChild);
  } else if (how == "background from an ended thread") {
    std::thread([&kept] { kept.emplace(kLongChild); }).join();
  } else if (how == "measured run") {
    std::thread([] { support::run_measured(kLongChild, ""); }).detach();
  } else {
    std::_Exit(2);
  }
  std::cout << "started" << std::endl;
  for (;;) ::pause();
}

const bool kIsProbe = [] {
  if (const char* how = std::getenv(kProbe)) serve_as_probe(how);
  return false;
}();

// The pids of the children of `pid`, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream listed(task.path() / "children");
    pid_t child = 0;
    while (listed >> child) children.push_back(child);
  }
  return children;
}

std::string command_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Whether the process behind `handle` ends within `limit`.
bool ends_within(int handle, std::chrono::milliseconds limit) {
  pollfd ended{handle, POLLIN, 0};
  return ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
}

TEST(BackgroundProcess, ChildrenEndWithTheTestProcessThatStartedThem) {
  ASSERT_FALSE(kIsProbe);
  const std::vector<std::string> cases = {"background", "background from an ended thread",
                                          "measured run"};
  for (const std::string& how : cases) {
    SCOPED_TRACE(how);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kProbe) + "=" + how);
    support::BackgroundProcess probe({fs::read_symlink("/proc/self/exe").string()},
                                     {.environment = environment});
    ASSERT_TRUE(probe.wait_for_stdout("started\n")) << probe.stderr_text();

    std::optional<pid_t> child;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!child && std::chrono::steady_clock::now() < deadline) {
      for (const pid_t candidate : children_of(probe.pid())) {
        if (command_name(candidate) == "sleep") child = candidate;
      }
      if (!child) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(child) << probe.stderr_text();
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, *child, 0));
    ASSERT_GE(handle, 0);
    // The thread that started it has ended; the child still runs while its test process does.
    EXPECT_FALSE(ends_within(handle, 300ms));

    probe.send_signal(SIGKILL);
    EXPECT_EQ(probe.wait_exit(), -SIGKILL);
    EXPECT_TRUE(ends_within(handle, 10s));
    ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
    ::close(handle);
  }
}

}  // namespace
