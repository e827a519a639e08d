// Tests of our PNG layer driven directly: the public PNG suite against libpng's
// decode of the same files, hand-made damaged streams built from a valid
// in-test image, and the writer read back with libpng, including failing
// writes, flushes, closes and allocations through the fault-injection seam.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/report.h"
#include "png/png.h"
#include "sys/fault.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "support/test_alloc.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Working memory: counted, and refusable through the fault seam, by the test
// allocator each fixture installs.

struct Outcome {
  int open = 99;
  std::string open_out;
  int get = 99;
  std::string get_out;
  PngState state{};
  Bytes pixels;
};

// png_open_read, then (when it succeeds and get_data is set) png_get_data
// into a buffer of the header's size; stdout captured for each.
Outcome run_layer(const Bytes& file, bool get_data = true) {
  Outcome r;
  MemoryReader src{0, static_cast<uint32_t>(file.size()), file.data()};
  // The layer prints nothing itself: each step's line is the one its note
  // gives, as the image module prints it.
  testing::internal::CaptureStdout();
  r.open = png_open_read(&r.state, memory_read, &src);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "png_open_read printed";
  testing::internal::CaptureStdout();
  image_report_png_note(&r.state);
  r.open_out = testing::internal::GetCapturedStdout();
  if (r.open == 0 && get_data) {
    r.state.rewind_fn = memory_rewind;
    const uint64_t bpp = r.state.color_type == 2 ? 3 : 4;
    const uint64_t size = uint64_t{r.state.width} * r.state.height * bpp;
    r.pixels.assign(size < (64u << 20) ? size : 0, 0xA5);
    testing::internal::CaptureStdout();
    r.get = png_get_data(&r.state, r.pixels.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "png_get_data printed";
    testing::internal::CaptureStdout();
    image_report_png_note(&r.state);
    r.get_out = testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(test_alloc_state().live, 0) << "working memory left allocated";
  return r;
}

// ---------------------------------------------------------------------------
// Building streams by hand.


Bytes ihdr_data(uint32_t w, uint32_t h, uint8_t depth, uint8_t ct, uint8_t interlace = 0) {
  Bytes d;
  put_be(&d, w, 4);
  put_be(&d, h, 4);
  d.insert(d.end(), {depth, ct, 0, 0, interlace});
  return d;
}

const Bytes kSignature = {137, 80, 78, 71, 13, 10, 26, 10};

Bytes zlib_compress(const Bytes& raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()),
                      Z_DEFAULT_COMPRESSION),
            Z_OK);
  out.resize(n);
  return out;
}

std::mt19937 g_rng(20240611);

Bytes random_bytes(size_t n) {
  Bytes b(n);
  for (uint8_t& v : b) v = static_cast<uint8_t>(g_rng());
  return b;
}

// A 5x3 RGB image, rows unfiltered (filter byte 0).
constexpr uint32_t kW = 5, kH = 3, kRow = kW * 3;
const Bytes kPixels = random_bytes(kW * kH * 3);

const Bytes kRaw = png_raw_rows(kPixels, kRow);
const Bytes kStream = zlib_compress(kRaw);
const Bytes kHead = cat({kSignature, png_make_chunk("IHDR", ihdr_data(kW, kH, 8, 2))});
const Bytes kIend = png_make_chunk("IEND", Bytes{});

Bytes with_idat(const Bytes& stream) { return cat({kHead, png_make_chunk("IDAT", stream), kIend}); }

class PngLayer : public testing::Test {
 protected:
  void SetUp() override {
    fault_disarm_all();
    alloc_->ask_fault_seam = true;
  }
  void TearDown() override { fault_disarm_all(); }
  // Puts the product's allocator back when the test ends.
  TestAllocScope alloc_{TestAllocScope::kPng};
};

// ---------------------------------------------------------------------------

// The codes' values are the layer's interface as much as their texts.
static_assert(PNG_NO_ERROR == 0 && PNG_DONE == 1 && PNG_FILE_ERROR == -1 &&
                  PNG_HEADER_ERROR == -2 && PNG_IO_ERROR == -3 && PNG_EOF_ERROR == -4 &&
                  PNG_CRC_ERROR == -5 && PNG_MEMORY_ERROR == -6 && PNG_ZLIB_ERROR == -7 &&
                  PNG_UNKNOWN_FILTER == -8 && PNG_NOT_SUPPORTED == -9 &&
                  PNG_WRONG_ARGUMENTS == -10 && PNG_NO_PIXELS == -11,
              "the PNG layer's codes keep their values");

TEST_F(PngLayer, ErrorTextsAreTheFixedOnes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {PNG_NO_ERROR, "No error"},
      {PNG_DONE, "PNG done"},
      {PNG_FILE_ERROR, "Unknown file error."},
      {PNG_HEADER_ERROR, "No PNG header found. Are you sure this is a PNG?"},
      {PNG_IO_ERROR, "Failure while reading file."},
      {PNG_EOF_ERROR, "Reached end of file."},
      {PNG_CRC_ERROR, "CRC or chunk length error."},
      {PNG_MEMORY_ERROR, "Could not allocate memory."},
      {PNG_ZLIB_ERROR, "zlib reported an error."},
      {PNG_UNKNOWN_FILTER, "Unknown filter method used in scanline."},
      {PNG_NOT_SUPPORTED, "The PNG is unsupported by pnglite, too bad for you!"},
      {PNG_WRONG_ARGUMENTS, "Wrong combination of arguments passed to png_open. You must use either a "
            "read_function or supply a file pointer to use."},
      {PNG_NO_PIXELS, "Image width or height is zero."},
      {2, "Unknown error."},
      {-12, "Unknown error."},
      {-2147483647 - 1, "Unknown error."},
  };
  for (const auto& c : cases) EXPECT_STREQ(png_error_text(c.code), c.text) << c.code;
}

// Every file of the suite. Undamaged files: the expected refusal follows from
// libpng's reading of their header. Damaged (x) files: from their documented
// damage, with the header byte the damage sits in.
TEST_F(PngLayer, SuiteFilesGiveTheirOutcome) {
  const struct {
    const char* name;
    int open;
    const char* line;
  } damaged[] = {
      {"xs1n0g01.png", PNG_HEADER_ERROR, ""},  // signature byte 0 altered
      {"xs2n0g01.png", PNG_HEADER_ERROR, ""},  // signature byte 1
      {"xs4n0g01.png", PNG_HEADER_ERROR, ""},  // signature byte 3
      {"xs7n0g01.png", PNG_HEADER_ERROR, ""},  // signature byte 6
      {"xcrn0g04.png", PNG_HEADER_ERROR, ""},  // LF turned into CR LF
      {"xlfn0g04.png", PNG_HEADER_ERROR, ""},  // CR LF turned into LF
      {"xhdn0g08.png", PNG_CRC_ERROR, ""},  // IHDR CRC wrong
      {"xc1n0g08.png", 0, ""},   // colour type 1: passes the layer
      {"xc9n2c08.png", 0, ""},   // colour type 9: passes the layer
      {"xd0n2c08.png", PNG_NOT_SUPPORTED, "png->depth:0\n"},
      {"xd3n2c08.png", PNG_NOT_SUPPORTED, "png->depth:3\n"},
      {"xd9n2c08.png", PNG_NOT_SUPPORTED, "png->depth:99\n"},
      {"xcsn0g01.png", PNG_NOT_SUPPORTED, "png->depth:1\n"},  // IDAT CRC wrong, but 1-bit grey
      {"xdtn0g01.png", PNG_NOT_SUPPORTED, "png->depth:1\n"},  // no IDAT, but 1-bit grey
  };
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(TARVEL_CORPUS_DIR "/pngsuite")) {
    if (e.path().extension() == ".png") files.push_back(e.path());
  }
  ASSERT_FALSE(files.empty());
  std::sort(files.begin(), files.end());
  for (const fs::path& path : files) {
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    const Bytes file = read_bytes(path);
    const Outcome got = run_layer(file);
    int open = 0;
    std::string line;
    bool pixels = false;
    if (name[0] == 'x') {
      const auto* d = std::find_if(std::begin(damaged), std::end(damaged),
                                   [&](const auto& c) { return name == c.name; });
      ASSERT_NE(d, std::end(damaged)) << "damaged file without an expected outcome";
      open = d->open;
      line = d->line;
    } else {
      RefPng ref;
      std::string error;
      ASSERT_TRUE(ref_png_read_raw(file, false, &ref, &error)) << error;
      if (ref.color_type == 3) {
        open = PNG_NOT_SUPPORTED, line = "png->color_type:3\n";
      } else if (ref.bit_depth != 8 && ref.bit_depth != 16) {
        open = PNG_NOT_SUPPORTED, line = "png->depth:" + std::to_string(ref.bit_depth) + "\n";
      } else if (ref.interlace != 0) {
        open = PNG_NOT_SUPPORTED, line = "png->interlace_method:" + std::to_string(ref.interlace) + "\n";
      }
      if (open == 0) {
        EXPECT_EQ(got.state.width, ref.width);
        EXPECT_EQ(got.state.height, ref.height);
        EXPECT_EQ(got.state.depth, ref.bit_depth);
        EXPECT_EQ(got.state.color_type, ref.color_type);
      }
      pixels = open == 0 && ref.bit_depth == 8 && (ref.color_type == 2 || ref.color_type == 6);
    }
    EXPECT_EQ(got.open, open);
    EXPECT_EQ(got.open_out, line);
    if (got.open != 0) continue;
    if (!pixels) {
      EXPECT_EQ(got.get, PNG_NOT_SUPPORTED);
      EXPECT_EQ(got.get_out, "");
      continue;
    }
    RefPng ref;
    std::string error;
    ASSERT_TRUE(ref_png_read_raw(file, true, &ref, &error)) << error;
    EXPECT_EQ(got.get, 0);
    EXPECT_EQ(got.get_out, "");
    EXPECT_TRUE(got.pixels == ref.raw_rows);
  }
}

TEST_F(PngLayer, HeaderRefusalsComeInTheirOrder) {
  auto head = [](uint32_t length, const Bytes& ihdr, bool good_crc = true) {
    Bytes c = png_make_chunk("IHDR", ihdr, good_crc);
    c[0] = static_cast<uint8_t>(length >> 24), c[1] = static_cast<uint8_t>(length >> 16);
    c[2] = static_cast<uint8_t>(length >> 8), c[3] = static_cast<uint8_t>(length);
    return cat({kSignature, c});
  };
  auto with_byte = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const Bytes good = head(13, ihdr_data(4, 4, 8, 6));
  Bytes bad_sig = good;
  bad_sig[7] ^= 1;
  Bytes other_type = cat({kSignature, png_make_chunk("ABCD", ihdr_data(4, 4, 8, 2))});
  const struct {
    const char* what;
    Bytes file;
    int code;
    const char* line;
  } cases[] = {
      {"empty", {}, PNG_EOF_ERROR, ""},
      {"seven signature bytes", Bytes(good.begin(), good.begin() + 7), PNG_EOF_ERROR, ""},
      {"last signature byte", bad_sig, PNG_HEADER_ERROR, ""},
      {"signature only", kSignature, PNG_EOF_ERROR, ""},
      {"length 12", head(12, ihdr_data(4, 4, 8, 6)), PNG_CRC_ERROR, "12\n"},
      {"length 0", head(0, ihdr_data(4, 4, 8, 6)), PNG_CRC_ERROR, "0\n"},
      {"length near 2^32", head(0xFFFFFFFEu, ihdr_data(4, 4, 8, 6)), PNG_CRC_ERROR, "-2\n"},
      {"header cut", Bytes(good.begin(), good.begin() + 8 + 4 + 16), PNG_EOF_ERROR, ""},
      {"crc cut", Bytes(good.begin(), good.end() - 1), PNG_EOF_ERROR, ""},
      {"crc wrong", head(13, ihdr_data(4, 4, 8, 6), false), PNG_CRC_ERROR, ""},
      {"palette", head(13, ihdr_data(4, 4, 8, 3)), PNG_NOT_SUPPORTED, "png->color_type:3\n"},
      {"palette before depth and interlace", head(13, ihdr_data(4, 4, 7, 3, 2)), PNG_NOT_SUPPORTED,
       "png->color_type:3\n"},
      {"depth 4", head(13, ihdr_data(4, 4, 4, 2)), PNG_NOT_SUPPORTED, "png->depth:4\n"},
      {"depth before interlace", head(13, ihdr_data(4, 4, 2, 6, 1)), PNG_NOT_SUPPORTED, "png->depth:2\n"},
      {"interlace 1", head(13, ihdr_data(4, 4, 8, 2, 1)), PNG_NOT_SUPPORTED, "png->interlace_method:1\n"},
      {"interlace 7", head(13, ihdr_data(4, 4, 16, 6, 7)), PNG_NOT_SUPPORTED, "png->interlace_method:7\n"},
      {"width 0", head(13, ihdr_data(0, 4, 8, 6)), PNG_NO_PIXELS, ""},
      {"height 0 before palette", head(13, ihdr_data(4, 0, 8, 3)), PNG_NO_PIXELS, ""},
      {"compression method 1", head(13, with_byte(ihdr_data(4, 4, 8, 6), 10, 1)), PNG_NOT_SUPPORTED,
       "png->compression_method:1\n"},
      {"filter method 64", head(13, with_byte(ihdr_data(4, 4, 8, 2), 11, 64)), PNG_NOT_SUPPORTED,
       "png->filter_method:64\n"},
      {"interlace before compression method", head(13, with_byte(ihdr_data(4, 4, 8, 2, 1), 10, 1)), PNG_NOT_SUPPORTED,
       "png->interlace_method:1\n"},
      {"grey 16 passes", head(13, ihdr_data(4, 4, 16, 0)), 0, ""},
      {"chunk type not looked at", other_type, 0, ""},
  };
  for (const auto& c : cases) {
    const Outcome got = run_layer(c.file, false);
    EXPECT_EQ(got.open, c.code) << c.what;
    EXPECT_EQ(got.open_out, c.line) << c.what;
  }
  const Outcome ok = run_layer(head(13, ihdr_data(70000, 3, 16, 0)), false);
  EXPECT_EQ(ok.state.width, 70000u);
  EXPECT_EQ(ok.state.height, 3u);
  EXPECT_EQ(ok.state.depth, 16);
  EXPECT_EQ(ok.state.color_type, 0);
}

// Valid streams in unusual shapes decode to the image; damaged ones give
// their code and lines.
TEST_F(PngLayer, HandMadeStreams) {
  const size_t idat_at = kHead.size();
  const Bytes valid = with_idat(kStream);
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
  auto corrupt = [](Bytes b, size_t at) { return b[at] ^= 0x40, b; };

  Bytes one_byte_idats = kHead;
  for (uint8_t v : kStream) one_byte_idats = cat({one_byte_idats, png_make_chunk("IDAT", Bytes{v})});
  one_byte_idats = cat({one_byte_idats, kIend});
  const Bytes half1(kStream.begin(), kStream.begin() + 7), half2(kStream.begin() + 7, kStream.end());
  const Bytes garbage = {0x12, 0x34, 0x56, 0x78, 0x9A};
  Bytes bad_block = kStream;
  bad_block[2] = 0xFF;  // first block header: reserved block type
  Bytes bad_check = kStream;
  bad_check.back() ^= 1;
  Bytes extra_row = kRaw;
  extra_row.insert(extra_row.end(), kRow + 1, 0);
  const Bytes short_raw(kRaw.begin(), kRaw.end() - (kRow + 1));
  Bytes far_chunk = kHead;
  put_be(&far_chunk, 0xFFFFFFF8u, 4);
  far_chunk = cat({far_chunk, Bytes{'I', 'D', 'A', 'T'}, kStream});
  // A chunk that claims more bytes than the file has, holding what looks like
  // the rest of a valid file: the file is cut short, not a valid image.
  Bytes runs_past_end = kHead;
  put_be(&runs_past_end, 4000, 4);
  runs_past_end = cat({runs_past_end, Bytes{'t', 'E', 'X', 't', 0, 0, 0, 0},
                       png_make_chunk("IDAT", kStream), kIend});
  Bytes far_skip = kHead;
  put_be(&far_skip, 0xFFFFFFFFu, 4);
  far_skip = cat({far_skip, Bytes{'t', 'E', 'X', 't'}, png_make_chunk("IDAT", kStream), kIend});

  const struct {
    const char* what;
    Bytes file;
    int code;
    std::string line;
  } cases[] = {
      {"valid", valid, 0, ""},
      {"one-byte IDAT chunks", one_byte_idats, 0, ""},
      {"empty IDATs and ancillary chunks with bad CRCs around the data",
       cat({kHead, png_make_chunk("gAMA", Bytes{1, 2, 3, 4}, false), png_make_chunk("IDAT", Bytes{}), png_make_chunk("IDAT", half1),
            png_make_chunk("zzZz", random_bytes(40), false), png_make_chunk("IDAT", half2), png_make_chunk("IDAT", Bytes{}),
            png_make_chunk("tEXt", Bytes{}, false), kIend}),
       0, ""},
      {"IDAT CRC damaged", corrupt(valid, idat_at + 8 + kStream.size()), PNG_CRC_ERROR, ""},
      {"IDAT data damaged", corrupt(valid, idat_at + 8 + 3), PNG_CRC_ERROR, ""},
      {"ends exactly after IDAT", cut(valid, valid.size() - kIend.size()), PNG_FILE_ERROR, ""},
      {"ends inside IEND's header", cut(valid, valid.size() - 7), PNG_FILE_ERROR, ""},
      {"cut inside IDAT data", cut(valid, idat_at + 8 + 5), PNG_FILE_ERROR, ""},
      {"cut inside IDAT CRC", cut(valid, idat_at + 8 + kStream.size() + 2), PNG_FILE_ERROR, ""},
      {"ends after the header", kHead, PNG_FILE_ERROR, ""},
      {"cut inside a skipped chunk", cat({kHead, cut(png_make_chunk("tEXt", random_bytes(50)), 30)}), PNG_FILE_ERROR,
       ""},
      {"skipped chunk runs past the end", runs_past_end, PNG_FILE_ERROR, ""},
      {"IDAT length near 2^32", far_chunk, PNG_FILE_ERROR, ""},
      {"skipped chunk length near 2^32", far_skip, PNG_FILE_ERROR, ""},
      {"filter type 5", with_idat(zlib_compress(png_raw_rows(kPixels, kRow, 5))), PNG_UNKNOWN_FILTER, ""},
      {"filter type 255", with_idat(zlib_compress(png_raw_rows(kPixels, kRow, 255))), PNG_UNKNOWN_FILTER, ""},
      {"zlib header garbage", with_idat(garbage), PNG_ZLIB_ERROR, zlib_message(garbage) + "\n"},
      {"reserved block type", with_idat(bad_block), PNG_ZLIB_ERROR, zlib_message(bad_block) + "\n"},
      {"checksum wrong", with_idat(bad_check), PNG_ZLIB_ERROR, zlib_message(bad_check) + "\n"},
      {"more rows than the image has", with_idat(zlib_compress(extra_row)), PNG_ZLIB_ERROR, ""},
      {"a second stream after the first", with_idat(cat({kStream, kStream})), PNG_ZLIB_ERROR, ""},
      {"an IDAT after the stream ended",
       cat({kHead, png_make_chunk("IDAT", kStream), png_make_chunk("IDAT", Bytes{0}), kIend}), PNG_ZLIB_ERROR, ""},
      {"stream ends before the last row", with_idat(zlib_compress(short_raw)), PNG_ZLIB_ERROR, ""},
      {"stream without its end", with_idat(Bytes(kStream.begin(), kStream.end() - 4)), PNG_ZLIB_ERROR, ""},
      {"no IDAT", cat({kHead, kIend}), PNG_ZLIB_ERROR, ""},
  };
  for (const auto& c : cases) {
    const Outcome got = run_layer(c.file);
    ASSERT_EQ(got.open, 0) << c.what;
    EXPECT_EQ(got.get, c.code) << c.what;
    EXPECT_EQ(got.get_out, c.line) << c.what;
    if (c.code == 0) {
      EXPECT_TRUE(got.pixels == kPixels) << c.what;
    }
  }
  // The zlib message lines above are real ones.
  EXPECT_NE(zlib_message(garbage), "");
  EXPECT_NE(zlib_message(bad_check), "");
}

// Every allocation the reader makes, refused in turn: -6, nothing left held.
TEST_F(PngLayer, ReaderAllocationFailures) {
  const Bytes file = with_idat(kStream);
  fault_arm(FAULT_ALLOC, 0);
  ASSERT_EQ(run_layer(file).get, 0);
  const int32_t allocations = fault_calls(FAULT_ALLOC);
  ASSERT_GT(allocations, 2);  // window, input buffer, zlib's state
  for (int32_t n = 1; n <= allocations; ++n) {
    fault_arm(FAULT_ALLOC, n);
    const Outcome got = run_layer(file);
    EXPECT_EQ(got.get, PNG_MEMORY_ERROR) << n;
    EXPECT_EQ(got.get_out, "") << n;
  }
}

TEST_F(PngLayer, ReaderRefusesWhatItDoesNotUnfilter) {
  const struct {
    uint8_t depth, ct;
  } cases[] = {{8, 0}, {8, 4}, {16, 2}, {16, 6}, {8, 1}};
  for (const auto& c : cases) {
    const Outcome got = run_layer(cat({kSignature, png_make_chunk("IHDR", ihdr_data(2, 2, c.depth, c.ct)),
                                       png_make_chunk("IDAT", kStream), kIend}));
    ASSERT_EQ(got.open, 0);
    EXPECT_EQ(got.get, PNG_NOT_SUPPORTED) << int{c.depth} << "/" << int{c.ct};
  }
}

// Working memory is a few rows and zlib's state, never the image: a tall
// image decodes with a small fraction of its size held at any time, and rows
// wider than the stage are inflated straight into their place, so the working
// memory stays far below one row.
TEST_F(PngLayer, ReaderMemoryDoesNotGrowWithTheImageOrItsWidth) {
  struct Case {
    uint32_t w, h;
    size_t bound;
  };
  const Case cases[] = {
      {16, 1 << 16, size_t{16} * (1 << 16) * 4 / 16},  // 4 MiB of RGBA, tall
      {1 << 18, 3, size_t{1 << 18} * 4 / 4},            // rows of 1 MiB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Bytes pixels = random_bytes(size_t{c.w} * c.h * 4);
    const Bytes file = cat({kSignature, png_make_chunk("IHDR", ihdr_data(c.w, c.h, 8, 6)),
                            png_make_chunk("IDAT", zlib_compress(png_raw_rows(pixels, c.w * 4))), kIend});
    const Outcome got = run_layer(file);
    EXPECT_EQ(got.get, 0);
    EXPECT_TRUE(got.pixels == pixels);
    EXPECT_LT(test_alloc_state().peak_bytes, c.bound);
  }
}

// An image without rows, or with rows of no pixels, is refused at its
// header, however long its other side says it is: a few dozen bytes must not
// make the reader ask for gigabytes or inflate a stream of filter bytes.
TEST_F(PngLayer, ReaderMemoryForAnEmptyImageIgnoresItsWidth) {
  for (const uint8_t ct : {uint8_t{2}, uint8_t{6}}) {
    for (const auto& size : {std::pair<uint32_t, uint32_t>{0x40000000, 0}, {0, 0x7FFFFFFF}, {0, 0}}) {
      const Bytes file = cat({kSignature, png_make_chunk("IHDR", ihdr_data(size.first, size.second, 8, ct)),
                              png_make_chunk("IDAT", zlib_compress({})), kIend});
      const Outcome got = run_layer(file);
      EXPECT_EQ(got.open, PNG_NO_PIXELS) << int{ct} << " " << size.first << "x" << size.second;
      EXPECT_EQ(test_alloc_state().peak_bytes, 0u) << int{ct};
    }
  }
}

// libpng as an independent encoder: each row filter forced in turn, and its
// own choice per row, for RGB and RGBA at odd widths.
TEST_F(PngLayer, UndoesEveryFilter) {
  const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP,
                         PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
  const struct {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {1, 6}, {7, 5}, {33, 9}, {10923, 3}};  // the last: rows wider than the stage
  for (int ct : {PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA}) {
    for (int f : filters) {
      for (const auto& s : sizes) {
        const uint32_t bpp = ct == PNG_COLOR_TYPE_RGB ? 3 : 4;
        // Smooth ramps with noise, so that every filter has work to do.
        Bytes pixels(size_t{s.w} * s.h * bpp);
        for (size_t i = 0; i < pixels.size(); ++i) {
          pixels[i] = static_cast<uint8_t>(i * 7 + (g_rng() % 9) * 31);
        }
        const std::string encoded = ref_png_encode(s.w, s.h, ct, pixels, f);
        const Bytes file(encoded.begin(), encoded.end());
        ASSERT_FALSE(file.empty());
        const Outcome got = run_layer(file);
        EXPECT_EQ(got.get, 0) << ct << " " << f << " " << s.w << "x" << s.h;
        EXPECT_TRUE(got.pixels == pixels) << ct << " " << f << " " << s.w << "x" << s.h;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Writer.

class PngWriter : public PngLayer {
 protected:
  void SetUp() override {
    PngLayer::SetUp();
    path_ = (dir_ / "out.png").string();
  }
  // Creates, writes and ends; returns the write result, end result in *end.
  // workers 0: png_write_image's own count (the machine's cores).
  int write(uint32_t w, uint32_t h, const Bytes& pixels, int* end, uint8_t depth = 8,
            uint8_t ct = 6, const std::string& path = "", uint32_t workers = 0) {
    PngState png{};
    const int created = png_create_file(&png, path.empty() ? path_.c_str() : path.c_str());
    EXPECT_EQ(created, 0);
    if (created != 0) return created;
    const int code =
        workers == 0 ? png_write_image(&png, w, h, depth, ct, pixels.data())
                     : png_write_image_workers(&png, w, h, depth, ct, pixels.data(), workers);
    *end = png_end_file(&png);
    EXPECT_EQ(test_alloc_state().live, 0) << "working memory left allocated";
    return code;
  }
  TempDir temp_;
  fs::path dir_ = temp_.path;
  std::string path_;
};

struct ChunkList {
  std::vector<std::string> types;
  Bytes idat;
  bool tidy = true;  // lengths within the file, nothing after IEND
};

ChunkList list_chunks(const Bytes& f) {
  ChunkList l;
  size_t at = 8;
  while (at + 12 <= f.size()) {
    const uint32_t len = (uint32_t{f[at]} << 24) | (f[at + 1] << 16) | (f[at + 2] << 8) | f[at + 3];
    if (at + 12 + uint64_t{len} > f.size()) break;
    const std::string type(f.begin() + at + 4, f.begin() + at + 8);
    l.types.push_back(type);
    if (type == "IDAT") l.idat.insert(l.idat.end(), f.begin() + at + 8, f.begin() + at + 8 + len);
    at += 12 + len;
    if (type == "IEND") break;
  }
  l.tidy = at == f.size();
  return l;
}

TEST_F(PngWriter, WrittenFilesReadBack) {
  const struct {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {3, 2}, {17, 5}, {1, 9}, {9, 1}, {64, 64}, {301, 7}, {300, 300}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const Bytes pixels = random_bytes(size_t{s.w} * s.h * 4);
    int end = 99;
    ASSERT_EQ(write(s.w, s.h, pixels, &end), 0);
    ASSERT_EQ(end, 0);
    const Bytes file = read_bytes(path_);
    ASSERT_GE(file.size(), 8u);
    EXPECT_TRUE(Bytes(file.begin(), file.begin() + 8) == kSignature);
    const ChunkList chunks = list_chunks(file);
    EXPECT_EQ(chunks.types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_TRUE(chunks.tidy);
    // One zlib stream at the default level, of filter-0 rows.
    ASSERT_GE(chunks.idat.size(), 2u);
    EXPECT_EQ(chunks.idat[1] >> 6, 2) << "compression level field";
    const Bytes raw = zlib_inflate(chunks.idat);
    ASSERT_EQ(raw.size(), size_t{s.h} * (1 + s.w * 4));
    for (uint32_t y = 0; y < s.h; ++y) EXPECT_EQ(raw[y * (1 + s.w * 4)], 0) << "row " << y;
    RefPng ref;
    std::string error;
    ASSERT_TRUE(ref_png_read_raw(file, true, &ref, &error)) << error;
    EXPECT_EQ(ref.width, s.w);
    EXPECT_EQ(ref.height, s.h);
    EXPECT_EQ(ref.bit_depth, 8);
    EXPECT_EQ(ref.color_type, PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_EQ(ref.interlace, PNG_INTERLACE_NONE);
    EXPECT_TRUE(ref.raw_rows == pixels);
  }
}

TEST_F(PngWriter, RefusesOtherFormatsAndWritesNothing) {
  const Bytes pixels = random_bytes(4 * 4 * 4);
  const struct {
    uint8_t depth, ct;
  } cases[] = {{16, 6}, {8, 2}, {8, 0}, {8, 3}, {1, 6}};
  for (const auto& c : cases) {
    int end = 99;
    EXPECT_EQ(write(4, 4, pixels, &end, c.depth, c.ct), -9) << int{c.depth} << "/" << int{c.ct};
    EXPECT_EQ(end, 0);
    EXPECT_EQ(fs::file_size(path_), 0u);
  }
  // No PNG with a side of 0 is written: no reader would take it.
  for (const auto& wh : {std::pair<uint32_t, uint32_t>{0, 4}, {4, 0}, {0, 0}}) {
    int end = 99;
    EXPECT_EQ(write(wh.first, wh.second, pixels, &end), PNG_NO_PIXELS) << wh.first << "x" << wh.second;
    EXPECT_EQ(end, 0);
    EXPECT_EQ(fs::file_size(path_), 0u);
  }
  PngState unbound{};
  EXPECT_NE(png_write_image(&unbound, 4, 4, 8, 6, pixels.data()), 0);
  EXPECT_NE(png_end_file(&unbound), 0);
  PngState png{};
  EXPECT_EQ(png_create_file(&png, (dir_ / "no" / "such" / "dir.png").c_str()), -1);
}

// A full device: the failing write is reported at once and nothing further
// is attempted, whether the data fits the stream's buffer or not.
TEST_F(PngWriter, FullDeviceIsReported) {
  for (uint32_t side : {4u, 300u}) {
    const Bytes pixels = random_bytes(size_t{side} * side * 4);
    int end = 99;
    fault_arm(FAULT_WRITE, 0);
    ASSERT_EQ(write(side, side, pixels, &end), 0);
    const int32_t writes = fault_calls(FAULT_WRITE);
    fault_arm(FAULT_WRITE, 0);
    EXPECT_EQ(write(side, side, pixels, &end, 8, 6, "/dev/full"), -1) << side;
    if (side == 300u) {
      EXPECT_LT(fault_calls(FAULT_WRITE), writes / 2);
    }
  }
}

// The writer's working memory is a fixed amount per worker (its deflate
// state, its history, two segments' output) and the same for any picture
// size: two workers' worth stays under an eighth of a 16 MiB picture.
TEST_F(PngWriter, MemoryDoesNotGrowWithTheImage) {
  uint64_t peaks[2] = {};
  const uint32_t sides[2] = {1024, 2048};  // 4 and 16 MiB of RGBA
  for (int i = 0; i < 2; ++i) {
    const uint32_t w = sides[i], h = sides[i];
    SCOPED_TRACE(w);
    const Bytes pixels = random_bytes(size_t{w} * h * 4);
    int end = 99;
    test_alloc_state().peak_bytes = 0;
    ASSERT_EQ(write(w, h, pixels, &end, 8, 6, "", 2), 0);
    EXPECT_EQ(end, 0);
    peaks[i] = test_alloc_state().peak_bytes;
    EXPECT_LT(test_alloc_state().peak_bytes, size_t{2048} * 2048 * 4 / 8);
    RefPng ref;
    std::string error;
    EXPECT_TRUE(ref_png_read_raw(read_bytes(path_), true, &ref, &error) && ref.raw_rows == pixels)
        << error;
  }
  EXPECT_EQ(peaks[0], peaks[1]);
}

// Each write, the flush, the close and each allocation failing in turn.
TEST_F(PngWriter, InjectedFailuresAreReported) {
  const Bytes pixels = random_bytes(300 * 300 * 4);  // several buffers of compressed data
  int end = 99;
  fault_arm(FAULT_WRITE, 0);
  fault_arm(FAULT_ALLOC, 0);
  ASSERT_EQ(write(300, 300, pixels, &end), 0);
  const int32_t writes = fault_calls(FAULT_WRITE);
  const int32_t allocations = fault_calls(FAULT_ALLOC);
  ASSERT_GT(writes, 5);
  ASSERT_GT(allocations, 1);
  for (int32_t n = 1; n <= writes; ++n) {
    fault_arm(FAULT_WRITE, n);
    EXPECT_EQ(write(300, 300, pixels, &end), -1) << "write " << n;
    EXPECT_EQ(fault_calls(FAULT_WRITE), n) << "went on writing after write " << n;
  }
  fault_disarm_all();
  for (int32_t n = 1; n <= allocations; ++n) {
    fault_arm(FAULT_ALLOC, n);
    EXPECT_EQ(write(300, 300, pixels, &end), -6) << "allocation " << n;
    EXPECT_EQ(fs::file_size(path_), 0u);
  }
  fault_disarm_all();
  for (FaultSite site : {FAULT_FLUSH, FAULT_CLOSE}) {
    fault_arm(site, 1);
    EXPECT_EQ(write(300, 300, pixels, &end), 0);
    EXPECT_EQ(end, -1) << site;
    fault_disarm_all();
  }
}

}  // namespace
