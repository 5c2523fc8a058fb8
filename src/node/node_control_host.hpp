// What node control must settle about the host before it trusts anything: which boot of the
// machine this is, whether an operator command is meant for this boot and still fresh, where the
// service account's home is, whether a directory is private to the account, whether a program
// about to run as root is a root-owned executable nobody else can replace, and which image of the
// worker sudo may run. Uses core and the platform layer (the running executable).
//
// Every function is stateless and reentrant; any thread may call it. Failures are errors with
// fixed messages; operating-system errors (a missing file, permission denied) pass up as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "node/node_restart_protocol.hpp"

namespace node_control {

// Longest operator-command validity ahead of now, in seconds.
inline constexpr std::int64_t kMaxCommandWindowSeconds = 300;

// The boot identity: 64 lower-case hexadecimal digits, the SHA-256 digest of the 16 bytes of the
// boot-session UUID read from `source` (the kernel's boot-id file). Fails with "kernel boot
// identity unavailable" (unreadable, or not 2 to 128 bytes) or "invalid kernel boot identity".
std::string boot_id(const std::filesystem::path& source);

// Succeeds when both ids of `command` are UUIDs (else the UUID parser's error), its
// expected_boot_id equals `boot_id` byte for byte and now < expires_at <= now + 300 (else
// "operator command expired or boot changed").
void validate_command(const node_restart_protocol::CommandMetadata& command,
                      std::string_view boot_id, std::int64_t now);

// The absolute home directory of the effective user ("service account unavailable", "absolute
// account home required").
std::string account_home();

// Succeeds when `path` is a directory of the effective user with no group or other permission bits
// and is already canonical (no link, "." or ".." on the way); else "private worker directory
// required".
void private_directory(const std::filesystem::path& path);

// Succeeds when `program` resolves to a regular file with an execute bit ("fixed executable
// unavailable") and every entry of the given path and of the resolved one, up to the root, is
// owned by root and not writable by group or others ("fixed executable trust unavailable").
void trusted_root_program(const std::filesystem::path& program);

// The path by which a root process may run the image this process is running: `image` (the
// kernel's reference to it, /proc/<pid>/exe), once `installed` (the path the image was started
// from) still names that very file (same device and inode), with one link and no group or other
// write bit. Anything running as the service account could otherwise swap the installed file
// before sudo runs it. Fails with "running executable changed".
std::string running_image(const std::filesystem::path& installed,
                          const std::filesystem::path& image);

// running_image for this process: its installed path and /proc/<pid>/exe.
std::string own_running_image();

}  // namespace node_control
