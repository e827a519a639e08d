// Our PNG layer over zlib. Reading: 8-byte signature, IHDR, then the IDAT
// chunks up to IEND, inflated and unfiltered into packed rows. Writing: the
// signature, IHDR, one IDAT holding one zlib stream of filter-0 rows, IEND.
// Every operation returns a layer result code; png_error_text gives its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Every result code beside its text, the one list both are made from. The
// texts reach the console and stay byte for byte as they are, odd wording,
// spelling and all: do not tidy them.
#define TARVEL_PNG_RESULTS(X)                                                                  \
  X(PNG_NO_ERROR, 0, "No error")                                                               \
  X(PNG_DONE, 1, "PNG done")                                                                   \
  X(PNG_FILE_ERROR, -1, "Unknown file error.")                                                 \
  X(PNG_HEADER_ERROR, -2, "No PNG header found. Are you sure this is a PNG?")                  \
  X(PNG_IO_ERROR, -3, "Failure while reading file.")                                           \
  X(PNG_EOF_ERROR, -4, "Reached end of file.")                                                 \
  X(PNG_CRC_ERROR, -5, "CRC or chunk length error.")                                           \
  X(PNG_MEMORY_ERROR, -6, "Could not allocate memory.")                                        \
  X(PNG_ZLIB_ERROR, -7, "zlib reported an error.")                                             \
  X(PNG_UNKNOWN_FILTER, -8, "Unknown filter method used in scanline.")                         \
  X(PNG_NOT_SUPPORTED, -9, "The PNG is unsupported by pnglite, too bad for you!")              \
  X(PNG_WRONG_ARGUMENTS, -10,                                                                  \
    "Wrong combination of arguments passed to png_open. You must use either a read_function " \
    "or supply a file pointer to use.")                                                        \
  X(PNG_NO_PIXELS, -11, "Image width or height is zero.")

enum PngResult : int {
#define TARVEL_PNG_RESULT_CODE(name, value, text) name = value,
  TARVEL_PNG_RESULTS(TARVEL_PNG_RESULT_CODE)
#undef TARVEL_PNG_RESULT_CODE
};

using PngAllocFn = void* (*)(size_t size);
using PngFreeFn = void (*)(void* p);
// Delivers up to elem_size x count bytes into dst (or skips them when dst is
// null) and returns how many it delivered.
using PngReadFn = uint32_t (*)(void* dst, uint32_t elem_size, uint32_t count, void* user);

struct PngState {
  PngReadFn read_fn;  // reading: the source of bytes
  void* user;         // handed back to read_fn
  FILE* file;         // writing: the file bound by png_create_file
  uint32_t width;
  uint32_t height;
  uint8_t depth;
  uint8_t color_type;
  uint8_t compression_method;
  uint8_t filter_method;
  uint8_t interlace_method;
  uint8_t bytes_per_pixel;
};

[[nodiscard]] int png_init(PngAllocFn alloc, PngFreeFn release);
[[nodiscard]] int png_open_read(PngState* png, PngReadFn read_fn, void* user);
[[nodiscard]] int png_get_data(PngState* png, uint8_t* out);
// 0, or -1 when the path cannot be opened for writing.
[[nodiscard]] int png_create_file(PngState* png, const char* path);
// 0, or a negative code when the stream cannot be made or written whole.
[[nodiscard]] int png_write_image(PngState* png, uint32_t width, uint32_t height, uint8_t depth,
                                  uint8_t color_type, const uint8_t* data);
// Closes the bound file: 0, or -1 when a flush or the close failed.
[[nodiscard]] int png_end_file(PngState* png);
const char* png_error_text(int code);

// The most pixels that data_bytes bytes of zlib data can unfold into for the
// rows png_open_read found: deflate gives at most 258 bytes for two bits
// (1032 bytes per byte), and every row costs its filter byte as well.
[[nodiscard]] uint64_t png_pixel_capacity(const PngState* png, uint64_t data_bytes);
