#include "support/boot_installation.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/build_constants.hpp"
#include "core/errors.hpp"
#include "support/files.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

const fs::path kLockFile = "/var/lib/velnor-compute-tests/boot-installation.lock";

void give_to(const fs::path& path, const node_bootstrap::Account& account, fs::perms mode) {
  fs::permissions(path, mode);
  if (::chown(path.c_str(), account.uid, account.gid) != 0) throw errors::last_os_error();
}

// Creates the directories from `home` down to `directory`, each the account's with mode 0700.
void account_directories(const fs::path& home, const fs::path& directory,
                         const node_bootstrap::Account& account) {
  fs::path current = home;
  for (const fs::path& part : directory.lexically_relative(home)) {
    current /= part;
    fs::create_directory(current);
    give_to(current, account, fs::perms::owner_all);
  }
}

}  // namespace

std::optional<node_bootstrap::Account> test_account() {
  const std::string name(kTestAccount);
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return std::nullopt;
  try {
    return node_bootstrap::account(entry->pw_uid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string boot_installation_unavailable() {
  if (::geteuid() != 0) return "the boot-service installation is built by root";
  if (build::kPlatformRoot.empty()) return "this build uses the machine's own platform root";
  if (!test_account()) return "no test account with a home (scripts/test-accounts)";
  return "";
}

BootInstallation::Lock::Lock() {
  fs::create_directories(kLockFile.parent_path());
  fd_ = ::open(kLockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw errors::last_os_error();
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int code = errno;
      ::close(fd_);
      throw errors::OsError(code);
    }
  }
}

BootInstallation::Lock::~Lock() { ::close(fd_); }

BootInstallation::BootInstallation() {
  const std::string unavailable = boot_installation_unavailable();
  if (!unavailable.empty()) throw errors::Error(unavailable);
  account_ = *test_account();
  layout_ = node_bootstrap::layout(account_);
  stand_ins_.emplace(fs::path(std::string(build::kPlatformRoot)));
  stand_ins_->open_account_domains(account_.uid);
  empty_home();

  const fs::path home = account_.home;
  for (const fs::path& file : {layout_.executable, layout_.configuration, layout_.database}) {
    account_directories(home, file.parent_path(), account_);
  }
  account_directories(home, layout_.agent_definition.parent_path(), account_);
  write_release_copy(layout_.executable);
  give_to(layout_.executable, account_, fs::perms(0755));
  write_private_file(layout_.configuration, configuration_text());
  give_to(layout_.configuration, account_, fs::perms(0600));
  write_private_file(layout_.token, random_token());
  give_to(layout_.token, account_, fs::perms(0600));
}

BootInstallation::~BootInstallation() {
  try {
    empty_home();
  } catch (const std::exception&) {
    // What is left is emptied by the next installation.
  }
  stand_ins_.reset();
}

std::string BootInstallation::configuration_text() const {
  return "node_id = \"boot-node\"\n"
         "label = \"boot node\"\n"
         "coordinator_url = \"https://coordinator.invalid\"\n"
         "token_file = " +
         toml_string(layout_.token) +
         "\n"
         "database = " +
         toml_string(layout_.database) +
         "\n"
         "\n"
         "[updates]\n"
         "manifest_url = \"https://coordinator.invalid/release.json\"\n"
         "public_key_base64 = \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"\n"
         "installed_binary = " +
         toml_string(layout_.executable) +
         "\n"
         "allowed_targets = [\"" +
         std::string(build::kTarget) + "\"]\n";
}

void BootInstallation::empty_home() const {
  for (const fs::directory_entry& entry : fs::directory_iterator(account_.home)) {
    fs::remove_all(entry.path());
  }
}

}  // namespace support
