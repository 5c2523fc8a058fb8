/*
 * Applies the value rules of a capacity report once its text has been decoded. Capacity::valid
 * checks the desktop status first, then the GPU count, then each GPU through valid_gpu, which
 * rebuilds the id from backend and index and compares it with the reported one. A report that
 * breaks a rule yields false without saying which rule it was, while text that does not decode
 * makes from_json throw.
 */
#include "protocol/capacity_report.hpp"

#include <boost/json/array.hpp>
#include <cmath>
#include <set>

#include "core/text.hpp"

namespace worker_desktop {
namespace {

// An absent value fails, so a threshold missing in desktop mode makes the status invalid.
bool in_range(std::optional<std::uint8_t> value, int low, int high) {
  return value && *value >= low && *value <= high;
}

// Unlike in in_range, an absent value passes, because a reading may be unknown.
bool valid_reading(std::optional<double> reading) {
  return !reading || (std::isfinite(*reading) && *reading >= 0 && *reading <= 100);
}

}  // namespace

bool Status::valid() const {
  // The upper bound depends on the mode: 20 jobs pass with `enabled` false but fail with it true.
  if (max_jobs < 1 || max_jobs > 32 || (enabled && max_jobs > 8)) return false;
  if (max_cpu_threads < 1 || max_cpu_threads > 2) return false;
  // The flag must agree with the reason in both directions: `cpu_busy` with accepting_jobs true
  // fails, and so does `ready` with it false.
  const bool admits = reason == AdmissionReason::server || reason == AdmissionReason::ready;
  if (accepting_jobs != admits) return false;
  if (reason == AdmissionReason::server && enabled) return false;
  if (reason == AdmissionReason::ready && !enabled) return false;
  if (enabled) {
    if (!in_range(cpu_pause_percent, 10, 95) || !in_range(memory_pause_percent, 25, 95) ||
        !in_range(gpu_pause_percent, 1, 100) || !in_range(gpu_memory_pause_percent, 1, 100)) {
      return false;
    }
  } else if (cpu_pause_percent || memory_pause_percent || gpu_pause_percent ||
             gpu_memory_pause_percent) {
    return false;
  }
  return valid_reading(cpu_percent) && valid_reading(memory_percent);
}

}  // namespace worker_desktop

namespace worker_capacity {
namespace {

constexpr std::size_t kMaxModelBytes = 192;
constexpr std::size_t kMaxModelCharacters = 96;

// The id a device of `backend` with `index` must carry, or nullopt when the pair is not allowed.
std::optional<std::string> canonical_id(const std::string& backend,
                                        const std::optional<std::uint32_t>& index) {
  if (backend == "vaapi") {
    // Index 128 gives "vaapi-renderD128"; 127, 256 or no index gives no id, and the GPU is then
    // refused.
    if (!index || *index < 128 || *index > 255) return std::nullopt;
    return "vaapi-renderD" + std::to_string(*index);
  }
  if (backend == "nvidia-nvenc") {
    if (!index || *index > 7) return std::nullopt;
    return "nvidia-" + std::to_string(*index);
  }
  if (backend == "amd-amf" || backend == "apple-videotoolbox" || backend == "intel-qsv") {
    // Without an index the backend name alone is the id, so the duplicate check in Capacity::valid
    // allows one GPU of each such backend per report.
    if (index) return std::nullopt;
    return backend;
  }
  return std::nullopt;
}

// Counts the characters of strict UTF-8 text; nullopt when it is malformed or holds a control
// character (below U+0020, or U+007F to U+009F).
std::optional<std::size_t> printable_characters(std::string_view model) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < model.size();) {
    char32_t code = 0;
    const std::size_t length = text::decode_utf8(model, i, code);
    // The zero length must be caught here: `i` advances by `length`, so the loop would otherwise
    // never end.
    if (length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F)) return std::nullopt;
    ++characters;
    i += length;
  }
  return characters;
}

bool valid_model(const std::string& model) {
  // Both limits count: 97 ASCII letters fit the bytes but exceed the characters, while 96 two-byte
  // characters meet both limits exactly.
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

}  // namespace

boost::json::value Gpu::to_value(std::span<const Gpu> gpus) {
  boost::json::array array;
  array.reserve(gpus.size());
  for (const Gpu& gpu : gpus) array.push_back(json::to_value(gpu));
  return array;
}

Capacity Capacity::from_json(std::string_view text) { return json::from_text<Capacity>(text); }

bool Capacity::valid() const {
  if (!desktop.valid() || gpus.size() > kMaxGpus) return false;
  // The set holds views into the ids of `gpus`, which stay in place during this call, so no string
  // is copied.
  std::set<std::string_view> ids;
  for (const Gpu& gpu : gpus) {
    if (!valid_gpu(gpu) || !ids.insert(gpu.id).second) return false;
  }
  return true;
}

}  // namespace worker_capacity
