// The fixed paths of the platform's own programs and files that node control relies on: sudo,
// shutdown, the kernel's boot identity, the service manager's tools (launchctl, plutil,
// fdesetup) and the folder of system daemon definitions.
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
  // The service manager's control program.
  std::filesystem::path launchctl;
  // The property-list converter ("-convert json -o - -- <file>").
  std::filesystem::path plutil;
  // The disk-encryption tool ("status").
  std::filesystem::path fdesetup;
  // The folder of system daemon definitions.
  std::filesystem::path launch_daemons;

  // The paths of this build, under its platform root.
  static Paths system();
  // The same paths under `root` ("" or "/" for the machine's own root).
  static Paths under(const std::filesystem::path& root);
};

}  // namespace platform_paths
