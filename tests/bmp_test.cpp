// Tests of the bitmap branch: the public bitmap suite against reference images
// made once with Pillow (tests/make_bmp_refs.py, PNGs in tests/data/bmp), the
// suite's bad and questionable files, and small hand-made bitmaps whose pixels
// are worked out by hand, including hostile headers and RLE streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image/bmp.h"
#include "image/image.h"
#include "support/bmp_builder.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/png_reference.h"

namespace {

const std::string kSuite = TARVEL_CORPUS_DIR "/bmpsuite/";
const std::string kRefs = TARVEL_SOURCE_DIR "/tests/data/bmp/";

std::vector<std::string> bmp_files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bmp") == 0) names.push_back(n.substr(0, n.size() - 4));
    }
    closedir(d);
  }
  return names;
}

struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  Bytes rgba;
};

// A reference PNG read with libpng as 8-bit RGBA.
bool read_png(const std::string& path, Picture* pic) {
  RefPng png;
  std::string error;
  if (!ref_png_decode(read_file(path), &png, &error)) return false;
  pic->width = int32_t(png.width);
  pic->height = int32_t(png.height);
  pic->rgba = std::move(png.rgba);
  return true;
}

// Both steps of the branch, the pixel buffer sized exactly as the image module
// sizes it, so that the sanitizer build sees any write past it.
struct Decoded {
  int32_t header = BMP_BAD_ARGUMENT;  // until each step has run
  int32_t pixels = BMP_BAD_ARGUMENT;
  BmpInfo info{};
  Picture pic;
};

Decoded decode(const Bytes& file) {
  Decoded d;
  d.header = bmp_read_header(file.data(), int32_t(file.size()), &d.info);
  if (d.header != BMP_OK) return d;
  uint64_t n = uint64_t(d.info.width) * uint64_t(d.info.height) * 4;
  if (n > UINT32_MAX) return d;  // refused by the image module
  d.pic.width = d.info.width;
  d.pic.height = d.info.height;
  d.pic.rgba.assign(n, 0xAB);
  d.pixels = bmp_read_pixels(&d.info, file.data(), int32_t(file.size()), d.pic.rgba.data());
  return d;
}

// tolerance[c] is the largest difference allowed in channel c (-1: not
// compared). With exact_ends, a reference value of 0 or 255 must come out
// exactly (the darkest and the whitest colours of a narrow channel).
testing::AssertionResult same_pixels(const Picture& got, const Picture& want, const int tolerance[4],
                                     bool exact_ends = false) {
  if (got.width != want.width || got.height != want.height)
    return testing::AssertionFailure() << "size " << got.width << "x" << got.height << ", want "
                                       << want.width << "x" << want.height;
  for (int32_t y = 0; y < want.height; y++) {
    for (int32_t x = 0; x < want.width; x++) {
      const uint8_t* g = &got.rgba[(size_t(y) * want.width + x) * 4];
      const uint8_t* w = &want.rgba[(size_t(y) * want.width + x) * 4];
      for (int c = 0; c < 4; c++) {
        if (tolerance[c] < 0) continue;
        int diff = g[c] > w[c] ? g[c] - w[c] : w[c] - g[c];
        bool end = exact_ends && (w[c] == 0 || w[c] == 255);
        if (diff > tolerance[c] || (end && diff != 0))
          return testing::AssertionFailure()
                 << "first difference at (" << x << ", " << y << ") channel " << "RGBA"[c] << ": got RGBA "
                 << int(g[0]) << "," << int(g[1]) << "," << int(g[2]) << "," << int(g[3]) << ", want "
                 << int(w[0]) << "," << int(w[1]) << "," << int(w[2]) << "," << int(w[3]);
      }
    }
  }
  return testing::AssertionSuccess();
}

constexpr int kExact[4] = {0, 0, 0, 0};
constexpr int kExactRgb[4] = {0, 0, 0, -1};

testing::AssertionResult matches_reference(const std::string& file, const std::string& ref,
                                           const int tolerance[4], bool exact_ends = false) {
  Decoded d = decode(read_bytes(kSuite + file + ".bmp"));
  if (d.header != BMP_OK || d.pixels != BMP_OK)
    return testing::AssertionFailure() << file << ": refused (header " << d.header << ", pixels " << d.pixels << ")";
  Picture want;
  if (!read_png(kRefs + ref + ".png", &want)) return testing::AssertionFailure() << "no reference " << ref;
  testing::AssertionResult r = same_pixels(d.pic, want, tolerance, exact_ends);
  if (!r) return testing::AssertionFailure() << file << " against " << ref << ": " << r.message();
  return r;
}

// Good files without a Pillow reference of their own: Pillow cannot decode
// rgb32bf (the picture of rgb32, channels in another order) and misplaces
// pixels of pal4rle (the picture of pal4, compressed).
const char* good_stand_in(const std::string& name) {
  if (name == "rgb32bf") return "g/rgb32";
  if (name == "pal4rle") return "g/pal4";
  return nullptr;
}

TEST(BmpSuite, EveryGoodFileMatchesPillow) {
  std::vector<std::string> names = bmp_files(kSuite + "g");
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    const char* stand_in = good_stand_in(name);
    EXPECT_TRUE(matches_reference("g/" + name, stand_in ? stand_in : "g/" + name, kExact));
  }
}

enum Outcome {
  REFUSED,      // bmp_read_header or bmp_read_pixels gives a code other than BMP_OK
  AS_PILLOW,    // the reference's R, G, B and A
  AS_PILLOW_RGB,  // R, G, B; Pillow drops the file's alpha mask, the branch keeps it
  NARROW,       // a narrow-mask version of the reference picture, within one step
  TOO_LARGE,    // header accepted with its size, for the image module to refuse
  PART_BLACK,   // each pixel black or the reference's, some of each
  DECODED,      // decoded, nothing to compare with
};

struct SuiteCase {
  const char* name;
  Outcome outcome;
  const char* ref;     // reference PNG, when other than the file's own
  int bits[4];         // NARROW: bits of each mask (0: none, alpha then 255)
};

int step(int bits) { return bits == 0 ? 0 : (255 + (1 << bits) - 2) / ((1 << bits) - 1); }

void run_case(const std::string& set, const SuiteCase& c) {
  SCOPED_TRACE(set + "/" + c.name);
  std::string file = set + "/" + c.name;
  std::string ref = c.ref ? c.ref : file;
  switch (c.outcome) {
    case REFUSED: {
      Decoded d = decode(read_bytes(kSuite + file + ".bmp"));
      EXPECT_TRUE(d.header != BMP_OK || d.pixels != BMP_OK) << "decoded, expected a refusal";
      break;
    }
    case AS_PILLOW:
      EXPECT_TRUE(matches_reference(file, ref, kExact));
      break;
    case AS_PILLOW_RGB:
      EXPECT_TRUE(matches_reference(file, ref, kExactRgb));
      break;
    case NARROW: {
      int tol[4] = {step(c.bits[0]), step(c.bits[1]), step(c.bits[2]), step(c.bits[3])};
      EXPECT_TRUE(matches_reference(file, ref, tol, true));
      break;
    }
    case TOO_LARGE: {
      Decoded d = decode(read_bytes(kSuite + file + ".bmp"));
      EXPECT_EQ(d.header, BMP_OK);
      EXPECT_GT(uint64_t(d.info.width) * uint64_t(d.info.height) * 4, uint64_t(UINT32_MAX));
      break;
    }
    case PART_BLACK: {
      Decoded d = decode(read_bytes(kSuite + file + ".bmp"));
      Picture want;
      ASSERT_TRUE(d.header == BMP_OK && d.pixels == BMP_OK);
      ASSERT_TRUE(read_png(kRefs + ref + ".png", &want));
      ASSERT_EQ(d.pic.rgba.size(), want.rgba.size());
      size_t black = 0;
      size_t same = 0;
      for (size_t i = 0; i < want.rgba.size(); i += 4) {
        const uint8_t* g = &d.pic.rgba[i];
        if (std::memcmp(g, &want.rgba[i], 4) == 0) {
          same++;
        } else if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 255) {
          black++;
        } else {
          ADD_FAILURE() << "pixel " << i / 4 % size_t(want.width) << ", " << i / 4 / size_t(want.width)
                        << " neither black nor the reference's";
          return;
        }
      }
      EXPECT_GT(black, 0u);
      EXPECT_GT(same, 0u);
      break;
    }
    case DECODED: {
      Decoded d = decode(read_bytes(kSuite + file + ".bmp"));
      EXPECT_EQ(d.header, BMP_OK);
      EXPECT_EQ(d.pixels, BMP_OK);
      break;
    }
  }
}

void expect_table_covers(const std::string& set, const std::vector<SuiteCase>& table) {
  std::set<std::string> listed;
  for (const SuiteCase& c : table) listed.insert(c.name);
  std::set<std::string> present;
  for (const std::string& n : bmp_files(kSuite + set)) present.insert(n);
  EXPECT_EQ(listed, present) << "the table and the folder " << set << " list different files";
}

// What the branch does with each questionable file.
const std::vector<SuiteCase> kQuestionable = {
    {"pal1huffmsb", REFUSED, nullptr, {}},      // 64-byte header, Huffman compression
    {"pal1p1", AS_PILLOW, nullptr, {}},
    {"pal2", REFUSED, nullptr, {}},             // 2 bits per pixel
    {"pal2color", REFUSED, nullptr, {}},
    {"pal4rlecut", PART_BLACK, "g/pal4", {}},   // early end of line and of bitmap
    {"pal4rletrns", AS_PILLOW, nullptr, {}},    // deltas; reference from convert, skipped pixels black
    {"pal8offs", AS_PILLOW, nullptr, {}},
    {"pal8os2-hs", AS_PILLOW, nullptr, {}},
    {"pal8os2-sz", AS_PILLOW, nullptr, {}},
    {"pal8os2sp", AS_PILLOW, nullptr, {}},
    {"pal8os2v2-16", REFUSED, nullptr, {}},     // 16-byte header
    {"pal8os2v2-40sz", AS_PILLOW, nullptr, {}},
    {"pal8os2v2-sz", REFUSED, nullptr, {}},     // 64-byte header
    {"pal8os2v2", REFUSED, nullptr, {}},        // 64-byte header
    {"pal8oversizepal", AS_PILLOW, "g/pal8", {}},  // 300 colours: the first 256 are indexable
    {"pal8rlecut", PART_BLACK, "g/pal8", {}},
    {"pal8rletrns", AS_PILLOW, nullptr, {}},
    {"rgb16-231", NARROW, "g/rgb24", {2, 3, 1, 0}},
    {"rgb16-3103", NARROW, "g/rgb24", {3, 10, 3, 0}},
    {"rgb16faketrns", AS_PILLOW, nullptr, {}},  // unused bit is not alpha
    {"rgb24jpeg", REFUSED, nullptr, {}},
    {"rgb24largepal", AS_PILLOW, nullptr, {}},
    {"rgb24lprof", AS_PILLOW, nullptr, {}},     // linked profile ignored
    {"rgb24png", REFUSED, nullptr, {}},
    {"rgb24rle24", REFUSED, nullptr, {}},       // 64-byte header, RLE24
    {"rgb32-111110", NARROW, "g/rgb24", {11, 11, 10, 0}},
    {"rgb32-7187", NARROW, "g/rgb24", {7, 18, 7, 0}},
    {"rgb32-xbgr", AS_PILLOW, nullptr, {}},
    {"rgb32fakealpha", AS_PILLOW, nullptr, {}},  // no alpha mask: alpha 255
    {"rgb32h52", AS_PILLOW, "g/rgb32", {}},
    {"rgba16-1924", NARROW, "q/rgba32-1", {1, 9, 2, 4}},
    {"rgba16-4444", NARROW, "q/rgba32-1", {4, 4, 4, 4}},
    {"rgba16-5551", AS_PILLOW_RGB, nullptr, {}},
    {"rgba32-1", AS_PILLOW, nullptr, {}},
    {"rgba32-1010102", NARROW, "q/rgba32-1", {10, 10, 10, 2}},
    {"rgba32-2", AS_PILLOW, "q/rgba32-1", {}},
    {"rgba32-61754", NARROW, "q/rgba32-1", {6, 17, 5, 4}},
    {"rgba32-81284", NARROW, "q/rgba32-1", {8, 12, 8, 4}},
    {"rgba32abf", REFUSED, nullptr, {}},        // compression 6
    {"rgba32h56", AS_PILLOW, "q/rgba32-1", {}},
    {"rgba64", REFUSED, nullptr, {}},           // 64 bits per pixel
};

// The bad files: refused, or decoded without touching memory outside the
// file and the pixel buffer (the sanitizer build checks that).
const std::vector<SuiteCase> kBad = {
    {"badbitcount", REFUSED, nullptr, {}},
    {"badbitssize", AS_PILLOW, "g/pal1", {}},   // image size field ignored
    {"baddens1", AS_PILLOW, "g/pal1", {}},
    {"baddens2", AS_PILLOW, "g/pal1", {}},
    {"badfilesize", AS_PILLOW, "g/pal1", {}},   // file size field ignored
    {"badheadersize", REFUSED, nullptr, {}},
    {"badpalettesize", AS_PILLOW, "g/pal8", {}},  // palette cut back to the gap before the pixels
    {"badplanes", AS_PILLOW, "g/pal1", {}},     // planes field ignored
    {"badrle", REFUSED, nullptr, {}},
    {"badrle4", REFUSED, nullptr, {}},
    {"badrle4bis", REFUSED, nullptr, {}},
    {"badrle4ter", REFUSED, nullptr, {}},
    {"badrlebis", REFUSED, nullptr, {}},
    {"badrleter", REFUSED, nullptr, {}},
    {"badwidth", REFUSED, nullptr, {}},
    {"pal8badindex", REFUSED, nullptr, {}},
    {"reallybig", TOO_LARGE, nullptr, {}},
    {"rgb16-880", DECODED, nullptr, {}},
    {"rletopdown", REFUSED, nullptr, {}},
    {"shortfile", REFUSED, nullptr, {}},
};

TEST(BmpSuite, QuestionableFiles) {
  expect_table_covers("q", kQuestionable);
  for (const SuiteCase& c : kQuestionable) run_case("q", c);
}

TEST(BmpSuite, BadFiles) {
  expect_table_covers("b", kBad);
  for (const SuiteCase& c : kBad) run_case("b", c);
}

// ---- Hand-made bitmaps ----

Bytes with16(Bytes b, size_t at, uint32_t v) { return set_le(&b, at, v, 2), b; }
Bytes with32(Bytes b, size_t at, uint32_t v) { return set_le(&b, at, v, 4), b; }
Bytes cut(Bytes b, size_t n) { return b.resize(b.size() - n), b; }

using Rgba = std::vector<uint32_t>;  // 0xRRGGBBAA, top row first

Rgba as_words(const Picture& p) {
  Rgba out;
  for (size_t i = 0; i < p.rgba.size(); i += 4)
    out.push_back(uint32_t(p.rgba[i]) << 24 | uint32_t(p.rgba[i + 1]) << 16 | uint32_t(p.rgba[i + 2]) << 8 | p.rgba[i + 3]);
  return out;
}

const std::vector<uint32_t> kPal = {0x000000, 0x112233, 0x445566, 0x778899};
constexpr uint32_t K = 0x000000FF;  // black
constexpr uint32_t P1 = 0x112233FF, P2 = 0x445566FF, P3 = 0x778899FF;

// 24-bit 2 x 2, stored bottom row first, each row padded to 8 bytes.
const Bytes kRgb24 = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};

struct GoodCase {
  const char* what;
  Bytes file;
  int32_t width;
  int32_t height;
  Rgba want;
};

TEST(BmpBranch, HandMadeBitmapsDecode) {
  const std::vector<GoodCase> cases = {
      {"24-bit bottom-up", make_bmp({2, 2, 24, 0, {}, kRgb24}), 2, 2,
       {0x090807FF, 0x0C0B0AFF, 0x030201FF, 0x060504FF}},
      {"24-bit top-down", make_bmp({2, -2, 24, 0, {}, kRgb24}), 2, 2,
       {0x030201FF, 0x060504FF, 0x090807FF, 0x0C0B0AFF}},
      {"24-bit, last row's padding missing", cut(make_bmp({2, 2, 24, 0, {}, kRgb24}), 2), 2, 2,
       {0x090807FF, 0x0C0B0AFF, 0x030201FF, 0x060504FF}},
      {"1-bit", make_bmp({3, 1, 1, 0, {0x000000, 0x112233}, {0xA0, 0, 0, 0}}), 3, 1, {P1, K, P1}},
      {"4-bit, short palette", make_bmp({3, 1, 4, 0, {0, 0x112233, 0x445566}, {0x21, 0x00, 0, 0}}), 3, 1,
       {P2, P1, K}},
      {"8-bit", make_bmp({2, 1, 8, 0, kPal, {3, 1, 0, 0}}), 2, 1, {P3, P1}},
      // 3-bit channels: 5 -> 182, 7 -> 255, 1 -> 36, 3 -> 109.
      {"16-bit, 3-bit masks", make_bmp({2, 1, 16, 3, {}, {0x3D, 0x00, 0xC8, 0x00}, {0x7, 0x38, 0x1C0}}), 2, 1,
       {0xB6FF00FF, 0x00246DFF}},
      {"32-bit, alpha mask", make_bmp({1, 1, 32, 3, {}, {0x33, 0x22, 0x11, 0x80},
                                       {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 124}), 1, 1, {0x11223380}},
      {"32-bit, no masks: alpha 255", make_bmp({1, 1, 32, 0, {}, {0x33, 0x22, 0x11, 0x80}}), 1, 1,
       {0x112233FF}},
      {"RLE8 run, end of line, delta, end of bitmap",
       make_bmp({3, 2, 8, 1, kPal, {2, 1, 0, 0, 0, 2, 1, 0, 1, 2, 0, 1}}), 3, 2, {K, P2, K, P1, P1, K}},
      {"RLE8 delta upwards", make_bmp({2, 3, 8, 1, kPal, {1, 1, 0, 2, 0, 2, 1, 2, 0, 1}}), 2, 3,
       {K, P2, K, K, P1, K}},
      {"RLE8 absolute run, padded", make_bmp({3, 1, 8, 1, kPal, {0, 3, 1, 2, 1, 0, 0, 1}}), 3, 1,
       {P1, P2, P1}},
      {"RLE4 absolute run then run", make_bmp({5, 1, 4, 2, kPal, {0, 3, 0x12, 0x30, 2, 0x31, 0, 1}}), 5, 1,
       {P1, P2, P3, P3, P1}},
      {"RLE4 run past the right edge is cut", make_bmp({3, 1, 4, 2, kPal, {4, 0x12, 0, 1}}), 3, 1,
       {P1, P2, P1}},
      {"RLE without end of bitmap after the last row", make_bmp({2, 1, 8, 1, kPal, {2, 3, 0, 0}}), 2, 1,
       {P3, P3}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = decode(c.file);
    ASSERT_EQ(d.header, BMP_OK);
    ASSERT_EQ(d.pixels, BMP_OK);
    EXPECT_EQ(d.info.width, c.width);
    EXPECT_EQ(d.info.height, c.height);
    EXPECT_EQ(as_words(d.pic), c.want);
  }
}

struct HostileCase {
  const char* what;
  Bytes file;
  BmpResult header;  // result of bmp_read_header
  BmpResult pixels;  // result of bmp_read_pixels, when the header is taken
};

TEST(BmpBranch, HostileFilesAreRefused) {
  const Bytes rgb = make_bmp({2, 2, 24, 0, {}, kRgb24});
  const Bytes pal8 = make_bmp({2, 1, 8, 0, {0, 0x112233}, {1, 0, 0, 0}});
  const Bytes rle8 = make_bmp({2, 2, 8, 1, kPal, {2, 1, 0, 0, 2, 2, 0, 1}});
  const Bytes tiny24 = make_bmp({1, 1, 24, 0, {}, {1, 2, 3, 0}});
  const Bytes v5 = make_bmp({1, 1, 24, 0, {}, {1, 2, 3, 0}, {}, 124});
  const std::vector<HostileCase> cases = {
      {"not BM", with32(rgb, 0, 0x0000424E), BMP_NOT_A_BITMAP, BMP_OK},
      {"shorter than the headers' start", Bytes(rgb.begin(), rgb.begin() + 17), BMP_TRUNCATED, BMP_OK},
      {"header size 0", with32(rgb, kBmpHeaderSize, 0), BMP_UNSUPPORTED_HEADER, BMP_OK},
      {"header size 16", with32(rgb, kBmpHeaderSize, 16), BMP_UNSUPPORTED_HEADER, BMP_OK},
      {"header size 41", with32(rgb, kBmpHeaderSize, 41), BMP_UNSUPPORTED_HEADER, BMP_OK},
      {"header size 64", with32(rgb, kBmpHeaderSize, 64), BMP_UNSUPPORTED_HEADER, BMP_OK},
      {"124-byte header cut short", Bytes(v5.begin(), v5.begin() + 100), BMP_TRUNCATED, BMP_OK},
      {"width 0: left to the size check", with32(rgb, kBmpWidth, 0), BMP_OK, BMP_BAD_ARGUMENT},
      {"height 0: left to the size check", with32(rgb, kBmpHeight, 0), BMP_OK, BMP_BAD_ARGUMENT},
      {"negative width", with32(rgb, kBmpWidth, uint32_t(-2)), BMP_BAD_HEADER, BMP_OK},
      {"height -2^31", with32(rgb, kBmpHeight, 0x80000000u), BMP_BAD_HEADER, BMP_OK},
      {"2 bits per pixel", make_bmp({4, 1, 2, 0, kPal, {0x1B, 0, 0, 0}}), BMP_UNSUPPORTED_DEPTH, BMP_OK},
      {"64 bits per pixel", make_bmp({1, 1, 64, 0, {}, Bytes(8, 0)}), BMP_UNSUPPORTED_DEPTH, BMP_OK},
      {"JPEG inside", make_bmp({1, 1, 0, 4, {}, {0xFF, 0xD8, 0xFF, 0xE0}}), BMP_UNSUPPORTED_COMPRESSION, BMP_OK},
      {"PNG inside", make_bmp({1, 1, 0, 5, {}, {0x89, 'P', 'N', 'G'}}), BMP_UNSUPPORTED_COMPRESSION, BMP_OK},
      {"compression 6", make_bmp({1, 1, 32, 6, {}, Bytes(4, 0), {0xFF0000, 0xFF00, 0xFF, 0}}), BMP_UNSUPPORTED_COMPRESSION, BMP_OK},
      {"RLE8 at 4 bits", with16(rle8, kBmpBits, 4), BMP_UNSUPPORTED_DEPTH, BMP_OK},
      {"top-down RLE", with32(rle8, kBmpHeight, uint32_t(-2)), BMP_BAD_HEADER, BMP_OK},
      {"bitfields at 24 bits", make_bmp({1, 1, 24, 3, {}, {1, 2, 3, 0}, {0xFF0000, 0xFF00, 0xFF}}), BMP_UNSUPPORTED_DEPTH, BMP_OK},
      {"mask with a gap", make_bmp({1, 1, 16, 3, {}, {1, 0, 0, 0}, {0x5, 0x38, 0x1C0}}), BMP_UNSUPPORTED_MASKS, BMP_OK},
      {"pixel offset past the end", with32(rgb, kBmpOffset, uint32_t(rgb.size() + 1)), BMP_TRUNCATED, BMP_OK},
      {"pixel offset inside the headers", with32(rgb, kBmpOffset, 20), BMP_BAD_HEADER, BMP_OK},
      {"pixel data past the end", cut(rgb, 3), BMP_TRUNCATED, BMP_OK},
      {"65536 x 65536: left to the size check", with32(with32(tiny24, kBmpWidth, 65536), kBmpHeight, 65536), BMP_OK, BMP_OK},
      {"32768 x 32767 fits, its data does not", with32(with32(tiny24, kBmpWidth, 32768), kBmpHeight, 32767), BMP_TRUNCATED, BMP_OK},
      {"8-bit index past the palette", with32(pal8, pal8.size() - 4, 2), BMP_OK, BMP_BAD_PIXELS},
      {"1-bit index past a 1-colour palette", make_bmp({2, 1, 1, 0, {0x112233}, {0x40, 0, 0, 0}}), BMP_OK, BMP_BAD_PIXELS},
      {"RLE index past the palette", make_bmp({2, 1, 8, 1, {0, 0x112233}, {2, 2, 0, 1}}), BMP_OK, BMP_BAD_PIXELS},
      {"RLE delta past the right edge", make_bmp({2, 2, 8, 1, kPal, {0, 2, 3, 0, 0, 1}}), BMP_OK, BMP_BAD_PIXELS},
      {"RLE delta past the top row", make_bmp({2, 2, 8, 1, kPal, {0, 2, 0, 2, 0, 1}}), BMP_OK, BMP_BAD_PIXELS},
      {"RLE run above the top row", make_bmp({2, 1, 8, 1, kPal, {0, 0, 2, 1, 0, 1}}), BMP_OK, BMP_BAD_PIXELS},
      {"RLE ends inside a row", cut(rle8, 4), BMP_OK, BMP_TRUNCATED},
      {"RLE ends inside an absolute run", make_bmp({8, 1, 8, 1, kPal, {0, 8, 1, 2, 3}}), BMP_OK, BMP_TRUNCATED},
      {"RLE ends inside a delta", make_bmp({2, 2, 8, 1, kPal, {0, 2, 1}}), BMP_OK, BMP_TRUNCATED},
      {"RLE with no data", make_bmp({2, 2, 8, 1, kPal, {}}), BMP_OK, BMP_TRUNCATED},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = decode(c.file);
    EXPECT_EQ(d.header, c.header) << bmp_result_text(d.header);
    if (d.header == BMP_OK && uint64_t(d.info.width) * uint64_t(d.info.height) * 4 <= UINT32_MAX) {
      EXPECT_EQ(d.pixels, c.pixels) << bmp_result_text(d.pixels);
    }
  }
}

// Real files of the suite: a kind the reader does not take is told apart
// from a damaged or cut-short file, and every code has a text of its own.
TEST(BmpSuite, RealFilesTellUnsupportedFromDamaged) {
  struct Case {
    const char* file;
    BmpResult header;
    BmpResult pixels;  // when the header is taken
  };
  const Case cases[] = {
      {"q/rgb24png", BMP_UNSUPPORTED_COMPRESSION, BMP_OK},
      {"q/rgb24jpeg", BMP_UNSUPPORTED_COMPRESSION, BMP_OK},
      {"q/pal2", BMP_UNSUPPORTED_DEPTH, BMP_OK},
      {"q/pal8os2v2", BMP_UNSUPPORTED_HEADER, BMP_OK},
      {"b/shortfile", BMP_TRUNCATED, BMP_OK},
      {"b/badwidth", BMP_BAD_HEADER, BMP_OK},
      {"b/rletopdown", BMP_BAD_HEADER, BMP_OK},
      {"b/badrle", BMP_OK, BMP_BAD_PIXELS},
      {"b/pal8badindex", BMP_OK, BMP_BAD_PIXELS},
      {"g/rgb24", BMP_OK, BMP_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes file = read_bytes(kSuite + c.file + ".bmp");
    ASSERT_FALSE(file.empty());
    Decoded d = decode(file);
    EXPECT_EQ(d.header, c.header) << "have " << bmp_result_text(d.header) << ", want "
                                  << bmp_result_text(c.header);
    if (c.header == BMP_OK) {
      EXPECT_EQ(d.pixels, c.pixels) << "have " << bmp_result_text(d.pixels) << ", want "
                                    << bmp_result_text(c.pixels);
    }
  }
  std::set<std::string> texts;
#define TARVEL_BMP_TEST_TEXT(name, value, text) texts.insert(bmp_result_text(name));
  TARVEL_BMP_RESULTS(TARVEL_BMP_TEST_TEXT)
#undef TARVEL_BMP_TEST_TEXT
  EXPECT_EQ(texts.size(), 10u);
  EXPECT_EQ(texts.count(bmp_result_text(1)), 0u);
}

// The image module prints "image too large" with the size the header gives.
TEST(BmpBranch, HugeSizeComesBackForTheSizeCheck) {
  Bytes b = make_bmp({1, 1, 24, 0, {}, {1, 2, 3, 0}});
  set_le(&b, kBmpWidth, 100000, 4);
  set_le(&b, kBmpHeight, uint32_t(-70000), 4);
  BmpInfo info{};
  ASSERT_EQ(bmp_read_header(b.data(), int32_t(b.size()), &info), BMP_OK);
  EXPECT_EQ(info.width, 100000);
  EXPECT_EQ(info.height, 70000);
}

// Through image_decode: a bitmap fills the record, a refused one leaves it as
// it was, and only an oversized one has a line (the image module's).
TEST(BmpBranch, ThroughImageDecode) {
  struct Case {
    const char* file;
    int32_t result;
    const char* output;
  };
  const Case cases[] = {
      {"g/rgb24", 0, ""},
      {"g/pal8rle", 0, ""},
      {"b/reallybig", -1, "image too large:3000000x2000000\n"},
      {"b/shortfile", -1, ""},
      {"q/rgb24png", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes file = read_bytes(kSuite + c.file + ".bmp");
    ASSERT_FALSE(file.empty());
    Image image{0, -7, -7, nullptr, false};
    int32_t result = 0;
    std::string out = capture_stdout([&] { result = image_decode(&image, file.data(), int32_t(file.size())); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.output);
    if (c.result != 0) {
      EXPECT_EQ(image.width, -7);
      EXPECT_EQ(image.pixels, nullptr);
      continue;
    }
    Picture want;
    ASSERT_TRUE(read_png(kRefs + c.file + ".png", &want));
    EXPECT_EQ(image.format, IMAGE_BMP);
    Picture got{image.width, image.height,
                Bytes(image.pixels, image.pixels + size_t(image.width) * size_t(image.height) * 4)};
    EXPECT_TRUE(same_pixels(got, want, kExact));
    image_free(&image);
  }
}

}  // namespace
