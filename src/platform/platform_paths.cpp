#include "platform/platform_paths.hpp"

#include "core/build_constants.hpp"

namespace platform_paths {

Paths Paths::under(const std::filesystem::path& root) {
  // Every fixed path is absolute; under a root it keeps its shape below that root.
  const std::string prefix = root.native() == "/" ? std::string() : root.native();
  return Paths{.sudo = prefix + "/usr/bin/sudo",
               .shutdown = prefix + "/sbin/shutdown",
               .boot_id = prefix + "/proc/sys/kernel/random/boot_id",
               .launchctl = prefix + "/bin/launchctl",
               .plutil = prefix + "/usr/bin/plutil",
               .fdesetup = prefix + "/usr/bin/fdesetup",
               .launch_daemons = prefix + "/Library/LaunchDaemons"};
}

Paths Paths::system() { return under(std::filesystem::path(std::string(build::kPlatformRoot))); }

}  // namespace platform_paths
