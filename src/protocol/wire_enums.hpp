// The small closed enumerations that the coordinator's handlers decode from worker and operator
// records. Each travels as one of its texts; an enumerator's position is its index. Those of
// the restart control also read from the one-key object form ({"linux":null}), as every reader
// of a restart preflight or action accepts it.
#pragma once

#include "core/json.hpp"

namespace wire {

// Whether desktop admission lowered the worker's scheduling priority.
enum class AdmissionPriority { not_requested, applied, unavailable };
VELNOR_WIRE_ENUM(AdmissionPriority, "not_requested", "applied", "unavailable")

// Severity of an operational event.
enum class Level { info, warning, error };
VELNOR_WIRE_ENUM(Level, "info", "warning", "error")

// Operating system family in a restart preflight.
// (`linux` is a predefined macro in GNU dialects, hence the underscore.)
enum class Platform { linux_, macos, windows };
VELNOR_WIRE_ENUM(Platform, "linux", "macos", "windows")
VELNOR_WIRE_ENUM_OBJECT_FORM(Platform)

// How the worker comes back after a reboot, in a restart preflight.
enum class Persistence {
  systemd_linger,
  systemd_system,
  launch_daemon,
  launch_agent,
  windows_login_task,
  manual,
  unknown
};
VELNOR_WIRE_ENUM(Persistence, "systemd_linger", "systemd_system", "launch_daemon", "launch_agent",
                 "windows_login_task", "manual", "unknown")
VELNOR_WIRE_ENUM_OBJECT_FORM(Persistence)

// Disk-encryption state in a restart preflight; hosts without FileVault report not_applicable.
enum class FileVaultState { disabled, enabled, unknown, not_applicable };
VELNOR_WIRE_ENUM(FileVaultState, "disabled", "enabled", "unknown", "not_applicable")
VELNOR_WIRE_ENUM_OBJECT_FORM(FileVaultState)

// What a worker may do through sudo.
enum class SudoAccess { passwordless, password_required, unavailable };
VELNOR_WIRE_ENUM(SudoAccess, "passwordless", "password_required", "unavailable")
VELNOR_WIRE_ENUM_OBJECT_FORM(SudoAccess)

// A reason that keeps an unattended restart from being safe right now.
enum class ControlBlocker {
  boot_identity_unavailable,
  boot_startup_not_ready,
  filevault_unlock_required,
  filevault_state_unknown,
  sudo_unavailable,
  sandbox_requires_helper,
  boot_setup_failed,
  unsupported_platform
};
VELNOR_WIRE_ENUM(ControlBlocker, "boot_identity_unavailable", "boot_startup_not_ready",
                 "filevault_unlock_required", "filevault_state_unknown", "sudo_unavailable",
                 "sandbox_requires_helper", "boot_setup_failed", "unsupported_platform")
VELNOR_WIRE_ENUM_OBJECT_FORM(ControlBlocker)

// The operator's restart request.
enum class RestartAction { restart, force_restart };
VELNOR_WIRE_ENUM(RestartAction, "restart", "force_restart")
VELNOR_WIRE_ENUM_OBJECT_FORM(RestartAction)

// Outcome a worker reports for an operator command.
enum class CommandState { executing, failed };
VELNOR_WIRE_ENUM(CommandState, "executing", "failed")

// Outcome of MongoDB provisioning on the storage node.
enum class MongoState { ready, failed };
VELNOR_WIRE_ENUM(MongoState, "ready", "failed")

// Time window of a worker-history query.
enum class HistoryRange { hour, day, week };
VELNOR_WIRE_ENUM(HistoryRange, "1h", "24h", "7d")
// The seconds of history a range allows.
constexpr std::int64_t range_seconds(HistoryRange range) {
  switch (range) {
    case HistoryRange::hour:
      return 3600;
    case HistoryRange::day:
      return 86400;
    case HistoryRange::week:
      return 604800;
  }
  return 0;
}

// Shape of a worker-history answer.
enum class HistoryView { stats, logs };
VELNOR_WIRE_ENUM(HistoryView, "stats", "logs")

}  // namespace wire
