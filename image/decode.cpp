// Format recognition (image_decode), the one size check and the PNG branch.
// The first bytes pick the branch: PNG, then JPEG, then BMP, each only when
// the buffer holds the whole signature. Every branch learns width and height
// first; the size check (image_check_size) refuses a picture without pixels,
// one the pixel buffer cannot hold and one far larger than its file could
// describe before anything is allocated, and on every failure the record is
// left as it was and whatever the attempt allocated is released. The save
// of a PNG or a colour JPEG may begin during the decode (image/save.cpp):
// the branch hands it every row as the row is final.
#include <cstring>

#include "image/bmp.h"
#include "image/image.h"
#include "image/report.h"
#include "jpeg/jpeg.h"
#include "png/png.h"

namespace {

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G'};
constexpr uint8_t kJpegSignature[] = {0xFF, 0xD8, 0xFF};
constexpr uint8_t kBmpSignature[] = {'B', 'M'};

template <size_t N>
bool starts_with(const uint8_t* data, int32_t size, const uint8_t (&signature)[N]) {
  return size >= static_cast<int32_t>(N) && std::memcmp(data, signature, N) == 0;
}

enum SizeVerdict : int32_t { SIZE_FITS, SIZE_NO_PIXELS, SIZE_TOO_LARGE };

// The size rule of image_check_size, without its lines.
SizeVerdict size_verdict(uint32_t width, uint32_t height, uint64_t capacity) {
  // The output would be a PNG without pixels, which the PNG layer refuses to
  // hold; its text says why.
  if (width == 0 || height == 0) return SIZE_NO_PIXELS;
  const uint64_t pixels = uint64_t{width} * height;
  const uint64_t total = pixels * 4;
  if (static_cast<int32_t>(width) < 0 || static_cast<int32_t>(height) < 0 ||
      total > UINT32_MAX || (total > kImageSizeFloor && pixels > capacity)) {
    return SIZE_TOO_LARGE;
  }
  return SIZE_FITS;
}

// Fills the record once a branch has its pixels: as read, not converted.
int32_t fill(Image* image, int32_t format, int32_t width, int32_t height, uint8_t* pixels) {
  image->format = format;
  image->width = width;
  image->height = height;
  image->pixels = pixels;
  image->converted = false;
  return 0;
}

// The one line for a picture too large to hold or to believe.
void report_too_large(uint32_t width, uint32_t height) {
  image_report(IMAGE_LINE_TOO_LARGE, width, height);
}

int32_t decode_png(Image* image, const uint8_t* data, int32_t size, ImageSave* save,
                   const ImageSource* source) {
  MemoryReader reader{0, static_cast<uint32_t>(size), data};
  PngState png{};
  const int code = png_open_read(&png, memory_read, &reader);
  if (code != PNG_NO_ERROR) {
    image_report_png_note(&png);
    image_report(IMAGE_LINE_PNG_OPEN, code);
    return -1;
  }
  png.rewind_fn = memory_rewind;
  if (png.depth > 8) {
    image_report(IMAGE_LINE_PNG_DEPTH, png.depth);
    return -1;
  }
  if (png.color_type != 2 && png.color_type != 6) {
    image_report(IMAGE_LINE_PNG_COLOUR, png.color_type);
    return -1;
  }
  // What is left after the header is all the zlib data there can be.
  uint64_t bytes = 0;
  if (!image_check_size(png.width, png.height,
                        png_pixel_capacity(&png, reader.size - reader.position), &bytes)) {
    return -1;
  }
  auto* pixels = static_cast<uint8_t*>(image_alloc(static_cast<size_t>(bytes)));
  if (pixels == nullptr) return -1;

  // RGB rows are spread to RGBA as they are read. Both are final top to
  // bottom, so the save may begin with the first of them: written ahead, the
  // read runs in two stages, each row taking the pass on the thread that
  // finished it, and the save starts the read's second stage once begun.
  if (save != nullptr && source != nullptr) {
    image_save_prepare(save, source, png.width, png.height, pixels);
  }
  const bool ahead = save != nullptr && save->state == IMAGE_SAVE_READY;
  const PngRowsSink sink{image_save_png_rows, image_save_finished, save};
  const int got = ahead ? png_get_rgba_rows_staged(&png, pixels, &sink)
                        : png_get_rgba_rows(&png, pixels, nullptr, nullptr);
  if (got != PNG_NO_ERROR) {
    image_report_png_note(&png);
    image_report(IMAGE_LINE_PNG_DATA, got);
    // The save's workers may be reading the pixels: they stop first.
    if (save != nullptr) image_save_abandon(save);
    image_release(pixels);
    return -1;
  }
  return fill(image, IMAGE_PNG, static_cast<int32_t>(png.width),
              static_cast<int32_t>(png.height), pixels);
}

int32_t decode_bmp(Image* image, const uint8_t* data, int32_t size) {
  BmpInfo info{};
  const int32_t header = bmp_read_header(data, size, &info);
  if (header != BMP_OK) {
    image_report(image_bmp_line(header));
    return -1;
  }
  uint64_t bytes = 0;
  if (!image_check_size(static_cast<uint32_t>(info.width), static_cast<uint32_t>(info.height),
                        bmp_pixel_capacity(&info, size), &bytes)) {
    return -1;
  }
  auto* pixels = static_cast<uint8_t*>(image_alloc(static_cast<size_t>(bytes)));
  if (pixels == nullptr) return -1;
  const int32_t read = bmp_read_pixels(&info, data, size, pixels);
  if (read != BMP_OK) {
    image_report(image_bmp_line(read));
    image_release(pixels);
    return -1;
  }
  return fill(image, IMAGE_BMP, info.width, info.height, pixels);
}

// A colour JPEG's save written ahead: the decoder tells the rows final band
// by band in the RGBA buffer it will hand over. The first time (every
// allocation of the decode made, with the frame's), the save is readied for
// that buffer if the picture passes the size check the branch makes after
// the decode (asked here without a line); each time, the rows take the pass
// on the decoder's thread, which made them final, then go to the save.
struct JpegAhead {
  ImageSave* save;
  const ImageSource* source;
  bool asked;
  bool prepared;
};

void jpeg_rows_final(uint32_t rows, void* user) {
  auto* ahead = static_cast<JpegAhead*>(user);
  if (!ahead->asked) {
    ahead->asked = true;
    const auto width = static_cast<uint32_t>(jpeg_width());
    const auto height = static_cast<uint32_t>(jpeg_height());
    if (size_verdict(width, height, UINT64_MAX) != SIZE_FITS) return;
    image_save_prepare(ahead->save, ahead->source, width, height, jpeg_image());
    ahead->prepared = true;
  }
  if (!ahead->prepared) return;
  image_save_finished(ahead->save->rows_passed, rows, ahead->save);
  image_save_rows(rows, ahead->save);
}

// The JPEG branch. The decoder converts a colour image straight into RGBA
// rows with alpha 255 in a buffer of the conversion's allocator, which the
// record takes over; a grey image is spread into a new RGBA buffer. The
// decoder's buffers are released once the pixels are out, and after every
// failure. A colour image's save may begin with its first final rows
// (jpeg_rows_final).
int32_t decode_jpeg(Image* image, const uint8_t* data, int32_t size, ImageSave* save,
                    const ImageSource* source) {
  JpegAhead ahead{save, source, false, false};
  const bool may_begin = save != nullptr && source != nullptr;
  const int32_t code = jpeg_decode(data, size, may_begin ? jpeg_rows_final : nullptr, &ahead);
  if (code != JPEG_OK) {
    // JPEG_TOO_LARGE: the frame header was read, so the line has its size;
    // nothing of the picture was allocated.
    image_report(image_jpeg_line(code), jpeg_width(), static_cast<uint32_t>(jpeg_height()));
    // The save's workers may be reading the rows told final: they stop
    // before the decoder's buffers go.
    if (save != nullptr) image_save_abandon(save);
    jpeg_release();
    return -1;
  }
  const int32_t width = jpeg_width();
  const int32_t height = jpeg_height();
  // The decoder has held the frame against the file already.
  uint64_t bytes = 0;
  if (!image_check_size(static_cast<uint32_t>(width), static_cast<uint32_t>(height), UINT64_MAX,
                        &bytes)) {
    if (save != nullptr) image_save_abandon(save);
    jpeg_release();
    return -1;
  }
  const uint64_t count = bytes / 4;
  const uint64_t channels = jpeg_is_color() ? 4 : 1;
  // Never read past what the decoder hands over: a colour image's buffer is
  // the whole RGBA picture by construction; a grey plane's size saturates at
  // 2 GiB, and a picture beyond what it gives is refused here.
  if (channels == 1 && count > static_cast<uint64_t>(jpeg_image_size())) {
    report_too_large(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    jpeg_release();
    return -1;
  }
  uint8_t* pixels = nullptr;
  if (channels == 4) {
    pixels = jpeg_take_image();
  } else {
    pixels = static_cast<uint8_t*>(image_alloc(static_cast<size_t>(bytes)));
    if (pixels == nullptr) {
      jpeg_release();
      return -1;
    }
    const uint8_t* src = jpeg_image();
    for (uint64_t i = 0; i < count; ++i) {
      pixels[i * 4 + 0] = src[i];
      pixels[i * 4 + 1] = src[i];
      pixels[i * 4 + 2] = src[i];
      pixels[i * 4 + 3] = 255;
    }
  }
  jpeg_release();
  return fill(image, IMAGE_JPEG, width, height, pixels);
}

}  // namespace

bool image_check_size(uint32_t width, uint32_t height, uint64_t capacity, uint64_t* bytes) {
  switch (size_verdict(width, height, capacity)) {
    case SIZE_NO_PIXELS:
      image_report(IMAGE_LINE_NO_PIXELS);
      return false;
    case SIZE_TOO_LARGE:
      report_too_large(width, height);
      return false;
    case SIZE_FITS:
      break;
  }
  *bytes = uint64_t{width} * height * 4;
  return true;
}

bool image_peek_size(const uint8_t* data, int32_t size, uint32_t* width, uint32_t* height) {
  const auto be32 = [data](int32_t at) {
    return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 |
           data[at + 3];
  };
  const auto le32 = [data](int32_t at) {
    return uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16 |
           uint32_t{data[at + 3]} << 24;
  };
  if (starts_with(data, size, kPngSignature)) {
    if (size < 24) return false;  // signature, length, "IHDR", width, height
    *width = be32(16);
    *height = be32(20);
    return true;
  }
  if (starts_with(data, size, kJpegSignature)) {
    // Segments from the first after SOI up to a frame header (SOF0 to SOF15,
    // which DHT, JPG and DAC are not); a scan before one ends the look.
    int32_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
      const uint8_t marker = data[at + 1];
      if (marker == 0xFF) {
        ++at;  // fill byte
        continue;
      }
      const int32_t length = int32_t{data[at + 2]} << 8 | data[at + 3];
      const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                         marker != 0xCC;
      if (frame) {
        if (at + 9 > size) return false;
        *height = uint32_t{data[at + 5]} << 8 | data[at + 6];
        *width = uint32_t{data[at + 7]} << 8 | data[at + 8];
        return true;
      }
      if (marker == 0xDA || length < 2) return false;
      at += 2 + length;
    }
    return false;
  }
  if (starts_with(data, size, kBmpSignature)) {
    if (size < 26) return false;
    const uint32_t header = le32(14);
    if (header == 12) {  // the OS/2 header: 16-bit sides
      *width = uint32_t{data[18]} | uint32_t{data[19]} << 8;
      *height = uint32_t{data[20]} | uint32_t{data[21]} << 8;
      return true;
    }
    const auto w = static_cast<int32_t>(le32(18));
    const auto h = static_cast<int32_t>(le32(22));
    *width = static_cast<uint32_t>(w < 0 ? -int64_t{w} : w);
    *height = static_cast<uint32_t>(h < 0 ? -int64_t{h} : h);
    return true;
  }
  return false;
}

bool memory_rewind(uint64_t position, void* user) {
  auto* reader = static_cast<MemoryReader*>(user);
  if (position > reader->size) return false;
  reader->position = static_cast<uint32_t>(position);
  return true;
}

uint32_t memory_read(void* dst, uint32_t elem_size, uint32_t count, void* user) {
  auto* reader = static_cast<MemoryReader*>(user);
  const uint32_t left = reader->position < reader->size ? reader->size - reader->position : 0;
  // In 64 bits the request cannot wrap, whatever length a chunk claims.
  const uint64_t wanted = uint64_t{elem_size} * count;
  if (wanted <= left) {
    const auto n = static_cast<uint32_t>(wanted);
    if (dst != nullptr && n != 0) std::memcpy(dst, reader->data + reader->position, n);
    reader->position += n;
    return n;
  }
  if (dst != nullptr && left != 0) std::memcpy(dst, reader->data + reader->position, left);
  return left;
}

int32_t image_decode(Image* image, const uint8_t* data, int32_t size, ImageSave* save,
                     const ImageSource* source) {
  image_codecs_init();
  if (data == nullptr) {
    image_report(IMAGE_LINE_NO_BUFFER);
    return -1;
  }
  if (starts_with(data, size, kPngSignature)) return decode_png(image, data, size, save, source);
  if (starts_with(data, size, kJpegSignature)) return decode_jpeg(image, data, size, save, source);
  if (starts_with(data, size, kBmpSignature)) return decode_bmp(image, data, size);
  return -1;
}
