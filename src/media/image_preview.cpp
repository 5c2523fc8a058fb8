/*
 * Runs one preview job from standard input to standard output inside limits that the process first
 * puts on itself. run_stdio sets those limits before it reads, then hands the text to render,
 * which makes its cheaper checks first: text length, page, declared type, decoded size, real
 * format and pixel count all come before pixel decoding. The answer is built and measured whole
 * before any of it is written.
 */
#include "media/image_preview.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "core/standard_streams.hpp"
#include "media/raster_codec.hpp"

namespace image_preview {
namespace {

using raster_codec::Format;

constexpr std::size_t kMaxBase64Chars = 27962028;
constexpr std::size_t kMaxImageBytes = 20971520;
constexpr std::uint64_t kMaxPixels = 40000000;
constexpr std::uint32_t kPreviewWidth = 640;
constexpr std::uint32_t kPreviewHeight = 480;
constexpr int kJpegQuality = 78;
constexpr std::size_t kMaxJpegBytes = 1048576;
// Linux sends SIGXCPU at the soft limit and SIGKILL at the hard one a second later, so ignoring
// the first does not keep the process alive.
constexpr rlim_t kCpuSoftSeconds = 6;
constexpr rlim_t kCpuHardSeconds = 7;
constexpr rlim_t kMaxFileBytes = 1048576;
constexpr rlim_t kMaxDescriptors = 64;
constexpr unsigned kAlarmSeconds = 8;

[[noreturn]] void fail(std::string_view message) { throw errors::fixed_message(message); }

void limit(int resource, rlim_t soft, rlim_t hard, std::string_view message) {
  const rlimit value{soft, hard};
  if (::setrlimit(resource, &value) != 0) fail(message);
}

std::optional<Format> expected_format(std::string_view mime) {
  if (mime == "image/jpeg") return Format::jpeg;
  if (mime == "image/png") return Format::png;
  if (mime == "image/gif") return Format::gif;
  if (mime == "image/webp") return Format::webp;
  if (mime == "image/bmp") return Format::bmp;
  return std::nullopt;
}

}  // namespace

void run_stdio() {
  ::umask(077);
  limit(RLIMIT_CPU, kCpuSoftSeconds, kCpuHardSeconds, "cannot limit preview CPU");
  limit(RLIMIT_FSIZE, kMaxFileBytes, kMaxFileBytes, "cannot limit preview file size");
  limit(RLIMIT_NOFILE, kMaxDescriptors, kMaxDescriptors, "cannot limit preview descriptors");
  // SIGALRM's default action ends the process: a preview that hangs is simply gone.
  ::alarm(kAlarmSeconds);

  // The extra byte lets render's length check see that a request is too long.
  const std::string request = standard_streams::read_input(kMaxRequestBytes + 1);
  PreviewImage preview =
      errors::with_context("cannot render raster", [&] { return render(request); });
  const std::string answer = json::to_text(preview);
  if (answer.size() > kMaxAnswerBytes) fail("preview output too large");
  standard_streams::write_output(answer);
}

PreviewImage render(std::string_view request) {
  if (request.size() > kMaxRequestBytes) fail("preview input too large");
  const Preview preview = json::from_text<Preview>(request);
  if (preview.page != 1 || preview.time_seconds != 0) fail("invalid raster page");
  if (preview.data_base64.empty() || preview.data_base64.size() > kMaxBase64Chars) {
    fail("preview input too large");
  }
  const std::optional<Format> expected = expected_format(preview.mime);
  if (!expected) fail("unsupported raster type");

  const std::vector<std::uint8_t> bytes = codec::base64_decode(preview.data_base64);
  // Still needed after the text check: 27962028 characters without padding decode to 20971521
  // bytes, one over the limit.
  if (bytes.empty() || bytes.size() > kMaxImageBytes) fail("invalid raster size");

  const std::optional<Format> found = raster_codec::identify(bytes);
  if (!found) fail("unsupported image format");
  if (*found != *expected) fail("raster type mismatch");

  const std::unique_ptr<raster_codec::Decoder> decoder =
      raster_codec::open(*found, bytes, raster_codec::Limits{});
  // Held in 64 bits so the product cannot wrap: 65536 x 65536 would become 0 in 32 bits and pass.
  // 8000 x 5000 is exactly the limit and is accepted.
  const std::uint64_t width = decoder->width();
  const std::uint64_t height = decoder->height();
  if (width == 0 || height == 0 || width * height > kMaxPixels) {
    fail("raster dimensions exceed limit");
  }

  raster_codec::Image image = decoder->decode();
  // Orientation comes before scaling, because a quarter turn swaps the sides and the 640 x 480 box
  // applies to the upright picture.
  image = raster_codec::apply_orientation(std::move(image), decoder->orientation());
  image = raster_codec::thumbnail(std::move(image), kPreviewWidth, kPreviewHeight);
  const std::vector<std::uint8_t> jpeg = raster_codec::encode_jpeg(image, kJpegQuality);
  if (jpeg.size() > kMaxJpegBytes) fail("preview output too large");
  return PreviewImage{.mime = "image/jpeg", .data_base64 = codec::base64_encode(jpeg)};
}

}  // namespace image_preview
