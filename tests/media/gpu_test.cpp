/*
 * Checks how GPU encoder backends are named and turned into ffmpeg arguments, how a device reports
 * its state, and how text listing GPU load is parsed. A Backend feeds the other types: a Device
 * takes its id and index from one, and an inventory filters its entries by the way their Backend
 * names the card. Device state is followed through repeated info() calls while a permit is taken
 * and returned. The parser tests cover accepted spellings first, then refused inputs with their
 * exact error text.
 */
#include "media/gpu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "media/media_video.hpp"

namespace {

using media_video::gpu::Backend;
using media_video::gpu::Device;
using media_video::gpu::Pressure;

const std::string kUuid = "GPU-abcdef01-2345-6789-abcd-ef0123456789";

// Counts back from the end, so count must not exceed the list's size, or the start would lie
// before begin().
std::vector<std::string> tail(const std::vector<std::string>& list, std::size_t count) {
  return std::vector<std::string>(list.end() - static_cast<std::ptrdiff_t>(count), list.end());
}

TEST(Backend, IdsNamesAndIndexes) {
  struct Case {
    Backend backend;
    std::string id;
    std::string name;
    std::optional<std::uint32_t> index;
  };
  // Both NVIDIA variants build the id from the index, so the UUID does not show in it: index 3
  // gives nvidia-3. Backends without an index report nullopt rather than 0, which is a real device
  // number.
  const std::vector<Case> cases = {
      {Backend::nvidia_index(0), "nvidia-0", "nvidia-nvenc", 0},
      {Backend::nvidia_uuid(kUuid, 3), "nvidia-3", "nvidia-nvenc", 3},
      {Backend::intel_qsv(), "intel-qsv", "intel-qsv", std::nullopt},
      {Backend::amd_amf(), "amd-amf", "amd-amf", std::nullopt},
      {Backend::vaapi(128), "vaapi-renderD128", "vaapi", 128},
      {Backend::apple_videotoolbox(), "apple-videotoolbox", "apple-videotoolbox", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.backend.id(), c.id);
    EXPECT_EQ(c.backend.name(), c.name) << c.id;
    EXPECT_EQ(c.backend.index(), c.index) << c.id;
  }
}

TEST(Backend, InputArguments) {
  EXPECT_EQ(Backend::vaapi(129).input_arguments(),
            (std::vector<std::string>{"-vaapi_device", "/dev/dri/renderD129"}));
  EXPECT_EQ(Backend::intel_qsv().input_arguments(),
            (std::vector<std::string>{"-init_hw_device", "qsv=velnor:hw"}));
  EXPECT_TRUE(Backend::nvidia_index(0).input_arguments().empty());
  EXPECT_TRUE(Backend::apple_videotoolbox().input_arguments().empty());
}

TEST(Backend, EncoderArgumentsEndWithTheRateOfTheProfile) {
  const Backend toolbox = Backend::apple_videotoolbox();
  // The whole list is compared, so order counts as well as content. Passing true selects 6M with a
  // peak of 8M, false selects 3M with 4M; in both the buffer is twice the peak.
  EXPECT_EQ(toolbox.encoder_arguments(true),
            (std::vector<std::string>{"-c:v", "h264_videotoolbox", "-allow_sw", "0", "-require_sw",
                                      "0", "-b:v", "6M", "-maxrate", "8M", "-bufsize", "16M", "-bf",
                                      "0", "-profile:v", "high", "-level:v", "4.1"}));
  EXPECT_EQ(tail(toolbox.encoder_arguments(false), 12),
            (std::vector<std::string>{"-b:v", "3M", "-maxrate", "4M", "-bufsize", "8M", "-bf", "0",
                                      "-profile:v", "high", "-level:v", "4.1"}));
  // The UUID variant sees only its own device, which is device 0 to the encoder.
  const std::vector<std::string> by_index = Backend::nvidia_index(2).encoder_arguments(false);
  const std::vector<std::string> by_uuid = Backend::nvidia_uuid(kUuid, 2).encoder_arguments(false);
  EXPECT_EQ(std::vector<std::string>(by_index.begin(), by_index.begin() + 12),
            (std::vector<std::string>{"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "hq", "-rc",
                                      "vbr", "-cq", "23", "-gpu", "2"}));
  // Position 11 is the value after -gpu, where the list by index holds 2.
  EXPECT_EQ(by_uuid[11], "0");
  EXPECT_EQ(Backend::vaapi(128).encoder_arguments(false)[1], "h264_vaapi");
  EXPECT_EQ(Backend::intel_qsv().encoder_arguments(false)[1], "h264_qsv");
  EXPECT_EQ(Backend::amd_amf().encoder_arguments(false)[1], "h264_amf");
}

TEST(Device, VerifiedDeviceIsAvailableAndIdle) {
  runtime::Runtime runtime(1, 1);
  const std::shared_ptr<Device> device = Device::verified(Backend::vaapi(128), "Test GPU");
  worker_capacity::Gpu info = device->info();
  EXPECT_EQ(info.id, "vaapi-renderD128");
  EXPECT_EQ(info.backend, "vaapi");
  EXPECT_EQ(info.index, 128u);
  EXPECT_EQ(info.model, "Test GPU");
  EXPECT_TRUE(info.available);
  EXPECT_FALSE(info.active);
  EXPECT_FALSE(info.utilization_percent);

  // acquire() is asynchronous, so the runtime has to drive it to completion. The active state
  // follows the permit: the device turns busy here without a separate call and idle again on
  // release.
  async_permits::Permit held = runtime.block_on(device->permit().acquire());
  EXPECT_TRUE(device->info().active);
  held.release();
  EXPECT_FALSE(device->info().active);
  device->mark_unavailable();
  EXPECT_FALSE(device->info().available);
}

TEST(NvidiaInventory, DetectedDevicesAreUnavailableAndOnlyByUuid) {
  media_video::NvidiaInventory inventory;
  EXPECT_TRUE(inventory.detected_devices().empty());
  // Three entries go in and one comes out: the index-only NVIDIA card and the VAAPI device are
  // dropped.
  inventory.devices = {{Backend::nvidia_index(0), "By index"},
                       {Backend::nvidia_uuid(kUuid, 1), "By UUID"},
                       {Backend::vaapi(128), "VAAPI"}};
  const std::vector<worker_capacity::Gpu> gpus = inventory.detected_devices();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].id, "nvidia-1");
  EXPECT_EQ(gpus[0].model, "By UUID");
  EXPECT_FALSE(gpus[0].available);
  EXPECT_FALSE(gpus[0].active);
}

TEST(PressureInventory, ReadsNvidiaLines) {
  // Fields are index, UUID, utilization, used memory and total memory. The input mixes a CRLF
  // ending, a blank line, a plus sign, outer spaces, commas without spaces and a last line without
  // a newline.
  const std::vector<Pressure> readings = media_video::gpu::pressure_inventory(
      "0, GPU-ABCDEF01-2345-6789-ABCD-EF0123456789, 37, 2048, 8192\r\n"
      "\n"
      "  +1,GPU-00000000-0000-0000-0000-000000000001,0,1,3  \n"
      "2, GPU-00000000-0000-0000-0000-000000000002, 100, 4096, 4096");
  ASSERT_EQ(readings.size(), 3u);
  // The upper-case digits come back in lower case, and 2048 of 8192 is 25 percent.
  EXPECT_EQ(readings[0], (Pressure{kUuid, 0, 37, 25}));
  EXPECT_EQ(readings[1].index, 1u);
  EXPECT_EQ(readings[1].memory, 34);  // one third, rounded up
  EXPECT_EQ(readings[2].utilization, 100);
  EXPECT_EQ(readings[2].memory, 100);
}

TEST(PressureInventory, RefusesWhatIsNotAReading) {
  const std::string uuid0 = "GPU-00000000-0000-0000-0000-000000000000";
  const std::string uuid1 = "GPU-00000000-0000-0000-0000-000000000001";
  struct Case {
    std::string input;
    std::string message;
  };
  // 4097 spaces are refused for length, not as blank, so size is checked first. 101 fits the
  // integer type and fails the range check, while 256 already fails to parse. An index or UUID may
  // occur only once. The first bad UUID has the right total length but groups of 7 and 5 digits,
  // so the dash positions count too.
  const std::vector<Case> cases = {
      {"", "missing GPU pressure inventory"},
      {" \n\r\n", "missing GPU pressure inventory"},
      {std::string(4097, ' '), "GPU pressure inventory too large"},
      {"0, " + uuid0 + ", 1, 1, 2,", "invalid GPU pressure inventory"},
      {"0, " + uuid0 + ", 1, 1", "invalid GPU pressure inventory"},
      {"8, " + uuid0 + ", 1, 1, 2", "invalid GPU pressure inventory"},
      {"0, " + uuid0 + ", 101, 1, 2", "invalid GPU pressure inventory"},
      {"0, " + uuid0 + ", 1, 3, 2", "invalid GPU pressure inventory"},
      {"0, " + uuid0 + ", 1, 0, 0", "invalid GPU pressure inventory"},
      {"0, " + uuid0 + ", 1, 1, 1048577", "invalid GPU pressure inventory"},
      {"0, " + uuid0 + ", 1, 1, 2\n0, " + uuid1 + ", 1, 1, 2", "invalid GPU pressure inventory"},
      {"0, " + uuid0 + ", 1, 1, 2\n1, " + uuid0 + ", 1, 1, 2", "invalid GPU pressure inventory"},
      {"0, GPU-0000000-00000-0000-0000-000000000000, 1, 1, 2", "invalid full physical GPU UUID"},
      {"0, GPU-0000000g-0000-0000-0000-000000000000, 1, 1, 2", "invalid full physical GPU UUID"},
      {"0, gpu-00000000-0000-0000-0000-000000000000, 1, 1, 2", "invalid full physical GPU UUID"},
      {", " + uuid0 + ", 1, 1, 2", "cannot parse integer from empty string"},
      {"x, " + uuid0 + ", 1, 1, 2", "invalid digit found in string"},
      {"0, " + uuid0 + ", 256, 1, 2", "number too large to fit in target type"},
      {"0, " + uuid0 + ", -1, 1, 2", "invalid digit found in string"},
      {"\xff", "invalid utf-8 sequence"},
  };
  for (const Case& c : cases) {
    try {
      media_video::gpu::pressure_inventory(c.input);
      ADD_FAILURE() << "accepted: " << c.input;
    } catch (const errors::Error& error) {
      // The whole chain of messages must match, so added context would fail here too.
      EXPECT_EQ(errors::full_chain(error), c.message) << c.input;
    }
  }
}

}  // namespace
