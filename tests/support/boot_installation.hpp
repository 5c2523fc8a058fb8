// A worker installation of the unprivileged test account (created by scripts/test-accounts, with a
// home), with the service manager's stand-ins under the build's own platform root: the real
// executable, started in a boot-service mode, finds everything it checks and changes there and
// never touches the machine's own service manager.
//
// The account's home and the platform root are one per machine, so a BootInstallation holds an
// exclusive lock (flock on a file below /var/lib/velnor-compute-tests) from construction to
// destruction: test processes that build one run one after the other, whatever ctest runs in
// parallel. Not thread-safe; one per test, and never two in one process at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "node/node_bootstrap_definitions.hpp"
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
  // Takes the lock, installs the stand-ins under the platform root, empties the account's home
  // and lays out a whole installation there: a runnable copy of the executable under test,
  // worker.toml naming this installation's files, worker.token. Throws when unavailable.
  BootInstallation();
  BootInstallation(const BootInstallation&) = delete;
  BootInstallation& operator=(const BootInstallation&) = delete;
  // Empties the home again and removes the platform root; then lets the lock go.
  ~BootInstallation();

  const node_bootstrap::Account& account() const { return account_; }
  const node_bootstrap::Layout& layout() const { return layout_; }
  const PlatformStandIns& stand_ins() const { return *stand_ins_; }

  // The text of the installed worker.toml.
  std::string configuration_text() const;

 private:
  class Lock {
   public:
    Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

   private:
    int fd_ = -1;
  };

  void empty_home() const;

  Lock lock_;
  node_bootstrap::Account account_;
  node_bootstrap::Layout layout_;
  std::optional<PlatformStandIns> stand_ins_;
};

}  // namespace support
