#include "worker/worker_capacity.hpp"

#include <algorithm>

#include "media/media_video.hpp"

namespace worker_capacity {
namespace {

std::vector<Gpu> tool_set_devices(const media_video::MediaTools* tools) {
  return tools == nullptr ? std::vector<Gpu>() : tools->gpu_devices();
}

}  // namespace

const ToolSetGpus* gpus_of(const media_video::MediaTools* tools) {
  // Desktop admission does not weigh media devices yet. Tool sets on this platform have none (no
  // encoder candidate is probed), so nothing is lost; the capacity report lists them directly.
  (void)tools;
  return nullptr;
}

Capacity snapshot_with_inventory(const worker_desktop::Status& status,
                                 const media_video::MediaTools* tools,
                                 const media_video::NvidiaInventory& inventory) {
  const std::vector<Gpu> tool_devices = tool_set_devices(tools);
  const std::vector<Gpu> inventory_devices = inventory.detected_devices();
  return from_devices(status, tool_devices, inventory_devices);
}

Capacity snapshot(const worker_desktop::Status& status, const media_video::MediaTools* tools) {
  return Capacity{status, tool_set_devices(tools)};
}

Capacity from_devices(const worker_desktop::Status& status, std::span<const Gpu> tool_devices,
                      std::span<const Gpu> inventory_devices) {
  // Tool devices are never dropped, so more than 8 of them make a report that valid() refuses.
  std::vector<Gpu> gpus(tool_devices.begin(), tool_devices.end());
  for (const Gpu& detected : inventory_devices) {
    if (gpus.size() >= kMaxGpus) break;
    const bool listed = std::any_of(gpus.begin(), gpus.end(),
                                    [&](const Gpu& gpu) { return gpu.id == detected.id; });
    if (listed) continue;
    Gpu idle = detected;
    idle.available = false;
    idle.active = false;
    idle.utilization_percent.reset();
    idle.memory_percent.reset();
    gpus.push_back(std::move(idle));
  }
  // std::string orders by unsigned bytes, a prefix first.
  std::stable_sort(gpus.begin(), gpus.end(),
                   [](const Gpu& a, const Gpu& b) { return a.id < b.id; });
  return Capacity{status, std::move(gpus)};
}

}  // namespace worker_capacity
