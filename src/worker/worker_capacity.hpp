// The worker's capacity report: its desktop admission status and its GPUs.
//
// Capacity::valid is the one rule set for a report: the worker applies it before sending, and the
// coordinator's capacity intake and scheduler apply it again to every report they read. The
// snapshots assemble a report from the media tool set's devices and the NVIDIA inventory.
//
// Records are plain values and everything here is stateless: any thread may call these functions
// on values it owns or shares read-only.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "worker/worker_desktop.hpp"

namespace media_video {
class MediaTools;
class NvidiaInventory;
}  // namespace media_video

namespace worker_capacity {

// One GPU as the worker reports it.
struct Gpu {
  std::string id;
  std::string backend;
  std::optional<std::uint32_t> index;
  std::string model;
  bool available = false;
  bool active = false;
  std::optional<std::uint8_t> utilization_percent;
  std::optional<std::uint8_t> memory_percent;

  // The list as a JSON array of objects with every member present (absent values as null), in
  // list order. Checks no ranges.
  static boost::json::value to_value(std::span<const Gpu> gpus);
};
BOOST_DESCRIBE_STRUCT(Gpu, (),
                      (id, backend, index, model, available, active, utilization_percent,
                       memory_percent))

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

// What a worker can take on.
struct Capacity {
  worker_desktop::Status desktop;
  std::vector<Gpu> gpus;

  // The report for `status`: the tool set's devices (none without tools), then the inventory's
  // devices not yet listed while fewer than 8 are listed, sorted by id.
  static Capacity snapshot_with_inventory(const worker_desktop::Status& status,
                                          const media_video::MediaTools* tools,
                                          const media_video::NvidiaInventory& inventory);
  // The report for `status` with the tool set's devices as the tool set describes them.
  static Capacity snapshot(const worker_desktop::Status& status,
                           const media_video::MediaTools* tools);
  // The assembly of snapshot_with_inventory over plain device lists: every tool device in order,
  // then each inventory device whose id is not yet listed (unavailable, inactive, without load
  // figures) while fewer than 8 entries are listed; then a stable sort by id, byte by byte.
  static Capacity from_devices(const worker_desktop::Status& status,
                               std::span<const Gpu> tool_devices,
                               std::span<const Gpu> inventory_devices);

  // Decodes a report from JSON text with the strict record rules; throws json::DecodeError.
  static Capacity from_json(std::string_view text);

  // True exactly when the status is valid, there are at most 8 GPUs, each GPU's backend, index and
  // id form a canonical row, its load figures are at most 100, its model is 1 to 192 bytes of
  // UTF-8 with at most 96 characters and no control character, and no two GPUs share an id.
  bool valid() const;
};
BOOST_DESCRIBE_STRUCT(Capacity, (), (desktop, gpus))

}  // namespace worker_capacity
