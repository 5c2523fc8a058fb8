// The worker's side of its capacity report: the GPUs of the current media tool set, and the
// assembly of a report from the tool set's devices and the NVIDIA inventory. The record and its
// rules live in protocol/capacity_report.hpp, which both roles read; its assembly takes the media
// layer, which only the worker may see, so the builders are free functions here rather than
// members of the record. The media types are named by declaration only.
//
// Everything here is stateless: any thread may call these functions on values it owns or shares
// read-only.
#pragma once

#include <span>
#include <vector>

#include "protocol/capacity_report.hpp"

namespace media_video {
class MediaTools;
class NvidiaInventory;
}  // namespace media_video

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

// The report builder known as `worker_capacity::Capacity::snapshot_with_inventory`.
// The report for `status`: the tool set's devices (none without tools), then the inventory's
// devices not yet listed while fewer than 8 are listed, sorted by id.
Capacity snapshot_with_inventory(const worker_desktop::Status& status,
                                 const media_video::MediaTools* tools,
                                 const media_video::NvidiaInventory& inventory);

// The report builder known as `worker_capacity::Capacity::snapshot`.
// The report for `status` with the tool set's devices as the tool set describes them.
Capacity snapshot(const worker_desktop::Status& status, const media_video::MediaTools* tools);

// The report builder known as `worker_capacity::Capacity::from_devices`.
// The assembly of snapshot_with_inventory over plain device lists: every tool device in order,
// then each inventory device whose id is not yet listed (unavailable, inactive, without load
// figures) while fewer than 8 entries are listed; then a stable sort by id, byte by byte.
Capacity from_devices(const worker_desktop::Status& status, std::span<const Gpu> tool_devices,
                      std::span<const Gpu> inventory_devices);

}  // namespace worker_capacity
