// A worker installation of the unprivileged test account (created by scripts/test-accounts, with a
// home), with the service manager's stand-ins under the build's own platform root: the real
// executable, started in a boot-service mode, finds everything it checks and changes there and
// never touches the machine's own service manager.
//
// The account's home and the platform root are one per machine, so a BootInstallation holds an
// exclusive machine lock (a file below /var/lib/velnor-compute-tests) from construction to
// destruction: test processes that build one run one after the other, whatever ctest runs in
// parallel, in one run or several. Only those tests run anything as the account, so whatever runs
// as it while the lock is held is left over from an earlier test (a worker whose test was killed,
// or a job it started): the installation kills every such process before it lays out the home and
// again when it is torn down. Not thread-safe; one per test, and never two in one process at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "node/node_bootstrap_definitions.hpp"
#include "support/machine_lock.hpp"
#include "support/trusted_dir.hpp"

namespace support {

// The unprivileged test account's name.
inline constexpr std::string_view kTestAccount = "velnor-test";

// The vetted test account, or none when it does not exist or has no home.
std::optional<node_bootstrap::Account> test_account();

// Why a BootInstallation cannot be built here ("" when it can): not root, a build without its own
// platform root, or no test account.
std::string boot_installation_unavailable();

class BootInstallation {
 public:
  // Takes the lock (waiting up to kLockWait for another test to let it go), ends the account's
  // processes, installs the stand-ins under the platform root, empties the account's home and
  // lays out a whole installation there: a runnable copy of the executable under test,
  // worker.toml naming this installation's files, worker.token. Throws when unavailable, when the
  // lock cannot be had in time, and when a process of the account outlives SIGKILL.
  BootInstallation();
  BootInstallation(const BootInstallation&) = delete;
  BootInstallation& operator=(const BootInstallation&) = delete;
  // Ends the account's processes, empties the home again and removes the platform root; then lets
  // the lock go.
  ~BootInstallation();

  // The longest a test waits for the lock: enough for the longest test of another run that holds
  // it, on a loaded machine.
  static constexpr std::chrono::seconds kLockWait{420};

  const node_bootstrap::Account& account() const { return account_; }
  const node_bootstrap::Layout& layout() const { return layout_; }
  const PlatformStandIns& stand_ins() const { return *stand_ins_; }

  // The text of the installed worker.toml.
  std::string configuration_text() const;

 private:
  void empty_home() const;

  MachineLock lock_;
  node_bootstrap::Account account_;
  node_bootstrap::Layout layout_;
  std::optional<PlatformStandIns> stand_ins_;
};

}  // namespace support
