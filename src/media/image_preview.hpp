// The image-preview child protocol: one preview request on standard input, one JPEG preview of at
// most 640 x 480 on standard output. Untrusted images are decoded only in this short-lived child,
// which limits its own CPU time, file size, descriptors and wall-clock time before it reads
// anything.
//
// run_stdio runs before any async runtime exists, on the process's only thread; render is pure
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace image_preview {

// The request: an image file in standard base64, its declared type, and the page and time of the
// image to preview (only page 1 at time 0 exists for raster images).
struct Preview {
  std::string data_base64;
  std::string mime;
  std::uint32_t page = 0;
  std::uint32_t time_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(Preview, (), (data_base64, mime, page, time_seconds))

// The answer: always a JPEG.
struct PreviewImage {
  std::string mime;
  std::string data_base64;
};
BOOST_DESCRIBE_STRUCT(PreviewImage, (), (mime, data_base64))

// Longest request text: the base64 length of 20 MiB plus 1024.
inline constexpr std::size_t kMaxRequestBytes = 27963052;
// Longest answer text.
inline constexpr std::size_t kMaxAnswerBytes = 1398232;

// Reads one request from standard input and writes its preview to standard output, compact and
// without a line break. Fails (nothing written) with the limit, reader, render or write error.
void run_stdio();

// The preview of the request text `request`; fails with the first refused check or the image
// library's message.
PreviewImage render(std::string_view request);

}  // namespace image_preview
