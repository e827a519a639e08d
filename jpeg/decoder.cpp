// The decoder record and its public entry. Owns each thread's JpegDecoder
// and allocator (through which every plane and output buffer is obtained), the
// accessors and jpeg_release. jpeg_decode clears the record, checks SOI and
// hands the rest of the file to the marker walk (markers.cpp), whose scan
// converts each band of a colour image into its RGBA rows as it goes; once
// the scan has finished the last step runs and, for a colour image, the
// component bands go.
#include <cstring>
#include <type_traits>

#include "jpeg/decoder.h"
#include "sys/memory.h"

namespace jpeg_detail {

// One record per thread: a conversion decodes on one thread from start to
// end, so two conversions on two threads never share it.
thread_local JpegDecoder jpeg_state;

namespace {
bool g_plain_twins = false;
}  // namespace

void set_plain_twins(bool on) { g_plain_twins = on; }
bool plain_twins() { return g_plain_twins; }

}  // namespace jpeg_detail

using namespace jpeg_detail;

static_assert(std::is_trivially_copyable<JpegDecoder>::value,
              "the record is cleared with memset");
static_assert(sizeof(JpegVlcTable) == 65536 * 2, "a direct lookup table of 65536 two-byte entries");

namespace {

// Unless the caller gives its own, the system layer's (large buffers on
// huge pages). The thread's own, as the record is.
thread_local JpegAllocFn alloc_fn = sys_alloc;
thread_local JpegFreeFn free_fn = sys_free;

// Buffers of this size or more are refused whatever the allocator could give.
constexpr uint64_t kMaxBufferSize = uint64_t{1} << 32;

}  // namespace

void jpeg_set_allocator(JpegAllocFn alloc, JpegFreeFn release) {
  alloc_fn = alloc != nullptr ? alloc : sys_alloc;
  free_fn = release != nullptr ? release : sys_free;
}

namespace jpeg_detail {

uint8_t* jpeg_allocate(uint64_t size) {
  if (size >= kMaxBufferSize) return nullptr;
  return static_cast<uint8_t*>(alloc_fn(static_cast<size_t>(size)));
}

void jpeg_deallocate(void* p) {
  if (p != nullptr) free_fn(p);
}

}  // namespace jpeg_detail

TARVEL_RESULT_TEXT_FUNCTION(jpeg_result_text, TARVEL_JPEG_RESULTS, "unknown JPEG result")

void jpeg_reset() {
  JpegVlcTable* const tables = jpeg_state.huffman_tables;
  std::memset(&jpeg_state, 0, sizeof jpeg_state);
  jpeg_state.huffman_tables = tables;
}

namespace {
struct ThreadTables {
  JpegVlcTable* tables = nullptr;
  ~ThreadTables() { sys_free(tables); }
};
thread_local ThreadTables thread_tables;
}  // namespace

JpegVlcTable* jpeg_detail::jpeg_thread_tables() {
  if (thread_tables.tables == nullptr) {
    thread_tables.tables = static_cast<JpegVlcTable*>(sys_alloc(4 * sizeof(JpegVlcTable)));
  }
  return thread_tables.tables;
}

void jpeg_release() {
  for (JpegComponent& c : jpeg_state.components) jpeg_deallocate(c.samples);
  jpeg_deallocate(jpeg_state.rgba_pixels);
  jpeg_reset();
}

int32_t jpeg_decode(const uint8_t* data, int32_t size, JpegRowsFn rows, void* user) {
  jpeg_release();
  JpegDecoder& d = jpeg_state;
  d.rows_final = rows;
  d.rows_user = user;
  d.input = data;
  d.input_left = size & INT32_MAX;
  if (d.input_left <= 1 || data[0] != 0xFF || data[1] != 0xD8) {
    jpeg_fail(JPEG_NOT_A_JPEG);
    return d.status;
  }
  skip_input(2);
  walk_markers();
  if (d.status == JPEG_OK && d.scan_done) {
    convert_planes();
    // Once the RGBA pixels are filled the bands of a colour image are spent:
    // they go at once, not with the rest at the next release.
    if (d.status == JPEG_OK && d.component_count == 3) {
      for (JpegComponent& c : d.components) {
        jpeg_deallocate(c.samples);
        c.samples = nullptr;
      }
    }
  }
  // The caller's data is not ours to keep pointing into, nor its listener
  // to call again; input_left stays as the walk left it.
  d.input = nullptr;
  d.rows_final = nullptr;
  d.rows_user = nullptr;
  return d.status;
}

int32_t jpeg_width() { return jpeg_state.width; }
int32_t jpeg_height() { return jpeg_state.height; }
int32_t jpeg_is_color() { return jpeg_state.component_count != 1 ? 1 : 0; }

uint8_t* jpeg_image() {
  return jpeg_state.component_count == 1 ? jpeg_state.components[0].samples
                                         : jpeg_state.rgba_pixels;
}

uint8_t* jpeg_take_image() {
  if (jpeg_state.status != JPEG_OK || jpeg_state.component_count != 3) return nullptr;
  uint8_t* const pixels = jpeg_state.rgba_pixels;
  jpeg_state.rgba_pixels = nullptr;
  return pixels;
}

int32_t jpeg_image_size() {
  // Up to 65535 x 65535 x 4: computed in 64 bits and held to the int32 range,
  // so that a caller never sees a wrapped (smaller or negative) size.
  const int64_t channels = jpeg_state.component_count == 1 ? 1 : 4;
  const int64_t size = int64_t{jpeg_state.width} * jpeg_state.height * channels;
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}
