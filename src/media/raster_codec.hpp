// Raster images for previews: recognising a file's format by its signature, decoding JPEG, PNG,
// GIF, WebP and BMP into 8-bit RGB under fixed limits, turning the image upright by its EXIF
// orientation, scaling it down, and encoding it as JPEG.
//
// Decoding is in two steps so that nothing large is allocated before the caller has looked at the
// dimensions: open() reads only the header (and refuses dimensions above the decoder limits), and
// Decoder::decode() checks its allocation limit before it allocates the pixels. The decoders of
// libjpeg, libpng, giflib and libwebp write nothing to standard error; their failures become
// errors::Error with the library's message. The BMP reader is our own.
//
// Everything here is stateless apart from a Decoder, which belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace raster_codec {

// Every format that signatures are known for; only the first five can be decoded.
enum class Format {
  jpeg,
  png,
  gif,
  webp,
  bmp,
  tiff,
  ico,
  pnm,
  qoi,
  farbfeld,
  openexr,
  hdr,
  dds,
  avif
};

// The decoder limits: dimensions checked on the header, allocation checked before decoding.
struct Limits {
  std::uint32_t max_width = 16384;
  std::uint32_t max_height = 16384;
  std::uint64_t max_alloc = 268435456;
};

// An image in 8-bit RGB, rows top to bottom, no padding: rgb.size() == width * height * 3.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// The format whose published signature `bytes` begin with, or nullopt.
std::optional<Format> identify(std::span<const std::uint8_t> bytes);

// A decoder over an image file whose header has been read.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // The EXIF orientation (1 to 8) found in the file's metadata; 1 without any.
  virtual int orientation() const = 0;
  // Decodes the image (the first frame of an animated one) into RGB; fails with the library's
  // message, or "image decoder memory limit exceeded" before allocating more than the limit.
  virtual Image decode() = 0;
};

// Reads the header of `bytes` as `format` (one of the five decodable ones). The bytes must outlive
// the decoder. Fails with "image dimensions exceed decoder limits" or the library's message.
std::unique_ptr<Decoder> open(Format format, std::span<const std::uint8_t> bytes,
                              const Limits& limits);

// The orientation tag (0x0112) of an EXIF block (a TIFF structure, optionally led by
// "Exif\0\0"); 1 when absent, malformed or out of range.
int exif_orientation(std::span<const std::uint8_t> exif);

// `image` turned by EXIF orientation `orientation` (rotations and mirrors; 1 and unknown values
// leave it as it is).
Image apply_orientation(Image image, int orientation);

// The largest size within max_width x max_height with the aspect ratio of width x height (each
// side at least 1); never larger than the source.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t max_width,
                                                   std::uint32_t max_height);

// `image` scaled down by area averaging to fit within min(width, max_width) x
// min(height, max_height); an image that already fits is returned as it is.
Image thumbnail(Image image, std::uint32_t max_width, std::uint32_t max_height);

// The baseline JPEG of `image` at `quality` (1 to 100); fails with libjpeg's message.
std::vector<std::uint8_t> encode_jpeg(const Image& image, int quality);

}  // namespace raster_codec
