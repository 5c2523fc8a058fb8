// The fixed paths of the platform's own programs and files that node control relies on: sudo,
// shutdown and the kernel's boot identity. Later the service-manager tools and the daemon folder
// join them.
//
// One value holds them all. system() places them under the build's platform root: the machine's
// own root in a product build, a root-owned directory of stand-ins in the test build. In-process
// tests build a Paths of their own. Plain value; any thread may use it.
#pragma once

#include <filesystem>

namespace platform_paths {

struct Paths {
  // The privilege program that runs one command as root.
  std::filesystem::path sudo;
  // The program that restarts the host ("-r now").
  std::filesystem::path shutdown;
  // The kernel's boot-session UUID as text (Linux: /proc/sys/kernel/random/boot_id).
  std::filesystem::path boot_id;

  // The paths of this build, under its platform root.
  static Paths system();
  // The same paths under `root` ("" or "/" for the machine's own root).
  static Paths under(const std::filesystem::path& root);
};

}  // namespace platform_paths
