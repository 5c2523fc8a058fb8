// The profile a worker bundled with the desktop application must keep: one low-priority,
// battery-protected slot, no host, storage, downloaded-runtime or update capabilities, bounded
// limits, and the account-bound desktop gateway as its coordinator.
//
// Only the worker record's validation calls it, which is why it lives beside that record.
//
// Pure: writes nothing and opens nothing. Any thread may call it.
#pragma once

#include <string_view>

#include "worker/prepared.hpp"
#include "worker/worker_config.hpp"

namespace desktop_local {

// The path every bundled worker's coordinator URL must have.
inline constexpr std::string_view kDesktopGatewayPath = "/api/v1/desktop-compute/worker/";

// Checks the whole worker record, with what has been `prepared` for it, against the bundled desktop
// profile; throws the first failure (a coordinator URL refused by security::coordinator_url keeps
// that check's error).
void validate_profile(const config::WorkerConfig& config, const worker::Prepared& prepared);

}  // namespace desktop_local
