// The worker's side of its capacity report: the GPUs of the current media tool set, and the
// assembly of a report (Capacity::snapshot, snapshot_with_inventory, from_devices, declared with
// the record in protocol/capacity_report.hpp) from the tool set's devices and the NVIDIA inventory.
//
// Everything here is stateless: any thread may call these functions on values it owns or shares
// read-only.
#pragma once

#include <vector>

#include "protocol/capacity_report.hpp"

namespace worker_capacity {

// The GPU side of a prepared media tool set, as the capacity report and desktop admission see it.
// Implementations are safe to call from any thread.
class ToolSetGpus {
 public:
  virtual ~ToolSetGpus() = default;
  // The tool set's devices in its order, with load figures where a fresh reading applies.
  virtual std::vector<Gpu> devices() const = 0;
  // Takes the current GPU load (a recent reading, a new one, or none) and answers whether at
  // least one device is eligible for work under the tool set's GPU thresholds. May run a tool.
  virtual bool any_device_eligible() const = 0;
};

// The GPU side of `tools`, or null without tools or while the media layer reports no devices (as
// in this build, whose tool sets have no GPU back-end).
const ToolSetGpus* gpus_of(const media_video::MediaTools* tools);

}  // namespace worker_capacity
