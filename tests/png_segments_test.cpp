// The PNG writer's segmented deflate: for pictures of one segment and of
// many, the file's bytes are the same for any number of workers, they equal
// a stream built here independently from the contiguous row data (one zlib
// stream at the default level for one segment; raw segments primed with the
// 32 KiB before them, sync-flushed, for more), libpng reads back the same
// pixels, workers allocate nothing, and a thread that cannot start (refused
// by the seam, or its start throwing) leaves the bytes as they were; the
// queue for every worker count with fewer and more segments than workers;
// an IDAT that could outgrow one chunk refused before anything is written;
// every part of a segmented save made in order, as the save watch sees its
// calls from outside the writer; a file
// that will be synced handed to the system as it is written, with the same
// bytes, and a write the system refuses then failing the save at once.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <system_error>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"
#include "png/png.h"
#include "png/png_internal.h"
#include "support/files.h"
#include "support/pictures.h"
#include "support/save_watch.h"
#include "support/writer_fixture.h"
#include "support/png_reference.h"
#include "support/test_alloc.h"
#include "sys/fault.h"
#include "sys/pool.h"
#include "sys/thread.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// Pictures that deflate finds matches in across segment boundaries: smooth
// bands, repeated runs and noise in patches.
Bytes picture(uint32_t w, uint32_t h, uint32_t seed) { return test_picture(w, h, 4, seed); }

// The expected zlib stream, from the whole row data at once.
Bytes expected_stream(const Bytes& raw) {
  Bytes out;
  auto run = [&out](z_stream* z, const uint8_t* p, size_t n, int flush) {
    z->next_in = const_cast<Bytef*>(p);
    z->avail_in = static_cast<uInt>(n);
    uint8_t buf[1 << 16];
    int r;
    do {
      z->next_out = buf;
      z->avail_out = sizeof buf;
      r = deflate(z, flush);
      EXPECT_NE(r, Z_STREAM_ERROR);
      out.insert(out.end(), buf, buf + (sizeof buf - z->avail_out));
    } while (z->avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
  };
  if (raw.size() <= kPngSegmentSize) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    run(&z, raw.data(), raw.size(), Z_FINISH);
    deflateEnd(&z);
    return out;
  }
  out = {0x78, 0x9C};
  for (size_t at = 0; at < raw.size(); at += kPngSegmentSize) {
    const size_t n = std::min<size_t>(kPngSegmentSize, raw.size() - at);
    const bool last = at + n == raw.size();
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY),
              Z_OK);
    if (at > 0) {
      const size_t d = std::min<size_t>(32768, at);
      EXPECT_EQ(deflateSetDictionary(&z, raw.data() + at - d, static_cast<uInt>(d)), Z_OK);
    }
    run(&z, raw.data() + at, n, last ? Z_FINISH : Z_SYNC_FLUSH);
    deflateEnd(&z);
  }
  const uint32_t a = static_cast<uint32_t>(adler32_z(1, raw.data(), raw.size()));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(a >> s));
  return out;
}

// The IDAT's data of a file our writer made (exactly one IDAT).
Bytes idat_of(const std::string& file) {
  for (const PngChunk& c : png_chunks(file)) {
    if (c.type == "IDAT") {
      return Bytes(file.begin() + c.offset + 8, file.begin() + c.offset + 8 + c.length);
    }
  }
  return {};
}

class PngSegments : public PngWriterFixture {
 protected:
  // The file written with the given worker count; empty on failure.
  std::string write(uint32_t w, uint32_t h, const Bytes& px, uint32_t workers, int* code) {
    const std::string path = dir_ / "out.png";
    PngState png{};
    if (png_create_file(&png, path.c_str()) != 0) return {};
    *code = png_write_image_workers(&png, w, h, 8, 6, px.empty() ? nullptr : px.data(), workers);
    const int end = png_end_file(&png);
    return *code == 0 && end == 0 ? read_file(path) : std::string();
  }
  TempDir dir_;
};

struct Size {
  uint32_t w, h;
};

// One segment (the one-stream path), just over one, several with a short
// last one, rows of one pixel (a filter byte at every fifth byte), rows longer
// than a segment, and one-pixel rows whose data ends just short of one
// segment (the one-stream path), one byte past it, just short of two and just past
// two. (Row data of 4w+1 bytes a row never fills segments exactly; only a
// picture without pixels could, and the writer refuses those.)
const Size kSizes[] = {{1, 1},      {255, 257},    {300, 300},     {700, 500},     {1, 70000},
                       {70000, 2},  {1, 52428},    {1, 52429},     {1, 104857},    {1, 104858}};

TEST_F(PngSegments, APictureWithoutPixelsIsRefusedWhateverItsOtherSide) {
  for (const Size& s : {Size{0, 262144}, Size{0, 262145}, Size{0, 524288}, Size{262144, 0}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    for (uint32_t workers : {1u, 3u}) {
      int code = 99;
      EXPECT_TRUE(write(s.w, s.h, Bytes(), workers, &code).empty());
      EXPECT_EQ(code, PNG_NO_PIXELS) << workers;
    }
  }
}

TEST_F(PngSegments, BytesDoNotDependOnTheWorkersAndMatchTheStreamBuiltHere) {
  uint32_t seed = 1;
  for (const Size& s : kSizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const Bytes px = picture(s.w, s.h, seed++);
    const Bytes raw = png_raw_rows(px, size_t{s.w} * 4);
    int code = 99;
    const std::string one = write(s.w, s.h, px, 1, &code);
    ASSERT_EQ(code, 0);
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(idat_of(one) == expected_stream(raw)) << "not the stream built here";
    for (uint32_t workers : {2u, 3u, 16u, thread_core_count()}) {
      const std::string many = write(s.w, s.h, px, workers, &code);
      ASSERT_EQ(code, 0) << workers;
      EXPECT_TRUE(many == one) << workers << " workers";
    }
    RefPng ref;
    std::string error;
    ASSERT_TRUE(ref_png_decode(one, &ref, &error)) << error;
    EXPECT_EQ(ref.width, s.w);
    EXPECT_EQ(ref.height, s.h);
    EXPECT_TRUE(ref.rgba == px) << "libpng reads other pixels";
  }
}

// Every thread start refused in turn: the job runs on the saving thread and
// the file is the same; with every start refused the save is on one thread.
TEST_F(PngSegments, AThreadThatCannotStartLeavesTheBytesAsTheyWere) {
  const uint32_t w = 700, h = 500;
  const Bytes px = picture(w, h, 7);
  int code = 99;
  const std::string want = write(w, h, px, 1, &code);
  ASSERT_EQ(code, 0);
  fault_arm(FAULT_THREAD, 0);
  ASSERT_TRUE(write(w, h, px, 4, &code) == want);
  const int32_t starts = fault_calls(FAULT_THREAD);
  ASSERT_GE(starts, 3) << "four workers start three threads at least";
  for (int32_t n = 1; n <= starts; ++n) {
    fault_arm(FAULT_THREAD, n);
    EXPECT_TRUE(write(w, h, px, 4, &code) == want) << "start " << n << " refused";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fault_calls(FAULT_THREAD), starts);
  }
  fault_disarm_all();
}

// Each allocation of the segmented writer refused in turn, for several
// worker counts: the save reports memory and has written nothing.
TEST_F(PngSegments, EveryAllocationCanFailBeforeAnythingIsWritten) {
  const uint32_t w = 700, h = 500;
  const Bytes px = picture(w, h, 9);
  for (uint32_t workers : {1u, 2u, 3u, 16u}) {
    SCOPED_TRACE(workers);
    int code = 99;
    fault_arm(FAULT_ALLOC, 0);
    ASSERT_FALSE(write(w, h, px, workers, &code).empty());
    const int32_t allocations = fault_calls(FAULT_ALLOC);
    // A deflate state of several blocks per agent (six segments: six agents
    // at most), and one block for the histories and the ring's output.
    EXPECT_GT(allocations, static_cast<int32_t>(std::min(workers, 6u)) * 2);
    for (int32_t n = 1; n <= allocations; ++n) {
      fault_arm(FAULT_ALLOC, n);
      write(w, h, px, workers, &code);
      EXPECT_EQ(code, PNG_MEMORY_ERROR) << "allocation " << n;
      EXPECT_EQ(read_file(dir_ / "out.png"), "") << "allocation " << n;
      EXPECT_EQ(alloc_->live, 0);
    }
    fault_disarm_all();
  }
}

// The queue for every worker count from 1 to kThreadMax (and a count above
// it, which is held to kThreadMax): two segments (fewer than most counts),
// five, and eleven (more than the ring's slots for the small counts, so the
// ring wraps while workers wait on it). Every file is the stream built here.
TEST_F(PngSegments, EveryWorkerCountWritesTheSameStream) {
  const Size sizes[] = {{1, 52430}, {400, 800}, {1000, 700}};
  const uint64_t segments[] = {2, 5, 11};
  uint32_t seed = 40;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const Size s = sizes[i];
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    ASSERT_EQ(((uint64_t{s.w} * 4 + 1) * s.h + kPngSegmentSize - 1) / kPngSegmentSize,
              segments[i]);
    const Bytes px = picture(s.w, s.h, seed++);
    const Bytes want = expected_stream(png_raw_rows(px, size_t{s.w} * 4));
    for (uint32_t workers = 1; workers <= kThreadMax + 1; ++workers) {
      int code = 99;
      const std::string file = write(s.w, s.h, px, workers, &code);
      ASSERT_EQ(code, 0) << workers << " workers";
      EXPECT_TRUE(idat_of(file) == want) << workers << " workers";
    }
  }
}

// A start that throws what std::thread can throw, inside the platform
// layer's guarded start: the thread does not start, nothing escapes, and the
// save is the same. Thrown at one start in turn, and at every start (the
// saving thread then does all the work). (The Windows start throws nothing.)
#ifndef _WIN32
enum class Throw { kNone, kBadAlloc, kSystemError };
Throw g_throw = Throw::kNone;
int32_t g_throw_at = 0;  // 0: every start
int32_t g_starts = 0;

void throwing_start() {
  ++g_starts;
  if (g_throw_at != 0 && g_starts != g_throw_at) return;
  if (g_throw == Throw::kBadAlloc) throw std::bad_alloc();
  if (g_throw == Throw::kSystemError) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

TEST_F(PngSegments, AThreadStartThatThrowsLeavesTheBytesAsTheyWere) {
  const uint32_t w = 700, h = 500;
  const Bytes px = picture(w, h, 11);
  int code = 99;
  const std::string want = write(w, h, px, 1, &code);
  ASSERT_EQ(code, 0);
  // The workers are the pool's, started once: a start that throws gives a
  // pool of fewer, and the saves on it the same bytes.
  pool_stop();
  for (Throw kind : {Throw::kBadAlloc, Throw::kSystemError}) {
    for (uint32_t workers : {2u, 4u, 16u}) {
      // Six segments: six agents at most, the saving thread and five workers.
      const int32_t starts = static_cast<int32_t>(std::min(workers, 6u)) - 1;
      for (int32_t at = 0; at <= starts; ++at) {
        SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " " + std::to_string(workers) +
                     " workers, start " + std::to_string(at));
        fault_disarm_all();
        g_throw = kind;
        g_throw_at = at;
        g_starts = 0;
        fault_set_thread_hook(throwing_start);
        const uint32_t started = pool_start(static_cast<uint32_t>(starts));
        fault_set_thread_hook(nullptr);
        EXPECT_EQ(g_starts, starts);
        EXPECT_EQ(started, at == 0 ? 0u : static_cast<uint32_t>(starts - 1));
        EXPECT_TRUE(write(w, h, px, workers, &code) == want);
        EXPECT_EQ(code, 0);
        pool_stop();
      }
    }
  }
  fault_disarm_all();
  (void)pool_start(kPoolMax);
}
#endif

// Every start refused by the seam in turn, for several worker counts.
TEST_F(PngSegments, EveryStartRefusedInTurnForEveryWorkerCount) {
  const uint32_t w = 1000, h = 700;  // eleven segments
  const Bytes px = picture(w, h, 12);
  int code = 99;
  const std::string want = write(w, h, px, 1, &code);
  ASSERT_EQ(code, 0);
  for (uint32_t workers : {2u, 3u, 8u, 16u}) {
    SCOPED_TRACE(workers);
    fault_disarm_all();
    ASSERT_TRUE(write(w, h, px, workers, &code) == want);
    const int32_t starts = fault_calls(FAULT_THREAD);
    EXPECT_EQ(starts, static_cast<int32_t>(std::min(workers, 11u)) - 1);
    for (int32_t n = 1; n <= starts; ++n) {
      fault_arm(FAULT_THREAD, n);
      EXPECT_TRUE(write(w, h, px, workers, &code) == want) << "start " << n << " refused";
      EXPECT_EQ(code, 0);
    }
  }
  fault_disarm_all();
}

// The save's parts as the watch sees them (the bench times a save's serial
// parts by the same watch): on one worker the saving thread makes every part
// in the save's own order (each segment compressed, then written); on more,
// every segment compressed once by someone and written once in order by the
// saving thread alone; a picture of one segment and a save that fails
// part-way do not end as a segmented save; the bytes stay the same.
TEST_F(PngSegments, EveryPartOfTheSaveIsMadeInTheSavesOrder) {
  const uint32_t w = 1000, h = 700;  // eleven segments
  const Bytes px = picture(w, h, 13);
  int code = 99;
  const std::string want = write(w, h, px, 1, &code);
  ASSERT_EQ(code, 0);
  std::string one_agent = "S B H";
  for (int k = 0; k < 11; ++k) one_agent += " C" + std::to_string(k) + " W" + std::to_string(k);
  one_agent += " K T E";
  for (uint32_t workers : {1u, 2u, 3u, 16u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    SaveWatch log;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(write(w, h, px, workers, &code) == want);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(log.off_thread()) << "a worker made a part of the saving thread's";
    EXPECT_EQ(log.rule_broken(11), "");
    if (workers == 1) {
      EXPECT_EQ(log.text(), one_agent);
    }
    // Every deflate begins within the save and before it ends, each part is
    // told with its thread, the saving thread's always the same; on one
    // agent each deflate begins after the write before it (the replay's
    // traced runs add up the deflates by these).
    const std::vector<SaveEvent> events = log.events();
    ASSERT_FALSE(events.empty());
    const uint32_t saver = events.front().thread;
    auto last = before;
    for (const SaveEvent& e : events) {
      EXPECT_EQ(e.saving_thread, e.thread == saver);
      if (e.kind != SaveEvent::kCompressed) {
        EXPECT_EQ(e.began, e.at);
      } else {
        EXPECT_GE(e.began, before);
        EXPECT_LT(e.began, e.at);
        if (workers == 1) {
          EXPECT_GE(e.began, last) << "segment " << e.segment;
        }
      }
      last = e.at;
    }
  }
  {
    SaveWatch log;
    const Bytes small = picture(300, 200, 14);  // one segment: the one stream
    EXPECT_FALSE(write(300, 200, small, 4, &code).empty());
    EXPECT_EQ(log.text(), "");
  }
  {
    // The third write refused: after the head and the zlib header, the
    // first piece of segment 0.
    SaveWatch log;
    fault_arm(FAULT_WRITE, 3);
    EXPECT_TRUE(write(w, h, px, 1, &code).empty());
    fault_disarm_all();
    EXPECT_EQ(code, PNG_FILE_ERROR);
    EXPECT_EQ(log.text(), "S B H C0");
  }
}

// A picture whose stream could pass the largest chunk is refused before the
// file gets a byte, and its pixels are never read (the buffer given here is
// one pixel; reading the picture's rows would run far past it). The bound is
// the one the writer checks: a segment's worst case as zlib bounds it, times
// the segments, and zlib's own bound for the one stream.
TEST_F(PngSegments, AnIdatThatCouldOutgrowOneChunkIsRefusedBeforeTheStream) {
  // 30000 x 16000: 1.92 GB of row data, whose worst case passes 2^31 - 1.
  const Bytes one(4, 0);
  const std::string path = dir_ / "out.png";
  for (uint32_t workers : {1u, 3u}) {
    PngState png{};
    ASSERT_EQ(png_create_file(&png, path.c_str()), 0);
    EXPECT_EQ(png_write_image_workers(&png, 30000, 16000, 8, 6, one.data(), workers),
              PNG_NOT_SUPPORTED);
    EXPECT_EQ(png_end_file(&png), 0);
    EXPECT_EQ(read_file(path), "") << workers;
  }
  // The bound of the one stream holds zlib's own for the writer's settings,
  // and a segment's room the raw stream's bound and the sync flush.
  const uint64_t room = kPngSegmentSize + ((kPngSegmentSize + 7) >> 3) +
                        ((kPngSegmentSize + 63) >> 6) + 5 + 64;
  for (int bits : {15, -15}) {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY),
              Z_OK);
    for (uint64_t n : {uint64_t{1}, uint64_t{1000}, kPngSegmentSize}) {
      const uint64_t zlib = deflateBound(&z, static_cast<uLong>(n));
      if (bits > 0) {
        EXPECT_GE(png_detail::idat_bound(n, kPngSegmentSize, 0), zlib) << n;
      } else if (n == kPngSegmentSize) {
        EXPECT_GE(room, zlib + 5) << "room for the sync flush's empty stored block";
      }
    }
    deflateEnd(&z);
  }
  // Incompressible segments stay within the room the bound counts on: the
  // segmented file of random pixels is no longer than the bound.
  std::mt19937 rng(5);
  Bytes noise(size_t{600} * 600 * 4);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
  int code = 99;
  const std::string file = write(600, 600, noise, 2, &code);
  ASSERT_EQ(code, 0);
  const uint64_t total = (600 * 4 + 1) * 600;
  EXPECT_LE(idat_of(file).size(), png_detail::idat_bound(total, kPngSegmentSize, room));
  EXPECT_GT(idat_of(file).size(), total) << "random pixels do not compress";
}

#ifndef _WIN32
// The size of the file at `path` each time a segment has been written, and
// whether the whole stream was.
struct SizeWatch {
  std::string path;
  int64_t largest = -1;
  bool checked = false;
};

void watch_size(void* context, SaveEvent::Kind kind) {
  auto* w = static_cast<SizeWatch*>(context);
  if (kind == SaveEvent::kCheck) w->checked = true;
  if (kind != SaveEvent::kWritten) return;
  struct stat st {};
  if (stat(w->path.c_str(), &st) == 0 && st.st_size > w->largest) w->largest = st.st_size;
}

// Written through a buffer larger than the whole file, nothing reaches the
// system while the segments are written unless the writer hands it over:
// with write_behind set, more than half of a file of a few MiB is there by
// the last segment, and the file is byte for byte the one written without
// it, for one worker and several. On a device that takes no byte, the
// refusal then fails the save at the first hand-over, before the stream's
// end (without it, only the end finds out).
TEST_F(PngSegments, AFileToBeSyncedGoesToTheSystemAsItIsWrittenWithTheSameBytes) {
  std::mt19937 rng(9);
  Bytes px(size_t{1200} * 1000 * 4);
  for (uint8_t& b : px) b = static_cast<uint8_t>(rng() & 0x3F);
  SizeWatch watch;
  watch.path = dir_ / "behind.png";
  std::vector<char> buffer(size_t{64} << 20);
  for (uint32_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    std::string files[2];
    for (bool behind : {false, true}) {
      FILE* f = std::fopen(watch.path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::setvbuf(f, buffer.data(), _IOFBF, buffer.size()), 0);
      PngState png{};
      ASSERT_EQ(png_bind_file(&png, f), 0);
      png.write_behind = behind;
      watch.largest = -1;
      int code = 99;
      {
        SaveWatch saves;
        saves.set_listener(watch_size, &watch);
        code = png_write_image_workers(&png, 1200, 1000, 8, 6, px.data(), workers);
      }
      ASSERT_EQ(code, 0);
      ASSERT_EQ(png_end_file(&png), 0);
      files[behind] = read_file(watch.path);
      ASSERT_GT(files[behind].size(), size_t{2} << 20);
      if (behind) {
        EXPECT_GT(static_cast<uint64_t>(watch.largest), files[behind].size() / 2);
      } else {
        EXPECT_EQ(watch.largest, 0) << "the buffer held every segment";
      }
    }
    EXPECT_TRUE(files[0] == files[1]) << "writing behind changed the bytes";

    FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(std::setvbuf(full, buffer.data(), _IOFBF, buffer.size()), 0);
    PngState png{};
    ASSERT_EQ(png_bind_file(&png, full), 0);
    png.write_behind = true;
    watch.checked = false;
    int code = 99;
    {
      SaveWatch saves;
      saves.set_listener(watch_size, &watch);
      code = png_write_image_workers(&png, 1200, 1000, 8, 6, px.data(), workers);
    }
    EXPECT_EQ(code, PNG_FILE_ERROR);
    EXPECT_FALSE(watch.checked) << "the refusal was found only at the end";
    (void)png_end_file(&png);
  }
}
#endif

}  // namespace
