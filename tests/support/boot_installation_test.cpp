// What runs as the test account while no installation is built is left over from an earlier test
// (a worker whose test process was killed keeps polling, and its jobs keep running): an
// installation ends it when it is built, and again when it is torn down.
#include "support/boot_installation.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/background_process.hpp"

namespace {

using namespace std::chrono_literals;

// A process of the account that would run on for ten minutes.
std::unique_ptr<support::BackgroundProcess> leftover(const node_bootstrap::Account& account) {
  return std::make_unique<support::BackgroundProcess>(std::vector<std::string>{
      "/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid),
      "--regid=" + std::to_string(account.gid), "--clear-groups", "--", "/bin/sleep", "600"});
}

TEST(BootInstallation, EndsWhatTheAccountLeftRunning) {
  const std::string unavailable = support::boot_installation_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const node_bootstrap::Account account = *support::test_account();
  struct Case {
    std::string name;
    // Builds and drops the installation; `leave` starts the leftover at the moment it stands for.
    std::function<void(const std::function<void()>& leave)> around;
  };
  const std::vector<Case> cases = {
      {"left before the installation is built",
       [](const std::function<void()>& leave) {
         leave();
         const support::BootInstallation installation;
       }},
      {"left while the installation stands",
       [](const std::function<void()>& leave) {
         const support::BootInstallation installation;
         leave();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<support::BackgroundProcess> process;
    c.around([&] {
      process = leftover(account);
      // Running as the account before the installation goes on.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline && !process->wait_exit(0ms)) {
        std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
        std::string text((std::istreambuf_iterator<char>(status)), {});
        if (text.find("\nUid:\t" + std::to_string(account.uid) + "\t") != std::string::npos) return;
        std::this_thread::sleep_for(10ms);
      }
      ADD_FAILURE() << "the leftover never ran as the account: " << process->stderr_text();
    });
    EXPECT_EQ(process->wait_exit(5s), -SIGKILL) << process->stderr_text();
  }
}

}  // namespace
