// GPU encoders for H.264 video: the encoder back-ends with their FFmpeg arguments and identifiers,
// the devices that an encoder probe proved usable, and NVIDIA load readings.
//
// Includes core and protocol only. Backend and Pressure are plain values. A Device is shared by handle: its `available` flag is atomic and its permit
// carries its own synchronisation, so any thread may use a device; a PressureCache is guarded by
// its owner's mutex. The free functions are stateless.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/capacity_report.hpp"
#include "core/async_permits.hpp"

namespace media_video::gpu {

// One encoder back-end.
class Backend {
 public:
  enum class Kind : std::uint8_t {
    nvidia_index,
    nvidia_uuid,
    intel_qsv,
    amd_amf,
    vaapi,
    apple_videotoolbox,
  };

  static Backend nvidia_index(std::uint32_t index) { return Backend(Kind::nvidia_index, index); }
  // `uuid` is "GPU-" followed by the lower-case UUID.
  static Backend nvidia_uuid(std::string uuid, std::uint32_t index) {
    return Backend(Kind::nvidia_uuid, index, std::move(uuid));
  }
  static Backend intel_qsv() { return Backend(Kind::intel_qsv); }
  static Backend amd_amf() { return Backend(Kind::amd_amf); }
  static Backend vaapi(std::uint32_t render_node) { return Backend(Kind::vaapi, render_node); }
  static Backend apple_videotoolbox() { return Backend(Kind::apple_videotoolbox); }

  Kind kind() const { return kind_; }
  bool is_nvidia() const { return kind_ == Kind::nvidia_index || kind_ == Kind::nvidia_uuid; }
  // The UUID of an NVIDIA-by-UUID back-end; empty for every other.
  const std::string& uuid() const { return uuid_; }

  // "nvidia-0", "intel-qsv", "amd-amf", "vaapi-renderD128", "apple-videotoolbox".
  std::string id() const;
  // The `backend` of a capacity report's GPU: "nvidia-nvenc" for both NVIDIA variants, "vaapi",
  // otherwise the id.
  std::string name() const;
  // The NVIDIA index or the VAAPI render node number; none for the others.
  std::optional<std::uint32_t> index() const;
  // FFmpeg arguments that come before the input.
  std::vector<std::string> input_arguments() const;
  // The encoder arguments: the back-end's own part, then the rate part for 1920x1080 output
  // (`full_hd`) or 1280x720.
  std::vector<std::string> encoder_arguments(bool full_hd) const;

  bool operator==(const Backend&) const = default;

 private:
  explicit Backend(Kind kind, std::uint32_t number = 0, std::string uuid = {})
      : kind_(kind), number_(number), uuid_(std::move(uuid)) {}

  Kind kind_;
  std::uint32_t number_;  // NVIDIA index or render node number; 0 for the others
  std::string uuid_;
};

// One GPU encoder proved usable. Always held through a shared handle.
class Device {
 public:
  // A new device: available, with its one permit free.
  static std::shared_ptr<Device> verified(Backend backend, std::string model);

  const std::string& model() const { return model_; }
  const Backend& backend() const { return backend_; }
  // The permit of the job that is encoding on this device.
  async_permits::Permits& permit() const { return *permit_; }
  bool available() const { return available_.load(); }
  // Takes the device out of use until the program restarts (a GPU encode failed on it).
  void mark_unavailable() { available_.store(false); }
  // True while a job holds the permit; a snapshot.
  bool active() const;

  // The capacity report's entry for this device, without load figures.
  worker_capacity::Gpu info() const;

  // Use Device::verified.
  Device(Backend backend, std::string model);

 private:
  std::string model_;
  Backend backend_;
  std::shared_ptr<async_permits::Permits> permit_;
  std::atomic<bool> available_{true};
};

// One NVIDIA load reading.
struct Pressure {
  std::string uuid;  // "GPU-" and the lower-case UUID
  std::uint32_t index = 0;
  std::uint8_t utilization = 0;  // percent
  std::uint8_t memory = 0;       // percent of the total in use, rounded up

  bool operator==(const Pressure&) const = default;
};

// The last NVIDIA load query of a tool set.
struct PressureCache {
  // Absent when the last query failed or none was made.
  std::optional<std::vector<Pressure>> readings;
  // When the last query was attempted (monotonic).
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
};

// Reads nvidia-smi's "index, uuid, utilization.gpu, memory.used, memory.total" CSV lines.
// Throws "GPU pressure inventory too large", "invalid GPU pressure inventory", "invalid full
// physical GPU UUID", "missing GPU pressure inventory", or the integer and UTF-8 reading errors.
std::vector<Pressure> pressure_inventory(std::string_view bytes);

}  // namespace media_video::gpu
