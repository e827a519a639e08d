// The image module's per-thread part: the PNG layer's set-up flag behind
// image_codecs_init, the one allocation function that every buffer of a
// conversion comes from (and that the PNG layer and the JPEG decoder are
// given), and image_free. The JPEG decoder needs no set-up: its record
// starts cleared, and every jpeg_decode releases and clears it first.
#include "image/image.h"
#include "image/report.h"
#include "jpeg/jpeg.h"
#include "png/png.h"
#include "sys/fault.h"
#include "sys/memory.h"

namespace {
// Per thread, as the allocator it installs: each conversion of a run sets
// up the layer on the thread it runs on.
thread_local bool png_ready = false;
}  // namespace

void* image_alloc(size_t size) {
  void* p = fault_injected(FAULT_ALLOC) ? nullptr : sys_alloc(size);
  // Said first, so that the lines of the step that gave up (the decoder's,
  // the PNG layer's, the driver's) are read as what memory caused.
  if (p == nullptr) image_report(IMAGE_LINE_OUT_OF_MEMORY);
  return p;
}

void image_release(void* p) { sys_free(p); }

int32_t image_codecs_init() {
  if (!png_ready) {
    const int code = png_init(image_alloc, image_release);
    if (code != PNG_NO_ERROR) {
      image_report(IMAGE_LINE_PNG_INIT, code);
      return -1;  // the flag stays down: the next call tries again
    }
    png_ready = true;
  }
  // The decoder's planes and buffers are allocations of the conversion too.
  // Set on every call, since tests swap the decoder's allocator freely.
  jpeg_set_allocator(image_alloc, image_release);
  return 0;
}

int32_t image_free(Image* image) {
  image_release(image->pixels);
  image->pixels = nullptr;
  return 0;
}
