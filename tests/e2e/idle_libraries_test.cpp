// The database client libraries are loaded when an operation first needs them: an idle coordinator
// and an idle worker, both the real executable on loopback, map neither the PostgreSQL nor the
// MongoDB client library, nor the libraries those bring with them.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "support/background_process.hpp"
#include "support/coordinator_setup.hpp"
#include "support/process_memory.hpp"

namespace {

using namespace std::chrono_literals;
using support::BackgroundProcess;

// Parts of the file names that an idle process must not map.
const std::vector<std::string> kUnmapped = {"libpq.so", "libmongoc-", "libbson-", "libgnutls",
                                            "libldap",  "libsasl2",   "libicuuc", "libmongocrypt"};

// The file names of the mappings of process `pid` that contain `part`.
std::vector<std::string> mapped(pid_t pid, const std::string& part) {
  std::vector<std::string> found;
  for (const support::Mapping& mapping : support::mappings(pid)) {
    if (mapping.name.starts_with('/') && mapping.name.find(part) != std::string::npos) {
      found.push_back(mapping.name);
    }
  }
  return found;
}

void expect_unmapped(const BackgroundProcess& process, const std::string& role) {
  ASSERT_FALSE(mapped(process.pid(), "libc.so").empty()) << role << ": maps not readable";
  for (const std::string& part : kUnmapped) {
    const std::vector<std::string> found = mapped(process.pid(), part);
    EXPECT_TRUE(found.empty()) << role << " maps " << found.front();
  }
}

TEST(IdleLibraries, CoordinatorAndWorkerMapNoDatabaseClient) {
  support::CoordinatorSetup setup({"node-a"});
  setup.write_config();
  BackgroundProcess coordinator(setup.command());
  ASSERT_TRUE(setup.wait_listening(coordinator)) << coordinator.stderr_text();
  const auto config = setup.write_worker_config("node-a", "idle worker");
  BackgroundProcess worker(support::CoordinatorSetup::worker_command(config));
  ASSERT_TRUE(worker.wait_for_stderr(setup.worker_started_line())) << worker.stderr_text();
  // A few claim cycles and heartbeats: idle, but past its start.
  std::this_thread::sleep_for(2s);

  expect_unmapped(coordinator, "coordinator");
  expect_unmapped(worker, "worker");

  worker.send_signal(SIGTERM);
  EXPECT_EQ(worker.wait_exit(30s), 0) << worker.stderr_text();
  coordinator.send_signal(SIGTERM);
  EXPECT_EQ(coordinator.wait_exit(30s), 0) << coordinator.stderr_text();
}

}  // namespace
