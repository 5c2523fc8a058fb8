// The small closed enumerations that the coordinator's handlers decode from worker and operator
// records. Each travels as one of its texts; an enumerator's position is its index.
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

// What a worker may do through sudo.
enum class SudoAccess { passwordless, password_required, unavailable };
VELNOR_WIRE_ENUM(SudoAccess, "passwordless", "password_required", "unavailable")

// The operator's restart request.
enum class RestartAction { restart, force_restart };
VELNOR_WIRE_ENUM(RestartAction, "restart", "force_restart")

// Outcome a worker reports for an operator command.
enum class CommandState { executing, failed };
VELNOR_WIRE_ENUM(CommandState, "executing", "failed")

// Outcome of MongoDB provisioning on the storage node.
enum class MongoState { ready, failed };
VELNOR_WIRE_ENUM(MongoState, "ready", "failed")

// Time window of a worker-history query.
enum class HistoryRange { hour, day, week };
VELNOR_WIRE_ENUM(HistoryRange, "1h", "24h", "7d")

// Shape of a worker-history answer.
enum class HistoryView { stats, logs };
VELNOR_WIRE_ENUM(HistoryView, "stats", "logs")

}  // namespace wire
