// The limit: the conversion that the benchmark measures the tool against,
// done on one thread with the fastest common libraries. For each file named
// it reads the file whole, decodes it (libjpeg-turbo with the exact integer
// inverse DCT, libpng, or a plain reader for 24-bit bitmaps), sets alpha to
// max(R, G, B), lays out filter-0 rows, compresses them with zlib at the
// default level and writes signature, IHDR, one IDAT and IEND beside the
// input under the name with its last extension replaced by ".png".
//
//   limit [--stream] [--profile] FILE...
//
// Plain: the decoded picture, the filter rows and the compressed stream are
// each a whole buffer, and one compress call makes the stream. --stream
// decodes each row straight into the one filter row and feeds it to the same
// deflate stream, so no whole-picture buffer exists; the output bytes are the
// same. --profile prints on stderr where the time of each file went.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since t0 on the steady clock, with a fractional part.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Milliseconds a file spent in each phase. The streaming path fills only decode and deflate, and
// leaves alpha and write at zero, so total() there is read plus decode plus deflate.
struct Profile {
  double read = 0, decode = 0, alpha = 0, deflate = 0, write = 0;
  double total() const { return read + decode + alpha + deflate + write; }
};

// Each file's Profile is added here by convert; main prints it only with --profile and more than
// one file.
Profile g_sum;
bool g_profile = false;

// A malloc'd byte block; whoever fills it frees it with std::free.
struct Buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
};

// Sizes the file by seeking to its end, then reads it in one fread. On any failure the block is
// freed and *out is left untouched.
bool read_whole(const char* path, Buffer* out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long n = ok ? std::ftell(f) : -1;
  ok = n >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  // malloc(0) may return null, which would read as failure; asking for one byte lets an empty file
  // load with size 0.
  uint8_t* data = ok ? static_cast<uint8_t*>(std::malloc(n > 0 ? size_t(n) : 1)) : nullptr;
  ok = data && std::fread(data, 1, size_t(n), f) == size_t(n);
  std::fclose(f);
  if (!ok) {
    std::free(data);
    return false;
  }
  out->data = data;
  out->size = size_t(n);
  return true;
}

// Big-endian, as PNG stores chunk lengths, CRCs and IHDR fields.
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Signature and IHDR of an 8-bit RGBA picture.
void png_head(uint8_t head[33], uint32_t w, uint32_t h) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::memcpy(head, sig, 8);
  // IHDR carries 13 data bytes, so head is 8 signature + 4 length + 4 type + 13 data + 4 CRC = 33
  // bytes.
  put32(head + 8, 13);
  std::memcpy(head + 12, "IHDR", 4);
  put32(head + 16, w);
  put32(head + 20, h);
  head[24] = 8;  // depth
  head[25] = 6;  // RGBA
  // Compression method 0, filter method 0, no interlace.
  head[26] = head[27] = head[28] = 0;
  // The CRC covers the type and the 13 data bytes: 17 bytes from head + 12.
  put32(head + 29, uint32_t(crc32(0, head + 12, 17)));
}

// A zero-length IEND chunk; with no data its CRC never changes, so it is stored ready-made.
const uint8_t kIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};

// ---------------------------------------------------------------- decoders

// A decoded picture as the libraries hand it over: rows of `channels` bytes
// per pixel, channels 3 (RGB) or 4 (RGBA, the stored alpha is ignored).
struct Picture {
  uint32_t width = 0, height = 0, channels = 0;
  // Malloc'd; height rows of width * channels bytes each, with no padding between rows.
  uint8_t* pixels = nullptr;
};

// A source of rows for the streaming variant: next_row writes one row of
// RGBX (4 bytes per pixel, the fourth overwritten afterwards).
struct RowSource {
  uint32_t width = 0, height = 0;
  // Returns false when the decoder fails; state points at the JpegRows, PngRows or BmpRows that
  // this function reads.
  bool (*next_row)(RowSource* src, uint8_t* rgbx) = nullptr;
  void* state = nullptr;
};

// mgr must stay the first member: jpeg_fail casts the jpeg_error_mgr pointer in cinfo->err back to
// the whole JpegError.
struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Takes the place of libjpeg's error_exit: prints the message and longjmps to the latest setjmp on
// jump. Every function that calls into libjpeg arms jump itself first, because jumping into a
// frame that has returned is undefined.
void jpeg_fail(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  cinfo->err->format_message(cinfo, text);
  std::fprintf(stderr, "limit: jpeg: %s\n", text);
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

struct JpegRows {
  jpeg_decompress_struct cinfo;
  JpegError err;
};

// Returns false if the header or the start fails. The decompressor is created either way, so the
// caller always destroys it. space is JCS_RGB for whole pictures or JCS_EXT_RGBX (4 bytes per
// pixel) for streaming.
bool jpeg_start(JpegRows* j, const Buffer& file, J_COLOR_SPACE space) {
  j->cinfo.err = jpeg_std_error(&j->err.mgr);
  j->err.mgr.error_exit = jpeg_fail;
  jpeg_create_decompress(&j->cinfo);
  if (setjmp(j->err.jump)) return false;
  jpeg_mem_src(&j->cinfo, file.data, static_cast<unsigned long>(file.size));
  jpeg_read_header(&j->cinfo, TRUE);
  j->cinfo.out_color_space = space;
  j->cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&j->cinfo);
  return true;
}

// Decodes the whole picture into 3-byte RGB rows; the caller frees pic->pixels.
bool decode_jpeg(const Buffer& file, Picture* pic) {
  JpegRows j;
  if (!jpeg_start(&j, file, JCS_RGB)) {
    jpeg_destroy_decompress(&j.cinfo);
    return false;
  }
  pic->width = j.cinfo.output_width;
  pic->height = j.cinfo.output_height;
  pic->channels = 3;
  const size_t stride = size_t(pic->width) * 3;
  pic->pixels = static_cast<uint8_t*>(std::malloc(stride * pic->height));
  if (!pic->pixels) {
    jpeg_destroy_decompress(&j.cinfo);
    return false;
  }
  // jpeg_start's setjmp died with its frame, so the jump is armed again here before reading
  // scanlines.
  if (setjmp(j.err.jump)) {
    jpeg_destroy_decompress(&j.cinfo);
    return false;
  }
  // Up to 16 row pointers per call. libjpeg may return fewer rows, so each pass starts again from
  // output_scanline.
  JSAMPROW rows[16];
  while (j.cinfo.output_scanline < j.cinfo.output_height) {
    const uint32_t y = j.cinfo.output_scanline;
    // Clamps at the bottom; for example, height 1000 with y = 992 gives 8 rows.
    const uint32_t n = std::min<uint32_t>(16, pic->height - y);
    for (uint32_t i = 0; i < n; ++i) rows[i] = pic->pixels + (y + i) * stride;
    jpeg_read_scanlines(&j.cinfo, rows, n);
  }
  jpeg_finish_decompress(&j.cinfo);
  jpeg_destroy_decompress(&j.cinfo);
  return true;
}

// Called by the streaming path after every row has been read, with its own jump target.
bool jpeg_finish(JpegRows* j) {
  if (setjmp(j->err.jump)) return false;
  jpeg_finish_decompress(&j->cinfo);
  return true;
}

// Reads one scanline straight into the caller's row. It is 4 bytes per pixel only because
// jpeg_start asked for JCS_EXT_RGBX.
bool jpeg_next_row(RowSource* src, uint8_t* rgbx) {
  JpegRows* j = static_cast<JpegRows*>(src->state);
  if (setjmp(j->err.jump)) return false;
  JSAMPROW row = rgbx;
  return jpeg_read_scanlines(&j->cinfo, &row, 1) == 1;
}

struct PngMemory {
  const Buffer* file;
  size_t pos;
};

// libpng's read callback over the in-memory file. png_error longjmps to png_jmpbuf, so a short
// file fails in whichever function armed it.
void png_mem_read(png_structp png, png_bytep out, png_size_t n) {
  PngMemory* m = static_cast<PngMemory*>(png_get_io_ptr(png));
  // Compared as n against the bytes left, so pos + n cannot wrap; pos never passes size.
  if (n > m->file->size - m->pos) png_error(png, "file too short");
  std::memcpy(out, m->file->data + m->pos, n);
  m->pos += n;
}

struct PngRows {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngMemory mem{};
};

// Opens the stream and sets the transforms that give 8-bit RGB or RGBA
// (RGBX when `filler`); 0 channels on failure.
uint32_t png_start(PngRows* p, const Buffer& file, bool filler, uint32_t* w, uint32_t* h) {
  // Returns 0 on failure; the caller destroys png and info in every case.
  p->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!p->png) return 0;
  p->info = png_create_info_struct(p->png);
  // Armed for png_read_info and the transform setup; an error there makes png_start return 0.
  if (!p->info || setjmp(png_jmpbuf(p->png))) return 0;
  p->mem = PngMemory{&file, 0};
  png_set_read_fn(p->png, &p->mem, png_mem_read);
  png_read_info(p->png, p->info);
  // After expand, strip_16 and gray_to_rgb, every input comes out as 8-bit RGB (3 channels) or
  // RGBA (4). The filler then turns RGB into RGBX, so streaming gets 4 channels in both cases.
  png_set_expand(p->png);
  png_set_strip_16(p->png);
  png_set_gray_to_rgb(p->png);
  if (filler) png_set_filler(p->png, 0xff, PNG_FILLER_AFTER);
  // With interlace handling a row is built up over several passes. png_read_image runs all of
  // them, but reading each row once in turn would not.
  if (png_get_interlace_type(p->png, p->info) != PNG_INTERLACE_NONE) {
    if (filler) {
      std::fprintf(stderr, "limit: interlaced PNG cannot be streamed\n");
      return 0;
    }
    png_set_interlace_handling(p->png);
  }
  // Needed so png_get_channels reports the channel count after the transforms rather than the
  // file's own.
  png_read_update_info(p->png, p->info);
  *w = png_get_image_width(p->png, p->info);
  *h = png_get_image_height(p->png, p->info);
  return png_get_channels(p->png, p->info);
}

// Its own jump target, since png_start's frame is gone.
bool png_read_all(PngRows* p, png_bytep* rows) {
  if (setjmp(png_jmpbuf(p->png))) return false;
  png_read_image(p->png, rows);
  png_read_end(p->png, nullptr);
  return true;
}

bool decode_png(const Buffer& file, Picture* pic) {
  PngRows p;
  png_bytep* rows = nullptr;
  pic->channels = png_start(&p, file, false, &pic->width, &pic->height);
  // A count of 0 means png_start failed; no other count can follow from the transforms above.
  bool ok = pic->channels == 3 || pic->channels == 4;
  if (ok) {
    const size_t stride = size_t(pic->width) * pic->channels;
    pic->pixels = static_cast<uint8_t*>(std::malloc(stride * pic->height));
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * pic->height));
    ok = pic->pixels && rows;
  }
  if (ok) {
    const size_t stride = size_t(pic->width) * pic->channels;
    for (uint32_t y = 0; y < pic->height; ++y) rows[y] = pic->pixels + y * stride;
    ok = png_read_all(&p, rows);
  }
  std::free(rows);
  png_destroy_read_struct(&p.png, &p.info, nullptr);
  return ok;
}

// Reads the next row, transforms applied, into rgbx; a libpng error jumps back here and returns
// false.
bool png_next_row(RowSource* src, uint8_t* rgbx) {
  PngRows* p = static_cast<PngRows*>(src->state);
  if (setjmp(png_jmpbuf(p->png))) return false;
  png_read_row(p->png, rgbx, nullptr);
  return true;
}

// A 24-bit uncompressed bitmap: its rows inside the file buffer.
struct BmpRows {
  // first and step let bottom-up and top-down files both be walked top to bottom.
  const uint8_t* first;  // the top row
  ptrdiff_t step;        // from one row to the next one down
  uint32_t y;
};

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool bmp_start(const Buffer& file, BmpRows* b, uint32_t* w, uint32_t* h) {
  const uint8_t* d = file.data;
  // 54 bytes are the 14-byte file header plus a 40-byte info header; the info header size at
  // offset 14 must be at least 40.
  if (file.size < 54 || d[0] != 'B' || d[1] != 'M' || le32(d + 14) < 40) return false;
  const int32_t width = int32_t(le32(d + 18));
  const int32_t height = int32_t(le32(d + 22));
  const uint32_t bits = uint32_t(d[28]) | uint32_t(d[29]) << 8;
  // Width must be positive. A negative height means rows stored top-down. INT32_MIN is refused
  // along with zero.
  if (bits != 24 || le32(d + 30) != 0 || width <= 0 || height == 0 || height == INT32_MIN) {
    std::fprintf(stderr, "limit: only 24-bit uncompressed bitmaps\n");
    return false;
  }
  // Rows are padded to a multiple of 4 bytes; for example, width 5 gives 15 bytes, rounded up to
  // 16.
  const uint64_t stride = (uint64_t(width) * 3 + 3) & ~uint64_t(3);
  const uint64_t rows = uint64_t(height < 0 ? -int64_t(height) : height);
  const uint64_t offset = le32(d + 10);
  // offset is checked first so file.size - offset cannot wrap, and the product is taken in 64
  // bits. Once this passes, every row lies inside the file.
  if (offset > file.size || stride * rows > file.size - offset) return false;
  *w = uint32_t(width);
  *h = uint32_t(rows);
  // A positive height stores the bottom row first, so the top row is the last one in the file and
  // the step is negative.
  if (height > 0) {
    b->first = d + offset + (rows - 1) * stride;
    b->step = -ptrdiff_t(stride);
  } else {
    b->first = d + offset;
    b->step = ptrdiff_t(stride);
  }
  b->y = 0;
  return true;
}

// Copies BGR triples into RGB order and drops the row padding.
bool decode_bmp(const Buffer& file, Picture* pic) {
  BmpRows b;
  if (!bmp_start(file, &b, &pic->width, &pic->height)) return false;
  pic->channels = 3;
  const size_t stride = size_t(pic->width) * 3;
  pic->pixels = static_cast<uint8_t*>(std::malloc(stride * pic->height));
  if (!pic->pixels) return false;
  for (uint32_t y = 0; y < pic->height; ++y) {
    const uint8_t* s = b.first + ptrdiff_t(y) * b.step;
    uint8_t* o = pic->pixels + y * stride;
    for (uint32_t x = 0; x < pic->width; ++x, s += 3, o += 3) {
      o[0] = s[2];
      o[1] = s[1];
      o[2] = s[0];
    }
  }
  return true;
}

// Cannot fail, since bmp_start checked the bounds of every row. The fourth byte of each pixel is
// left alone for alpha_in_place.
bool bmp_next_row(RowSource* src, uint8_t* rgbx) {
  BmpRows* b = static_cast<BmpRows*>(src->state);
  const uint8_t* s = b->first + ptrdiff_t(b->y++) * b->step;
  for (uint32_t x = 0; x < src->width; ++x, s += 3, rgbx += 4) {
    rgbx[0] = s[2];
    rgbx[1] = s[1];
    rgbx[2] = s[0];
  }
  return true;
}

enum Kind { KIND_UNKNOWN, KIND_JPEG, KIND_PNG, KIND_BMP };

// Classifies by magic bytes only. The convert functions treat anything that is neither JPEG nor
// PNG as BMP, so KIND_UNKNOWN must be turned away before them, as convert does.
Kind kind_of(const Buffer& file) {
  const uint8_t* d = file.data;
  if (file.size >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return KIND_PNG;
  if (file.size >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff) return KIND_JPEG;
  if (file.size >= 2 && d[0] == 'B' && d[1] == 'M') return KIND_BMP;
  return KIND_UNKNOWN;
}

// Alpha becomes the largest of R, G and B; for example, (10, 200, 50) gets alpha 200.
inline void alpha_in_place(uint8_t* rgba, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x, rgba += 4) {
    uint8_t m = rgba[0] > rgba[1] ? rgba[0] : rgba[1];
    rgba[3] = m > rgba[2] ? m : rgba[2];
  }
}

// ------------------------------------------------------------- conversion

bool write_all(FILE* f, const void* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

bool convert_plain(const Buffer& file, Kind kind, const std::string& out, Profile* prof) {
  Clock::time_point t = Clock::now();
  Picture pic;
  const bool decoded = kind == KIND_JPEG  ? decode_jpeg(file, &pic)
                       : kind == KIND_PNG ? decode_png(file, &pic)
                                          : decode_bmp(file, &pic);
  prof->decode = ms_since(t);
  if (!decoded) {
    std::free(pic.pixels);
    return false;
  }

  t = Clock::now();
  // A filter byte plus 4 bytes per pixel; for example, width 100 gives 401 bytes per row.
  const size_t row_bytes = size_t(pic.width) * 4 + 1;
  const size_t raw_size = row_bytes * pic.height;
  uint8_t* raw = static_cast<uint8_t*>(std::malloc(raw_size));
  if (!raw) {
    std::free(pic.pixels);
    return false;
  }
  const uint8_t* s = pic.pixels;
  for (uint32_t y = 0; y < pic.height; ++y) {
    uint8_t* o = raw + y * row_bytes;
    *o++ = 0;  // filter type None
    // s steps by the source channel count, which skips the stored alpha of RGBA input.
    for (uint32_t x = 0; x < pic.width; ++x, s += pic.channels, o += 4) {
      const uint8_t r = s[0], g = s[1], b = s[2];
      const uint8_t m = r > g ? r : g;
      o[0] = r;
      o[1] = g;
      o[2] = b;
      o[3] = m > b ? m : b;
    }
  }
  std::free(pic.pixels);
  prof->alpha = ms_since(t);

  t = Clock::now();
  // compressBound gives the worst-case size; compress2 replaces it with the actual length.
  uLongf packed_size = compressBound(uLong(raw_size));
  // 8 bytes of length and type come before the data and 4 bytes of CRC after it, so the compressed
  // stream is written at idat + 8.
  uint8_t* idat = static_cast<uint8_t*>(std::malloc(packed_size + 12));
  bool ok = idat && compress2(idat + 8, &packed_size, raw, uLong(raw_size), Z_DEFAULT_COMPRESSION) == Z_OK;
  std::free(raw);
  prof->deflate = ms_since(t);
  if (!ok) {
    std::free(idat);
    return false;
  }

  t = Clock::now();
  put32(idat, uint32_t(packed_size));
  std::memcpy(idat + 4, "IDAT", 4);
  // The chunk CRC covers the type and the data.
  put32(idat + 8 + packed_size, uint32_t(crc32(0, idat + 4, uInt(packed_size + 4))));
  uint8_t head[33];
  png_head(head, pic.width, pic.height);
  FILE* f = std::fopen(out.c_str(), "wb");
  ok = f && write_all(f, head, sizeof head) && write_all(f, idat, packed_size + 12) &&
       write_all(f, kIend, sizeof kIend);
  // Buffered writes may fail only at fclose, so its result counts too.
  if (f && std::fclose(f) != 0) ok = false;
  std::free(idat);
  prof->write = ms_since(t);
  return ok;
}

// Deflates into a fixed window and writes each filled window to the file,
// keeping the CRC of the IDAT chunk as it goes.
struct IdatWriter {
  // The 64 KiB out window is flushed by idat_drain; length counts the compressed bytes written so
  // far, which become the chunk's length field.
  FILE* file;
  z_stream z;
  uLong crc;
  uint32_t length;
  uint8_t out[1 << 16];
};

// Writes the filled part of the window, folding it into the CRC and length, then hands the whole
// window back to deflate. It is called when the window is full and once after Z_FINISH.
bool idat_drain(IdatWriter* w) {
  const size_t n = sizeof w->out - w->z.avail_out;
  if (n) {
    w->crc = crc32(w->crc, w->out, uInt(n));
    w->length += uint32_t(n);
    if (!write_all(w->file, w->out, n)) return false;
  }
  w->z.next_out = w->out;
  w->z.avail_out = sizeof w->out;
  return true;
}

// Time spent here, including the window writes, is added to *deflate_ms.
bool idat_feed(IdatWriter* w, const uint8_t* p, size_t n, int flush, double* deflate_ms) {
  const Clock::time_point t = Clock::now();
  w->z.next_in = const_cast<Bytef*>(p);
  w->z.avail_in = uInt(n);
  bool ok = true;
  for (;;) {
    const int r = deflate(&w->z, flush);
    if (r == Z_STREAM_ERROR) {
      ok = false;
      break;
    }
    // A full window may hide more output, so it is drained and deflate runs again.
    if (w->z.avail_out == 0) {
      if (!idat_drain(w)) {
        ok = false;
        break;
      }
      continue;
    }
    // With Z_NO_FLUSH all input consumed ends the call; with Z_FINISH only the stream's end does.
    // A Z_BUF_ERROR from deflate having nothing to do is not treated as a failure.
    if (flush == Z_FINISH ? r == Z_STREAM_END : w->z.avail_in == 0) break;
  }
  *deflate_ms += ms_since(t);
  return ok;
}

// Writes the headers with a zero IDAT length, streams filtered rows through deflate, appends the
// CRC and IEND, then seeks back to byte 33 to patch the length. The output file must therefore be
// seekable.
bool convert_stream(const Buffer& file, Kind kind, const std::string& out, Profile* prof) {
  Clock::time_point t = Clock::now();
  RowSource src;
  JpegRows jrows;
  PngRows prows;
  BmpRows brows;
  bool ok = false;
  if (kind == KIND_JPEG) {
    ok = jpeg_start(&jrows, file, JCS_EXT_RGBX);
    src = RowSource{jrows.cinfo.output_width, jrows.cinfo.output_height, jpeg_next_row, &jrows};
  } else if (kind == KIND_PNG) {
    // Only 4 channels are accepted, because next_row must deliver RGBX.
    ok = png_start(&prows, file, true, &src.width, &src.height) == 4;
    src.next_row = png_next_row;
    src.state = &prows;
  } else {
    ok = bmp_start(file, &brows, &src.width, &src.height);
    src.next_row = bmp_next_row;
    src.state = &brows;
  }

  const size_t row_bytes = size_t(src.width) * 4 + 1;
  uint8_t* row = ok ? static_cast<uint8_t*>(std::malloc(row_bytes)) : nullptr;
  IdatWriter* w = ok ? static_cast<IdatWriter*>(std::malloc(sizeof(IdatWriter))) : nullptr;
  FILE* f = nullptr;
  bool z_open = false;
  ok = row && w;
  if (ok) {
    // Zeroing the stream leaves zalloc, zfree and opaque null, which deflateInit takes as the
    // defaults.
    std::memset(&w->z, 0, sizeof w->z);
    // z_open records whether deflateEnd is owed, whatever fails later.
    z_open = ok = deflateInit(&w->z, Z_DEFAULT_COMPRESSION) == Z_OK;
  }
  if (ok) {
    f = std::fopen(out.c_str(), "wb");
    // 33 bytes of signature and IHDR, then 4 of IDAT length and 4 of type; the IDAT CRC starts
    // over the type alone.
    uint8_t head[41];
    png_head(head, src.width, src.height);
    put32(head + 33, 0);  // IDAT length, filled in at the end
    std::memcpy(head + 37, "IDAT", 4);
    ok = f && write_all(f, head, sizeof head);
    w->file = f;
    w->crc = crc32(0, head + 37, 4);
    w->length = 0;
    w->z.next_out = w->out;
    w->z.avail_out = sizeof w->out;
  }
  // Set once: next_row writes from row + 1 and never touches the filter byte.
  if (ok) row[0] = 0;  // filter type None, the same on every row
  for (uint32_t y = 0; ok && y < src.height; ++y) {
    ok = src.next_row(&src, row + 1);
    if (!ok) break;
    alpha_in_place(row + 1, src.width);
    ok = idat_feed(w, row, row_bytes, Z_NO_FLUSH, &prof->deflate);
  }
  // The final drain writes the last, partly filled window.
  if (ok) ok = idat_feed(w, nullptr, 0, Z_FINISH, &prof->deflate) && idat_drain(w);
  if (ok) {
    uint8_t tail[4 + sizeof kIend];
    put32(tail, uint32_t(w->crc));
    std::memcpy(tail + 4, kIend, sizeof kIend);
    uint8_t len[4];
    put32(len, w->length);
    // Offset 33 is the IDAT length field, the first byte after IHDR.
    ok = write_all(f, tail, sizeof tail) && std::fseek(f, 33, SEEK_SET) == 0 && write_all(f, len, 4);
  }
  if (f && std::fclose(f) != 0) ok = false;
  if (z_open) deflateEnd(&w->z);
  // Finishing is tried only when every row was read; the decompressor is destroyed in every case.
  if (kind == KIND_JPEG) {
    if (ok) ok = jpeg_finish(&jrows);
    jpeg_destroy_decompress(&jrows.cinfo);
  } else if (kind == KIND_PNG) {
    png_destroy_read_struct(&prows.png, &prows.info, nullptr);
  }
  std::free(row);
  std::free(w);
  // Whatever time deflate did not take: decoding, alpha and the header and tail writes.
  prof->decode = ms_since(t) - prof->deflate;  // decode and alpha, row by row
  return ok;
}

// Replaces only an extension after the last slash; for example, "a/b.jpg" gives "a/b.png" and
// "dir.x/file" gives "dir.x/file.png".
std::string output_path(const std::string& in) {
  const size_t slash = in.find_last_of('/');
  const size_t dot = in.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    return in.substr(0, dot) + ".png";
  }
  return in + ".png";
}

bool convert(const char* path, bool stream) {
  Profile prof;
  Clock::time_point t = Clock::now();
  Buffer file;
  if (!read_whole(path, &file)) {
    // errno here reflects whichever call failed last inside read_whole.
    std::fprintf(stderr, "limit: cannot read %s: %s\n", path, std::strerror(errno));
    return false;
  }
  prof.read = ms_since(t);
  const Kind kind = kind_of(file);
  bool ok = kind != KIND_UNKNOWN;
  if (ok) {
    const std::string out = output_path(path);
    ok = stream ? convert_stream(file, kind, out, &prof) : convert_plain(file, kind, out, &prof);
  }
  std::free(file.data);
  if (!ok) std::fprintf(stderr, "limit: failed on %s\n", path);
  if (g_profile) {
    std::fprintf(stderr,
                 "%s: read %.2f decode %.2f alpha %.2f deflate %.2f write %.2f ms, deflate %.1f%%\n",
                 path, prof.read, prof.decode, prof.alpha, prof.deflate, prof.write,
                 100.0 * prof.deflate / prof.total());
  }
  g_sum.read += prof.read;
  g_sum.decode += prof.decode;
  g_sum.alpha += prof.alpha;
  g_sum.deflate += prof.deflate;
  g_sum.write += prof.write;
  return ok;
}

}  // namespace

// Options must come before the files. Scanning stops at the first argument that does not start
// with "--", and an unknown "--" option exits with status 2.
int main(int argc, char** argv) {
  bool stream = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
    if (std::strcmp(argv[first], "--stream") == 0) {
      stream = true;
    } else if (std::strcmp(argv[first], "--profile") == 0) {
      g_profile = true;
    } else {
      std::fprintf(stderr, "limit: unknown option %s\n", argv[first]);
      return 2;
    }
  }
  if (first == argc) {
    std::fprintf(stderr, "usage: limit [--stream] [--profile] FILE...\n");
    return 2;
  }
  int failed = 0;
  // Every file is tried even after a failure; the exit status is 1 if any failed.
  for (int i = first; i < argc; ++i) failed += convert(argv[i], stream) ? 0 : 1;
  if (g_profile && argc - first > 1) {
    std::fprintf(stderr,
                 "all %d files: read %.2f decode %.2f alpha %.2f deflate %.2f write %.2f ms, "
                 "deflate %.1f%%\n",
                 argc - first, g_sum.read, g_sum.decode, g_sum.alpha, g_sum.deflate, g_sum.write,
                 100.0 * g_sum.deflate / g_sum.total());
  }
  return failed ? 1 : 0;
}
