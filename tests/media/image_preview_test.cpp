// The image-preview child: sizes, orientation, formats, limits, refusals and the exact answer.
// Test images are made by ffmpeg; headers that no encoder would write are built by hand.
#include "media/image_preview.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/errors.hpp"
#include "media/raster_codec.hpp"
#include "support/errors.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An image made by ffmpeg from a lavfi source (`source` is the lavfi graph), in the format the
// file extension `extension` names.
Bytes make_image(const std::string& source, const std::string& extension,
                 const std::vector<std::string>& options = {}) {
  support::TempDir dir;
  const std::filesystem::path out = dir.file("image." + extension);
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f",
                                   "lavfi",           "-i",        source};
  // Options stand after the input and before the output path, so ffmpeg applies them to the file
  // it writes. The single-frame limit ends the run, as a lavfi colour source has no end of its
  // own.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-frames:v", "1", out.string()});
  const support::RunResult result = support::run(argv);
  EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
  return read_bytes(out);
}

Bytes solid(std::uint32_t width, std::uint32_t height, const std::string& extension,
            const std::vector<std::string>& options = {}) {
  return make_image("color=c=gray:s=" + std::to_string(width) + "x" + std::to_string(height),
                    extension, options);
}

// The MIME type is pasted in without escaping, so it must hold no quotes or backslashes. The
// defaults, page 1 at second 0, are the values an image request needs to be accepted.
std::string request(const Bytes& image, const std::string& mime, int page = 1, int time = 0) {
  return R"({"data_base64":")" + codec::base64_encode(image) + R"(","mime":")" + mime +
         R"(","page":)" + std::to_string(page) + R"(,"time_seconds":)" + std::to_string(time) + "}";
}

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  raster_codec::Image image;
};

// Renders in process, then decodes the answer again so that tests can look at real pixels. Braces
// evaluate left to right, so the size is read before decode() runs.
Decoded preview_of(const std::string& text) {
  const image_preview::PreviewImage preview = image_preview::render(text);
  EXPECT_EQ(preview.mime, "image/jpeg");
  const Bytes jpeg = codec::base64_decode(preview.data_base64);
  auto decoder = raster_codec::open(raster_codec::Format::jpeg, jpeg, {});
  Decoded decoded{decoder->width(), decoder->height(), decoder->decode()};
  return decoded;
}

std::string render_error(const std::string& text) {
  return support::error_of([&] { image_preview::render(text); });
}

// Bitwise CRC-32 as PNG chunks need it, without a table. 0u - (crc & 1) is all ones when the low
// bit is set and zero otherwise, so the mask applies the polynomial only then, with no branch.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// PNG fields are big-endian, RIFF and BMP fields little-endian. For 13 the shifts 24, 16, 8, 0
// give 0, 0, 0, 13; with little set they run 0, 8, 16, 24 and give 13, 0, 0, 0.
void put32(Bytes& out, std::uint32_t value, bool little = false) {
  for (int i = 0; i < 4; ++i) {
    const int shift = little ? 8 * i : 24 - 8 * i;
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// A PNG whose header declares the size, with no pixel data.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  put32(out, 13);
  // A chunk's CRC covers its type and data but not its length, so the start is noted after the
  // length is written.
  const std::size_t type_at = out.size();
  for (char c : std::string("IHDR")) out.push_back(static_cast<std::uint8_t>(c));
  put32(out, width);
  put32(out, height);
  out.insert(out.end(), {8, 2, 0, 0, 0});
  put32(out, crc32(out.data() + type_at, out.size() - type_at));
  // An empty IDAT ends the header, then IEND ends the file.
  for (std::string type : {"IDAT", "IEND"}) {
    put32(out, 0);
    const std::size_t at = out.size();
    for (char c : type) out.push_back(static_cast<std::uint8_t>(c));
    put32(out, crc32(out.data() + at, 4));
  }
  return out;
}

// A GIF whose logical screen is `width` x `height`, with nothing after its header.
Bytes gif_header(std::uint16_t width, std::uint16_t height) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  // Sizes are 16-bit little-endian: 20000 is 0x4E20, written 0x20, 0x4E. The zero flags byte
  // declares no colour table, so the trailer ';' can follow at once.
  out.insert(out.end(), {static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
                         static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8),
                         0, 0, 0, ';'});
  return out;
}

// Bits of a lossless WebP bitstream, least significant first.
class BitWriter {
 public:
  // Appends the low count bits of value, lowest first, opening a zero byte whenever used_ reaches
  // a multiple of 8. On an empty writer put(15, 14) yields 0x0F, 0x00 and leaves two bits free,
  // which the next call fills. count must stay within 32, the width of value.
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++used_) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << (used_ % 8));
    }
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  int used_ = 0;
};

void put24(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The size field counts the data alone, while an odd length gets a zero byte after it so the next
// chunk starts at an even offset. Seven data bytes give size 7 and 16 bytes in all.
Bytes riff_chunk(std::string_view tag, const Bytes& data) {
  Bytes out(tag.begin(), tag.end());
  put32(out, static_cast<std::uint32_t>(data.size()), true);
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2 != 0) out.push_back(0);
  return out;
}

Bytes riff_webp(const Bytes& body) {
  Bytes out = {'R', 'I', 'F', 'F'};
  put32(out, static_cast<std::uint32_t>(4 + body.size()), true);
  out.insert(out.end(), {'W', 'E', 'B', 'P'});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Rgba {
  std::uint8_t r, g, b, a;
};

// A lossless bitstream of one colour, a few bytes at any size: every prefix code has a single
// symbol, so no pixel takes a bit.
Bytes lossless_solid(std::uint32_t width, std::uint32_t height, Rgba colour) {
  BitWriter bits;
  bits.put(width - 1, 14);
  bits.put(height - 1, 14);
  bits.put(1, 1);  // alpha is used
  bits.put(0, 3);  // version
  bits.put(0, 1);  // no transform
  bits.put(0, 1);  // no colour cache
  bits.put(0, 1);  // no meta prefix codes
  // Green, red, blue, alpha and distance codes: simple, one 8-bit symbol each.
  for (std::uint8_t symbol : {colour.g, colour.r, colour.b, colour.a, std::uint8_t{0}}) {
    // Three flag bits mean a simple code, one symbol, 8 bits wide. Five codes of 11 bits after 35
    // header bits make 90 bits, or 12 bytes, whatever the size of the picture.
    bits.put(1, 1);
    bits.put(0, 1);
    bits.put(1, 1);
    bits.put(symbol, 8);
  }
  Bytes out = {0x2f};
  out.insert(out.end(), bits.bytes().begin(), bits.bytes().end());
  return riff_chunk("VP8L", out);
}

// An animation frame of one colour at (`x`, `y`) (even offsets).
struct Frame {
  std::uint32_t x, y, width, height;
  Rgba colour;
};

// An animated WebP: a canvas of `width` x `height` and its frames.
Bytes webp_animation(std::uint32_t width, std::uint32_t height, const std::vector<Frame>& frames) {
  Bytes header = {0x12, 0, 0, 0};  // animation and alpha
  put24(header, width - 1);
  put24(header, height - 1);
  Bytes body = riff_chunk("VP8X", header);
  const Bytes looping = riff_chunk("ANIM", {0, 0, 0, 0, 0, 0});
  body.insert(body.end(), looping.begin(), looping.end());
  for (const Frame& frame : frames) {
    Bytes data;
    // Offsets are stored halved, so an odd one would lose a pixel. The 100 is the duration in
    // milliseconds. Five 24-bit values and the flags byte below make the 16-byte frame header that
    // precedes the nested bitstream chunk.
    for (std::uint32_t value :
         {frame.x / 2, frame.y / 2, frame.width - 1, frame.height - 1, 100u}) {
      put24(data, value);
    }
    data.push_back(0);
    const Bytes bitstream = lossless_solid(frame.width, frame.height, frame.colour);
    data.insert(data.end(), bitstream.begin(), bitstream.end());
    const Bytes chunk = riff_chunk("ANMF", data);
    body.insert(body.end(), chunk.begin(), chunk.end());
  }
  return riff_webp(body);
}

// A lossy WebP whose extended header says it has alpha, made from ffmpeg's lossy picture of
// `width` x `height`: enough for the decoder's size checks, nothing to decode.
Bytes lossy_with_alpha_header(std::uint32_t width, std::uint32_t height) {
  const Bytes lossy = make_image("color=c=gray:s=16x16", "webp");
  Bytes picture;
  // Walks the chunks after the 12-byte file header and keeps the data of the VP8 chunk. The bound
  // leaves room for a full tag and size at each step.
  for (std::size_t at = 12; at + 8 <= lossy.size();) {
    const std::uint32_t size = lossy[at + 4] | lossy[at + 5] << 8 | lossy[at + 6] << 16 |
                               static_cast<std::uint32_t>(lossy[at + 7]) << 24;
    if (std::string_view(reinterpret_cast<const char*>(&lossy[at]), 4) == "VP8 ") {
      picture.assign(lossy.begin() + at + 8, lossy.begin() + at + 8 + size);
    }
    // An odd size is followed by a padding byte; without the last term the walk would lose the
    // chunk boundary.
    at += 8 + size + size % 2;
  }
  // The key frame header holds the size at bytes 6 to 9 (14 bits each, scale 0).
  picture[6] = static_cast<std::uint8_t>(width), picture[7] = static_cast<std::uint8_t>(width >> 8);
  picture[8] = static_cast<std::uint8_t>(height),
  picture[9] = static_cast<std::uint8_t>(height >> 8);
  Bytes header = {0x10, 0, 0, 0};  // alpha
  put24(header, width - 1);
  put24(header, height - 1);
  Bytes body = riff_chunk("VP8X", header);
  const Bytes alpha = riff_chunk("ALPH", {1});
  const Bytes frame = riff_chunk("VP8 ", picture);
  body.insert(body.end(), alpha.begin(), alpha.end());
  body.insert(body.end(), frame.begin(), frame.end());
  return riff_webp(body);
}

// An animated WebP's extended header declaring a canvas of `width` x `height`, with no frame.
Bytes webp_canvas(std::uint32_t width, std::uint32_t height) {
  return webp_animation(width, height, {});
}

// A 24-bit BMP header declaring `width` x `height` with no pixel data after it.
Bytes bmp_header(std::int32_t width, std::int32_t height) {
  Bytes out = {'B', 'M'};
  // File size and pixel offset are both 54, the 14-byte file header plus the 40-byte info header,
  // so the pixels would start where the file ends.
  put32(out, 54, true);
  put32(out, 0, true);
  put32(out, 54, true);
  put32(out, 40, true);
  put32(out, static_cast<std::uint32_t>(width), true);
  // The cast keeps the bit pattern of a negative number, so a height of -2441, which means rows
  // stored top down, becomes 0xFFFFF677.
  put32(out, static_cast<std::uint32_t>(height), true);
  out.insert(out.end(), {1, 0, 24, 0});
  for (int i = 0; i < 6; ++i) put32(out, 0, true);
  return out;
}

// `jpeg` with an EXIF block holding orientation `orientation` inserted right after its start.
Bytes with_orientation(const Bytes& jpeg, std::uint16_t orientation) {
  // An Exif tag, a big-endian TIFF header (MM, 42, offset 8) and a directory with one entry: tag
  // 0x0112, type 3 (16-bit), count 1. The value appended next must therefore be big-endian too.
  Bytes exif = {'E', 'x', 'i', 'f', 0,    0,    'M', 'M', 0, 42, 0, 0,
                0,   8,   0,   1,   0x01, 0x12, 0,   3,   0, 0,  0, 1};
  exif.insert(exif.end(), {static_cast<std::uint8_t>(orientation >> 8),
                           static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0});
  // The segment length includes its own two bytes but not the marker: 32 bytes of data give 34.
  const std::size_t length = exif.size() + 2;
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                         static_cast<std::uint8_t>(length)});
  out.insert(out.end(), exif.begin(), exif.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

struct SizeCase {
  std::uint32_t width;
  std::uint32_t height;
  std::string extension;
  std::string mime;
  std::uint32_t preview_width;
  std::uint32_t preview_height;
};

TEST(ImagePreview, ScalesEveryFormatToFitWithoutEnlarging) {
  // The box is 640 x 480 and the smaller ratio wins: 100 x 1000 scales by 0.48 to 48 x 480.
  // Pictures that already fit keep their size. 5000 x 2 would come to 640 x 0.256, so the short
  // side is held at 1.
  const std::vector<SizeCase> cases = {
      {4000, 3000, "jpg", "image/jpeg", 640, 480}, {300, 200, "png", "image/png", 300, 200},
      {1000, 100, "png", "image/png", 640, 64},    {1000, 100, "gif", "image/gif", 640, 64},
      {1000, 100, "webp", "image/webp", 640, 64},  {1000, 100, "bmp", "image/bmp", 640, 64},
      {100, 1000, "jpg", "image/jpeg", 48, 480},   {2, 2, "png", "image/png", 2, 2},
      {5000, 2, "bmp", "image/bmp", 640, 1},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.extension + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    const Decoded preview = preview_of(request(solid(c.width, c.height, c.extension), c.mime));
    EXPECT_EQ(preview.width, c.preview_width);
    EXPECT_EQ(preview.height, c.preview_height);
  }
}

TEST(ImagePreview, KeepsTheColoursOfEveryFormat) {
  for (const auto& [extension, mime] :
       std::vector<std::pair<std::string, std::string>>{{"jpg", "image/jpeg"},
                                                        {"png", "image/png"},
                                                        {"gif", "image/gif"},
                                                        {"webp", "image/webp"},
                                                        {"bmp", "image/bmp"}}) {
    SCOPED_TRACE(extension);
    const Decoded preview =
        preview_of(request(make_image("color=c=0xC02040:s=64x32", extension), mime));
    ASSERT_EQ(preview.image.rgb.size(), 64u * 32 * 3);
    const std::uint8_t* middle = preview.image.rgb.data() + (16 * 64 + 32) * 3;
    // The answer is a JPEG, so colours may drift a little; 12 steps per channel leave room for
    // that but not for swapped channels.
    EXPECT_NEAR(middle[0], 0xC0, 12);
    EXPECT_NEAR(middle[1], 0x20, 12);
    EXPECT_NEAR(middle[2], 0x40, 12);
  }
}

TEST(ImagePreview, TurnsRotatedJpegsUprightBeforeFitting) {
  // Red left half, blue right half; orientation 6 asks for a quarter turn clockwise, which puts
  // the red half on top.
  const Bytes jpeg =
      make_image("color=c=red:s=500x600[a];color=c=blue:s=500x600[b];[a][b]hstack", "jpg");
  const Decoded upright = preview_of(request(with_orientation(jpeg, 6), "image/jpeg"));
  // 1000 x 600 turned is 600 x 1000, which fits 640 x 480 as 288 x 480 (not 640 x 384).
  EXPECT_EQ(upright.width, 288u);
  EXPECT_EQ(upright.height, 480u);
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    return upright.image.rgb.data() + (static_cast<std::size_t>(y) * upright.width + x) * 3;
  };
  EXPECT_GT(pixel(144, 60)[0], 200);
  EXPECT_LT(pixel(144, 60)[2], 60);
  EXPECT_GT(pixel(144, 420)[2], 200);
  EXPECT_LT(pixel(144, 420)[0], 60);

  // Orientation 8 turns the other way: blue on top.
  const Decoded other = preview_of(request(with_orientation(jpeg, 8), "image/jpeg"));
  EXPECT_GT(other.image.rgb[(60 * other.width + 144) * 3 + 2], 200);
  // Orientation 1 (and an out-of-range value) leaves it as it is.
  for (std::uint16_t value : {1, 9}) {
    const Decoded same = preview_of(request(with_orientation(jpeg, value), "image/jpeg"));
    EXPECT_EQ(same.width, 640u);
    EXPECT_EQ(same.height, 384u);
  }
}

TEST(ImagePreview, OrientationsMapEveryCorner) {
  // A 3 x 2 image whose pixels are numbered 0..5 in reading order.
  raster_codec::Image image;
  image.width = 3;
  image.height = 2;
  for (std::uint8_t i = 0; i < 6; ++i) image.rgb.insert(image.rgb.end(), {i, i, i});
  struct Case {
    int orientation;
    std::uint32_t width;
    std::vector<std::uint8_t> order;
  };
  // Orientations 5 to 8 swap the sides, so the width becomes 2. For 6, the rows 0 1 2 and 3 4 5
  // turn clockwise into 3 0, 4 1 and 5 2.
  const std::vector<Case> cases = {
      {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}}, {3, 3, {5, 4, 3, 2, 1, 0}},
      {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}}, {6, 2, {3, 0, 4, 1, 5, 2}},
      {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const raster_codec::Image turned = raster_codec::apply_orientation(image, c.orientation);
    EXPECT_EQ(turned.width, c.width);
    std::vector<std::uint8_t> order;
    for (std::size_t i = 0; i < turned.rgb.size(); i += 3) order.push_back(turned.rgb[i]);
    EXPECT_EQ(order, c.order);
  }
}

// The header-only files hold no pixels, so getting this message rather than a decoding error shows
// that the check runs before pixel data is needed.
TEST(ImagePreview, PixelLimitIsCheckedOnTheHeader) {
  // 16384 x 2442 = 40009728 pixels: refused from the header alone.
  EXPECT_EQ(render_error(request(png_header(16384, 2442), "image/png")),
            "raster dimensions exceed limit");
  // Zero-sized images are refused the same way.
  EXPECT_EQ(render_error(request(bmp_header(0, 10), "image/bmp")),
            "raster dimensions exceed limit");
}

// One row more at this width is the refused case above, so the two tests pin the limit from both
// sides. The scale 640 / 16384 turns 2441 rows into 95.35, rounded to 95.
TEST(ImagePreview, LargestAllowedImagePasses) {
  // 16384 x 2441 = 39993344 pixels.
  const Bytes png = solid(16384, 2441, "png", {"-pix_fmt", "rgb24"});
  const Decoded preview = preview_of(request(png, "image/png"));
  EXPECT_EQ(preview.width, 640u);
  EXPECT_EQ(preview.height, 95u);
}

// Calls the decoder directly, so the lossless colours can be compared exactly. The first frame
// covers x 8 to 23 and y 4 to 19; the second would paint the whole canvas blue, so a blue pixel
// would show that it had been drawn.
TEST(ImagePreview, AnAnimatedWebpShowsItsFirstFrameOnABlackCanvas) {
  const Bytes animation = webp_animation(
      64, 48, {{8, 4, 16, 16, {200, 30, 60, 255}}, {0, 0, 64, 48, {0, 0, 255, 255}}});
  const raster_codec::Image image =
      raster_codec::open(raster_codec::Format::webp, animation, {})->decode();
  ASSERT_EQ(image.width, 64u);
  ASSERT_EQ(image.height, 48u);
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* at = image.rgb.data() + (static_cast<std::size_t>(y) * 64 + x) * 3;
    return std::vector<int>{at[0], at[1], at[2]};
  };
  for (auto [x, y] : {std::pair{8u, 4u}, {23u, 19u}, {15u, 10u}}) {
    EXPECT_EQ(pixel(x, y), (std::vector<int>{200, 30, 60})) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{7u, 4u}, {24u, 19u}, {8u, 20u}, {63u, 47u}, {0u, 0u}}) {
    EXPECT_EQ(pixel(x, y), (std::vector<int>{0, 0, 0})) << x << "," << y;
  }
}

// What the WebP decoder holds decides: the RGB image (3 bytes per canvas pixel) plus what the
// library needs for the bitstream (4 bytes per pixel of a lossless one, 5 of a lossy one with
// alpha), within 268435456 bytes.
TEST(ImagePreview, WebpDecodingStaysWithinTheDecoderMemoryLimit) {
  constexpr std::string_view kMemory = "image decoder memory limit exceeded";
  const Rgba red{200, 30, 60, 255};
  struct Case {
    std::string name;
    Bytes image;
    std::string error;  // empty: previewed
  };
  // The canvas image takes 39993344 x 3 = 119980032 bytes. A 16 x 16 first frame adds 1024 and
  // fits, while 16383 x 2441 adds 159963612 and does not; the large second frame of the first case
  // is not counted. Stills need 7 bytes per pixel when lossless, so 16383 x 2340 comes to
  // 268353540, just under the limit, and 8 per pixel when lossy with alpha.
  const std::vector<Case> cases = {
      {"animation, small first frame on the largest canvas",
       webp_animation(16384, 2441, {{0, 0, 16, 16, red}, {0, 0, 16384, 2441, red}}), ""},
      {"animation, first frame as large as the canvas",
       webp_animation(16384, 2441, {{0, 0, 16383, 2441, red}}), std::string(kMemory)},
      {"still lossless, 40 megapixels", riff_webp(lossless_solid(16383, 2441, red)),
       std::string(kMemory)},
      {"still lossless, 38 megapixels", riff_webp(lossless_solid(16383, 2340, red)), ""},
      {"still lossy with alpha, 40 megapixels", lossy_with_alpha_header(16382, 2440),
       std::string(kMemory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(preview_of(request(c.image, "image/webp")).width, 640u);
    } else {
      EXPECT_EQ(render_error(request(c.image, "image/webp")), c.error);
    }
  }
}

TEST(ImagePreview, DecompressionBombsAreRefusedBeforeDecoding) {
  Bytes jpeg = solid(16, 16, "jpg");
  // Rewrite the frame header's size to 60000 x 60000.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      // Marker, segment length and precision take five bytes, then come height and width, high
      // byte first: 60000 is 0xEA60.
      jpeg[i + 5] = 0xEA, jpeg[i + 6] = 0x60, jpeg[i + 7] = 0xEA, jpeg[i + 8] = 0x60;
      break;
    }
  }
  struct Case {
    Bytes image;
    std::string mime;
    std::string error;
  };
  // Two limits apply: 16384 per side and the pixel total. 16384 x 16384 passes the first and fails
  // the second. PNG reports an oversized side in libpng's words. A negative BMP height counts by
  // its magnitude, so 2441 rows pass both limits and the missing pixels are what is reported.
  const std::vector<Case> cases = {
      {png_header(20000, 10), "image/png", "Image width exceeds user limit in IHDR"},
      {png_header(16384, 16384), "image/png", "raster dimensions exceed limit"},
      {gif_header(20000, 10), "image/gif", "image dimensions exceed decoder limits"},
      {gif_header(16384, 16384), "image/gif", "raster dimensions exceed limit"},
      {webp_canvas(16384, 16384), "image/webp", "raster dimensions exceed limit"},
      {webp_canvas(16385, 10), "image/webp", "image dimensions exceed decoder limits"},
      {bmp_header(20000, 10), "image/bmp", "image dimensions exceed decoder limits"},
      {bmp_header(16384, -2441), "image/bmp", "truncated BMP pixel data"},
      {jpeg, "image/jpeg", "image dimensions exceed decoder limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime + " " + std::to_string(c.image.size()));
    EXPECT_EQ(render_error(request(c.image, c.mime)), c.error);
  }
}

// The content is identified by its bytes and compared with the MIME type. TIFF is recognised
// although no request may ask for it, so it is a mismatch, while plain text matches no format and
// gets a different message.
TEST(ImagePreview, RefusesContentOfAnotherFormat) {
  const Bytes png = solid(8, 8, "png");
  EXPECT_EQ(render_error(request(png, "image/jpeg")), "raster type mismatch");
  const Bytes tiff = {'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(render_error(request(tiff, "image/png")), "raster type mismatch");
  const Bytes text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(render_error(request(text, "image/png")), "unsupported image format");
  // Signature and IHDR take 33 bytes, so 40 cuts into the next chunk. The wording of the error is
  // left open here.
  const Bytes truncated(png.begin(), png.begin() + 40);
  EXPECT_NE(render_error(request(truncated, "image/png")), "");
}

TEST(ImagePreview, RequestChecks) {
  const Bytes png = solid(8, 8, "png");
  const std::string data = codec::base64_encode(png);
  struct Case {
    std::string request;
    std::string error;
  };
  // MIME types must match exactly, in lower case and without aliases. Page must be 1 and time 0.
  // Empty data is refused with the same message as an oversized request, and seven base64
  // characters fail because the length is not a multiple of 4.
  const std::vector<Case> cases = {
      {request(png, "IMAGE/PNG"), "unsupported raster type"},
      {request(png, "image/jpg"), "unsupported raster type"},
      {request(png, "image/tiff"), "unsupported raster type"},
      {request(png, "image/png", 0), "invalid raster page"},
      {request(png, "image/png", 2), "invalid raster page"},
      {request(png, "image/png", 1, 5), "invalid raster page"},
      {R"({"data_base64":"","mime":"image/png","page":1,"time_seconds":0})",
       "preview input too large"},
      {R"({"data_base64":"iVBORw0","mime":"image/png","page":1,"time_seconds":0})",
       "invalid base64 length"},
      {std::string(image_preview::kMaxRequestBytes + 1, ' '), "preview input too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    EXPECT_EQ(render_error(c.request), c.error);
  }
  // Only part of the parser's message is checked. Together these cases show a strict reader: a
  // field may be neither missing nor repeated, and unknown fields or text after the closing brace
  // are refused.
  EXPECT_THAT(render_error(R"({"data_base64":")" + data + R"(","mime":"image/png","page":1})"),
              HasSubstr("missing field `time_seconds`"));
  EXPECT_THAT(render_error(request(png, "image/png") + "x"), HasSubstr("trailing"));
  EXPECT_THAT(render_error(R"({"data_base64":")" + data +
                           R"(","mime":"image/png","page":1,"time_seconds":0,"x":1})"),
              HasSubstr("unknown field `x`"));
  EXPECT_THAT(render_error(R"({"data_base64":")" + data +
                           R"(","mime":"image/png","page":1,"page":1,"time_seconds":0})"),
              HasSubstr("duplicate field `page`"));
  // The array form in field order is read too.
  const Decoded preview = preview_of(R"([")" + data + R"(","image/png",1,0])");
  EXPECT_EQ(preview.width, 8u);
}

std::string binary() { return VELNOR_COMPUTE_BINARY; }

// Runs the program itself with the request on stdin. The expected text comes from render() in this
// process, so the test relies on the same input giving the same JPEG bytes in both. Stdout must
// hold the compact JSON and nothing else, not even a final newline.
TEST(ImagePreviewMode, WritesTheExactCompactAnswer) {
  const std::string text = request(solid(320, 240, "png"), "image/png");
  support::RunOptions options;
  options.argv = {binary(), "image-preview"};
  options.stdin_text = text;
  const support::RunResult result = support::run(options);
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "");
  const image_preview::PreviewImage expected = image_preview::render(text);
  EXPECT_EQ(result.stdout_text,
            R"({"mime":"image/jpeg","data_base64":")" + expected.data_base64 + R"("})");
  const Bytes jpeg = codec::base64_decode(expected.data_base64);
  auto decoder = raster_codec::open(raster_codec::Format::jpeg, jpeg, {});
  EXPECT_EQ(decoder->width(), 320u);
  EXPECT_EQ(decoder->height(), 240u);
}

// The run on an 8 x 8 PNG measures what the process costs by itself; the peak of a large run may
// exceed it by at most the decoder limit of 256 MiB. Refused images are held to the same bound, so
// a refusal may not first use up the memory it denies.
TEST(ImagePreviewMode, LargeWebpsPeakWithinTheDecoderLimit) {
  constexpr std::uint64_t kDecoderLimit = 268435456;
  const support::MeasuredRun baseline =
      support::run_measured({binary(), "image-preview"}, request(solid(8, 8, "png"), "image/png"));
  ASSERT_EQ(baseline.result.exit_status, 0) << baseline.result.stderr_text;
  const Rgba red{200, 30, 60, 255};
  struct Case {
    std::string name;
    Bytes image;
    int exit_status;  // 0 previewed, 1 refused
  };
  const std::vector<Case> cases = {
      {"animation, small first frame",
       webp_animation(16384, 2441, {{0, 0, 16, 16, red}, {0, 0, 16384, 2441, red}}), 0},
      {"animation, full first frame", webp_animation(16384, 2441, {{0, 0, 16383, 2441, red}}), 1},
      {"still lossless, 40 megapixels", riff_webp(lossless_solid(16383, 2441, red)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const support::MeasuredRun run =
        support::run_measured({binary(), "image-preview"}, request(c.image, "image/webp"));
    EXPECT_EQ(run.result.exit_status, c.exit_status) << run.result.stderr_text;
    EXPECT_LE(run.peak_resident_bytes, baseline.peak_resident_bytes + kDecoderLimit)
        << "baseline " << baseline.peak_resident_bytes;
  }
}

// From empty input to the pixel limit, the caller sees exit status 1, an empty stdout and the same
// line. The specific messages that render() throws must not reach stderr.
TEST(ImagePreviewMode, FailuresWriteOnlyTheFixedLine) {
  const std::vector<std::string> inputs = {"", "{}", request(solid(8, 8, "png"), "image/jpeg"),
                                           request(png_header(16384, 2442), "image/png")};
  for (const std::string& input : inputs) {
    support::RunOptions options;
    options.argv = {binary(), "image-preview"};
    options.stdin_text = input;
    const support::RunResult result = support::run(options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "Preview computation failed.\n");
  }
}

}  // namespace
