// The inflate engines on our PNG streams: zlib, libdeflate and ISA-L, and
// the reader's two engines as the product builds them (png_inflate.h: the
// project's own decoder, and zlib), one thread, each PNG's IDAT data
// concatenated into one zlib stream and inflated again and again, the engines in turns
// (every repetition runs each engine once on the file, in a rotating order),
// so that a machine whose speed drifts moves them all alike. Streaming
// engines are fed as the reader feeds them (pieces of at most 64 KiB of each
// IDAT chunk, output into a 32 KiB stage); whole-buffer engines get the whole
// stream and the whole raw rows. Every engine's output is checked against
// zlib's (length and Adler-32); a file zlib refuses is left out.
//   inflate_engines [--reps N] [--csv] PATH...
// PATH: a PNG file or a folder, searched recursively for *.png. Prints one
// line per file (--csv) and the totals: MB/s of output (best repetition per
// file, summed), the engine's working memory and whether it streams.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "png/png_deflate_decode.h"
#include "png/png_inflate.h"

namespace {

constexpr size_t kPiece = 64 * 1024;  // the reader's input buffer
constexpr size_t kStage = 32 * 1024;  // the reader's stage of rows

struct Stream {
  std::string path;
  std::vector<uint8_t> data;     // the IDAT chunks' data, in order
  std::vector<uint32_t> chunks;  // each IDAT chunk's length
  uint64_t raw = 0;              // inflated bytes
  uint32_t adler = 0;            // of the inflated bytes
};

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool load_stream(const std::string& path, Stream* s) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> file;
  uint8_t buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) file.insert(file.end(), buf, buf + n);
  std::fclose(f);
  static const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (file.size() < 8 || std::memcmp(file.data(), sig, 8) != 0) return false;
  size_t at = 8;
  while (at + 12 <= file.size()) {
    const uint32_t len = be32(&file[at]);
    if (len > file.size() - at - 12) return false;
    const uint8_t* type = &file[at + 4];
    if (std::memcmp(type, "IDAT", 4) == 0) {
      s->data.insert(s->data.end(), file.begin() + long(at + 8), file.begin() + long(at + 8 + len));
      s->chunks.push_back(len);
    }
    if (std::memcmp(type, "IEND", 4) == 0) break;
    at += 12 + size_t{len};
  }
  s->path = path;
  return !s->data.empty();
}

// zlib's allocations counted, for its working memory.
size_t g_zlib_bytes = 0;
size_t g_zlib_peak = 0;
void* count_alloc(void*, uInt items, uInt size) {
  const size_t n = size_t{items} * size;
  auto* p = static_cast<size_t*>(std::malloc(n + 16));
  if (p == nullptr) return nullptr;
  p[0] = n;
  g_zlib_bytes += n;
  g_zlib_peak = std::max(g_zlib_peak, g_zlib_bytes);
  return p + 2;
}
void count_free(void*, void* q) {
  auto* p = static_cast<size_t*>(q) - 2;
  g_zlib_bytes -= p[0];
  std::free(p);
}

// Each engine returns the bytes it produced and folds them into *adler
// (streaming: per stage; whole: once), or UINT64_MAX on failure.
uint64_t zlib_stream(const Stream& s, uint32_t* adler) {
  z_stream z{};
  z.zalloc = count_alloc;
  z.zfree = count_free;
  if (inflateInit(&z) != Z_OK) return UINT64_MAX;
  static uint8_t stage[kStage];
  uint64_t out = 0;
  uint32_t a = static_cast<uint32_t>(adler32(0, nullptr, 0));
  size_t at = 0;
  int zr = Z_OK;
  for (uint32_t len : s.chunks) {
    for (uint32_t left = len; left > 0 && zr != Z_STREAM_END;) {
      const uint32_t n = left < kPiece ? left : uint32_t(kPiece);
      z.next_in = const_cast<uint8_t*>(&s.data[at]);
      z.avail_in = n;
      while (z.avail_in > 0) {
        z.next_out = stage;
        z.avail_out = kStage;
        zr = inflate(&z, Z_NO_FLUSH);
        const uInt got = uInt(kStage) - z.avail_out;
        a = static_cast<uint32_t>(adler32(a, stage, got));
        out += got;
        if (zr == Z_STREAM_END) break;
        if (zr != Z_OK) {
          inflateEnd(&z);
          return UINT64_MAX;
        }
      }
      at += n;
      left -= n;
    }
    if (zr == Z_STREAM_END) break;
  }
  inflateEnd(&z);
  *adler = a;
  return zr == Z_STREAM_END ? out : UINT64_MAX;
}

uint64_t zlib_whole(const Stream& s, std::vector<uint8_t>& raw, uint32_t* adler) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return UINT64_MAX;
  z.next_in = const_cast<uint8_t*>(s.data.data());
  z.avail_in = uInt(s.data.size());
  z.next_out = raw.data();
  z.avail_out = uInt(raw.size());
  const int zr = inflate(&z, Z_FINISH);
  const uint64_t out = raw.size() - z.avail_out;
  inflateEnd(&z);
  *adler = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), raw.data(), uInt(out)));
  return zr == Z_STREAM_END ? out : UINT64_MAX;
}

uint64_t deflate_whole(libdeflate_decompressor* d, const Stream& s, std::vector<uint8_t>& raw,
                       uint32_t* adler) {
  size_t got = 0;
  if (libdeflate_zlib_decompress(d, s.data.data(), s.data.size(), raw.data(), raw.size(), &got) !=
      LIBDEFLATE_SUCCESS) {
    return UINT64_MAX;
  }
  *adler = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), raw.data(), uInt(got)));
  return got;
}

uint64_t isal_stream(inflate_state* st, const Stream& s, uint32_t* adler) {
  isal_inflate_init(st);
  st->crc_flag = ISAL_ZLIB;
  static uint8_t stage[kStage];
  uint64_t out = 0;
  uint32_t a = static_cast<uint32_t>(adler32(0, nullptr, 0));
  size_t at = 0;
  for (uint32_t len : s.chunks) {
    for (uint32_t left = len; left > 0 && st->block_state != ISAL_BLOCK_FINISH;) {
      const uint32_t n = left < kPiece ? left : uint32_t(kPiece);
      st->next_in = const_cast<uint8_t*>(&s.data[at]);
      st->avail_in = n;
      do {
        st->next_out = stage;
        st->avail_out = kStage;
        if (isal_inflate(st) != ISAL_DECOMP_OK) return UINT64_MAX;
        const uint32_t got = uint32_t(kStage) - st->avail_out;
        a = static_cast<uint32_t>(adler32(a, stage, got));
        out += got;
      } while ((st->avail_in > 0 || st->avail_out == 0) && st->block_state != ISAL_BLOCK_FINISH);
      at += n;
      left -= n;
    }
  }
  *adler = a;
  return st->block_state == ISAL_BLOCK_FINISH ? out : UINT64_MAX;
}

uint64_t isal_whole(inflate_state* st, const Stream& s, std::vector<uint8_t>& raw, uint32_t* adler) {
  isal_inflate_init(st);
  st->crc_flag = ISAL_ZLIB;
  st->next_in = const_cast<uint8_t*>(s.data.data());
  st->avail_in = uint32_t(s.data.size());
  st->next_out = raw.data();
  st->avail_out = uint32_t(raw.size());
  if (isal_inflate_stateless(st) != ISAL_DECOMP_OK) return UINT64_MAX;
  const uint64_t got = raw.size() - st->avail_out;
  *adler = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), raw.data(), uInt(got)));
  return got;
}

// The reader's engine as the product builds it (png_inflate.h), fed as the
// reader feeds it: the fast one is the project's own decoder.
uint64_t tarvel_stream(png_detail::InflateEngine engine, const Stream& s, uint32_t* adler) {
  using namespace png_detail;
  PngInflate inf;
  if (!inflate_begin(&inf, engine)) return UINT64_MAX;
  static uint8_t stage[kStage];
  uint64_t out = 0;
  uint32_t a = static_cast<uint32_t>(adler32(0, nullptr, 0));
  size_t at = 0;
  InflateResult r = INFLATE_OK;
  for (uint32_t len : s.chunks) {
    for (uint32_t left = len; left > 0 && r != INFLATE_END;) {
      const uint32_t n = left < kPiece ? left : uint32_t(kPiece);
      inf.next_in = const_cast<uint8_t*>(&s.data[at]);
      inf.avail_in = n;
      while (inf.avail_in > 0 || inflate_holds_output(&inf)) {
        inf.next_out = stage;
        inf.avail_out = kStage;
        r = inflate_step(&inf);
        const uint32_t got = uint32_t(kStage) - inf.avail_out;
        a = static_cast<uint32_t>(adler32(a, stage, got));
        out += got;
        if (r == INFLATE_END) break;
        if (r != INFLATE_OK) {
          inflate_finish(&inf);
          return UINT64_MAX;
        }
      }
      at += n;
      left -= n;
    }
    if (r == INFLATE_END) break;
  }
  inflate_finish(&inf);
  *adler = a;
  return r == INFLATE_END ? out : UINT64_MAX;
}

enum Engine {
  ZLIB_STREAM,
  ZLIB_WHOLE,
  DEFLATE_WHOLE,
  ISAL_STREAM,
  ISAL_WHOLE,
  TARVEL_FAST,
  TARVEL_ZLIB,
  ENGINES
};
constexpr const char* kNames[ENGINES] = {"zlib stream",  "zlib whole",  "libdeflate whole",
                                         "ISA-L stream", "ISA-L whole", "tarvel fast",
                                         "tarvel zlib"};
constexpr bool kStreams[ENGINES] = {true, false, false, true, false, true, true};

void collect(const std::filesystem::path& p, std::vector<std::string>* out) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    for (auto it = std::filesystem::recursive_directory_iterator(
             p, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto ext = it->path().extension().string();
      if (it->is_regular_file(ec) && (ext == ".png" || ext == ".PNG")) out->push_back(it->path());
    }
  } else {
    out->push_back(p.string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  bool csv = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (a == "--csv") {
      csv = true;
    } else {
      collect(a, &paths);
    }
  }
  std::sort(paths.begin(), paths.end());
  if (paths.empty() || reps < 1) {
    std::fprintf(stderr, "usage: inflate_engines [--reps N] [--csv] PATH...\n");
    return 2;
  }
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  auto* st = static_cast<inflate_state*>(std::malloc(sizeof(inflate_state)));
  double best_sum[ENGINES] = {};
  uint64_t raw_sum = 0, in_sum = 0, files = 0, largest_in = 0, largest_raw = 0;
  if (csv) std::printf("file,compressed,raw,zlib_stream,zlib_whole,libdeflate,isal_stream,isal_whole,"
        "tarvel_fast,tarvel_zlib\n");
  for (const std::string& path : paths) {
    Stream s;
    if (!load_stream(path, &s)) continue;
    s.raw = zlib_stream(s, &s.adler);
    if (s.raw == UINT64_MAX || s.raw == 0 || s.raw > UINT32_MAX) continue;
    std::vector<uint8_t> raw(s.raw);
    double best[ENGINES];
    std::fill(best, best + ENGINES, 1e30);
    bool agree = true;
    for (int r = 0; r < reps; ++r) {
      for (int k = 0; k < ENGINES; ++k) {
        const int e = (k + r) % ENGINES;  // each engine in every place of the turn
        uint32_t adler = 0;
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t got = 0;
        switch (e) {
          case ZLIB_STREAM: got = zlib_stream(s, &adler); break;
          case ZLIB_WHOLE: got = zlib_whole(s, raw, &adler); break;
          case DEFLATE_WHOLE: got = deflate_whole(d, s, raw, &adler); break;
          case ISAL_STREAM: got = isal_stream(st, s, &adler); break;
          case ISAL_WHOLE: got = isal_whole(st, s, raw, &adler); break;
          case TARVEL_FAST: got = tarvel_stream(png_detail::InflateEngine::fast, s, &adler); break;
          case TARVEL_ZLIB: got = tarvel_stream(png_detail::InflateEngine::zlib, s, &adler); break;
          default: break;
        }
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (got != s.raw || adler != s.adler) {
          std::fprintf(stderr, "%s: %s gives other bytes\n", path.c_str(), kNames[e]);
          agree = false;
        }
        best[e] = std::min(best[e], sec);
      }
    }
    if (!agree) return 1;
    ++files;
    raw_sum += s.raw;
    in_sum += s.data.size();
    largest_in = std::max<uint64_t>(largest_in, s.data.size());
    largest_raw = std::max(largest_raw, s.raw);
    for (int e = 0; e < ENGINES; ++e) best_sum[e] += best[e];
    if (csv) {
      std::printf("%s,%zu,%llu", path.c_str(), s.data.size(), (unsigned long long)s.raw);
      for (int e = 0; e < ENGINES; ++e) std::printf(",%.3f", best[e] * 1e3);
      std::printf("\n");
    }
  }
  // Working memory: zlib's counted allocations; ISA-L's state is one
  // record; libdeflate's decompressor as the C library reports its block.
  const size_t deflate_state = malloc_usable_size(d);
  std::printf("%llu files, %.1f MB compressed, %.1f MB raw, best of %d per file, ms summed\n",
              (unsigned long long)files, double(in_sum) / 1e6, double(raw_sum) / 1e6, reps);
  std::printf("%-18s %10s %9s %9s  %-10s %s\n", "engine", "ms", "MB/s", "vs zlib", "streams",
              "working memory");
  for (int e = 0; e < ENGINES; ++e) {
    char mem[160];
    if (e == ZLIB_STREAM) {
      std::snprintf(mem, sizeof mem, "%zu B state + 64 KiB input + 32 KiB stage", g_zlib_peak);
    } else if (e == ISAL_STREAM) {
      std::snprintf(mem, sizeof mem, "%zu B state + 64 KiB input + 32 KiB stage", sizeof(inflate_state));
    } else if (e == TARVEL_FAST) {
      std::snprintf(mem, sizeof mem, "%zu B record + 64 KiB input + 32 KiB stage",
                    sizeof(png_detail::DeflateDecoder));
    } else if (e == TARVEL_ZLIB) {
      std::snprintf(mem, sizeof mem, "zlib's, as zlib stream");
    } else {
      const size_t state = e == ZLIB_WHOLE ? g_zlib_peak : e == DEFLATE_WHOLE ? deflate_state
                                                                              : sizeof(inflate_state);
      std::snprintf(mem, sizeof mem, "%zu B state + whole stream + whole rows (largest: %.1f + %.1f MB)",
                    state, double(largest_in) / 1e6, double(largest_raw) / 1e6);
    }
    std::printf("%-18s %10.1f %9.1f %8.2fx  %-10s %s\n", kNames[e], best_sum[e] * 1e3,
                double(raw_sum) / 1e6 / best_sum[e], best_sum[ZLIB_STREAM] / best_sum[e],
                kStreams[e] ? "yes" : "no", mem);
  }
  libdeflate_free_decompressor(d);
  std::free(st);
  return 0;
}
