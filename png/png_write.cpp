// Writing side of our PNG layer: png_create_file binds an output file,
// png_write_image streams signature, IHDR, one IDAT and IEND into it, and
// png_end_file flushes and closes it. The rows go through deflate one at a
// time, read straight from the caller's pixels, and the compressed data is
// written as it comes out of a fixed buffer; the IDAT length, unknown until
// the stream ends, is patched in afterwards. Every write, seek, flush and
// close is checked and asks the fault-injection seam first; after a failure
// nothing more is written.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "png/png.h"
#include "png/png_internal.h"
#include "sys/fault.h"

using namespace png_detail;

namespace {

constexpr uint32_t kOutputSize = 64 * 1024;
constexpr long kIdatLengthOffset = 8 + 25;  // signature, then the IHDR chunk
constexpr uint32_t kLargestChunk = 0x7FFFFFFFu;

bool put(FILE* file, const void* p, size_t n) {
  if (fault_injected(FAULT_WRITE)) return false;
  return std::fwrite(p, 1, n, file) == n;
}

// One deflate stream writing into the open IDAT chunk.
struct Outflow {
  z_stream z;
  FILE* file;
  uint8_t* buffer;
  uint32_t crc;     // over "IDAT" and the data written so far
  uint64_t length;  // data bytes written so far
};

int write_out(Outflow* o, uint32_t n) {
  if (n == 0) return PNG_NO_ERROR;
  if (!put(o->file, o->buffer, n)) return PNG_FILE_ERROR;
  o->crc = crc_update(o->crc, o->buffer, n);
  o->length += n;
  o->z.next_out = o->buffer;
  o->z.avail_out = kOutputSize;
  return PNG_NO_ERROR;
}

// Compresses n bytes (flush Z_NO_FLUSH) or ends the stream (Z_FINISH).
int deflate_bytes(Outflow* o, const uint8_t* p, uint64_t n, int flush) {
  do {
    const uInt piece = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    o->z.next_in = const_cast<Bytef*>(p);
    o->z.avail_in = piece;
    p += piece;
    n -= piece;
    const int mode = n == 0 ? flush : Z_NO_FLUSH;
    for (;;) {
      const int zr = deflate(&o->z, mode);
      if (zr == Z_STREAM_ERROR) return PNG_ZLIB_ERROR;
      if (o->z.avail_out == 0) {
        const int code = write_out(o, kOutputSize);
        if (code != PNG_NO_ERROR) return code;
        continue;
      }
      if (mode == Z_FINISH ? zr == Z_STREAM_END : o->z.avail_in == 0) break;
    }
  } while (n > 0);
  return PNG_NO_ERROR;
}

int write_stream(PngState* png, Outflow* o, const uint8_t* data) {
  FILE* file = png->file;
  uint8_t head[8 + 25 + 8];  // signature, IHDR chunk, IDAT length and type
  std::memcpy(head, kSignature, 8);
  store_be32(head + 8, 13);
  uint8_t* ihdr = head + 12;
  std::memcpy(ihdr, kIhdr, 4);
  store_be32(ihdr + 4, png->width);
  store_be32(ihdr + 8, png->height);
  ihdr[12] = png->depth;
  ihdr[13] = png->color_type;
  ihdr[14] = 0;  // compression method
  ihdr[15] = 0;  // filter method
  ihdr[16] = 0;  // interlace method
  store_be32(ihdr + 17, crc_update(0, ihdr, 17));
  store_be32(head + 33, 0);  // IDAT length, patched once known
  std::memcpy(head + 37, kIdat, 4);
  if (!put(file, head, sizeof head)) return PNG_FILE_ERROR;

  o->crc = crc_update(0, kIdat, 4);
  const uint64_t row_bytes = uint64_t{png->width} * 4;
  static const uint8_t kFilterNone = 0;
  for (uint32_t y = 0; y < png->height; ++y) {
    int code = deflate_bytes(o, &kFilterNone, 1, Z_NO_FLUSH);
    if (code == PNG_NO_ERROR && row_bytes > 0) {
      code = deflate_bytes(o, data + uint64_t{y} * row_bytes, row_bytes, Z_NO_FLUSH);
    }
    if (code != PNG_NO_ERROR) return code;
  }
  int code = deflate_bytes(o, nullptr, 0, Z_FINISH);
  if (code != PNG_NO_ERROR) return code;
  code = write_out(o, kOutputSize - o->z.avail_out);
  if (code != PNG_NO_ERROR) return code;
  if (o->length > kLargestChunk) return PNG_NOT_SUPPORTED;

  uint8_t tail[4 + 12];  // IDAT CRC, then the IEND chunk
  store_be32(tail, o->crc);
  store_be32(tail + 4, 0);
  std::memcpy(tail + 8, kIend, 4);
  store_be32(tail + 12, crc_update(0, kIend, 4));
  if (!put(file, tail, sizeof tail)) return PNG_FILE_ERROR;

  uint8_t length[4];
  store_be32(length, static_cast<uint32_t>(o->length));
  if (std::fseek(file, kIdatLengthOffset, SEEK_SET) != 0) return PNG_FILE_ERROR;
  if (!put(file, length, 4)) return PNG_FILE_ERROR;
  if (std::fseek(file, 0, SEEK_END) != 0) return PNG_FILE_ERROR;
  return PNG_NO_ERROR;
}

}  // namespace

int png_create_file(PngState* png, const char* path) {
  if (png == nullptr || path == nullptr) return PNG_FILE_ERROR;
  *png = PngState{};
  png->file = std::fopen(path, "wb");
  return png->file != nullptr ? PNG_NO_ERROR : PNG_FILE_ERROR;
}

int png_write_image(PngState* png, uint32_t width, uint32_t height, uint8_t depth,
                    uint8_t color_type, const uint8_t* data) {
  if (png == nullptr || png->file == nullptr) return PNG_WRONG_ARGUMENTS;
  if (depth != 8 || color_type != 6) return PNG_NOT_SUPPORTED;
  // No reader takes a PNG with a side of 0: none is written.
  if (width == 0 || height == 0) return PNG_NO_PIXELS;
  if (data == nullptr) return PNG_WRONG_ARGUMENTS;
  png->width = width;
  png->height = height;
  png->depth = depth;
  png->color_type = color_type;
  png->compression_method = 0;
  png->filter_method = 0;
  png->interlace_method = 0;
  png->bytes_per_pixel = 4;

  Outflow o{};
  o.file = png->file;
  o.buffer = static_cast<uint8_t*>(alloc(kOutputSize));
  if (o.buffer == nullptr) return PNG_MEMORY_ERROR;
  o.z.zalloc = zlib_alloc;
  o.z.zfree = zlib_free;
  o.z.opaque = Z_NULL;
  int code = PNG_MEMORY_ERROR;
  // The default level and strategy; the larger hash of memLevel 9 finds the
  // same kind of matches with fewer chain steps, which makes the stream a
  // little smaller and its compression faster than memLevel 8.
  if (deflateInit2(&o.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) == Z_OK) {
    o.z.next_out = o.buffer;
    o.z.avail_out = kOutputSize;
    code = write_stream(png, &o, data);
    deflateEnd(&o.z);
  }
  release(o.buffer);
  return code;
}

int png_end_file(PngState* png) {
  if (png == nullptr || png->file == nullptr) return PNG_WRONG_ARGUMENTS;
  bool ok = !fault_injected(FAULT_FLUSH) && std::fflush(png->file) == 0;
  const bool close_refused = fault_injected(FAULT_CLOSE);
  if (std::fclose(png->file) != 0 || close_refused) ok = false;
  png->file = nullptr;
  return ok ? PNG_NO_ERROR : PNG_FILE_ERROR;
}
