// Namespace `desktop_local` (desktop/desktop_local.hpp): the profile belongs to the desktop-local
// mode, but it checks the worker's own records, so it lives with the worker.
//
// The profile a worker bundled with the desktop application must keep: one low-priority,
// battery-protected slot, no host, storage, downloaded-runtime or update capabilities, bounded
// limits, and the account-bound desktop gateway as its coordinator.
//
// Also the check of the bundled worker's state directory that the desktop worker loop makes
// before it opens anything. Both take the worker record, which is why they live beside it.
//
// Neither writes anything; validate_profile opens nothing. Any thread may call them.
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

// Checks that `database` and `token_file` share one account-private state directory and that
// every journal and event-buffer file present in it is a private file; throws the first failure.
void validate_state(const config::WorkerConfig& config);

}  // namespace desktop_local
