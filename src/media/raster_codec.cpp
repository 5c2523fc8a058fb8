/*
 * Decodes JPEG, PNG, GIF, WebP and BMP data held in memory into packed 8-bit RGB, and turns,
 * shrinks and JPEG-encodes such images. A decoder's constructor reads only the headers, checks the
 * dimensions against the limits and finds the orientation; decode() then checks the allocation
 * limit before it creates the image. Decoders keep a view of the input, so the bytes must outlive
 * them, and the JPEG, PNG and GIF ones consume a stream, so decode() is called once. The
 * orientation is reported but not applied: passing it to apply_orientation is the caller's step.
 * Failures surface as exceptions, including those that start in a C callback.
 */
#include "media/raster_codec.hpp"

// The C image libraries report failures through callbacks that must not return; libjpeg and
// libpng are left with longjmp back into the function that called them (C frames cannot carry a
// C++ exception). Every such function keeps the objects it owns outside the jumped-over frames.
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "core/errors.hpp"

namespace raster_codec {
namespace {

constexpr std::string_view kDimensionLimit = "image dimensions exceed decoder limits";
constexpr std::string_view kMemoryLimit = "image decoder memory limit exceeded";

[[noreturn]] void fail(std::string_view message) { throw errors::fixed_message(message); }

// Prefixes that contain a NUL byte must be passed with an explicit length, since a plain literal
// would end at the first NUL. Input shorter than the prefix is a mismatch and is not read.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

// Both limits are inclusive: a width equal to max_width passes.
void check_dimensions(std::uint64_t width, std::uint64_t height, const Limits& limits) {
  if (width > limits.max_width || height > limits.max_height) fail(kDimensionLimit);
}

// The decoded image of `width` x `height` at `bytes_per_pixel` in the library's own layout must
// stay within the allocation limit.
void reserve(const Limits& limits, std::uint64_t width, std::uint64_t height,
             std::uint64_t bytes_per_pixel) {
  // A need equal to the limit still passes. For example 4000 by 3000 at 3 bytes asks for
  // 36,000,000 bytes.
  if (width * height * bytes_per_pixel > limits.max_alloc) fail(kMemoryLimit);
}

// What libwebp holds per pixel of a bitstream while it decodes it, beside the image it writes: a
// lossless bitstream is decoded whole into 32-bit pixels first; a lossy one with alpha keeps an
// alpha plane and, when that plane is compressed losslessly, can decode it into 32-bit pixels too.
std::uint64_t webp_working_bytes(const WebPBitstreamFeatures& features) {
  constexpr int kLossless = 2;
  if (features.format == kLossless) return 4;
  // One byte for the alpha plane plus four for the 32-bit pixels it may be decoded through. With
  // the 3 output bytes, a lossy 100 by 100 image with alpha is charged 10,000 * 8 = 80,000 bytes.
  return features.has_alpha ? 5 : 0;
}

// The black fill is part of the result: pixels a decoder skips, such as transparent GIF pixels or
// BMP indexes beyond the palette, stay as they are set here.
Image blank(std::uint32_t width, std::uint32_t height) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
  return image;
}

// Assembled byte by byte, so p needs no alignment. The bytes 2A 00 give 42 when little and 10752
// otherwise. The caller must have checked that two bytes are there.
std::uint16_t read16(const std::uint8_t* p, bool little) {
  return little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t read32(const std::uint8_t* p, bool little) {
  // Each byte is widened to unsigned 32 bits first; as a plain int, a top byte of 128 or more
  // would be shifted into the sign bit.
  return little ? (std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                   (std::uint32_t{p[3]} << 24))
                : ((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

// ---------------------------------------------------------------------------------------------
// JPEG (libjpeg-turbo)

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to this manager, and jpeg_error_exit
  // casts it to the whole JpegError.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that this callback does not return. It formats the text while the library's
// state is still intact, then jumps to the latest setjmp on this buffer. That is valid only while
// the function that called setjmp is still running, so each function that calls into the library
// sets its own jump point.
void jpeg_error_exit(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Warnings (a truncated scan, extra bytes) are not failures and must not reach standard error.
void jpeg_quiet(j_common_ptr) {}

void init_jpeg_errors(JpegError& error) {
  // Fills in the complete default manager, so the two replacements have to follow it.
  jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_error_exit;
  error.manager.output_message = jpeg_quiet;
  error.message[0] = '\0';
}

// The library structure points at error_ inside the same object, so a decoder must stay at its
// address; open() creates it on the heap and hands out only the pointer.
class JpegDecoder final : public Decoder {
 public:
  JpegDecoder(std::span<const std::uint8_t> bytes, const Limits& limits) : limits_(limits) {
    init_jpeg_errors(error_);
    info_.err = &error_.manager;
    // setjmp returns 0 when first passed and 1 after a library error. The destructor does not run
    // for a constructor that throws, so the decompressor is destroyed here; created_ tells whether
    // there is one yet.
    if (setjmp(error_.jump)) {
      if (created_) jpeg_destroy_decompress(&info_);
      fail(error_.message);
    }
    jpeg_create_decompress(&info_);
    created_ = true;
    // Sets the library's own memory budget. The later call of reserve counts only decoded samples,
    // not libjpeg's working buffers.
    info_.mem->max_memory_to_use = static_cast<long>(limits.max_alloc);
    jpeg_mem_src(&info_, bytes.data(), static_cast<unsigned long>(bytes.size()));
    // Has to come before jpeg_read_header, because libjpeg discards APP1 segments it was not asked
    // to keep. 0xFFFF keeps a segment of any length whole.
    jpeg_save_markers(&info_, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&info_, TRUE);
    for (jpeg_saved_marker_ptr marker = info_.marker_list; marker != nullptr;
         marker = marker->next) {
      const std::span<const std::uint8_t> data(marker->data, marker->data_length);
      // APP1 also carries other metadata such as XMP, so the signature is checked; the first Exif
      // segment decides.
      if (marker->marker == JPEG_APP0 + 1 && starts_with(data, std::string_view("Exif\0\0", 6))) {
        orientation_ = exif_orientation(data);
        break;
      }
    }
    // Not done through check_dimensions, because the decompressor has to be destroyed before the
    // exception leaves the constructor.
    if (info_.image_width > limits.max_width || info_.image_height > limits.max_height) {
      jpeg_destroy_decompress(&info_);
      created_ = false;
      fail(kDimensionLimit);
    }
  }
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&info_);
  }

  std::uint32_t width() const override { return info_.image_width; }
  std::uint32_t height() const override { return info_.image_height; }
  int orientation() const override { return orientation_; }

  Image decode() override {
    reserve(limits_, info_.image_width, info_.image_height,
            static_cast<std::uint64_t>(info_.num_components));
    const bool cmyk = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
    // Adobe writes CMYK inverted, and the Adobe marker is how such files say so.
    const bool inverted = info_.saw_Adobe_marker;
    Image image = blank(info_.image_width, info_.image_height);
    // Used only for CMYK rows, as RGB rows go straight into the image. Both buffers are created
    // before setjmp, so a jump back does not skip over their construction and the exception frees
    // them.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(info_.image_width) * 4);
    // The constructor's jump point ended when it returned, so a new one is set. Nothing is
    // destroyed here because the object is complete and its destructor will do it.
    if (setjmp(error_.jump)) fail(error_.message);
    // Takes effect only between reading the header and starting decompression. libjpeg converts
    // YCCK to CMYK but not CMYK to RGB, so the last step is done by hand below.
    info_.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&info_);
    while (info_.output_scanline < info_.output_height) {
      // Taken before the read, because jpeg_read_scanlines advances output_scanline.
      const JDIMENSION line = info_.output_scanline;
      std::uint8_t* target = image.rgb.data() + static_cast<std::size_t>(line) * image.width * 3;
      JSAMPROW rows[1] = {cmyk ? row.data() : target};
      jpeg_read_scanlines(&info_, rows, 1);
      if (cmyk) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
          unsigned c = row[x * 4], m = row[x * 4 + 1], y = row[x * 4 + 2], k = row[x * 4 + 3];
          // After this step 255 means no ink in both variants, so colour times black gives the
          // light that remains. For example c = 200 and k = 128 give 200 * 128 / 255 = 100 for
          // red; a file that is not inverted reaches the same values from 55 and 127.
          if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
          target[x * 3] = static_cast<std::uint8_t>(c * k / 255);
          target[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
          target[x * 3 + 2] = static_cast<std::uint8_t>(y * k / 255);
        }
      }
    }
    jpeg_finish_decompress(&info_);
    return image;
  }

 private:
  Limits limits_;
  JpegError error_;
  jpeg_decompress_struct info_{};
  bool created_ = false;
  int orientation_ = 1;
};

// ---------------------------------------------------------------------------------------------
// PNG (libpng)

struct PngReader {
  // One PngReader serves as both the error pointer and the I/O pointer of libpng. The read
  // position never passes the end of bytes, which png_read_bytes relies on when it subtracts.
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  std::jmp_buf jump;
  char message[256];
  // The first warning: libpng gives the reason for a refused header only as a warning.
  char warning[256];
};

PngReader* reader_of(png_structp png) { return static_cast<PngReader*>(png_get_error_ptr(png)); }

// Must not return to libpng. The text is copied, cut to the buffer's size if need be, before the
// jump; for a refused header the earlier warning replaces the general message.
void png_failure(png_structp png, png_const_charp message) {
  PngReader* reader = reader_of(png);
  const bool header = std::strcmp(message, "Invalid IHDR data") == 0 && reader->warning[0] != 0;
  std::snprintf(reader->message, sizeof reader->message, "%s", header ? reader->warning : message);
  std::longjmp(reader->jump, 1);
}

// Later warnings are dropped, and none reaches standard error.
void png_quiet(png_structp png, png_const_charp message) {
  PngReader* reader = reader_of(png);
  if (reader->warning[0] == 0) {
    std::snprintf(reader->warning, sizeof reader->warning, "%s", message);
  }
}

void png_read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when all requested bytes are there.
  if (reader->bytes.size() - reader->at < length) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, reader->bytes.data() + reader->at, length);
  reader->at += length;
}

// The orientation of a PNG's "eXIf" chunk, found by walking the chunks up to the image end.
int png_orientation(std::span<const std::uint8_t> bytes) {
  // Skips the 8-byte signature. The caller has already had libpng read the header, so at least
  // that much exists and the subtraction in the loop cannot wrap.
  std::size_t at = 8;
  while (bytes.size() - at >= 12) {
    const std::uint32_t length = read32(bytes.data() + at, false);
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, 12 bytes beside
    // the data. This test keeps the position within the input: a 13-byte IHDR moves it from 8 to 8
    // + 12 + 13 = 33.
    if (length > bytes.size() - at - 12) break;
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    if (type == "eXIf") return exif_orientation(bytes.subspan(at + 8, length));
    if (type == "IEND") break;
    at += 12 + static_cast<std::size_t>(length);
  }
  return 1;
}

// libpng keeps the address of reader_, so the object must not move. Reading is split at the first
// image data chunk: the constructor reads up to it and decode() goes on from there.
class PngDecoder final : public Decoder {
 public:
  PngDecoder(std::span<const std::uint8_t> bytes, const Limits& limits) : limits_(limits) {
    reader_.bytes = bytes;
    reader_.message[0] = '\0';
    reader_.warning[0] = '\0';
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader_, png_failure, png_quiet);
    // When either creation fails info_ stays null, so the single check below covers both cases.
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    // A constructor that throws runs no destructor: every failure here releases the decoder.
    if (info_ == nullptr) {
      release();
      fail("cannot create PNG decoder");
    }
    if (setjmp(reader_.jump)) {
      release();
      // The message lives in this object and not in libpng's structures, so it is still there
      // after release().
      fail(reader_.message);
    }
    png_set_read_fn(png_, &reader_, png_read_bytes);
    // libpng itself refuses an oversized header during png_read_info, so the limits must be set
    // first. The error text is then the library's own and not kDimensionLimit.
    png_set_user_limits(png_, limits.max_width, limits.max_height);
    png_read_info(png_, info_);
    // Walks the raw bytes instead of asking libpng, because an eXIf chunk may stand after the
    // image data, which png_read_info does not reach.
    orientation_ = png_orientation(bytes);
  }
  ~PngDecoder() override { release(); }

  std::uint32_t width() const override { return png_get_image_width(png_, info_); }
  std::uint32_t height() const override { return png_get_image_height(png_, info_); }
  int orientation() const override { return orientation_; }

  Image decode() override {
    const int depth = png_get_bit_depth(png_, info_);
    const int type = png_get_color_type(png_, info_);
    std::uint64_t samples = png_get_channels(png_, info_);
    // A palette image has one channel in the file but expands to RGB, or to RGBA when it has a
    // transparency chunk, so its channel count would be too low.
    if (type == PNG_COLOR_TYPE_PALETTE) {
      samples = png_get_valid(png_, info_, PNG_INFO_tRNS) ? 4 : 3;
    }
    reserve(limits_, width(), height(), samples * (depth == 16 ? 2 : 1));
    Image image = blank(width(), height());
    std::vector<png_bytep> rows(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
      // libpng writes straight into the final image. It needs all row pointers at once because an
      // interlaced file returns to the same rows in several passes.
      rows[y] = image.rgb.data() + static_cast<std::size_t>(y) * image.width * 3;
    }
    // A fresh jump point, set after the image and row list exist so that the exception frees them;
    // the destructor releases libpng's structures.
    if (setjmp(reader_.jump)) fail(reader_.message);
    // Together these requests turn every colour type into 3 bytes per pixel: palettes and low
    // depths are expanded, 16-bit samples cut to 8, alpha dropped and gray tripled. They must all
    // be made before png_read_update_info, which computes the resulting row size.
    png_set_expand(png_);
    png_set_strip_16(png_);
    png_set_strip_alpha(png_);
    png_set_gray_to_rgb(png_);
    png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    // The row pointers are spaced exactly width * 3 bytes apart, so a longer row would run into
    // the next one, or past the buffer at the last row.
    if (png_get_rowbytes(png_, info_) != static_cast<std::size_t>(image.width) * 3) {
      png_error(png_, "unexpected PNG row layout");
    }
    png_read_image(png_, rows.data());
    return image;
  }

 private:
  // Works for a decoder that is only partly created, and clearing the handles makes a second call
  // do nothing.
  void release() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
    png_ = nullptr;
    info_ = nullptr;
  }

  Limits limits_;
  PngReader reader_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int orientation_ = 1;
};

// ---------------------------------------------------------------------------------------------
// GIF (giflib)

struct GifSource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

// Near the end it hands over what is left, and 0 after that; giflib takes a count below the
// request as a read error.
int gif_read(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t count =
      std::min(source->bytes.size() - source->at, static_cast<std::size_t>(length));
  std::memcpy(out, source->bytes.data() + source->at, count);
  source->at += count;
  return static_cast<int>(count);
}

[[noreturn]] void gif_fail(int code) {
  const char* message = GifErrorString(code);
  fail(message != nullptr ? message : "GIF decoding failed");
}

class GifDecoder final : public Decoder {
 public:
  GifDecoder(std::span<const std::uint8_t> bytes, const Limits& limits) : limits_(limits) {
    source_.bytes = bytes;
    int code = 0;
    gif_ = DGifOpen(&source_, gif_read, &code);
    if (gif_ == nullptr) gif_fail(code);
    // The destructor will not run after a throw here, so the file is closed first.
    if (static_cast<std::uint32_t>(gif_->SWidth) > limits.max_width ||
        static_cast<std::uint32_t>(gif_->SHeight) > limits.max_height) {
      DGifCloseFile(gif_, &code);
      fail(kDimensionLimit);
    }
  }
  ~GifDecoder() override {
    int code = 0;
    DGifCloseFile(gif_, &code);
  }

  std::uint32_t width() const override { return static_cast<std::uint32_t>(gif_->SWidth); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(gif_->SHeight); }
  int orientation() const override { return 1; }

  // The first frame drawn on a transparent canvas of the logical screen's size; what stays
  // transparent becomes black once the alpha is dropped.
  Image decode() override {
    // Counted at 4 bytes per pixel although the image stores 3, so a 1000 by 1000 screen is
    // charged 4,000,000 bytes.
    reserve(limits_, width(), height(), 4);
    // This constant is -1, which no pixel index equals, so without a control block every pixel
    // with a valid index is drawn.
    int transparent = NO_TRANSPARENT_COLOR;
    // Reads records in file order until the first image. A graphics control block applies to the
    // image after it, so the last one seen before that image wins; one that cannot be parsed is
    // ignored.
    for (;;) {
      GifRecordType record = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_, &record) == GIF_ERROR) gif_fail(gif_->Error);
      if (record == TERMINATE_RECORD_TYPE) fail("GIF contains no image");
      if (record == EXTENSION_RECORD_TYPE) {
        int function = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif_, &function, &block) == GIF_ERROR) gif_fail(gif_->Error);
        // The first byte of an extension block is its length, and the control data needs 4 bytes
        // after it.
        if (function == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
          GraphicsControlBlock control;
          if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
            transparent = control.TransparentColor;
          }
        }
        // An extension is a chain of sub-blocks ended by a null block. The chain must be read to
        // its end, or the next record type would be taken from the middle of it.
        while (block != nullptr) {
          if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) gif_fail(gif_->Error);
        }
        continue;
      }
      if (record == IMAGE_DESC_RECORD_TYPE) return first_frame(transparent);
    }
  }

 private:
  Image first_frame(int transparent) {
    if (DGifGetImageDesc(gif_) == GIF_ERROR) gif_fail(gif_->Error);
    const GifImageDesc& frame = gif_->Image;
    // The frame's own colour map takes precedence over the one shared by the whole file.
    const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif_->SColorMap;
    if (colors == nullptr) fail("GIF image has no color map");
    Image image = blank(width(), height());
    // One row of the frame, which may be wider than the canvas; the clipping happens per pixel
    // while drawing.
    std::vector<GifPixelType> line(static_cast<std::size_t>(std::max(frame.Width, 0)));
    const auto draw = [&](int row) {
      // Reads the next row of the stream whatever row number is passed. It comes before the range
      // check because rows outside the canvas must be consumed too, or later rows would be drawn
      // in the wrong place.
      if (DGifGetLine(gif_, line.data(), frame.Width) == GIF_ERROR) gif_fail(gif_->Error);
      const long y = static_cast<long>(frame.Top) + row;
      if (y < 0 || y >= static_cast<long>(image.height)) return;
      for (int x = 0; x < frame.Width; ++x) {
        const long column = static_cast<long>(frame.Left) + x;
        if (column < 0 || column >= static_cast<long>(image.width)) continue;
        const int index = line[static_cast<std::size_t>(x)];
        // The second test also keeps the lookups below within the colour map; such pixels stay
        // black.
        if (index == transparent || index >= colors->ColorCount) continue;
        std::uint8_t* pixel =
            image.rgb.data() + (static_cast<std::size_t>(y) * image.width + column) * 3;
        pixel[0] = colors->Colors[index].Red;
        pixel[1] = colors->Colors[index].Green;
        pixel[2] = colors->Colors[index].Blue;
      }
    };
    if (frame.Interlace) {
      // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4, then
      // 2, 6, then 1, 3, 5, 7, 9.
      constexpr int kStart[] = {0, 4, 2, 1};
      constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int row = kStart[pass]; row < frame.Height; row += kStep[pass]) draw(row);
      }
    } else {
      for (int row = 0; row < frame.Height; ++row) draw(row);
    }
    return image;
  }

  Limits limits_;
  GifSource source_;
  GifFileType* gif_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// WebP (libwebp, libwebpdemux)

[[noreturn]] void webp_fail(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      fail("WebP decoder out of memory");
    case VP8_STATUS_INVALID_PARAM:
      fail("invalid WebP decoding parameter");
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      fail("unsupported WebP feature");
    case VP8_STATUS_NOT_ENOUGH_DATA:
      fail("truncated WebP data");
    default:
      fail("invalid WebP data");
  }
}

class WebpDecoder final : public Decoder {
 public:
  WebpDecoder(std::span<const std::uint8_t> bytes, const Limits& limits)
      : bytes_(bytes), limits_(limits) {
    // For an animated file these features describe the canvas, not a single frame, so width() and
    // height() are the canvas size.
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features_);
    if (status != VP8_STATUS_OK) webp_fail(status);
    check_dimensions(static_cast<std::uint32_t>(features_.width),
                     static_cast<std::uint32_t>(features_.height), limits);
    const WebPData data{bytes.data(), bytes.size()};
    // A container that cannot be parsed here is no error: the orientation just stays 1 and
    // decode() judges the image data.
    if (WebPDemuxer* demux = WebPDemux(&data)) {
      WebPChunkIterator chunk;
      if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
        // The chunk may hold its data with or without the "Exif" signature in front;
        // exif_orientation takes both.
        orientation_ = exif_orientation({chunk.chunk.bytes, chunk.chunk.size});
        WebPDemuxReleaseChunkIterator(&chunk);
      }
      WebPDemuxDelete(demux);
    }
  }

  std::uint32_t width() const override { return static_cast<std::uint32_t>(features_.width); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(features_.height); }
  int orientation() const override { return orientation_; }

  Image decode() override {
    // The plain decoding call below does not handle animations, so they go through the demuxer.
    if (features_.has_animation) return first_frame();
    reserve(limits_, width(), height(), 3 + webp_working_bytes(features_));
    Image image = blank(width(), height());
    if (WebPDecodeRGBInto(bytes_.data(), bytes_.size(), image.rgb.data(), image.rgb.size(),
                          static_cast<int>(image.width * 3)) == nullptr) {
      fail("invalid WebP data");
    }
    return image;
  }

 private:
  // The first frame of an animation as it shows on its canvas: a first frame is always a key
  // frame, drawn on a fully transparent canvas without blending, so it is decoded straight into
  // a black canvas at its offset (the alpha channel is dropped). The library's animation decoder
  // would give the same pixels but hold two RGBA canvases while it does.
  Image first_frame() {
    const WebPData data{bytes_.data(), bytes_.size()};
    const std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data),
                                                                     WebPDemuxDelete);
    if (!demux) fail("invalid animated WebP data");
    WebPIterator frame;
    // Frames are counted from 1; 0 would ask for the last one.
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) fail("invalid animated WebP data");
    // Declared after demux, so it is destroyed first and the iterator is released while its
    // demuxer still exists.
    const std::unique_ptr<WebPIterator, void (*)(WebPIterator*)> release(&frame,
                                                                         WebPDemuxReleaseIterator);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) fail("cannot create WebP decoder");
    // The frame's bitstream must have the size the container states. The demuxer checked the
    // container's figures against the canvas, and the write position below relies on that check
    // covering the real pixels.
    if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &config.input) !=
            VP8_STATUS_OK ||
        config.input.width != frame.width || config.input.height != frame.height) {
      fail("invalid animated WebP data");
    }
    const std::uint64_t canvas = std::uint64_t{width()} * height();
    // Both sides of the frame were checked against the canvas, so neither is negative.
    const std::uint64_t pixels = static_cast<std::uint64_t>(config.input.width) *
                                 static_cast<std::uint64_t>(config.input.height);
    // The whole canvas is held at 3 bytes, but working memory is needed only for the frame. A 1000
    // by 1000 canvas with a lossless 200 by 100 frame needs 3,000,000 + 20,000 * 4 = 3,080,000
    // bytes.
    if (canvas * 3 + pixels * webp_working_bytes(config.input) > limits_.max_alloc) {
      fail(kMemoryLimit);
    }
    Image image = blank(width(), height());
    // The demuxer has checked that the frame lies within the canvas.
    const std::size_t stride = std::size_t{width()} * 3;
    config.output.colorspace = MODE_RGB;
    // libwebp writes into the image's own buffer, so there is no output buffer of the library to
    // free.
    config.output.is_external_memory = 1;
    // The frame's top left corner within the canvas. With a canvas 100 pixels wide and an offset
    // of x 10 and y 20, writing starts at byte 20 * 300 + 30 = 6030, and the canvas stride carries
    // each following row to the same column.
    config.output.u.RGBA.rgba = image.rgb.data() +
                                static_cast<std::size_t>(frame.y_offset) * stride +
                                static_cast<std::size_t>(frame.x_offset) * 3;
    config.output.u.RGBA.stride = static_cast<int>(stride);
    // Only the bytes from the start position to the end of the canvas, which is the bound the
    // library checks its output against.
    config.output.u.RGBA.size = image.rgb.size() - (config.output.u.RGBA.rgba - image.rgb.data());
    config.options.use_threads = 0;
    if (WebPDecode(frame.fragment.bytes, frame.fragment.size, &config) != VP8_STATUS_OK) {
      fail("invalid animated WebP data");
    }
    return image;
  }

  std::span<const std::uint8_t> bytes_;
  Limits limits_;
  WebPBitstreamFeatures features_{};
  int orientation_ = 1;
};

// ---------------------------------------------------------------------------------------------
// BMP (our own reader): uncompressed 1, 4, 8, 16, 24 and 32 bits per pixel, and bit fields.

class BmpDecoder final : public Decoder {
 public:
  BmpDecoder(std::span<const std::uint8_t> bytes, const Limits& limits)
      : bytes_(bytes), limits_(limits) {
    const std::uint8_t* p = bytes.data();
    // 26 bytes are the 14-byte file header plus the smallest information header of 12, enough for
    // the fixed reads below and those of the 12-byte branch.
    if (bytes.size() < 26 || !starts_with(bytes, "BM")) fail("truncated BMP header");
    offset_ = read32(p + 10, true);
    header_ = read32(p + 14, true);
    std::int64_t width = 0;
    std::int64_t height = 0;
    // The old short header has 16-bit dimensions, no compression field and palette entries of 3
    // bytes instead of 4.
    if (header_ == 12) {
      width = read16(p + 18, true);
      height = static_cast<std::int16_t>(read16(p + 20, true));
      bits_ = read16(p + 24, true);
      palette_entry_ = 3;
    } else if (header_ == 40 || header_ == 52 || header_ == 56 || header_ == 108 ||
               header_ == 124) {
      if (bytes.size() < 14 + std::size_t{header_}) fail("truncated BMP header");
      width = static_cast<std::int32_t>(read32(p + 18, true));
      height = static_cast<std::int32_t>(read32(p + 22, true));
      bits_ = read16(p + 28, true);
      compression_ = read32(p + 30, true);
      colors_used_ = read32(p + 46, true);
    } else {
      fail("unsupported BMP header");
    }
    if (width < 0 || height == INT32_MIN) fail("invalid BMP dimensions");
    // A negative height is legal and means that the top row is stored first; the size itself is
    // its absolute value.
    top_down_ = height < 0;
    width_ = static_cast<std::uint64_t>(width);
    height_ = static_cast<std::uint64_t>(height < 0 ? -height : height);
    check_dimensions(width_, height_, limits);
    // Comes last because it works from the header size, bit depth, compression and colour count
    // read above.
    read_format();
  }

  std::uint32_t width() const override { return static_cast<std::uint32_t>(width_); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(height_); }
  int orientation() const override { return 1; }

  Image decode() override {
    reserve(limits_, width_, height_, bits_ == 32 ? 4 : 3);
    // Stored rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes and have
    // a stride of (120 + 31) / 32 * 4 = 16.
    const std::uint64_t stride = (width_ * bits_ + 31) / 32 * 4;
    // The pixel data must all be there before anything is allocated for it.
    if (offset_ > bytes_.size() || stride * height_ > bytes_.size() - offset_) {
      fail("truncated BMP pixel data");
    }
    Image image = blank(width(), height());
    for (std::uint64_t row = 0; row < height_; ++row) {
      const std::uint8_t* source = bytes_.data() + offset_ + row * stride;
      // Rows normally run from the bottom up, so in an image of height 4 the first stored row
      // becomes y = 3.
      const std::uint64_t y = top_down_ ? row : height_ - 1 - row;
      std::uint8_t* target = image.rgb.data() + y * width_ * 3;
      for (std::uint64_t x = 0; x < width_; ++x) pixel(source, x, target + x * 3);
    }
    return image;
  }

 private:
  // Prepares what pixel() needs, either the colour masks or the palette, and refuses every
  // combination of compression and depth that pixel() does not handle.
  void read_format() {
    const std::uint8_t* p = bytes_.data();
    constexpr std::uint32_t kRgb = 0;
    constexpr std::uint32_t kBitFields = 3;
    if (compression_ == kBitFields && (bits_ == 16 || bits_ == 32)) {
      // The masks follow a 40-byte header and are part of every longer one.
      if (bytes_.size() < 14 + 40 + 12) fail("truncated BMP header");
      // Byte 54 is the end of the file header and a 40-byte header, 14 + 40. The masks come in the
      // order red, green, blue.
      masks_ = {read32(p + 54, true), read32(p + 58, true), read32(p + 62, true)};
    } else if (compression_ != kRgb) {
      fail("unsupported BMP compression");
    } else if (bits_ == 16) {
      // Uncompressed 16-bit pixels use 5 bits per colour and leave the top bit unused.
      masks_ = {0x7C00, 0x03E0, 0x001F};
    }
    if (bits_ == 1 || bits_ == 4 || bits_ == 8) {
      const std::uint64_t most = std::uint64_t{1} << bits_;
      // A colour count of 0 means a full palette, and a larger count than the depth can address is
      // cut: at 4 bits both 0 and 300 give 16 entries.
      const std::uint64_t count = colors_used_ == 0 || colors_used_ > most ? most : colors_used_;
      const std::uint64_t start = 14 + std::uint64_t{header_};
      if (start + count * palette_entry_ > bytes_.size()) fail("truncated BMP palette");
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = p + start + i * palette_entry_;
        // The file stores blue, green, red, and a fourth byte in longer entries; this turns the
        // order round to RGB.
        palette_.push_back({entry[2], entry[1], entry[0]});
      }
    } else if (bits_ != 16 && bits_ != 24 && bits_ != 32) {
      fail("unsupported BMP bit depth");
    }
  }

  // Shifts the masked field down and scales its largest value to 255. With the mask 0x7C00 the
  // shift is 10 and the maximum 31, so a field of 16 becomes 16 * 255 / 31 = 131.
  static std::uint8_t channel(std::uint32_t value, std::uint32_t mask) {
    // Has to be tested first, as counting the trailing zeros of 0 is undefined and the maximum
    // would be 0 as a divisor.
    if (mask == 0) return 0;
    const int shift = __builtin_ctz(mask);
    const std::uint64_t most = mask >> shift;
    return static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / most);
  }

  void pixel(const std::uint8_t* row, std::uint64_t x, std::uint8_t* out) const {
    if (bits_ <= 8) {
      const std::uint64_t bit = x * bits_;
      const unsigned byte = row[bit / 8];
      // The leftmost pixel sits in the highest bits of its byte. At 4 bits, x = 0 shifts by 4 and
      // x = 1 by 0, so the high half is read before the low half. An index beyond a short palette
      // leaves the pixel black.
      const unsigned index = (byte >> (8 - bits_ - bit % 8)) & ((1u << bits_) - 1);
      if (index < palette_.size()) std::memcpy(out, palette_[index].data(), 3);
      return;
    }
    // Plain 24-bit and 32-bit pixels are stored blue first; the fourth byte of a 32-bit pixel is
    // ignored.
    if (bits_ == 24 || (bits_ == 32 && compression_ == 0)) {
      const std::uint8_t* source = row + x * (bits_ / 8);
      out[0] = source[2], out[1] = source[1], out[2] = source[0];
      return;
    }
    const std::uint32_t value = bits_ == 16 ? read16(row + x * 2, true) : read32(row + x * 4, true);
    for (int i = 0; i < 3; ++i) out[i] = channel(value, masks_[static_cast<std::size_t>(i)]);
  }

  std::span<const std::uint8_t> bytes_;
  Limits limits_;
  std::uint32_t offset_ = 0;
  std::uint32_t header_ = 0;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  bool top_down_ = false;
  std::uint32_t bits_ = 0;
  std::uint32_t compression_ = 0;
  std::uint32_t colors_used_ = 0;
  std::uint32_t palette_entry_ = 4;
  std::array<std::uint32_t, 3> masks_{};
  std::vector<std::array<std::uint8_t, 3>> palette_;
};

// ---------------------------------------------------------------------------------------------
// Orientation and scaling

Image transformed(const Image& source, bool swap, auto&& from) {
  // Runs over the output and asks `from` for the source position of each pixel, so no output pixel
  // is left unset. `from` must answer a position within the source, and `swap` exchanges the sides
  // for mappings that turn rows into columns.
  Image out = blank(swap ? source.height : source.width, swap ? source.width : source.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const auto [sx, sy] = from(x, y);
      std::memcpy(out.rgb.data() + (static_cast<std::size_t>(y) * out.width + x) * 3,
                  source.rgb.data() + (static_cast<std::size_t>(sy) * source.width + sx) * 3, 3);
    }
  }
  return out;
}

// One pass of area averaging along one axis: `count` lines of `from` samples each become lines of
// `to` samples; `step` is the distance between neighbouring samples and `line` between lines.
void average_axis(const std::uint8_t* in, std::uint8_t* out, std::size_t count, std::size_t from,
                  std::size_t to, std::size_t in_step, std::size_t in_line, std::size_t out_step,
                  std::size_t out_line) {
  for (std::size_t l = 0; l < count; ++l) {
    for (std::size_t o = 0; o < to; ++o) {
      // Source ranges join without gaps when shrinking: 5 samples to 2 gives the ranges 0 to 2 and
      // 2 to 5, end excluded. The max keeps at least one sample in each, so the division below is
      // never by 0.
      const std::size_t begin = o * from / to;
      const std::size_t end = std::max(begin + 1, (o + 1) * from / to);
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint8_t* sample = in + l * in_line + i * in_step;
        sum[0] += sample[0], sum[1] += sample[1], sum[2] += sample[2];
      }
      const std::uint64_t n = end - begin;
      std::uint8_t* target = out + l * out_line + o * out_step;
      // Adding half the count rounds to nearest: 10 and 11 average to (21 + 1) / 2 = 11.
      for (int c = 0; c < 3; ++c) target[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
}

}  // namespace

// Looks only at the signature, so an answer does not mean that the rest is valid, nor that open()
// can decode the format.
std::optional<Format> identify(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return Format::png;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return Format::jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return Format::gif;
  // Bytes 4 to 7 between the two marks hold the size of the RIFF data and vary from file to file.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return Format::webp;
  if (starts_with(bytes, std::string_view("II*\0", 4)) ||
      starts_with(bytes, std::string_view("MM\0*", 4))) {
    return Format::tiff;
  }
  if (starts_with(bytes, "BM")) return Format::bmp;
  if (starts_with(bytes, std::string_view("\0\0\1\0", 4))) return Format::ico;
  if (starts_with(bytes, "#?RADIANCE")) return Format::hdr;
  if (starts_with(bytes, "\x76\x2f\x31\x01")) return Format::openexr;
  if (starts_with(bytes, "qoif")) return Format::qoi;
  if (starts_with(bytes, "farbfeld")) return Format::farbfeld;
  if (starts_with(bytes, "DDS ")) return Format::dds;
  if (starts_with(bytes, "ftypavif", 4)) return Format::avif;
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7') {
    return Format::pnm;
  }
  return std::nullopt;
}

std::unique_ptr<Decoder> open(Format format, std::span<const std::uint8_t> bytes,
                              const Limits& limits) {
  switch (format) {
    case Format::jpeg:
      return std::make_unique<JpegDecoder>(bytes, limits);
    case Format::png:
      return std::make_unique<PngDecoder>(bytes, limits);
    case Format::gif:
      return std::make_unique<GifDecoder>(bytes, limits);
    case Format::webp:
      return std::make_unique<WebpDecoder>(bytes, limits);
    case Format::bmp:
      return std::make_unique<BmpDecoder>(bytes, limits);
    // Reached for formats that identify() can name but that have no decoder here, such as TIFF or
    // AVIF.
    default:
      fail("unsupported image format");
  }
}

// Searches the first directory of a TIFF structure for the orientation tag. Anything malformed,
// truncated or out of range yields 1, the upright orientation, so broken metadata does not stop an
// image from being decoded.
int exif_orientation(std::span<const std::uint8_t> exif) {
  // Offsets inside the structure count from the byte order mark, so a signature in front of it
  // must be cut off first.
  if (starts_with(exif, std::string_view("Exif\0\0", 6))) exif = exif.subspan(6);
  if (exif.size() < 8) return 1;
  bool little = false;
  if (starts_with(exif, "II")) {
    little = true;
  } else if (!starts_with(exif, "MM")) {
    return 1;
  }
  const std::uint8_t* p = exif.data();
  if (read16(p + 2, little) != 42) return 1;
  // Held in 64 bits so that adding 2 to an offset near the 32-bit maximum cannot wrap past the
  // size check.
  const std::uint64_t directory = read32(p + 4, little);
  if (directory + 2 > exif.size()) return 1;
  const std::uint64_t entries = read16(p + directory, little);
  for (std::uint64_t i = 0; i < entries; ++i) {
    // Entries are 12 bytes each after a 2-byte count. With the directory at 8, the first entry is
    // at 10 and the second at 22.
    const std::uint64_t at = directory + 2 + i * 12;
    if (at + 12 > exif.size()) return 1;
    // The orientation is one SHORT held in the first two bytes of the value field.
    if (read16(p + at, little) == 0x0112 && read16(p + at + 2, little) == 3) {
      const int value = read16(p + at + 8, little);
      return value >= 1 && value <= 8 ? value : 1;
    }
  }
  return 1;
}

// Each case gives the mapping from an output position back to the source, with w and h the sides
// of the source. Orientation 1 and unknown values return the image unchanged.
Image apply_orientation(Image image, int orientation) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  using Point = std::pair<std::uint32_t, std::uint32_t>;
  switch (orientation) {
    case 2:  // mirrored horizontally
      return transformed(image, false, [&](std::uint32_t x, std::uint32_t y) {
        return Point{w - 1 - x, y};
      });
    case 3:  // rotated 180 degrees
      return transformed(image, false, [&](std::uint32_t x, std::uint32_t y) {
        return Point{w - 1 - x, h - 1 - y};
      });
    case 4:  // mirrored vertically
      return transformed(image, false, [&](std::uint32_t x, std::uint32_t y) {
        return Point{x, h - 1 - y};
      });
    case 5:  // mirrored along the main diagonal
      return transformed(image, true, [](std::uint32_t x, std::uint32_t y) { return Point{y, x}; });
    case 6:  // needs a quarter turn clockwise
      // For a source 4 wide and 3 high, the output is 3 by 4 and its top left pixel comes from (0,
      // 2), the source's bottom left corner.
      return transformed(image, true, [&](std::uint32_t x, std::uint32_t y) {
        return Point{y, h - 1 - x};
      });
    case 7:  // mirrored along the other diagonal
      return transformed(image, true, [&](std::uint32_t x, std::uint32_t y) {
        return Point{w - 1 - y, h - 1 - x};
      });
    case 8:  // needs a quarter turn counter-clockwise
      return transformed(image, true, [&](std::uint32_t x, std::uint32_t y) {
        return Point{w - 1 - y, x};
      });
    default:
      return image;
  }
}

// Finds the largest size with the same proportions inside the given box, without enlarging. All
// four arguments must be at least 1, because the sides serve as divisors and the clamps need an
// upper bound that is not below 1.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t max_width,
                                                   std::uint32_t max_height) {
  max_width = std::min(width, max_width);
  max_height = std::min(height, max_height);
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  // Bound by width when width / height >= max_width / max_height.
  if (w * max_height >= h * max_width) {
    // Rounded to nearest: 4000 by 3000 in a box of 320 by 320 gives (960,000 + 2,000) / 4000 =
    // 240. The clamp keeps very flat images visible: 1000 by 1 in 100 by 100 would round to height
    // 0 and becomes 1.
    const std::uint64_t scaled = (h * max_width + w / 2) / w;
    return {max_width,
            static_cast<std::uint32_t>(std::clamp<std::uint64_t>(scaled, 1, max_height))};
  }
  const std::uint64_t scaled = (w * max_height + h / 2) / h;
  return {static_cast<std::uint32_t>(std::clamp<std::uint64_t>(scaled, 1, max_width)), max_height};
}

Image thumbnail(Image image, std::uint32_t max_width, std::uint32_t max_height) {
  const auto [width, height] = fit_within(image.width, image.height, max_width, max_height);
  // An image that already fits is returned as it is, with no averaging pass.
  if (width == image.width && height == image.height) return image;
  // Rows first, then columns, each pass an area average along one axis.
  std::vector<std::uint8_t> narrow(static_cast<std::size_t>(width) * image.height * 3);
  // The first pass narrows each row: neighbouring samples are 3 bytes apart and lines are whole
  // rows. Its result has the new width but still the old height.
  average_axis(image.rgb.data(), narrow.data(), image.height, image.width, width, 3,
               static_cast<std::size_t>(image.width) * 3, 3, static_cast<std::size_t>(width) * 3);
  Image out = blank(width, height);
  average_axis(narrow.data(), out.rgb.data(), width, image.height, height,
               static_cast<std::size_t>(width) * 3, 3, static_cast<std::size_t>(width) * 3, 3);
  return out;
}

// Expects image.rgb to hold width * height * 3 bytes, as the rows are read from it without a
// further check.
std::vector<std::uint8_t> encode_jpeg(const Image& image, int quality) {
  JpegError error;
  init_jpeg_errors(error);
  jpeg_compress_struct info{};
  info.err = &error.manager;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    fail(error.message);
  }
  jpeg_create_compress(&info);
  // With a null buffer the library allocates the output itself and reports it through these two
  // variables; it is malloc memory, hence std::free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Derives its settings from the input colour space, so that must be set before, while the
  // quality must follow or it would be overwritten.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg's row type is not const, but the compressor only reads the samples. Each write
    // advances next_scanline, which ends the loop.
    JSAMPROW row[1] = {const_cast<std::uint8_t*>(image.rgb.data()) +
                       static_cast<std::size_t>(info.next_scanline) * image.width * 3};
    jpeg_write_scanlines(&info, row, 1);
  }
  // Flushes the remaining data; only after this do buffer and size describe the complete JPEG, so
  // the copy has to follow it and precede the free.
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> jpeg(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return jpeg;
}

}  // namespace raster_codec
