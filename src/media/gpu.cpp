/*
 * Turns an encoder choice into FFmpeg arguments and report identifiers, and turns nvidia-smi's CSV
 * text into checked load readings. Backend's methods switch on its kind and share one number field
 * for NVIDIA indexes and render nodes. Device pairs a back-end with a single permit, and its
 * report entry is put together at the moment of the call. The CSV path runs from
 * pressure_inventory through split_fields to the two field parsers, and the first bad line
 * discards the entire inventory.
 */
#include "media/gpu.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/errors.hpp"
#include "core/text.hpp"

namespace media_video::gpu {
namespace {

constexpr std::size_t kMaxInventoryBytes = 4096;
constexpr std::uint64_t kMaxTotalMemoryMib = 1048576;
constexpr std::uint32_t kMaxNvidiaDevices = 8;

[[noreturn]] void invalid_inventory() {
  throw errors::fixed_message("invalid GPU pressure inventory");
}

// An unsigned decimal of at most `max`, with one optional leading "+" when `plus` allows it.
std::uint64_t parse_unsigned(std::string_view field, std::uint64_t max, bool plus) {
  if (field.empty()) throw errors::fixed_message("cannot parse integer from empty string");
  if (plus && field.front() == '+') {
    field.remove_prefix(1);
    if (field.empty()) throw errors::fixed_message("invalid digit found in string");
  }
  std::uint64_t value = 0;
  bool too_large = false;
  // Scanning goes on after an overflow, so a bad character later in the field is still reported as
  // an invalid digit, ahead of the size error.
  for (const char c : field) {
    if (c < '0' || c > '9') throw errors::fixed_message("invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests the limit before multiplying, so value cannot wrap. With max 255 and value 25, digit 5
    // gives (255 - 5) / 10 = 25 and passes, while digit 6 gives 24 and is refused. Needs max to be
    // at least 9, or the subtraction could wrap.
    if (value > (max - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) throw errors::fixed_message("number too large to fit in target type");
  return value;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "GPU-" and 8-4-4-4-12 hexadecimal digits in either case, answered in lower case.
std::string parse_uuid(std::string_view field) {
  const auto fail = [] { throw errors::fixed_message("invalid full physical GPU UUID"); };
  if (field.size() != 40 || field.substr(0, 4) != "GPU-") fail();
  std::string uuid = "GPU-";
  for (std::size_t i = 4; i < field.size(); ++i) {
    const char c = field[i];
    // Indexes count from the start of the field, prefix included: 4 + 8 = 12 is the first dash,
    // and each four-digit group with its dash adds 5.
    const bool dash_position = i == 12 || i == 17 || i == 22 || i == 27;
    if (dash_position ? c != '-' : !is_hex_digit(c)) fail();
    // Folding case here lets the duplicate check in pressure_inventory compare UUIDs as plain
    // strings.
    uuid += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return uuid;
}

// Yields at least one field and keeps empty ones: "a,,b" gives three, so a missing value does not
// shift its neighbours. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t comma = line.find(',');
    fields.push_back(text::trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string Backend::id() const {
  switch (kind_) {
    case Kind::nvidia_index:
    case Kind::nvidia_uuid:
      return "nvidia-" + std::to_string(number_);
    case Kind::intel_qsv:
      return "intel-qsv";
    case Kind::amd_amf:
      return "amd-amf";
    case Kind::vaapi:
      return "vaapi-renderD" + std::to_string(number_);
    case Kind::apple_videotoolbox:
      return "apple-videotoolbox";
  }
  return {};
}

std::string Backend::name() const {
  switch (kind_) {
    case Kind::nvidia_index:
    case Kind::nvidia_uuid:
      return "nvidia-nvenc";
    case Kind::vaapi:
      return "vaapi";
    default:
      return id();
  }
}

std::optional<std::uint32_t> Backend::index() const {
  if (is_nvidia() || kind_ == Kind::vaapi) return number_;
  return std::nullopt;
}

std::vector<std::string> Backend::input_arguments() const {
  switch (kind_) {
    case Kind::vaapi:
      return {"-vaapi_device", "/dev/dri/renderD" + std::to_string(number_)};
    case Kind::intel_qsv:
      return {"-init_hw_device", "qsv=velnor:hw"};
    default:
      return {};
  }
}

std::vector<std::string> Backend::encoder_arguments(bool full_hd) const {
  std::vector<std::string> arguments;
  switch (kind_) {
    case Kind::nvidia_index:
    case Kind::nvidia_uuid:
      // A UUID back-end sees only its own device (CUDA_VISIBLE_DEVICES), which is then device 0.
      arguments = {
          "-c:v", "h264_nvenc", "-preset",
          "p4",   "-tune",      "hq",
          "-rc",  "vbr",        "-cq",
          "23",   "-gpu",       kind_ == Kind::nvidia_index ? std::to_string(number_) : "0"};
      break;
    case Kind::intel_qsv:
      arguments = {"-c:v", "h264_qsv", "-preset", "medium"};
      break;
    case Kind::amd_amf:
      arguments = {"-c:v", "h264_amf", "-usage", "transcoding", "-quality", "balanced"};
      break;
    case Kind::vaapi:
      arguments = {"-c:v", "h264_vaapi"};
      break;
    case Kind::apple_videotoolbox:
      arguments = {"-c:v", "h264_videotoolbox", "-allow_sw", "0", "-require_sw", "0"};
      break;
  }
  // Appended for every kind, so the rate limits do not depend on the encoder; the buffer is twice
  // the maximum rate at both sizes.
  const std::vector<std::string> rate = {"-b:v",       full_hd ? "6M" : "3M",
                                         "-maxrate",   full_hd ? "8M" : "4M",
                                         "-bufsize",   full_hd ? "16M" : "8M",
                                         "-bf",        "0",
                                         "-profile:v", "high",
                                         "-level:v",   "4.1"};
  arguments.insert(arguments.end(), rate.begin(), rate.end());
  return arguments;
}

Device::Device(Backend backend, std::string model)
    : model_(std::move(model)),
      backend_(std::move(backend)),
      permit_(std::make_shared<async_permits::Permits>(1)) {}

std::shared_ptr<Device> Device::verified(Backend backend, std::string model) {
  return std::make_shared<Device>(std::move(backend), std::move(model));
}

bool Device::active() const { return permit_->held(); }

// Availability and activity are read one after the other, so another thread may change either
// between the two reads.
worker_capacity::Gpu Device::info() const {
  worker_capacity::Gpu gpu;
  gpu.id = backend_.id();
  gpu.backend = backend_.name();
  gpu.index = backend_.index();
  gpu.model = model_;
  gpu.available = available();
  gpu.active = active();
  return gpu;
}

std::vector<Pressure> pressure_inventory(std::string_view bytes) {
  if (bytes.size() > kMaxInventoryBytes) {
    throw errors::fixed_message("GPU pressure inventory too large");
  }
  if (!text::valid_utf8(bytes)) throw errors::fixed_message("invalid utf-8 sequence");
  std::vector<Pressure> readings;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;

    const std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() != 5) invalid_inventory();
    constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
    Pressure reading;
    reading.index = static_cast<std::uint32_t>(
        parse_unsigned(fields[0], std::numeric_limits<std::uint32_t>::max(), true));
    // The numbers are parsed before the UUID, so a line with both faults reports the integer
    // error. Utilization of 256 fails here as too large, while 101 to 255 parse and are refused by
    // the range check below.
    const std::uint64_t utilization = parse_unsigned(fields[2], 255, true);
    const std::uint64_t used = parse_unsigned(fields[3], kMax64, true);
    const std::uint64_t total = parse_unsigned(fields[4], kMax64, true);
    reading.uuid = parse_uuid(fields[1]);
    const bool repeated = std::any_of(readings.begin(), readings.end(), [&](const Pressure& p) {
      return p.index == reading.index || p.uuid == reading.uuid;
    });
    // total must be nonzero before the division below, and its upper bound together with used <=
    // total keeps used * 100 far from overflowing.
    if (total == 0 || total > kMaxTotalMemoryMib || used > total ||
        reading.index >= kMaxNvidiaDevices || utilization > 100 || repeated) {
      invalid_inventory();
    }
    reading.utilization = static_cast<std::uint8_t>(utilization);
    // Rounds up, so any use shows as at least 1: used 1 of total 8192 gives (100 + 8191) / 8192 =
    // 1, while used 0 gives 0. With used at most total the result cannot exceed 100 and fits the
    // byte.
    reading.memory = static_cast<std::uint8_t>((used * 100 + total - 1) / total);
    readings.push_back(std::move(reading));
  }
  if (readings.empty()) throw errors::fixed_message("missing GPU pressure inventory");
  return readings;
}

}  // namespace media_video::gpu
