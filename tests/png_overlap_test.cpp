// The save written ahead of the read: an RGBA PNG's rows, told final by the
// reader one behind the last unfiltered, take a pass and are compressed by
// workers while the later rows are still inflated. In the PNG layer: every
// row told final is already as the whole read gives it, the file is the one
// png_write_image makes of the finished picture for every worker count (rows
// narrow enough for the reader's stage and rows wider than it), a read that
// fails part-way with workers running is abandoned without leaking, every
// allocation refused in turn fails the begin before a byte is written, and
// every start refused in turn leaves the bytes as they were, and the save's
// parts are made in order (as the save watch sees them). In the tool: the
// same file and lines as a save after the load; a decode failing part-way
// gives the decoder's lines and "can't open:" and leaves no file; every
// allocation and every write refused in turn ends with its line and loses
// nothing; every start refused leaves the bytes; an output that would
// replace another input begins nothing. The read in two stages (the reader
// inflating into a ring, the finisher on a task of the pool once the caller
// starts it, the caller's `finished` told each row once as it is final, on
// the finishing thread) is held to the one-thread read: the same bytes for
// every worker count, every row final when finished and passed when told,
// the same result and lines for every kind of damage (a bad filter byte
// late, damaged deflate data, a stream cut short or too long), every
// allocation and every start refused in turn.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "image/image.h"
#include "image/report.h"
#include "png/png.h"
#include "png/png_internal.h"
#include "support/bmp_builder.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/files.h"
#include "support/jpeg_reference.h"
#include "support/pictures.h"
#include "support/png_reference.h"
#include "support/test_alloc.h"
#include "support/save_watch.h"
#include "support/writer_fixture.h"
#include "sys/fault.h"
#include "sys/thread.h"
#include "tool/convert.h"
#include "tool/run.h"

namespace {

// RGBA samples that the encoder filters with every filter type: smooth
// ramps (Up, Average and Paeth win there) and patches of noise (None, Sub).
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint32_t seed) {
  return test_picture(w, h, 4, seed);
}

void alpha_of(uint8_t* p, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* q = p + i * 4;
    const uint8_t a = q[0] > q[1] ? q[0] : q[1];
    q[3] = a > q[2] ? a : q[2];
  }
}

// A count one thread writes and another looks at, kept in records that are
// copied once the threads are done.
struct SharedCount {
  std::atomic<uint32_t> n{0};
  SharedCount() = default;
  SharedCount(const SharedCount& o) : n(o.n.load()) {}
  SharedCount& operator=(const SharedCount& o) {
    n = o.n.load();
    return *this;
  }
};

// The reader's side of one save written ahead: each time rows are told
// final, they must already be the rows the whole read gives; they then take
// the pass and go to the writer.
struct Ahead {
  PngWriteAhead* writer;
  uint8_t* pixels;
  const std::vector<uint8_t>* want;  // the picture as decoded whole
  std::vector<uint8_t> want_passed;  // and with the pass taken
  uint64_t row_bytes;
  uint32_t told = 0;
  uint32_t calls = 0;
  // Rows the two-stage read's finisher has handed over: written on the
  // finishing thread, looked at on the reader's as rows are told.
  SharedCount finished;
  bool rows_as_read = true;
  bool told_in_order = true;
  bool finished_in_order = true;
};

void on_rows(uint32_t rows, void* user) {
  auto* a = static_cast<Ahead*>(user);
  ++a->calls;
  if (rows <= a->told) a->told_in_order = false;
  const uint64_t from = a->told * a->row_bytes, n = (rows - a->told) * a->row_bytes;
  if (std::memcmp(a->pixels + from, a->want->data() + from, n) != 0) a->rows_as_read = false;
  alpha_of(a->pixels + from, n / 4);
  a->told = rows;
  png_write_ahead_rows(a->writer, rows);
}

// The two-stage read's finisher hands rows over as they are final, each
// once and in order: they must be the rows the whole read gives, and they
// take the pass here, on the finishing thread.
void on_finished(uint32_t from, uint32_t to, void* user) {
  auto* a = static_cast<Ahead*>(user);
  if (from != a->finished.n.load() || to <= from) a->finished_in_order = false;
  const uint64_t at = from * a->row_bytes, n = (to - from) * a->row_bytes;
  if (std::memcmp(a->pixels + at, a->want->data() + at, n) != 0) a->rows_as_read = false;
  alpha_of(a->pixels + at, n / 4);
  a->finished.n.store(to);
}

// The rows it tells must all have been finished and passed; the first call
// starts the second stage, as the image module's save does once begun.
void on_staged_rows(uint32_t rows, PngReadStage* stage, void* user) {
  auto* a = static_cast<Ahead*>(user);
  if (a->calls++ == 0) (void)png_read_stage_start(stage);
  if (rows <= a->told) a->told_in_order = false;
  if (rows > a->finished.n.load()) a->rows_as_read = false;
  const uint64_t from = a->told * a->row_bytes, n = (rows - a->told) * a->row_bytes;
  if (std::memcmp(a->pixels + from, a->want_passed.data() + from, n) != 0) {
    a->rows_as_read = false;
  }
  a->told = rows;
  png_write_ahead_rows(a->writer, rows);
}

using png_detail::ReadStages;

class PngWriteAheadTest : public PngWriterFixture {
 protected:

  struct Run {
    int begun = 99;
    int read = 99;
    int written = 99;
    Ahead ahead{};
    std::string file;  // what the output holds once closed
  };

  // Reads `png_file` (w x h RGBA) into a fresh buffer while writing it ahead
  // with `workers`; `want` is the picture as a whole read gives it.
  // `stages`: one_thread reads through png_get_rgba_rows, the others through
  // the two-stage read's sink.
  Run overlap(const std::string& png_file, uint32_t w, uint32_t h,
              const std::vector<uint8_t>& want, uint32_t workers,
              ReadStages stages = ReadStages::one_thread) {
    Run run;
    const std::string path = dir_ / "out.png";
    std::vector<uint8_t> px(size_t{w} * h * 4);
    PngState out{};
    EXPECT_EQ(png_create_file(&out, path.c_str()), 0);
    run.begun = png_write_ahead_begin(&out, w, h, px.data(), workers, &run.ahead.writer);
    if (run.begun == PNG_NO_ERROR) {
      MemoryReader reader{0, static_cast<uint32_t>(png_file.size()),
                          reinterpret_cast<const uint8_t*>(png_file.data())};
      PngState in{};
      EXPECT_EQ(png_open_read(&in, memory_read, &reader), PNG_NO_ERROR);
      in.rewind_fn = memory_rewind;
      run.ahead.pixels = px.data();
      run.ahead.want = &want;
      run.ahead.row_bytes = uint64_t{w} * 4;
      if (stages == ReadStages::one_thread) {
        run.read = png_get_rgba_rows(&in, px.data(), on_rows, &run.ahead);
      } else {
        run.ahead.want_passed = want;
        alpha_of(run.ahead.want_passed.data(), uint64_t{w} * h);
        const PngRowsSink sink{on_staged_rows, on_finished, &run.ahead};
        run.read = png_detail::read_rgba_rows(&in, px.data(), &sink, stages);
      }
      if (run.read == PNG_NO_ERROR) {
        run.written = png_write_ahead_finish(run.ahead.writer);
      } else {
        png_write_ahead_abandon(run.ahead.writer);
      }
    } else {
      EXPECT_EQ(run.ahead.writer, nullptr);
    }
    EXPECT_EQ(png_end_file(&out), 0);
    run.file = read_file(path);
    return run;
  }

  // A run that read and wrote without a fault made the file of the save
  // after the read, told every one of `h` rows final only once final, in
  // order, and in at least `min_calls` steps.
  static void expect_as_save_after(const Run& run, const std::string& want, uint32_t h,
                                   uint32_t min_calls) {
    ASSERT_EQ(run.begun, PNG_NO_ERROR);
    EXPECT_EQ(run.read, PNG_NO_ERROR);
    EXPECT_EQ(run.written, PNG_NO_ERROR);
    EXPECT_TRUE(run.file == want) << "the bytes differ from the save after the read";
    EXPECT_TRUE(run.ahead.rows_as_read) << "a row was told final before it was, or unpassed";
    EXPECT_TRUE(run.ahead.told_in_order);
    EXPECT_TRUE(run.ahead.finished_in_order) << "a row was handed over twice, or skipped";
    EXPECT_EQ(run.ahead.told, h);
    EXPECT_GE(run.ahead.calls, min_calls) << "the rows were told final in one go";
  }

  // The file png_write_image makes of the picture with the pass taken.
  std::string whole_save(uint32_t w, uint32_t h, std::vector<uint8_t> px) {
    alpha_of(px.data(), uint64_t{w} * h);
    const std::string path = dir_ / "whole.png";
    PngState png{};
    EXPECT_EQ(png_create_file(&png, path.c_str()), 0);
    EXPECT_EQ(png_write_image_workers(&png, w, h, 8, 6, px.data(), 1), 0);
    EXPECT_EQ(png_end_file(&png), 0);
    return read_file(path);
  }

  TempDir dir_;
};

struct Shape {
  const char* name;
  uint32_t w, h;
  int color_type;  // 6 RGBA, 2 RGB (spread to RGBA row by row)
};

// Narrow rows go through the reader's stage; rows of more than 32 KiB are
// inflated straight into a row (RGBA: its place in the picture; RGB: the row
// buffer). All of several segments.
const Shape kShapes[] = {{"RGBA, narrow rows, eleven segments", 1000, 700, 6},
                         {"RGBA, wide rows, five segments", 9000, 33, 6},
                         {"RGB, narrow rows, eleven segments", 1000, 700, 2},
                         {"RGB, wide rows, nine segments", 12000, 48, 2}};

// The shape's file, and in *rgba its pixels as the reader gives them.
std::string encode(const Shape& s, std::vector<uint8_t>* rgba) {
  *rgba = picture(s.w, s.h, s.w);
  if (s.color_type == 6) return ref_png_encode(s.w, s.h, 6, *rgba);
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < rgba->size(); i += 4) {
    rgb.insert(rgb.end(), rgba->begin() + i, rgba->begin() + i + 3);
    (*rgba)[i + 3] = 255;
  }
  return ref_png_encode(s.w, s.h, 2, rgb);
}

TEST_F(PngWriteAheadTest, EveryWorkerCountWritesTheWholeSavesBytes) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    std::vector<uint8_t> px;
    const std::string file = encode(s, &px);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(png_write_ahead_fits(s.w, s.h));
    const std::string want = whole_save(s.w, s.h, px);
    for (uint32_t workers : {1u, 2u, 3u, 8u, 16u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      expect_as_save_after(overlap(file, s.w, s.h, px, workers), want, s.h, 3);
    }
  }
}

// A save written ahead makes the same parts as a save after the read, the
// saving thread's on the converting thread only: on one worker segment
// after segment compressed then written, as the rows become final.
TEST_F(PngWriteAheadTest, EveryPartOfTheSaveIsMadeInTheSavesOrder) {
  const Shape& s = kShapes[0];  // eleven segments
  std::vector<uint8_t> px;
  const std::string file = encode(s, &px);
  const std::string want = whole_save(s.w, s.h, px);
  std::string one_agent = "S B H";
  for (int k = 0; k < 11; ++k) one_agent += " C" + std::to_string(k) + " W" + std::to_string(k);
  one_agent += " K T E";
  for (uint32_t workers : {1u, 3u, 16u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    SaveWatch log;
    const Run run = overlap(file, s.w, s.h, px, workers);
    EXPECT_EQ(run.written, PNG_NO_ERROR);
    EXPECT_TRUE(run.file == want);
    EXPECT_FALSE(log.off_thread()) << "a worker made a part of the saving thread's";
    EXPECT_EQ(log.rule_broken(11), "");
    if (workers == 1) {
      EXPECT_EQ(log.text(), one_agent);
    }
  }
}

// A picture of one segment takes the one-stream path after the read.
TEST_F(PngWriteAheadTest, APictureOfOneSegmentIsNotWrittenAhead) {
  EXPECT_FALSE(png_write_ahead_fits(256, 255));  // 262,400 bytes of row data
  EXPECT_TRUE(png_write_ahead_fits(256, 257));
  EXPECT_FALSE(png_write_ahead_fits(0, 5000));
  EXPECT_FALSE(png_write_ahead_fits(30000, 16000)) << "an IDAT that could outgrow one chunk";
}

// A late IDAT damaged two ways, read with workers running: the read fails
// after many rows were told final and segments taken, the save is abandoned,
// nothing is left allocated (the fixture checks) and no worker allocated.
TEST_F(PngWriteAheadTest, AReadFailingPartWayIsAbandonedWithWorkersRunning) {
  const uint32_t w = 1000, h = 700;
  const std::vector<uint8_t> px = picture(w, h, 3);
  const std::string file = ref_png_encode(w, h, 6, px);
  std::vector<PngChunk> idats;
  for (const PngChunk& c : png_chunks(file)) {
    if (c.type == "IDAT") idats.push_back(c);
  }
  ASSERT_GE(idats.size(), 8u);
  const PngChunk late = idats[idats.size() * 7 / 8];
  struct Damage {
    const char* name;
    bool fix_crc;  // the CRC made to match, so that the rows meet the damage
    int read;
  };
  const Damage damages[] = {{"a CRC error", false, PNG_CRC_ERROR},
                            {"damaged data, met as a filter byte", true, PNG_UNKNOWN_FILTER}};
  for (const Damage& d : damages) {
    std::string bad = file;
    // Inflated, the damage makes rows of garbage (told final as any: the
    // save they go to is abandoned) up to a filter byte beyond 4.
    const size_t at = late.offset + 8 + late.length / 2;
    for (size_t i = at; i < at + 64; ++i) bad[i] = static_cast<char>(0xFF);
    if (d.fix_crc) {
      const uint32_t crc = png_chunk_crc(bad.substr(late.offset + 4, 4 + late.length));
      for (int k = 0; k < 4; ++k) {
        bad[late.offset + 8 + late.length + k] = static_cast<char>(crc >> (24 - 8 * k));
      }
    }
    for (uint32_t workers : {1u, 2u, 16u}) {
      SCOPED_TRACE(std::string(d.name) + ", " + std::to_string(workers) + " workers");
      const Run run = overlap(bad, w, h, px, workers);
      ASSERT_EQ(run.begun, PNG_NO_ERROR);
      EXPECT_EQ(run.read, d.read);
      EXPECT_GT(run.ahead.told, h / 2) << "the damage came before most rows were final";
      EXPECT_LT(run.ahead.told, h);
    }
  }
}

// Each allocation of the begin refused in turn: it fails with the memory
// code before the file gets a byte, and frees what it took.
TEST_F(PngWriteAheadTest, EveryAllocationRefusedInTurnFailsTheBeginBeforeAnyByte) {
  const uint32_t w = 1000, h = 700;
  const std::vector<uint8_t> px = picture(w, h, 5);
  const std::string file = ref_png_encode(w, h, 6, px);
  for (uint32_t workers : {1u, 3u, 16u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    fault_arm(FAULT_ALLOC, 0);
    const Run clean = overlap(file, w, h, px, workers);
    ASSERT_EQ(clean.written, PNG_NO_ERROR);
    const int32_t total = fault_calls(FAULT_ALLOC);
    // The record, a deflate state of several blocks per agent and the arena;
    // then the reader's stage, input and inflate state.
    ASSERT_GT(total, static_cast<int32_t>(std::min(workers, 11u)) * 2 + 2);
    int32_t in_begin = 0;
    for (int32_t n = 1; n <= total; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      fault_arm(FAULT_ALLOC, n);
      const Run run = overlap(file, w, h, px, workers);
      fault_disarm_all();
      if (run.begun != PNG_NO_ERROR) {
        ++in_begin;
        EXPECT_EQ(run.begun, PNG_MEMORY_ERROR);
        EXPECT_EQ(run.file, "") << "the begin wrote before its memory was all there";
      } else {
        EXPECT_EQ(run.read, PNG_MEMORY_ERROR) << "the reader's own allocations come after";
      }
    }
    EXPECT_GE(in_begin, static_cast<int32_t>(std::min(workers, 11u)) + 2);
    EXPECT_LT(in_begin, total) << "the reader allocates after the begin";
  }
}

TEST_F(PngWriteAheadTest, EveryStartRefusedInTurnLeavesTheBytesAsTheyWere) {
  const uint32_t w = 1000, h = 700;
  const std::vector<uint8_t> px = picture(w, h, 6);
  const std::string file = ref_png_encode(w, h, 6, px);
  const std::string want = whole_save(w, h, px);
  for (uint32_t workers : {2u, 3u, 8u, 16u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    fault_arm(FAULT_THREAD, 0);
    ASSERT_TRUE(overlap(file, w, h, px, workers).file == want);
    const int32_t starts = fault_calls(FAULT_THREAD);
    EXPECT_EQ(starts, static_cast<int32_t>(std::min(workers, 11u)) - 1);
    for (int32_t n = 1; n <= starts; ++n) {
      fault_arm(FAULT_THREAD, n);
      const Run run = overlap(file, w, h, px, workers);
      fault_disarm_all();
      EXPECT_EQ(run.written, PNG_NO_ERROR) << "start " << n << " refused";
      EXPECT_TRUE(run.file == want) << "start " << n << " refused";
    }
  }
}

// ---------------------------------------------------------------------------
// The read in two stages.

// The writer's fixture for the read in two stages.
class PngReadStages : public PngWriteAheadTest {};

// Which threads the finisher's calls came from: the test's (the reader's)
// and others (the second stage's), and the rows finished on each.
std::thread::id g_test_thread;

struct Finishing {
  uint64_t row_bytes = 0;
  uint8_t* pixels = nullptr;
  bool start = false;       // the caller asks for the second stage at every call
  uint32_t started = 0;     // starts that png_read_stage_start granted
  uint32_t first = 0;       // rows told in the first call
  uint32_t told = 0;
  std::atomic<uint32_t> finished{0};  // written on the finishing thread
  uint32_t on_reader = 0;   // rows finished on the reader's thread
  uint32_t off_reader = 0;  // and on another
  bool in_order = true;
};

void finishing_rows(uint32_t rows, PngReadStage* stage, void* user) {
  auto* f = static_cast<Finishing*>(user);
  if (f->told == 0) f->first = rows;
  if (rows > f->finished) f->in_order = false;  // told before it was finished
  f->told = rows;
  if (f->start && png_read_stage_start(stage)) ++f->started;
}

void finishing_done(uint32_t from, uint32_t to, void* user) {
  auto* f = static_cast<Finishing*>(user);
  if (from != f->finished.load() || to <= from) f->in_order = false;
  (std::this_thread::get_id() == g_test_thread ? f->on_reader : f->off_reader) += to - from;
  alpha_of(f->pixels + from * f->row_bytes, (to - from) * f->row_bytes / 4);
  f->finished.store(to);
}

// Every shape, both ways of running the second stage and every worker count:
// the bytes of the save after the read, every row told final already as read
// and, after the first call, already passed (which thread takes the pass is
// the next test's).
TEST_F(PngReadStages, WriteTheWholeSavesBytesForEveryWorkerCount) {
  g_test_thread = std::this_thread::get_id();
  for (const Shape& s : kShapes) {
    std::vector<uint8_t> px;
    const std::string file = encode(s, &px);
    ASSERT_FALSE(file.empty());
    const std::string want = whole_save(s.w, s.h, px);
    for (ReadStages stages : {ReadStages::ring_one_thread, ReadStages::two_threads}) {
      const bool threaded = stages == ReadStages::two_threads;
      for (uint32_t workers : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(std::string(s.name) + (threaded ? ", two threads, " : ", one thread, ") +
                     std::to_string(workers) + " workers");
        const Run run = overlap(file, s.w, s.h, px, workers, stages);
        expect_as_save_after(run, want, s.h, 2);
        EXPECT_EQ(run.ahead.finished.n.load(), s.h) << "rows never handed to the finisher's caller";
      }
    }
  }
}

// The finisher's calls: every row handed over once, in order, before it is
// told, on the second stage's thread once the caller starts it and on the
// reader's before; never off the reader's thread unless the caller asked
// for the stage (nothing starts it as a side effect of telling rows), and
// granted only once however often it is asked.
TEST_F(PngReadStages, TheStageFinishesRowsOnlyOnceItsCallerStartsIt) {
  g_test_thread = std::this_thread::get_id();
  struct Case {
    const char* name;
    ReadStages stages;
    bool start;
    bool off_reader;  // some rows finished on another thread
  };
  const Case cases[] = {{"the ring on one thread, asked", ReadStages::ring_one_thread, true, false},
                        {"two threads, asked", ReadStages::two_threads, true, true},
                        {"two threads, never asked", ReadStages::two_threads, false, false}};
  for (const Shape& s : kShapes) {
    std::vector<uint8_t> px;
    const std::string file = encode(s, &px);
    std::vector<uint8_t> passed = px;
    alpha_of(passed.data(), px.size() / 4);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + ", " + c.name);
      MemoryReader reader{0, static_cast<uint32_t>(file.size()),
                          reinterpret_cast<const uint8_t*>(file.data())};
      PngState in{};
      ASSERT_EQ(png_open_read(&in, memory_read, &reader), PNG_NO_ERROR);
      in.rewind_fn = memory_rewind;
      std::vector<uint8_t> out(px.size());
      Finishing f;
      f.row_bytes = uint64_t{s.w} * 4;
      f.pixels = out.data();
      f.start = c.start;
      const PngRowsSink sink{finishing_rows, finishing_done, &f};
      ASSERT_EQ(png_detail::read_rgba_rows(&in, out.data(), &sink, c.stages), PNG_NO_ERROR);
      EXPECT_TRUE(f.in_order);
      EXPECT_EQ(f.told, s.h);
      EXPECT_EQ(f.finished.load(), s.h);
      EXPECT_EQ(f.on_reader + f.off_reader, s.h);
      EXPECT_EQ(f.off_reader > 0, c.off_reader);
      EXPECT_EQ(f.started, c.off_reader ? 1u : 0u);
      ASSERT_GT(f.first, 0u);
      ASSERT_LT(f.first, s.h / 2) << "the first rows were told late";
      if (c.off_reader) {
        EXPECT_GE(f.on_reader, f.first) << "the rows told before the start were the reader's";
      }
      EXPECT_TRUE(out == passed) << "a row missed the pass or took it twice";
    }
  }
}

// The file `of` (its IHDR) with `raw` as its row data, deflated and cut into
// IDAT chunks of 8 KiB; `damage` changes the deflated stream first.
std::string rebuilt(const std::string& of, const std::string& raw,
                    void (*damage)(std::string* stream) = nullptr) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string stream(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&stream[0]), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                      6),
            Z_OK);
  stream.resize(size);
  if (damage != nullptr) damage(&stream);
  std::string file = of.substr(0, 8 + 25);  // signature and IHDR
  for (size_t at = 0; at < stream.size(); at += 8192) {
    file += png_make_chunk("IDAT", stream.substr(at, 8192));
  }
  return file + png_make_chunk("IEND", "");
}

// The row data of a file, inflated.
std::string row_data_of(const std::string& file) {
  std::string stream;
  for (const PngChunk& c : png_chunks(file)) {
    if (c.type == "IDAT") stream += file.substr(c.offset + 8, c.length);
  }
  return zlib_inflate(stream);
}

struct ReadOutcome {
  int code;
  std::string out;  // what the read printed
  std::vector<uint8_t> pixels;
};

// The read of `file` one way or the other; the two-stage read starts its
// second stage at the first rows and, with `pass`, takes alpha_of on the
// rows as they are finished.
ReadOutcome read_with(const std::string& file, uint32_t w, uint32_t h, ReadStages stages,
                      bool pass = true) {
  MemoryReader reader{0, static_cast<uint32_t>(file.size()),
                      reinterpret_cast<const uint8_t*>(file.data())};
  PngState in{};
  EXPECT_EQ(png_open_read(&in, memory_read, &reader), PNG_NO_ERROR);
  in.rewind_fn = memory_rewind;
  std::vector<uint8_t> px(size_t{w} * h * 4);
  ReadOutcome r{0, "", {}};
  Finishing f;
  f.row_bytes = uint64_t{w} * 4;
  f.pixels = px.data();
  f.start = true;
  const PngRowsSink sink{finishing_rows, pass ? finishing_done : nullptr, &f};
  const std::string layer = capture_stdout([&] {
    r.code = stages == ReadStages::one_thread
                 ? png_get_rgba_rows(&in, px.data(), nullptr, nullptr)
                 : png_detail::read_rgba_rows(&in, px.data(), &sink, stages);
  });
  EXPECT_EQ(layer, "") << "the PNG layer prints nothing of its own";
  // The line the read's note gives, as the image module prints it.
  r.out = capture_stdout([&] { image_report_png_note(&in); });
  r.pixels = std::move(px);
  return r;
}

struct Damage {
  const char* name;
  void (*rows)(std::string* raw, uint64_t stride, uint32_t h);  // on the row data
  void (*stream)(std::string* stream);                          // on the deflated stream
  int want;  // the one-thread read's code, 0 for any failure it gives
};

// Found by the reader (a bad filter byte) or by zlib (with and without its
// message), late in the picture, where the second stage is far behind or
// close behind the reader.
const Damage kDamages[] = {
    {"a filter byte of 5 late", [](std::string* raw, uint64_t stride,
                                   uint32_t h) { (*raw)[h * 7 / 8 * stride] = 5; },
     nullptr, PNG_UNKNOWN_FILTER},
    {"a filter byte of 200 in the last row",
     [](std::string* raw, uint64_t stride, uint32_t h) { (*raw)[(h - 1) * stride] = char(200); },
     nullptr, PNG_UNKNOWN_FILTER},
    {"a bad filter byte early and damaged data late",
     [](std::string* raw, uint64_t stride, uint32_t h) { (*raw)[h / 2 * stride] = 9; },
     [](std::string* z) {
       for (size_t i = z->size() * 7 / 8; i < z->size() * 7 / 8 + 64; ++i) (*z)[i] = char(0xFF);
     },
     PNG_UNKNOWN_FILTER},
    {"damaged deflate data late", nullptr,
     [](std::string* z) {
       for (size_t i = z->size() * 7 / 8; i < z->size() * 7 / 8 + 64; ++i) (*z)[i] = char(0xFF);
     },
     0},
    {"a wrong check value", nullptr, [](std::string* z) { z->back() ^= 1; }, PNG_ZLIB_ERROR},
    {"the rows cut short by half a row",
     [](std::string* raw, uint64_t stride, uint32_t) { raw->resize(raw->size() - stride / 2); },
     nullptr, PNG_ZLIB_ERROR},
    {"bytes beyond the last row",
     [](std::string* raw, uint64_t, uint32_t) { raw->append(1000, '\0'); }, nullptr,
     PNG_ZLIB_ERROR},
};

TEST_F(PngReadStages, EveryDamageIsMetAsTheOneThreadReadMeetsIt) {
  for (const Shape& s : kShapes) {
    std::vector<uint8_t> px;
    const std::string file = encode(s, &px);
    const std::string raw = row_data_of(file);
    const uint64_t stride = uint64_t{s.w} * (s.color_type == 6 ? 4 : 3) + 1;
    ASSERT_EQ(raw.size(), stride * s.h);
    for (const Damage& d : kDamages) {
      std::string damaged = raw;
      if (d.rows != nullptr) d.rows(&damaged, stride, s.h);
      const std::string bad = rebuilt(file, damaged, d.stream);
      const ReadOutcome one = read_with(bad, s.w, s.h, ReadStages::one_thread);
      SCOPED_TRACE(std::string(s.name) + ", " + d.name + ": " + one.out);
      if (d.want != 0) {
        EXPECT_EQ(one.code, d.want);
      } else {
        EXPECT_NE(one.code, PNG_NO_ERROR);
      }
      for (ReadStages stages : {ReadStages::ring_one_thread, ReadStages::two_threads}) {
        const ReadOutcome two = read_with(bad, s.w, s.h, stages);
        EXPECT_EQ(two.code, one.code);
        EXPECT_EQ(two.out, one.out);
      }
    }
  }
}

// Each allocation of the two-stage read refused in turn: the memory code,
// nothing left allocated and nothing allocated off the thread (the fixture
// checks); the ring is among them.
TEST_F(PngReadStages, EveryRefusedAllocationGivesTheMemoryCode) {
  for (const Shape& s : {kShapes[0], kShapes[3]}) {
    std::vector<uint8_t> px;
    const std::string file = encode(s, &px);
    for (ReadStages stages : {ReadStages::ring_one_thread, ReadStages::two_threads}) {
      SCOPED_TRACE(std::string(s.name) +
                   (stages == ReadStages::two_threads ? ", two threads" : ", one thread"));
      alloc_->sizes.clear();
      ASSERT_EQ(read_with(file, s.w, s.h, ReadStages::one_thread).code, PNG_NO_ERROR);
      const uint64_t one_most = *std::max_element(alloc_->sizes.begin(), alloc_->sizes.end());
      fault_arm(FAULT_ALLOC, 0);
      alloc_->sizes.clear();
      ASSERT_EQ(read_with(file, s.w, s.h, stages).code, PNG_NO_ERROR);
      const int32_t total = fault_calls(FAULT_ALLOC);
      ASSERT_GE(total, 3) << "ring, input, inflate state";
      EXPECT_GT(*std::max_element(alloc_->sizes.begin(), alloc_->sizes.end()), 4 * one_most)
          << "the ring, many times the one-thread read's stage or row buffers";
      for (int32_t n = 1; n <= total; ++n) {
        fault_arm(FAULT_ALLOC, n);
        const ReadOutcome r = read_with(file, s.w, s.h, stages);
        fault_disarm_all();
        EXPECT_EQ(r.code, PNG_MEMORY_ERROR) << "allocation " << n;
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

// Rows too wide for a ring worth its memory (more than 1 MiB) are read on
// the one thread: no ring, no thread asked for, the same pixels.
TEST_F(PngReadStages, RowsWiderThanTheRingAreReadOnTheOneThread) {
  const uint32_t w = 270000, h = 3;  // 1,080,001 bytes a row
  const std::vector<uint8_t> px = picture(w, h, 11);
  const std::string file = ref_png_encode(w, h, 6, px);
  ASSERT_FALSE(file.empty());
  const ReadOutcome one = read_with(file, w, h, ReadStages::one_thread);
  ASSERT_EQ(one.code, PNG_NO_ERROR);
  fault_arm(FAULT_THREAD, 0);
  alloc_->sizes.clear();
  const ReadOutcome two = read_with(file, w, h, ReadStages::two_threads, false);
  EXPECT_EQ(fault_calls(FAULT_THREAD), 0) << "a thread was asked for";
  EXPECT_EQ(two.code, PNG_NO_ERROR);
  EXPECT_TRUE(two.pixels == one.pixels);
  EXPECT_LT(*std::max_element(alloc_->sizes.begin(), alloc_->sizes.end()), uint64_t{1} << 20)
      << "a ring was allocated";
}

// Every start refused in turn, the second stage's among them (with one
// worker it is the only one): the same bytes, the rows finished on the
// reader's thread instead.
TEST_F(PngReadStages, EveryStartRefusedInTurnWritesTheSameBytes) {
  for (const Shape& s : {kShapes[1], kShapes[2]}) {
    std::vector<uint8_t> px;
    const std::string file = encode(s, &px);
    const std::string want = whole_save(s.w, s.h, px);
    for (uint32_t workers : {1u, 3u}) {
      SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(workers) + " workers");
      fault_arm(FAULT_THREAD, 0);
      ASSERT_TRUE(overlap(file, s.w, s.h, px, workers, ReadStages::two_threads).file == want);
      const int32_t starts = fault_calls(FAULT_THREAD);
      const uint64_t segments =
          (uint64_t{s.w} * 4 * s.h + s.h + kPngSegmentSize - 1) / kPngSegmentSize;
      EXPECT_EQ(starts, static_cast<int32_t>(std::min<uint64_t>(workers, segments)))
          << "the writer's workers and the second stage";
      for (int32_t n = 1; n <= starts; ++n) {
        fault_arm(FAULT_THREAD, n);
        const Run run = overlap(file, s.w, s.h, px, workers, ReadStages::two_threads);
        fault_disarm_all();
        EXPECT_EQ(run.read, PNG_NO_ERROR) << "start " << n << " refused";
        EXPECT_TRUE(run.ahead.rows_as_read) << "start " << n << " refused";
        EXPECT_TRUE(run.file == want) << "start " << n << " refused";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The pass in the image module: every kind of input, written ahead or not.

// A pass that counts: each call adds 1 to the alpha of its pixels, so that a
// pixel passed twice, or never, shows.
void count_pass(uint8_t* p, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) ++p[i * 4 + 3];
}

// Each input loaded with a save whose pass counts, then the rest taken after
// the load as the tool takes it: every pixel passed exactly once, whether
// the rows were passed as they were made final (a PNG's finisher, on the
// read's second stage or not; a colour JPEG's decoding thread) or after the
// load (a bitmap, a grey JPEG, a PNG not written ahead); a save begun
// during the load still finishes.
TEST(ImagePass, EveryPixelTakesThePassOnceWhateverRoadItsRowsTook) {
  TempDir dir;
  struct Input {
    const char* name;
    const char* file;
    Bytes bytes;
    int32_t state;  // how the save stood after the load
  };
  std::vector<uint8_t> rgb_px;
  const std::string rgb_png = encode(kShapes[2], &rgb_px);
  std::vector<uint8_t> colour(size_t{1000} * 700 * 3), grey(size_t{640} * 480);
  for (size_t i = 0; i < colour.size(); ++i) colour[i] = static_cast<uint8_t>(i * 7 / 5);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i / 3);
  BmpLayout bmp{64, 40, 24};
  bmp.pixels.assign(size_t{64} * 3 * 40, 0);
  for (size_t i = 0; i < bmp.pixels.size(); ++i) bmp.pixels[i] = static_cast<uint8_t>(i);
  const std::string rgba_png = ref_png_encode(1000, 700, 6, picture(1000, 700, 12));
  const std::string small_png = ref_png_encode(64, 64, 6, picture(64, 64, 13));
  const Input inputs[] = {
      {"RGBA PNG written ahead", "a.png", Bytes(rgba_png.begin(), rgba_png.end()),
       IMAGE_SAVE_BEGUN},
      {"RGB PNG written ahead", "b.png", Bytes(rgb_png.begin(), rgb_png.end()), IMAGE_SAVE_BEGUN},
      {"a PNG of one segment", "c.png", Bytes(small_png.begin(), small_png.end()),
       IMAGE_SAVE_NONE},
      {"colour JPEG written ahead", "d.jpg", ref_jpeg_encode(1000, 700, 3, colour, 2, 2),
       IMAGE_SAVE_BEGUN},
      {"a colour JPEG of one segment", "e.jpg",
       ref_jpeg_encode(200, 100, 3, Bytes(colour.begin(), colour.begin() + 200 * 100 * 3)),
       IMAGE_SAVE_NONE},
      {"grey JPEG", "f.jpg", ref_jpeg_encode(640, 480, 1, grey), IMAGE_SAVE_NONE},
      {"bitmap", "g.bmp", make_bmp(bmp), IMAGE_SAVE_NONE},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    ASSERT_FALSE(in.bytes.empty());
    const std::string path = dir / in.file;
    write_file(path, std::string(in.bytes.begin(), in.bytes.end()));
    Image plain{};
    ASSERT_EQ(image_load_file(&plain, path.c_str()), 0);
    const std::string output = dir / "out.png";
    Image image{};
    ImageSource source{};
    ImageSave save{};
    save.output = output.c_str();
    save.pass = count_pass;
    ASSERT_EQ(image_load_file(&image, path.c_str(), &source, &save), 0);
    EXPECT_EQ(save.state, in.state);
    image_finish_pass(&image, &save, count_pass);
    EXPECT_TRUE(image.converted);
    ASSERT_EQ(image.width, plain.width);
    ASSERT_EQ(image.height, plain.height);
    const uint64_t n = uint64_t(uint32_t(image.width)) * uint32_t(image.height);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < n * 4; ++i) {
      const uint8_t want = i % 4 == 3 ? uint8_t(plain.pixels[i] + 1) : plain.pixels[i];
      if (image.pixels[i] != want) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "bytes passed other than once";
    EXPECT_EQ(image_save_file(&image, output.c_str(), &source, &save), 0);
    image_free(&image);
    image_free(&plain);
    std::remove(output.c_str());
  }
}

// ---------------------------------------------------------------------------
// The tool, on an RGBA PNG of eleven segments converted in place.

constexpr uint32_t kW = 1000, kH = 700;

const std::string& big_png() {
  static const std::string file = ref_png_encode(kW, kH, 6, picture(kW, kH, 9));
  return file;
}

// The file a save after the load makes of `png` (the big PNG unless given):
// the whole picture decoded, the alpha pass, png_write_image.
std::string saved_after_load(const TempDir& dir, const std::string& png = big_png()) {
  const std::string path = dir / "ref.png";
  write_file(path, png);
  Image image{};
  EXPECT_EQ(image_load_file(&image, path.c_str()), 0);
  brightness_to_alpha(&image);
  EXPECT_EQ(image_save_file(&image, path.c_str()), 0);
  image_free(&image);
  const std::string bytes = read_file(path);
  std::remove(path.c_str());
  return bytes;
}

struct Converted {
  int32_t result;
  std::string out;
};

Converted convert_in_place(const TempDir& dir, const std::string& bytes) {
  for (const std::string& name : list_tree(dir.path)) std::remove((dir / name).c_str());
  write_file(dir / "pic.png", bytes);
  const std::string in = dir / "pic.png";
  Converted c{0, ""};
  c.out = capture_stdout([&] { c.result = convert_file(in.c_str()); });
  return c;
}

class ConvertOverlap : public testing::Test {
 protected:
  void SetUp() override { fault_disarm_all(); }
  void TearDown() override { fault_disarm_all(); }
  TempDir dir_;
};

TEST_F(ConvertOverlap, TheFileAndTheLinesAreThoseOfASaveAfterTheLoad) {
  const std::string want = saved_after_load(dir_);
  const std::string in = dir_ / "pic.png";
  fault_arm(FAULT_THREAD, 0);
  const Converted c = convert_in_place(dir_, big_png());
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, saved(in, in));
  EXPECT_TRUE(read_file(in) == want);
  EXPECT_EQ(list_tree(dir_.path), std::vector<std::string>{"pic.png"});
  // Every start refused in turn: the same file.
  const int32_t starts = fault_calls(FAULT_THREAD);
  for (int32_t n = 1; n <= starts; ++n) {
    SCOPED_TRACE("start " + std::to_string(n));
    fault_arm(FAULT_THREAD, n);
    const Converted r = convert_in_place(dir_, big_png());
    EXPECT_EQ(r.out, saved(in, in));
    EXPECT_TRUE(read_file(in) == want);
  }
}

// A CRC error in a late IDAT, met while workers compress the first rows and
// the temporary file holds them: the lines of a failed load, the input as it
// was, no other file.
TEST_F(ConvertOverlap, ADecodeFailingPartWayLeavesNothingAndSaysWhatALoadSays) {
  std::string bad = big_png();
  std::vector<PngChunk> idats;
  for (const PngChunk& c : png_chunks(bad)) {
    if (c.type == "IDAT") idats.push_back(c);
  }
  ASSERT_GE(idats.size(), 8u);
  const PngChunk late = idats[idats.size() * 7 / 8];
  bad[late.offset + 8 + late.length / 2] ^= 0x55;
  const std::string in = dir_ / "pic.png";
  const Converted c = convert_in_place(dir_, bad);
  EXPECT_EQ(c.result, -1);
  const std::string text = png_error_text(PNG_CRC_ERROR);
  EXPECT_EQ(c.out, cant_open(in, text + "\npng_get_data error:" + text + "\n"));
  EXPECT_EQ(list_tree(dir_.path), std::vector<std::string>{"pic.png"});
  EXPECT_TRUE(read_file(in) == bad);
}

// Every shape (RGBA and RGB, narrow and wide rows), read in two stages
// where the machine has a second core: the file and the lines of a save
// after the load.
TEST_F(ConvertOverlap, EveryShapeGivesTheFileAndTheLinesOfASaveAfterTheLoad) {
  const std::string in = dir_ / "pic.png";
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    std::vector<uint8_t> px;
    const std::string file = encode(s, &px);
    const std::string want = saved_after_load(dir_, file);
    const Converted c = convert_in_place(dir_, file);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, saved(in, in));
    EXPECT_TRUE(read_file(in) == want);
    EXPECT_EQ(list_tree(dir_.path), std::vector<std::string>{"pic.png"});
  }
}

// Every kind of damage, late in the picture, in the tool: the lines of the
// load that met it (as the one-thread read gives them: zlib's message where
// it has one, then the code's text twice), "can't open:", the input as it
// was and no other file.
TEST_F(ConvertOverlap, EveryDamageGivesTheLinesOfAFailedLoadAndLeavesNothing) {
  const std::string in = dir_ / "pic.png";
  for (const Shape& s : {kShapes[0], kShapes[3]}) {
    std::vector<uint8_t> px;
    const std::string file = encode(s, &px);
    const std::string raw = row_data_of(file);
    const uint64_t stride = uint64_t{s.w} * (s.color_type == 6 ? 4 : 3) + 1;
    for (const Damage& d : kDamages) {
      SCOPED_TRACE(std::string(s.name) + ", " + d.name);
      std::string damaged = raw;
      if (d.rows != nullptr) d.rows(&damaged, stride, s.h);
      const std::string bad = rebuilt(file, damaged, d.stream);
      const ReadOutcome one = read_with(bad, s.w, s.h, ReadStages::one_thread);
      ASSERT_NE(one.code, PNG_NO_ERROR);
      const std::string text = png_error_text(one.code);
      const Converted c = convert_in_place(dir_, bad);
      EXPECT_EQ(c.result, -1);
      EXPECT_EQ(c.out, cant_open(in, one.out + text + "\npng_get_data error:" + text + "\n"));
      EXPECT_EQ(list_tree(dir_.path), std::vector<std::string>{"pic.png"});
      EXPECT_TRUE(read_file(in) == bad);
    }
  }
}

// Each allocation refused in turn: "out of memory" first, then the line of
// the step that gave up (the load's or the save's), and the input alone as
// it was. Both kinds of ending occur.
TEST_F(ConvertOverlap, EveryFailingAllocationEndsWithItsLineAndLosesNothing) {
  const std::string in = dir_ / "pic.png";
  fault_arm(FAULT_ALLOC, 0);
  ASSERT_EQ(convert_in_place(dir_, big_png()).result, 0);
  const int32_t total = fault_calls(FAULT_ALLOC);
  ASSERT_GT(total, 8);
  int32_t opens = 0, saves = 0;
  const std::string first = head(in) + "out of memory\n";
  for (int32_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    fault_arm(FAULT_ALLOC, n);
    const Converted c = convert_in_place(dir_, big_png());
    fault_disarm_all();
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out.compare(0, first.size(), first), 0) << c.out;
    const std::string open_line = "can't open:" + in + "\n";
    const std::string save_line = "can't save:" + in + "\n";
    if (c.out.size() >= save_line.size() &&
        c.out.compare(c.out.size() - save_line.size(), save_line.size(), save_line) == 0) {
      ++saves;
      EXPECT_EQ(c.out, first + save_line);
    } else {
      ++opens;
      EXPECT_GE(c.out.size(), open_line.size());
      EXPECT_EQ(c.out.compare(c.out.size() - open_line.size(), open_line.size(), open_line), 0)
          << c.out;
    }
    EXPECT_EQ(list_tree(dir_.path), std::vector<std::string>{"pic.png"});
    EXPECT_TRUE(read_file(in) == big_png()) << "the input changed";
  }
  EXPECT_GE(opens, 2) << "the file buffer and the pixels";
  EXPECT_GE(saves, 2) << "the save's record and its memory";
}

// Each write refused in turn, the first ones during the decode (the head at
// the save's begin, segments between inflate steps): the decode goes on,
// and the save ends as any failed save, with nothing lost.
TEST_F(ConvertOverlap, EveryFailingWriteEndsAsAFailedSaveAndLosesNothing) {
  const std::string in = dir_ / "pic.png";
  fault_arm(FAULT_WRITE, 0);
  ASSERT_EQ(convert_in_place(dir_, big_png()).result, 0);
  const int32_t writes = fault_calls(FAULT_WRITE);
  ASSERT_GT(writes, 5);
  for (int32_t n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
    fault_arm(FAULT_WRITE, n);
    const Converted c = convert_in_place(dir_, big_png());
    fault_disarm_all();
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, head(in) + "can't save:" + in + "\n");
    EXPECT_EQ(list_tree(dir_.path), std::vector<std::string>{"pic.png"});
    EXPECT_TRUE(read_file(in) == big_png()) << "the input changed";
  }
}

// The big PNG under a name whose output is another input of the run: the
// refusal is the usual "would replace input:" and "can't save:", and no
// temporary file was made for it.
TEST_F(ConvertOverlap, AnOutputThatWouldReplaceAnotherInputBeginsNothing) {
  write_file(dir_ / "shot", big_png());
  write_file(dir_ / "shot.png", "another input");
  std::string a = dir_ / "shot", b = dir_ / "shot.png";
  char* paths[] = {a.data(), b.data()};
  fault_set_temp_hook([](const char*) { ADD_FAILURE() << "a temporary file was made"; });
  int32_t failed = 0;
  const std::string out = capture_stdout([&] { failed = run_files(2, paths); });
  fault_disarm_all();
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(out, head(a) + "would replace input:" + b + "\ncan't save:" + b + "\n" + cant_open(b) +
                     failures(2, 2,
                              "would replace input:" + b + "\ncan't save:" + b + "\ncan't open:" + b + "\n"));
  EXPECT_EQ(list_tree(dir_.path), (std::vector<std::string>{"shot", "shot.png"}));
  EXPECT_TRUE(read_file(a) == big_png());
  EXPECT_EQ(read_file(b), "another input");
}

}  // namespace
