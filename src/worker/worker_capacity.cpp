#include "worker/worker_capacity.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <set>

#include "media/media_video.hpp"

namespace worker_capacity {
namespace {

constexpr std::size_t kMaxGpus = 8;
constexpr std::size_t kMaxModelBytes = 192;
constexpr std::size_t kMaxModelCharacters = 96;

// The id a device of `backend` with `index` must carry, or nullopt when the pair is not allowed.
std::optional<std::string> canonical_id(const std::string& backend,
                                        const std::optional<std::uint32_t>& index) {
  if (backend == "vaapi") {
    if (!index || *index < 128 || *index > 255) return std::nullopt;
    return "vaapi-renderD" + std::to_string(*index);
  }
  if (backend == "nvidia-nvenc") {
    if (!index || *index > 7) return std::nullopt;
    return "nvidia-" + std::to_string(*index);
  }
  if (backend == "amd-amf" || backend == "apple-videotoolbox" || backend == "intel-qsv") {
    if (index) return std::nullopt;
    return backend;
  }
  return std::nullopt;
}

// Counts the characters of strict UTF-8 text; nullopt when it is malformed or holds a control
// character (below U+0020, or U+007F to U+009F).
std::optional<std::size_t> printable_characters(std::string_view text) {
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t code = lead;
    char32_t minimum = 0;
    if (lead >= 0x80) {
      if ((lead & 0xE0) == 0xC0) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
      } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
      } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
      } else {
        return std::nullopt;
      }
      if (text.size() - i < length) return std::nullopt;
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3F);
      }
      if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
      }
    }
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return std::nullopt;
    ++characters;
    i += length;
  }
  return characters;
}

bool valid_model(const std::string& model) {
  if (model.empty() || model.size() > kMaxModelBytes) return false;
  const std::optional<std::size_t> characters = printable_characters(model);
  return characters && *characters <= kMaxModelCharacters;
}

bool valid_percent(const std::optional<std::uint8_t>& percent) {
  return !percent || *percent <= 100;
}

bool valid_gpu(const Gpu& gpu) {
  const std::optional<std::string> id = canonical_id(gpu.backend, gpu.index);
  return id && *id == gpu.id && valid_percent(gpu.utilization_percent) &&
         valid_percent(gpu.memory_percent) && valid_model(gpu.model);
}

std::vector<Gpu> tool_set_devices(const media_video::MediaTools* tools) {
  const ToolSetGpus* gpus = gpus_of(tools);
  return gpus == nullptr ? std::vector<Gpu>() : gpus->devices();
}

}  // namespace

boost::json::value Gpu::to_value(std::span<const Gpu> gpus) {
  boost::json::array array;
  array.reserve(gpus.size());
  for (const Gpu& gpu : gpus) array.push_back(json::to_value(gpu));
  return array;
}

const ToolSetGpus* gpus_of(const media_video::MediaTools* tools) {
  // The media layer does not describe its devices yet; once it does, its tool set answers here.
  (void)tools;
  return nullptr;
}

Capacity Capacity::snapshot_with_inventory(const worker_desktop::Status& status,
                                           const media_video::MediaTools* tools,
                                           const media_video::NvidiaInventory& inventory) {
  const std::vector<Gpu> tool_devices = tool_set_devices(tools);
  const std::vector<Gpu> inventory_devices = inventory.detected_devices();
  return from_devices(status, tool_devices, inventory_devices);
}

Capacity Capacity::snapshot(const worker_desktop::Status& status,
                            const media_video::MediaTools* tools) {
  return Capacity{status, tool_set_devices(tools)};
}

Capacity Capacity::from_devices(const worker_desktop::Status& status,
                                std::span<const Gpu> tool_devices,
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

Capacity Capacity::from_json(std::string_view text) { return json::from_text<Capacity>(text); }

bool Capacity::valid() const {
  if (!desktop.valid() || gpus.size() > kMaxGpus) return false;
  std::set<std::string_view> ids;
  for (const Gpu& gpu : gpus) {
    if (!valid_gpu(gpu) || !ids.insert(gpu.id).second) return false;
  }
  return true;
}

}  // namespace worker_capacity
