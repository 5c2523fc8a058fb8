/*
 * Judges whether a reported host state is well formed and whether it permits an unattended
 * restart. eligible() builds on valid(), then applies the conditions of the platform and last the
 * blocker list, and the first failure refuses.
 */
#include "node/node_restart_protocol.hpp"

#include <algorithm>
#include <array>

namespace node_restart_protocol {

bool ControlPreflight::valid() const {
  if (active_jobs > kMaxActiveJobs || blockers.size() > kMaxBlockers) return false;
  std::array<bool, kMaxBlockers> seen{};
  for (const wire::ControlBlocker blocker : blockers) {
    const auto index = static_cast<std::size_t>(blocker);
    // The bound check must come first, as it keeps the index inside the array. A blocker listed
    // twice finds its slot already set and makes the record invalid.
    if (index >= seen.size() || seen[index]) return false;
    seen[index] = true;
  }
  return true;
}

bool ControlPreflight::eligible(bool prepare_boot_startup) const {
  if (!valid()) return false;
  // A command that prepares boot start-up may carry a host whose worker does not come back by
  // itself yet, provided the worker can install its boot service.
  const bool allowance = prepare_boot_startup && boot_setup_supported;
  switch (platform) {
    case wire::Platform::linux_:
      if (filevault != wire::FileVaultState::not_applicable) return false;
      if (sudo == wire::SudoAccess::unavailable) return false;
      if (persistence != wire::Persistence::systemd_linger &&
          persistence != wire::Persistence::systemd_system && !allowance) {
        return false;
      }
      break;
    case wire::Platform::macos:
      if (filevault != wire::FileVaultState::disabled) return false;
      if (sudo == wire::SudoAccess::unavailable) return false;
      if (persistence != wire::Persistence::launch_daemon && !allowance) return false;
      break;
    case wire::Platform::windows:
      return false;
  }
  if (allowance) {
    // An empty list passes too. As valid() has refused duplicates, a list that passes holds at
    // most this one blocker.
    return std::all_of(blockers.begin(), blockers.end(), [](wire::ControlBlocker blocker) {
      return blocker == wire::ControlBlocker::boot_startup_not_ready;
    });
  }
  return blockers.empty();
}

}  // namespace node_restart_protocol
