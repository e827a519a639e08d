// The image module: the in-memory image record, whole-file loading, format
// recognition by signature, the PNG, JPEG and bitmap branches, and saving as
// PNG. Every operation returns 0 on success and -1 on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jpeg/jpeg.h"
#include "sys/platform.h"

enum ImageFormat : int32_t {
  IMAGE_BMP = 1,
  IMAGE_JPEG = 2,
  IMAGE_PNG = 3,
};

// width x height pixels of R, G, B, A bytes, rows from the top, no gaps.
struct Image {
  int32_t format;
  int32_t width;
  int32_t height;
  uint8_t* pixels;  // owned; released by image_free
};

// The size rule. A picture whose RGBA buffer is at most kImageSizeFloor bytes
// (4096 x 4096 pixels) is never refused for the size of its file; above it, a
// picture that needs more than the file's bytes could possibly describe (each
// format gives its own capacity in pixels) is refused before anything that
// grows with it is allocated. The JPEG decoder, which holds its frame
// against the file itself, keeps the one value.
constexpr uint64_t kImageSizeFloor = kJpegSizeFloor;

struct MemoryReader {
  uint32_t position;
  uint32_t size;
  const uint8_t* data;
};

// The file a picture was read from, as it was when it was opened. A save
// given it replaces nothing unless that path still holds that version.
struct ImageSource {
  const char* path;
  PlatformFileStamp stamp;
};

int32_t image_codecs_init();
// The one allocation function of a conversion: the file buffer, the pixel and
// work buffers, the converted pixels and the PNG layer's working memory all come
// from here. Null when the system (or an armed FAULT_ALLOC) refuses, after the
// line "out of memory", which so comes before whatever the refused step
// prints; a size of 0 still gives a distinct pointer. Release with
// image_release.
[[nodiscard]] void* image_alloc(size_t size);
void image_release(void* p);
// The whole plain file at path; with `source`, also its path and stamp as
// opened.
[[nodiscard]] uint8_t* load_whole_file(const char* path, int32_t* size,
                                       ImageSource* source = nullptr);
[[nodiscard]] int32_t image_load_file(Image* image, const char* path,
                                      ImageSource* source = nullptr);
[[nodiscard]] int32_t image_decode(Image* image, const uint8_t* data, int32_t size);
// Saves as PNG through a temporary file renamed over path. With `source`
// (what image_load_file gave), the save is refused, after the line
// "changed while converted:" and the source's path, when the file at the
// source's path is no longer the version read; a file saved at path in the
// meantime is left as it is. A temporary file that cannot be removed after
// a failure is named ("can't remove:" and its path). 0, or -1; the driver
// then prints its "can't save:" line.
[[nodiscard]] int32_t image_save_file(const Image* image, const char* path,
                                      const ImageSource* source = nullptr);
int32_t image_free(Image* image);

// The one size check of every branch, made once width and height are known
// and before any buffer that grows with them. capacity: the most pixels the
// file's bytes can describe. False, after the refusal line, for a side of 0
// ("Image width or height is zero."), a side negative as an int32, RGBA pixels
// beyond 32 bits, or a picture above the floor that exceeds the capacity
// ("image too large:%ux%u"); else true with the RGBA buffer's bytes.
[[nodiscard]] bool image_check_size(uint32_t width, uint32_t height, uint64_t capacity,
                                    uint64_t* bytes);

// The read function handed to the PNG layer; see png/png.h. Delivers what is
// left when elem_size x count runs past the end, without moving the position.
uint32_t memory_read(void* dst, uint32_t elem_size, uint32_t count, void* user);
