// libpng-backed reference reader and writer and a chunk walker for tests (see
// png_reference.h). libpng reports errors by longjmp: each libpng run happens
// in a function whose state lives behind a pointer, so nothing local to the
// setjmp frame changes after setjmp.
#include "support/png_reference.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <utility>

#include "support/bytes.h"

namespace {

// The read cursor libpng's read callback reaches through its io pointer; position only grows and
// never passes size.
struct MemorySource {
  const void* data;
  size_t size;
  size_t position;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<MemorySource*>(png_get_io_ptr(png));
  // The check is written as a subtraction so it cannot overflow; png_error jumps back, so a
  // truncated file fails the read with this message instead of reading past the buffer.
  if (src->size - src->position < n) png_error(png, "read past the end");
  std::memcpy(out, static_cast<const uint8_t*>(src->data) + src->position, n);
  src->position += n;
}

// The io pointer is the std::string that collects the file; each piece libpng emits is appended in
// order.
void write_to_string(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

void flush_nothing(png_structp) {}

// The error pointer is the job's message string; after copying the message, png_longjmp returns to
// the setjmp of run_read, run_read_raw or run_write, which then returns false.
void on_error(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error != nullptr) *error = message;
  png_longjmp(png, 1);
}

// Warnings are dropped, so only libpng errors make a read or write fail.
void on_warning(png_structp, png_const_charp) {}

// rows holds pointers into result.rgba, so it is filled only after rgba has its final size.
struct ReadJob {
  MemorySource src;
  RefPng result;
  std::vector<png_bytep> rows;
  std::string message;
};

bool run_read(png_structp png, png_infop info, ReadJob* job) {
  // A non-zero return means on_error jumped back; whatever libpng did since is abandoned and
  // decode_with destroys the structs.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, &job->src, read_from_memory);
  png_read_info(png, info);
  RefPng* r = &job->result;
  r->width = png_get_image_width(png, info);
  r->height = png_get_image_height(png, info);
  r->bit_depth = png_get_bit_depth(png, info);
  r->color_type = png_get_color_type(png, info);
  r->interlace = png_get_interlace_type(png, info);
  // Together these transforms bring each supported colour type and depth to 8-bit RGBA, e.g. 2-bit
  // grey is widened to 8 bits, copied to R, G and B, then given an alpha of 255.
  if (r->bit_depth == 16) png_set_strip_16(png);
  if (r->color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (r->color_type == PNG_COLOR_TYPE_GRAY && r->bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // The colour-type bits choose the steps: grey+alpha (4) has the alpha bit, so it gets
  // gray_to_rgb and no filler; RGB (2) gets only the filler.
  if ((r->color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if ((r->color_type & PNG_COLOR_MASK_ALPHA) == 0) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  // This lets png_read_image run every interlace pass, so an interlaced file still ends up as
  // whole rows in rgba.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // After the transforms a row must be 4 bytes a pixel; any other width fails the read instead of
  // overrunning rgba.
  if (png_get_rowbytes(png, info) != size_t{r->width} * 4) png_error(png, "rows are not RGBA");
  r->rgba.resize(size_t{r->width} * r->height * 4);
  job->rows.resize(r->height);
  // Each row pointer points straight into rgba, so libpng writes the pixels in place, top row
  // first.
  for (uint32_t y = 0; y < r->height; ++y) job->rows[y] = r->rgba.data() + size_t{y} * r->width * 4;
  png_read_image(png, job->rows.data());
  // Reading to the end makes libpng also process the chunks after the pixel data, so errors there
  // fail the decode as well.
  png_read_end(png, nullptr);
  return true;
}

// The raw mode: IHDR, then (when asked) each row as libpng unfilters it.
bool run_read_raw(png_structp png, png_infop info, bool rows, ReadJob* job) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, &job->src, read_from_memory);
  png_read_info(png, info);
  RefPng* r = &job->result;
  png_uint_32 w, h;
  // png_get_IHDR wants png_uint_32 for the sides, hence w and h, copied into the result
  // afterwards.
  png_get_IHDR(png, info, &w, &h, &r->bit_depth, &r->color_type, &r->interlace, nullptr, nullptr);
  r->width = w;
  r->height = h;
  // Without rows the read stops after png_read_info, so nothing in the image data is checked.
  if (rows) {
    // With no transforms set this is the packed stored width, e.g. 3 pixels of 1-bit grey give 1
    // byte and 3 pixels of 16-bit RGB give 18.
    const size_t row = png_get_rowbytes(png, info);
    r->raw_rows.assign(row * h, 0);
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, r->raw_rows.data() + row * y, nullptr);
    png_read_end(png, nullptr);
  }
  return true;
}

// Runs one read (raw or not) with its own libpng state.
bool decode_with(const void* data, size_t size, RefPng* out, std::string* error, bool raw,
                 bool rows) {
  // libpng's messages land in job.message, passed as the error pointer on the next line.
  ReadJob job{{data, size, 0}, {}, {}, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job.message, on_error, on_warning);
  // A null png leaves info null too, so the single check below covers both failed allocations and
  // reports them as out of memory.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok =
      info != nullptr && (raw ? run_read_raw(png, info, rows, &job) : run_read(png, info, &job));
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) {
    *error = info == nullptr ? "libpng: out of memory" : job.message;
    return false;
  }
  *out = std::move(job.result);
  return true;
}

// Like ReadJob, reached through a pointer from run_write, so the setjmp frame holds no local that
// changes after setjmp; bytes collects the file.
struct WriteJob {
  uint32_t width;
  uint32_t height;
  int color_type;
  const std::vector<uint8_t>* samples;
  int filters;
  std::string bytes;
  std::string message;
};

bool run_write(png_structp png, png_infop info, WriteJob* job) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  const int t = job->color_type;
  // Samples a pixel from the colour type: 0 gives 1, 4 gives 2, 2 gives 3, and any other value
  // counts as 4.
  const size_t channels = t == 0 ? 1 : t == 4 ? 2 : t == 2 ? 3 : 4;
  // The mismatch goes through png_error, so it ends the run by the same jump as any libpng error
  // and the caller returns an empty string.
  if (job->samples->size() != size_t{job->width} * job->height * channels) {
    png_error(png, "wrong number of samples");
  }
  png_set_write_fn(png, &job->bytes, write_to_string, flush_nothing);
  png_set_IHDR(png, info, job->width, job->height, 8, t, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A negative value leaves libpng's default filter choice untouched.
  if (job->filters >= 0) png_set_filter(png, 0, job->filters);
  png_write_info(png, info);
  for (uint32_t y = 0; y < job->height; ++y) {
    // Rows are width x channels bytes apart, e.g. 10 RGB pixels wide puts row 2 at byte 60.
    png_write_row(png, job->samples->data() + size_t{y} * job->width * channels);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

bool ref_png_decode(const std::string& bytes, RefPng* out, std::string* error) {
  return decode_with(bytes.data(), bytes.size(), out, error, false, false);
}

bool ref_png_read_raw(const Bytes& bytes, bool rows, RefPng* out, std::string* error) {
  return decode_with(bytes.data(), bytes.size(), out, error, true, rows);
}

std::string ref_png_encode(uint32_t width, uint32_t height, int color_type,
                           const std::vector<uint8_t>& samples, int filters) {
  WriteJob job{width, height, color_type, &samples, filters, {}, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job.message, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info != nullptr && run_write(png, info, &job);
  png_destroy_write_struct(&png, &info);
  // Any failure gives an empty string, never part of a file.
  return ok ? job.bytes : std::string();
}

std::vector<PngChunk> png_chunks(const std::string& bytes) {
  std::vector<PngChunk> chunks;
  // The walk starts past the 8-byte signature, whose contents are not checked.
  size_t at = 8;
  // A chunk takes at least 12 bytes: length, type and CRC with no data.
  while (at + 12 <= bytes.size()) {
    const uint32_t length = uint32_t(get_be(bytes, at, 4));
    // Written as a subtraction so a huge length cannot wrap; e.g. with 100 bytes, a chunk at 8 of
    // length 90 would end at 110, so the walk stops there.
    if (length > bytes.size() - at - 12) break;
    chunks.push_back({bytes.substr(at + 4, 4), uint32_t(at), length, uint32_t(get_be(bytes, at + 8 + length, 4))});
    at += size_t{12} + length;
  }
  return chunks;
}

uint32_t png_chunk_crc(const std::string& type_and_data) {
  // zlib's CRC-32 from a start value of 0; the length field is not part of it, only the type and
  // data.
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(type_and_data.data()),
                        uInt(type_and_data.size())));
}

std::string png_make_chunk(const std::string& type, const std::string& data, bool good_crc) {
  std::string chunk;
  put_be(&chunk, data.size(), 4);
  chunk += type;
  chunk += data;
  const uint32_t crc = png_chunk_crc(type + data);
  // Storing the complement makes the stored CRC always wrong, since ~crc never equals crc.
  put_be(&chunk, good_crc ? crc : ~crc, 4);
  return chunk;
}

// Built through the string overload, so both overloads give the same bytes.
Bytes png_make_chunk(const std::string& type, const Bytes& data, bool good_crc) {
  const std::string chunk =
      png_make_chunk(type, std::string(data.begin(), data.end()), good_crc);
  return Bytes(chunk.begin(), chunk.end());
}

// The 64 KiB sink is overwritten each round, since only zlib's message is wanted, not the output.
std::string zlib_message(const Bytes& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  Bytes sink(1 << 16);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  // The loop ends on Z_STREAM_END, on an error, or on Z_BUF_ERROR when the input runs out before
  // the stream ends.
  while (rc == Z_OK) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    rc = inflate(&z, Z_NO_FLUSH);
  }
  // The message is copied before inflateEnd tears the stream down; a null msg gives an empty
  // string.
  std::string msg = z.msg != nullptr ? z.msg : "";
  inflateEnd(&z);
  // A stream that ends cleanly, or that merely runs out of input, counts as not damaged.
  EXPECT_TRUE(rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) << "stream is not damaged: " << rc;
  return msg;
}

std::string zlib_message(const std::string& stream) {
  return zlib_message(Bytes(stream.begin(), stream.end()));
}

Bytes zlib_inflate(const Bytes& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  Bytes out;
  uint8_t sink[1 << 16];
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    rc = inflate(&z, Z_NO_FLUSH);
    // Only the part of the sink that inflate filled is kept: its size minus the room still free.
    out.insert(out.end(), sink, sink + (sizeof sink - z.avail_out));
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << "the stream does not inflate whole";
  // A truncated or damaged stream gives an empty result besides the failed expectation.
  return rc == Z_STREAM_END ? out : Bytes();
}

std::string zlib_inflate(const std::string& stream) {
  const Bytes out = zlib_inflate(Bytes(stream.begin(), stream.end()));
  return std::string(out.begin(), out.end());
}

// e.g. 6 bytes abcdef with row_bytes 3 and first_filter 1 give 1 a b c 0 d e f, the shape of an
// inflated IDAT stream.
Bytes png_raw_rows(const Bytes& pixels, size_t row_bytes, uint8_t first_filter) {
  Bytes raw;
  // One extra byte a row for the filter bytes; a row_bytes of 0 is taken as 1 only here, to keep
  // the division defined.
  raw.reserve(pixels.size() + pixels.size() / (row_bytes == 0 ? 1 : row_bytes));
  // Each row is copied whole, so pixels must hold a whole number of rows.
  for (size_t y = 0; y * row_bytes < pixels.size(); ++y) {
    raw.push_back(y == 0 ? first_filter : 0);
    raw.insert(raw.end(), pixels.begin() + y * row_bytes, pixels.begin() + (y + 1) * row_bytes);
  }
  return raw;
}

std::vector<uint8_t> noise_rgb(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  // The seed sets the start of a 32-bit xorshift state; seed 0 starts from 1.
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& v : rgb) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each sample takes the low byte of the state after one xorshift step.
    v = static_cast<uint8_t>(x);
  }
  return rgb;
}

std::string noise_png(uint32_t w, uint32_t h, uint32_t seed) {
  // Colour type 2 is RGB, three samples a pixel, as noise_rgb makes them.
  return ref_png_encode(w, h, 2, noise_rgb(w, h, seed));
}
