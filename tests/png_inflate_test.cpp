// The PNG reader's two inflate engines held to each other: the fast one
// (the project's own decoder) and its plain twin (zlib) give the same result, the same lines and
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
#include <random>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/report.h"
#include "png/png.h"
#include "png/png_inflate.h"
#include "png/png_internal.h"
#include "support/capture.h"
#include "support/deflate_pieces.h"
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
  // The second stage started at the first rows, as the image module starts it.
  const PngRowsSink sink{
      [](uint32_t, PngReadStage* stage, void*) { (void)png_read_stage_start(stage); }, nullptr,
      nullptr};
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

// Deflate streams made by hand: a bit writer (low bit first), canonical codes
// from code lengths, dynamic, fixed and stored blocks, each stream inflating
// to the filtered rows of a 2x1 RGB picture and carrying their Adler-32.
struct Bits {
  std::string out;
  uint64_t acc = 0;
  int n = 0;
  void put(uint32_t v, int bits) {
    acc |= uint64_t{v} << n;
    n += bits;
    for (; n >= 8; n -= 8, acc >>= 8) out += char(acc & 0xFF);
  }
  void code(uint32_t c, int len) {  // a prefix code word, its first bit its top one
    for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
  }
  std::string bytes() {
    if (n > 0) put(0, 8 - n);
    return out;
  }
};

// Canonical code words of `lens` (an over-subscribed set's last words wrap).
std::vector<uint32_t> canonical(const std::vector<int>& lens) {
  int count[16] = {};
  for (int l : lens) count[l]++;
  count[0] = 0;
  uint32_t next[16] = {};
  for (int b = 1, c = 0; b < 16; ++b) next[b] = c = (c + count[b - 1]) << 1;
  std::vector<uint32_t> codes(lens.size());
  for (size_t i = 0; i < lens.size(); ++i) codes[i] = lens[i] != 0 ? next[lens[i]]++ : 0;
  return codes;
}

// A symbol of the block's body: a literal (or 256, the block's end), a match
// of length 3 at `dist` (1 to 4), or a length symbol and a distance symbol
// written as they are.
struct Sym {
  int lit = -1;
  int dist = 0;
  int len_sym = 0;
};
Sym lit(int c) { return {c, 0, 0}; }
Sym match3(int dist) { return {-1, dist, 0}; }
Sym raw_pair(int len_sym, int dist_sym) { return {-2, dist_sym, len_sym}; }

void body(Bits* w, const std::vector<int>& lit_lens, const std::vector<int>& dist_lens,
          const std::vector<Sym>& syms) {
  const std::vector<uint32_t> lc = canonical(lit_lens), dc = canonical(dist_lens);
  for (const Sym& s : syms) {
    if (s.lit >= 0) {
      w->code(lc[s.lit], lit_lens[s.lit]);
    } else if (s.lit == -1) {  // length 3 is symbol 257, distances 1..4 symbols 0..3
      w->code(lc[257], lit_lens[257]);
      w->code(dc[s.dist - 1], dist_lens[s.dist - 1]);
    } else {
      w->code(lc[s.len_sym], lit_lens[s.len_sym]);
      w->code(dc[s.dist], dist_lens[s.dist]);
    }
  }
}

struct CodeLength {
  int sym;    // 0..15, or 16, 17, 18
  int extra;  // the repeat's extra bits
};

// Code-length symbols writing `lens` plainly, zero runs with 17 and 18.
std::vector<CodeLength> plain_code_lengths(const std::vector<int>& lens) {
  std::vector<CodeLength> out;
  for (size_t i = 0; i < lens.size();) {
    size_t j = i;
    while (j < lens.size() && lens[j] == 0 && j - i < 138) ++j;
    if (j - i >= 11) {
      out.push_back({18, int(j - i - 11)});
    } else if (j - i >= 3) {
      out.push_back({17, int(j - i - 3)});
    } else {
      out.push_back({lens[i], 0});
      j = i + 1;
    }
    i = j;
  }
  return out;
}

// The code-length code: 16, 17 and 18 of three bits, 0 to 9 of four.
std::vector<int> code_length_code() {
  std::vector<int> l(19, 0);
  for (int i = 0; i <= 9; ++i) l[i] = 4;
  l[16] = l[17] = l[18] = 3;
  return l;
}

struct Dynamic {
  std::vector<int> lit_lens, dist_lens;  // their sizes are HLIT's and HDIST's counts
  std::vector<int> cl_lens = code_length_code();
  std::vector<CodeLength> cls;  // empty: plain_code_lengths
  std::vector<Sym> syms;
};

void dynamic_block(Bits* w, bool final, const Dynamic& d) {
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  w->put(final, 1);
  w->put(2, 2);
  w->put(uint32_t(d.lit_lens.size() - 257), 5);
  w->put(uint32_t(d.dist_lens.size() - 1), 5);
  w->put(19 - 4, 4);
  for (int i = 0; i < 19; ++i) w->put(uint32_t(d.cl_lens[order[i]]), 3);
  std::vector<CodeLength> cls = d.cls;
  if (cls.empty()) {
    std::vector<int> all = d.lit_lens;
    all.insert(all.end(), d.dist_lens.begin(), d.dist_lens.end());
    cls = plain_code_lengths(all);
  }
  const std::vector<uint32_t> cc = canonical(d.cl_lens);
  for (const CodeLength& c : cls) {
    w->code(cc[c.sym], d.cl_lens[c.sym]);
    if (c.sym >= 16) w->put(uint32_t(c.extra), c.sym == 16 ? 2 : c.sym == 17 ? 3 : 7);
  }
  body(w, d.lit_lens, d.dist_lens, d.syms);
}

void fixed_block(Bits* w, bool final, const std::vector<Sym>& syms) {
  std::vector<int> lits(288), dists(32, 5);
  for (int i = 0; i < 288; ++i) lits[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  w->put(final, 1);
  w->put(1, 2);
  body(w, lits, dists, syms);
}

void stored_block(Bits* w, bool final, const std::string& data, uint32_t nlen_flip = 0) {
  w->put(final, 1);
  w->put(0, 2);
  w->bytes();
  w->put(uint32_t(data.size()), 16);
  w->put((0xFFFF ^ uint32_t(data.size())) ^ nlen_flip, 16);
  w->out += data;
}

const std::string kRows("\0abcabc", 7);  // a 2x1 RGB picture's filtered row

std::vector<Sym> rows_syms() {
  return {lit(0), lit('a'), lit('b'), lit('c'), match3(3), lit(256)};
}
// A complete literal/length code for rows_syms, HLIT's count `n`.
std::vector<int> rows_lits(size_t n) {
  std::vector<int> l(n, 0);
  l[0] = l['a'] = 2;
  l['b'] = l['c'] = l[256] = l[257] = 3;
  return l;
}
// A complete distance code of two one-bit codes (distance 3 one of them).
std::vector<int> rows_dists(size_t n) {
  std::vector<int> d(n, 0);
  d[0] = d[2] = 1;
  return d;
}
Dynamic rows_dynamic(size_t nlit = 258, size_t ndist = 3) {
  return {rows_lits(nlit), rows_dists(ndist), code_length_code(), {}, rows_syms()};
}

std::string zlib_stream(Bits* w, const std::string& rows = kRows) {
  const uLong adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(rows.data()),
                              static_cast<uInt>(rows.size()));
  return "\x78\x01" + w->bytes() + be32(static_cast<uint32_t>(adler));
}
std::string dynamic_stream(const Dynamic& d, const std::string& rows = kRows) {
  Bits w;
  dynamic_block(&w, true, d);
  return zlib_stream(&w, rows);
}

struct HandMade {
  std::string name;
  std::string stream;
  const char* zlib_says;  // zlib's message, or null where it takes the stream
};

// Streams of two to four blocks whose fault, if any, is in a block after
// the first: the rows' first bytes in fixed blocks, the rest (\"bc\", then
// a match of three at distance 3) in the last, `last` made from `d`.
std::string later_block_stream(const Dynamic& d, int fixed_blocks = 1) {
  Bits w;
  if (fixed_blocks == 1) {
    fixed_block(&w, false, {lit(0), lit('a'), lit(256)});
  } else {
    fixed_block(&w, false, {lit(0), lit(256)});
    fixed_block(&w, false, {lit('a'), lit(256)});
  }
  dynamic_block(&w, true, d);
  return zlib_stream(&w);
}
Dynamic later_dynamic() {
  Dynamic d = rows_dynamic();
  d.syms = {lit('b'), lit('c'), match3(3), lit(256)};
  return d;
}

std::vector<HandMade> later_block_streams() {
  std::vector<HandMade> t;
  t.push_back({"later: a fixed block, then a dynamic one", later_block_stream(later_dynamic()), nullptr});
  {
    Dynamic d = later_dynamic();
    d.lit_lens[257] = 4;
    t.push_back({"later: literal/length code incomplete", later_block_stream(d), "invalid literal/lengths set"});
    t.push_back({"later: literal/length code incomplete, third block", later_block_stream(d, 2),
                 "invalid literal/lengths set"});
  }
  {
    Dynamic d = later_dynamic();
    d.dist_lens = {0, 0, 1, 2};
    t.push_back({"later: distance code incomplete", later_block_stream(d, 2), "invalid distances set"});
  }
  {
    Dynamic d = later_dynamic();
    d.cl_lens[9] = 5;
    t.push_back({"later: code-length code incomplete", later_block_stream(d), "invalid code lengths set"});
  }
  {
    Dynamic d = later_dynamic();
    d.lit_lens.resize(287);
    t.push_back({"later: HLIT 287", later_block_stream(d), "too many length or distance symbols"});
  }
  {
    Dynamic d = later_dynamic();
    std::vector<int> all(d.lit_lens.begin() + 3, d.lit_lens.end());
    all.insert(all.end(), d.dist_lens.begin(), d.dist_lens.end());
    d.cls = plain_code_lengths(all);
    d.cls.insert(d.cls.begin(), {16, 0});
    t.push_back({"later: a repeat first", later_block_stream(d), "invalid bit length repeat"});
  }
  {
    Dynamic d = later_dynamic();
    d.lit_lens[256] = 0;
    d.lit_lens[1] = d.lit_lens['a'] = 3;
    d.lit_lens[257] = 2;
    d.syms.pop_back();
    t.push_back({"later: no end-of-block code", later_block_stream(d), "invalid code -- missing end-of-block"});
  }
  {
    Dynamic d = later_dynamic();
    d.dist_lens = {0};
    d.syms = {lit('b'), lit('c'), raw_pair(257, 0), lit(256)};  // a length, no distance word
    t.push_back({"later: no distance codes, a match", later_block_stream(d), "invalid distance code"});
  }
  {
    // The code lengths' one sequence: a repeat of the last literal/length
    // length runs on into the distance lengths (eight of three bits).
    Dynamic d = later_dynamic();
    d.dist_lens.assign(8, 3);
    std::vector<int> head(d.lit_lens.begin(), d.lit_lens.begin() + 257);
    d.cls = plain_code_lengths(head);
    d.cls.push_back({16, 3});
    d.cls.push_back({16, 0});
    t.push_back({"later: a repeat across into the distances", later_block_stream(d), nullptr});
  }
  {
    // A middle block whose literal/length code is one word of one bit, the
    // end: zlib's one incomplete code.
    Bits w;
    fixed_block(&w, false, {lit(0), lit('a'), lit(256)});
    Dynamic empty;
    empty.lit_lens.assign(257, 0);
    empty.lit_lens[256] = 1;
    empty.dist_lens = {0};
    empty.syms = {lit(256)};
    dynamic_block(&w, false, empty);
    dynamic_block(&w, true, later_dynamic());
    t.push_back({"later: a block of one end word of one bit", zlib_stream(&w), nullptr});
    Bits bad;
    fixed_block(&bad, false, {lit(0), lit('a'), lit(256)});
    empty.lit_lens[256] = 2;
    dynamic_block(&bad, false, empty);
    dynamic_block(&bad, true, later_dynamic());
    t.push_back({"later: a block of one end word of two bits", zlib_stream(&bad), "invalid literal/lengths set"});
  }
  {
    Bits w;
    fixed_block(&w, false, {lit(0), lit('a'), lit(256)});
    fixed_block(&w, true, {lit('b'), match3(4), lit(256)});
    t.push_back({"later: a distance too far back", zlib_stream(&w), "invalid distance too far back"});
  }
  {
    Bits w;
    fixed_block(&w, false, {lit(0), lit('a'), lit(256)});
    fixed_block(&w, true, {lit('b'), lit('c'), raw_pair(287, 2), lit(256)});
    t.push_back({"later: fixed length code 287", zlib_stream(&w), "invalid literal/length code"});
  }
  {
    Bits w;
    fixed_block(&w, false, {lit(0), lit('a'), lit(256)});
    stored_block(&w, false, "bc", 4);
    fixed_block(&w, true, {match3(3), lit(256)});
    t.push_back({"later: a stored block, LEN not ~NLEN", zlib_stream(&w), "invalid stored block lengths"});
    Bits good;
    fixed_block(&good, false, {lit(0), lit('a'), lit(256)});
    stored_block(&good, false, "bc");
    fixed_block(&good, true, {match3(3), lit(256)});
    t.push_back({"later: a stored block between fixed ones", zlib_stream(&good), nullptr});
  }
  {
    Bits w;
    fixed_block(&w, false, {lit(0), lit('a'), lit(256)});
    w.put(1, 1);
    w.put(3, 2);
    fixed_block(&w, true, {lit('b'), lit('c'), match3(3), lit(256)});
    t.push_back({"later: block type 3", zlib_stream(&w), "invalid block type"});
  }
  return t;
}

std::vector<HandMade> hand_made_streams() {
  std::vector<HandMade> t;
  t.push_back({"a dynamic block", dynamic_stream(rows_dynamic()), nullptr});
  {
    Dynamic d = rows_dynamic();
    d.lit_lens[257] = 4;  // 15/16 of the code words
    t.push_back({"literal/length code incomplete", dynamic_stream(d), "invalid literal/lengths set"});
    d.lit_lens[255] = d.lit_lens[256] = 4;  // an unused symbol among the used ones
    t.push_back({"literal/length code incomplete, gaps", dynamic_stream(d), "invalid literal/lengths set"});
  }
  {
    Dynamic d = rows_dynamic(286);
    d.lit_lens[285] = 3;  // unused
    t.push_back({"literal/length code over-subscribed", dynamic_stream(d), "invalid literal/lengths set"});
  }
  {
    Dynamic d = rows_dynamic(258, 4);
    d.dist_lens[0] = 0;
    d.dist_lens[3] = 2;
    t.push_back({"distance code incomplete, two codes", dynamic_stream(d), "invalid distances set"});
  }
  {
    Dynamic d = rows_dynamic(258, 3);
    d.dist_lens[0] = 0;
    t.push_back({"one distance code of one bit", dynamic_stream(d), nullptr});
    d.dist_lens[2] = 2;
    t.push_back({"one distance code of two bits", dynamic_stream(d), "invalid distances set"});
  }
  {
    Dynamic d = rows_dynamic(258, 5);
    d.dist_lens[3] = d.dist_lens[4] = 1;
    t.push_back({"distance code over-subscribed", dynamic_stream(d), "invalid distances set"});
  }
  {
    Dynamic d = rows_dynamic();
    d.dist_lens = {0};
    d.syms = {lit(0), lit('a'), lit('b'), lit('c'), lit('a'), lit('b'), lit('c'), lit(256)};
    d.lit_lens[257] = 0;
    d.lit_lens['c'] = 2;
    t.push_back({"no distance codes", dynamic_stream(d), nullptr});
  }
  {
    Dynamic d = rows_dynamic();
    d.cl_lens[9] = 5;
    t.push_back({"code-length code incomplete", dynamic_stream(d), "invalid code lengths set"});
    d.cl_lens[9] = 4;
    d.cl_lens[10] = 4;
    t.push_back({"code-length code over-subscribed", dynamic_stream(d), "invalid code lengths set"});
  }
  {
    Dynamic d = rows_dynamic(258, 5);  // the last two distance lengths zero, written as three
    std::vector<int> all = d.lit_lens;
    all.insert(all.end(), d.dist_lens.begin(), d.dist_lens.end() - 2);
    d.cls = plain_code_lengths(all);
    d.cls.push_back({17, 0});
    t.push_back({"a repeat past the lengths", dynamic_stream(d), "invalid bit length repeat"});
  }
  {
    Dynamic d = rows_dynamic();
    d.lit_lens[0] = 0;
    d.lit_lens[3] = 2;  // the row's filter byte 3
    d.syms[0] = lit(3);
    std::vector<int> all(d.lit_lens.begin() + 3, d.lit_lens.end());
    all.insert(all.end(), d.dist_lens.begin(), d.dist_lens.end());
    d.cls = plain_code_lengths(all);
    d.cls.insert(d.cls.begin(), {16, 0});  // three copies of no length before it
    t.push_back({"a repeat first", dynamic_stream(d, std::string("\3abcabc", 7)), "invalid bit length repeat"});
  }
  for (size_t n : {287, 288}) {
    t.push_back({"HLIT " + std::to_string(n), dynamic_stream(rows_dynamic(n)),
                 "too many length or distance symbols"});
  }
  for (size_t n : {31, 32}) {
    t.push_back({"HDIST " + std::to_string(n), dynamic_stream(rows_dynamic(258, n)),
                 "too many length or distance symbols"});
  }
  {
    Dynamic d = rows_dynamic();
    d.lit_lens[256] = 0;
    d.lit_lens[1] = d.lit_lens['a'] = 3;
    d.lit_lens[257] = 2;
    d.syms.pop_back();
    t.push_back({"no end-of-block code", dynamic_stream(d), "invalid code -- missing end-of-block"});
  }
  {
    Bits w;
    fixed_block(&w, true, rows_syms());
    t.push_back({"a fixed block", zlib_stream(&w), nullptr});
  }
  for (int sym : {286, 287}) {
    Bits w;
    fixed_block(&w, true, {lit(0), lit('a'), lit('b'), lit('c'), raw_pair(sym, 2), lit(256)});
    t.push_back({"fixed length code " + std::to_string(sym), zlib_stream(&w), "invalid literal/length code"});
  }
  for (int sym : {30, 31}) {
    Bits w;
    fixed_block(&w, true, {lit(0), lit('a'), lit('b'), lit('c'), raw_pair(257, sym), lit(256)});
    t.push_back({"fixed distance code " + std::to_string(sym), zlib_stream(&w), "invalid distance code"});
  }
  {
    Bits w;
    fixed_block(&w, true, {lit(0), lit('a'), lit('b'), match3(4), lit('c'), lit(256)});
    t.push_back({"a distance too far back", zlib_stream(&w, std::string("\0ab\0\0abc", 7)),
                 "invalid distance too far back"});
  }
  {
    Bits w;
    stored_block(&w, true, kRows);
    t.push_back({"a stored block", zlib_stream(&w), nullptr});
    Bits bad;
    stored_block(&bad, true, kRows, 1);
    t.push_back({"a stored block, LEN not ~NLEN", zlib_stream(&bad), "invalid stored block lengths"});
  }
  {
    Bits w;
    w.put(1, 1);
    w.put(3, 2);
    fixed_block(&w, true, rows_syms());
    t.push_back({"block type 3", zlib_stream(&w), "invalid block type"});
  }
  {
    // Two blocks: a stored one, then one whose header zlib refuses.
    Bits w;
    stored_block(&w, false, kRows.substr(0, 4));
    Dynamic d = rows_dynamic();
    d.syms = {lit('a'), lit('b'), lit('c'), lit(256)};
    d.lit_lens[257] = 4;
    dynamic_block(&w, true, d);
    t.push_back({"a good block, then an incomplete code", zlib_stream(&w), "invalid literal/lengths set"});
    Bits good;
    stored_block(&good, false, kRows.substr(0, 4));
    d.lit_lens[257] = 3;
    dynamic_block(&good, true, d);
    t.push_back({"a stored block, then a dynamic one", zlib_stream(&good), nullptr});
  }
  for (const HandMade& h : later_block_streams()) t.push_back(h);
  return t;
}

// Streams made by hand, of one block and of several with the fault in a
// later one, those zlib refuses for incomplete codes among them: both
// engines give zlib's result, lines and pixels, in one IDAT chunk or in
// many, on one thread and in two stages; zlib says of each what it was made
// to show, and the decoder alone takes or refuses it as zlib does.
TEST(PngInflateTwins, HandMadeStreamsReadAlikeOnBothEngines) {
  const std::string head = std::string("\x89PNG\r\n\x1a\n", 8) +
                           png_make_chunk("IHDR", be32(2) + be32(1) + std::string("\x08\x02\0\0\0", 5));
  for (const HandMade& h : hand_made_streams()) {
    SCOPED_TRACE(h.name);
    // The decoder's own verdict on the deflate data, whole and a byte at a
    // time: the stream's end where zlib takes it, a refusal where zlib
    // refuses it.
    const Bytes data(h.stream.begin(), h.stream.end());
    std::mt19937 unused_rng(0);  // the sizes below are fixed
    for (int piece : {0, 1}) {  // whole, and a byte at a time
      Bytes out;
      size_t left = 0;
      EXPECT_EQ(decode_in_pieces(data, piece, 64, &unused_rng, &out, &left),
                h.zlib_says == nullptr ? png_detail::DECODE_DONE : png_detail::DECODE_REFUSED)
          << "pieces of " << piece;
    }
    for (size_t piece : {size_t{0}, size_t{3}}) {
      const std::string file = with_stream(head, h.stream, piece);
      for (ReadStages stages : {ReadStages::one_thread, ReadStages::two_threads}) {
        const Outcome plain = read_layer(file, InflateEngine::zlib, stages);
        const Outcome fast = read_layer(file, InflateEngine::fast, stages);
        EXPECT_TRUE(fast == plain) << "fast: " << describe(fast) << "; zlib: " << describe(plain);
        if (h.zlib_says == nullptr) {
          EXPECT_EQ(plain.code, PNG_NO_ERROR) << describe(plain);
        } else {
          EXPECT_EQ(plain.code, PNG_ZLIB_ERROR) << describe(plain);
          EXPECT_NE(plain.lines.find(h.zlib_says), std::string::npos) << plain.lines;
        }
      }
      const Outcome plain = decode(file, InflateEngine::zlib);
      const Outcome fast = decode(file, InflateEngine::fast);
      EXPECT_TRUE(fast == plain) << "fast: " << describe(fast) << "; zlib: " << describe(plain);
    }
  }
}

}  // namespace
