// The PNG reader's two inflate engines held to each other: the fast one
// (ISA-L) and its plain twin (zlib) give the same result, the same lines and
// the same pixels on every file of the corpus and the fixtures, and on
// damaged streams of every kind the reader meets (a read the fast engine
// fails is read again by zlib for zlib's result, message and place), one
// thread and two stages alike. The damage is made here from small pictures:
// a byte changed with the CRC made right again (so zlib sees the stream),
// the stream cut into chunks of a few bytes (so the place an error is met,
// chunk by chunk, is tested), data after the stream's end, zlib headers it
// takes and refuses, a wrong check value, cut streams and cut files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/report.h"
#include "png/png.h"
#include "png/png_inflate.h"
#include "png/png_internal.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/png_reference.h"

namespace fs = std::filesystem;
using png_detail::InflateEngine;
using png_detail::ReadStages;

namespace {

// Sets the reader's engine for a scope, and the product's one back.
struct EngineScope {
  explicit EngineScope(InflateEngine e) : was(png_detail::inflate_engine()) {
    png_detail::set_inflate_engine(e);
  }
  ~EngineScope() { png_detail::set_inflate_engine(was); }
  InflateEngine was;
};

struct Outcome {
  int open = 99;
  int code = 99;
  std::string lines;  // the layer's notes as the image module prints them
  std::vector<uint8_t> pixels;
  bool operator==(const Outcome& o) const {
    return open == o.open && code == o.code && lines == o.lines && pixels == o.pixels;
  }
};

std::string describe(const Outcome& o) {
  return "open " + std::to_string(o.open) + ", read " + std::to_string(o.code) + ", lines \"" +
         o.lines + "\"";
}

// The layer's read of an RGB or RGBA file as the image module makes it
// (rewind set), on one thread or in two stages.
Outcome read_layer(const std::string& file, InflateEngine engine, ReadStages stages) {
  EngineScope scope(engine);
  MemoryReader reader{0, static_cast<uint32_t>(file.size()),
                      reinterpret_cast<const uint8_t*>(file.data())};
  PngState in{};
  Outcome r;
  r.open = png_open_read(&in, memory_read, &reader);
  r.lines = capture_stdout([&] { image_report_png_note(&in); });
  if (r.open != PNG_NO_ERROR || in.depth != 8 || (in.color_type != 2 && in.color_type != 6) ||
      uint64_t{in.width} * in.height > (1u << 22)) {
    return r;
  }
  in.rewind_fn = memory_rewind;
  r.pixels.assign(size_t{in.width} * in.height * 4, 0);
  PngRowsSink sink{[](uint32_t, void* user) { static_cast<PngRowsSink*>(user)->passing = true; },
                   &sink, [](uint8_t*, uint64_t) {}, false};
  const std::string layer = capture_stdout([&] {
    r.code = stages == ReadStages::one_thread
                 ? png_get_rgba_rows(&in, r.pixels.data(), nullptr, nullptr)
                 : png_detail::read_rgba_rows(&in, r.pixels.data(), &sink, stages);
  });
  EXPECT_EQ(layer, "") << "the layer printed";
  r.lines += capture_stdout([&] { image_report_png_note(&in); });
  if (r.code != PNG_NO_ERROR) r.pixels.clear();  // unspecified after a failure
  return r;
}

// The image module's decode: every line it prints, and the pixels.
Outcome decode(const std::string& file, InflateEngine engine) {
  EngineScope scope(engine);
  Outcome r;
  Image image{};
  r.lines = capture_stdout([&] {
    r.code = image_decode(&image, reinterpret_cast<const uint8_t*>(file.data()),
                          static_cast<int32_t>(file.size()));
  });
  if (r.code == 0) {
    r.pixels.assign(image.pixels, image.pixels + size_t(image.width) * size_t(image.height) * 4);
    EXPECT_EQ(image_free(&image), 0);
  }
  return r;
}

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A PNG of `head` (signature and IHDR), the stream cut into IDAT chunks of
// `piece` bytes (0: one chunk), `tail` (more chunks) and IEND.
std::string with_stream(const std::string& head, const std::string& stream, size_t piece,
                        const std::string& tail = "") {
  std::string out = head;
  if (piece == 0) piece = stream.size() + 1;
  for (size_t at = 0; at < stream.size(); at += piece) {
    out += png_make_chunk("IDAT", stream.substr(at, piece));
  }
  return out + tail + png_make_chunk("IEND", "");
}

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zlib_wrapped(uint8_t cmf, uint8_t fdict, const std::string& raw) {
  uint8_t flg = fdict;
  const uint32_t rest = (uint32_t{cmf} * 256 + flg) % 31;
  if (rest != 0) flg = static_cast<uint8_t>(flg + 31 - rest);
  const uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(raw.data()),
                              static_cast<uInt>(raw.size()));
  return std::string{char(cmf), char(flg)} + deflate_raw(raw) + be32(static_cast<uint32_t>(adler));
}

struct Picture {
  std::string head;    // signature and IHDR
  std::string stream;  // the IDAT data
  std::string raw;     // the filtered rows
  uint64_t stride;
};

Picture picture_of(const std::string& file) {
  Picture p;
  std::string stream;
  for (const PngChunk& c : png_chunks(file)) {
    if (c.type == "IHDR") p.head = file.substr(0, c.offset + 12 + c.length);
    if (c.type == "IDAT") stream += file.substr(c.offset + 8, c.length);
  }
  p.stream = stream;
  p.raw = zlib_inflate(stream);
  const uint8_t* ihdr = reinterpret_cast<const uint8_t*>(p.head.data()) + 16;
  p.stride = uint64_t{png_detail::load_be32(ihdr)} * (ihdr[9] == 6 ? 4 : 3) + 1;
  return p;
}

// Every damage of the table on one picture, named.
std::map<std::string, std::string> damaged_files(const Picture& p) {
  std::map<std::string, std::string> files;
  const size_t n = p.stream.size();
  for (size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, n / 9, n / 3, n / 2,
                    n * 7 / 8, n - 6, n - 4, n - 2, n - 1}) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x10}, uint8_t{0x80}}) {
      std::string s = p.stream;
      s[at] = char(s[at] ^ bit);
      const std::string name = "byte " + std::to_string(at) + " ^ " + std::to_string(bit);
      files[name] = with_stream(p.head, s, 0);
      files[name + ", chunks of 3"] = with_stream(p.head, s, 3);
      files[name + ", chunks of 1"] = with_stream(p.head, s, 1);
    }
  }
  files["data after the stream"] = with_stream(p.head, p.stream + "xyz", 0);
  files["data after the stream, in chunks"] = with_stream(p.head, p.stream + "xyz", 5);
  files["an IDAT after the stream"] =
      with_stream(p.head, p.stream, 0, png_make_chunk("IDAT", "ab"));
  files["an empty IDAT after the stream"] =
      with_stream(p.head, p.stream, 0, png_make_chunk("IDAT", ""));
  files["a CRC wrong in a later chunk"] =
      with_stream(p.head, p.stream, n / 3).replace(p.head.size() + 12 + n / 3 + 8 + 3, 1, "\x55");
  for (size_t cut : {size_t{1}, size_t{2}, n / 2, n - 4, n - 1}) {
    files["the stream cut at " + std::to_string(cut)] =
        with_stream(p.head, p.stream.substr(0, cut), 0);
    const std::string whole = with_stream(p.head, p.stream, n / 4 + 1);
    files["the file cut at " + std::to_string(cut)] = whole.substr(0, p.head.size() + cut);
  }
  for (int cmf_value : {0x08, 0x58, 0x78, 0x88, 0x79, 0xF8}) {
    for (int fdict_value : {0x00, 0x20}) {
      const auto cmf = static_cast<uint8_t>(cmf_value);
      const auto fdict = static_cast<uint8_t>(fdict_value);
      files["header " + std::to_string(cmf) + "/" + std::to_string(fdict)] =
          with_stream(p.head, zlib_wrapped(cmf, fdict, p.raw), 0);
    }
  }
  std::string wrong_check = p.stream;
  wrong_check[n - 1] = char(wrong_check[n - 1] ^ 1);
  files["the check value wrong, chunks of 2"] = with_stream(p.head, wrong_check, 2);
  std::string bad_header = p.stream;
  bad_header[1] = char(bad_header[1] ^ 1);
  files["the header check wrong"] = with_stream(p.head, bad_header, 0);
  files["a row too many"] = with_stream(p.head, zlib_wrapped(0x78, 0, p.raw + p.raw.substr(0, p.stride)), 0);
  files["a byte short"] = with_stream(p.head, zlib_wrapped(0x78, 0, p.raw.substr(0, p.raw.size() - 1)), 0);
  std::string filters = p.raw;
  filters[0] = 5;
  files["a bad first filter"] = with_stream(p.head, zlib_wrapped(0x78, 0, filters), 0);
  filters = p.raw;
  filters[p.raw.size() - p.stride] = char(200);
  files["a bad last filter, chunks of 7"] = with_stream(p.head, zlib_wrapped(0x78, 0, filters), 7);
  return files;
}

std::vector<std::string> pictures() {
  std::vector<uint8_t> smooth(size_t{40} * 30 * 4);
  for (size_t i = 0; i < smooth.size(); ++i) smooth[i] = uint8_t(i / 7 + (i % 4) * 50);
  return {noise_png(37, 23, 5), ref_png_encode(40, 30, 6, smooth),
          ref_png_encode(40, 30, 6, smooth, 4)};
}

// Every damage of every kind: the same outcome from both engines, on one
// thread and in two stages; and the table reaches each kind of result.
TEST(PngInflateTwins, EveryDamageReadsAlikeOnBothEngines) {
  if (!png_detail::inflate_fast_built()) GTEST_SKIP() << "built without the fast engine (TARVEL_ISAL=OFF)";
  std::map<int, int> codes;
  int zlib_lines = 0;
  for (const std::string& file : pictures()) {
    const Picture p = picture_of(file);
    ASSERT_FALSE(p.raw.empty());
    for (const auto& [name, bad] : damaged_files(p)) {
      SCOPED_TRACE(name);
      for (ReadStages stages : {ReadStages::one_thread, ReadStages::two_threads}) {
        const Outcome plain = read_layer(bad, InflateEngine::zlib, stages);
        const Outcome fast = read_layer(bad, InflateEngine::fast, stages);
        EXPECT_TRUE(fast == plain) << "fast: " << describe(fast) << "; zlib: " << describe(plain);
        if (stages == ReadStages::one_thread) {
          ++codes[plain.code];
          zlib_lines += plain.code == PNG_ZLIB_ERROR && !plain.lines.empty();
        }
      }
    }
  }
  for (int code : {PNG_NO_ERROR, PNG_FILE_ERROR, PNG_CRC_ERROR, PNG_ZLIB_ERROR, PNG_UNKNOWN_FILTER}) {
    EXPECT_GT(codes[code], 0) << "no damage gave " << code;
  }
  EXPECT_GT(zlib_lines, 100) << "zlib's own messages";
}

// Every PNG of the corpus and of the fixtures, through the image module's
// decode: the same result, lines and pixels from both engines.
TEST(PngInflateTwins, EveryCorpusAndFixtureFileDecodesAlikeOnBothEngines) {
  if (!png_detail::inflate_fast_built()) GTEST_SKIP() << "built without the fast engine (TARVEL_ISAL=OFF)";
  int files = 0, decoded = 0;
  for (const char* root : {TARVEL_CORPUS_DIR "/pngsuite", TARVEL_SOURCE_DIR "/tests/data",
                           TARVEL_SOURCE_DIR "/examples"}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().extension() != ".png") continue;
      SCOPED_TRACE(e.path().string());
      const std::string file = read_file(e.path().string());
      const Outcome plain = decode(file, InflateEngine::zlib);
      const Outcome fast = decode(file, InflateEngine::fast);
      EXPECT_TRUE(fast == plain) << "fast: " << describe(fast) << "; zlib: " << describe(plain);
      ++files;
      decoded += plain.code == 0;
    }
  }
  EXPECT_GT(files, 150);
  EXPECT_GT(decoded, 20);
}

}  // namespace
