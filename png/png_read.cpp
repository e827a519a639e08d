// Reading side of our PNG layer: png_open_read checks the signature and IHDR
// and stops just behind it; png_get_data walks the remaining chunks to IEND,
// streams the IDAT data through inflate into a small stage of whole rows (or,
// for rows wider than the stage, straight into the caller's buffer), copies
// each row to the caller's buffer and undoes its filter there. Working memory
// is the stage (at most 32 KiB of narrow rows), one input buffer and the
// inflate engine's state (png_inflate.h: the deflate decoder's, or zlib's), whatever the
// image size; the read in two stages adds its ring of filtered rows, at most
// kRingMost (16 MiB: rows too wide for it are read on the one thread). A read
// the fast engine fails is read again by zlib, checking only, for zlib's
// result, message and place (check_with_zlib). Errors found in an IDAT
// chunk's data are reported only once the chunk's CRC has matched, so a
// damaged chunk always reads as a CRC error. png_get_rgba_rows gives RGB rows
// spread to RGBA as each is unfiltered (through two row buffers), and may
// tell its caller, as the read goes on, how many rows from the top are final,
// so that it can use them before the last.
//
// A read is two halves: the inflater (the reader's thread: chunks, inflate,
// filter bytes checked, rows told) and the finisher (rows copied to their
// place, unfiltered, spread, and the caller's `finished` told of them). On
// one thread the inflater drives the finisher itself. png_get_rgba_rows_staged
// puts a ring of blocks of filtered rows between the two, so that the
// finisher can run as the read's second stage on a task of the run's pool,
// which the caller starts (png_read_stage_start) when it wants the overlap;
// until then, and when the start is refused, the reader finishes each block
// as it hands it on. Every result and every line is the one-thread read's:
// the filter bytes are checked by the inflater as it meets them, and inflate
// is given the same output room at every step either way, so zlib sees the
// same calls.
#include <cstring>
#include <limits>

#include "png/png.h"
#include "png/png_inflate.h"
#include "png/png_internal.h"
#include "sys/simd.h"
#include "sys/pool.h"
#include "sys/thread.h"

using namespace png_detail;

namespace {

constexpr uint32_t kInputSize = 64 * 1024;
// Rows are staged at least this many bytes at a time.
constexpr uint64_t kStageSize = 32 * 1024;

uint32_t read_bytes(PngState* png, void* dst, uint32_t n) {
  const uint32_t got = png->read_fn(dst, 1, n, png->user);
  png->position += got;
  return got;
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = a + b - c;
  const int pa = p > a ? p - a : a - p;
  const int pb = p > b ? p - b : b - p;
  const int pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

void undo_sub(uint8_t* row, uint64_t n, uint32_t bpp) {
  for (uint64_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
}

}  // namespace

void png_detail::unfilter_row_plain(uint8_t filter, uint8_t* row, const uint8_t* prev, uint64_t n,
                                    uint32_t bpp) {
  switch (filter) {
    case 1:
      undo_sub(row, n, bpp);
      break;
    case 2:
      if (prev == nullptr) break;
      for (uint64_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      break;
    case 3:
      for (uint64_t i = 0; i < n; ++i) {
        const unsigned left = i >= bpp ? row[i - bpp] : 0u;
        const unsigned up = prev != nullptr ? prev[i] : 0u;
        row[i] = static_cast<uint8_t>(row[i] + ((left + up) >> 1));
      }
      break;
    case 4:
      if (prev == nullptr) {
        undo_sub(row, n, bpp);
        break;
      }
      for (uint64_t i = 0; i < n; ++i) {
        const uint8_t left = i >= bpp ? row[i - bpp] : 0;
        const uint8_t up_left = i >= bpp ? prev[i - bpp] : 0;
        row[i] = static_cast<uint8_t>(row[i] + paeth(left, prev[i], up_left));
      }
      break;
    default:
      break;
  }
}

#if TARVEL_SSE2
namespace {

// One pixel of 3 or 4 bytes, widened to 16-bit lanes (the lanes past the
// pixel stay zero and are never stored).
// The bytes are gathered in a register: copying three bytes into a stack
// word and reading it back as four stalls on every pixel.
template <uint32_t Bpp>
inline __m128i load_pixel(const uint8_t* p) {
  uint32_t v = 0;
  if constexpr (Bpp == 4) {
    std::memcpy(&v, p, 4);
  } else {
    v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
  }
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int32_t>(v)), _mm_setzero_si128());
}

// Stores the low byte of each of the first Bpp lanes.
template <uint32_t Bpp>
inline void store_pixel(uint8_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
  std::memcpy(p, &x, Bpp);
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// One pixel's Paeth: the filtered bytes x with the left (a), upper (b) and
// upper-left (c) pixels, unfiltered, to the pixel unfiltered.
inline __m128i paeth_pixel(__m128i x, __m128i a, __m128i b, __m128i c) {
  // With p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c|,
  // |p - c| = |(b - c) + (a - c)|.
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(bc);
  const __m128i pb = abs16(ac);
  const __m128i pc = abs16(_mm_add_epi16(bc, ac));
  // a where pa <= pb and pa <= pc, else b where pb <= pc, else c.
  const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
  const __m128i b_or_c = _mm_or_si128(_mm_and_si128(not_b, c), _mm_andnot_si128(not_b, b));
  const __m128i pred = _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a));
  return _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xFF));
}

// Paeth on two rows, pixel by pixel side by side: the lower row's pixel
// takes the upper row's, just made, as its upper one, and the upper row's
// left pixel as its upper-left. The two rows' chains from left to right are
// independent of each other, so the machine overlaps them.
template <uint32_t Bpp>
void paeth_pair_pixels(uint8_t* upper, uint8_t* lower, const uint8_t* prev, uint64_t n) {
  __m128i a = _mm_setzero_si128();   // left in the upper row
  __m128i c = _mm_setzero_si128();   // up-left of the upper row
  __m128i a2 = _mm_setzero_si128();  // left in the lower row
  for (uint64_t i = 0; i < n; i += Bpp) {
    const __m128i b = load_pixel<Bpp>(prev + i);
    const __m128i up = paeth_pixel(load_pixel<Bpp>(upper + i), a, b, c);
    a2 = paeth_pixel(load_pixel<Bpp>(lower + i), a2, up, a);
    store_pixel<Bpp>(upper + i, up);
    store_pixel<Bpp>(lower + i, a2);
    a = up;
    c = b;
  }
}

// Whole pixels at a time: the channels of a pixel go side by side in the
// lanes, the dependency on the pixel to the left stays. Lanes hold 0..255
// and every sum below stays within int16, so the result equals the plain
// loop's byte for byte.
template <uint32_t Bpp>
void unfilter_pixels(uint8_t filter, uint8_t* row, const uint8_t* prev, uint64_t n) {
  const __m128i low = _mm_set1_epi16(0xFF);
  __m128i a = _mm_setzero_si128();  // left, unfiltered
  __m128i c = _mm_setzero_si128();  // up-left
  switch (filter) {
    case 1:
      for (uint64_t i = 0; i < n; i += Bpp) {
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Bpp>(row + i), a), low);
        store_pixel<Bpp>(row + i, a);
      }
      break;
    case 3:
      for (uint64_t i = 0; i < n; i += Bpp) {
        const __m128i b = load_pixel<Bpp>(prev + i);
        const __m128i avg = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        a = _mm_and_si128(_mm_add_epi16(load_pixel<Bpp>(row + i), avg), low);
        store_pixel<Bpp>(row + i, a);
      }
      break;
    case 4:
      for (uint64_t i = 0; i < n; i += Bpp) {
        const __m128i b = load_pixel<Bpp>(prev + i);
        a = paeth_pixel(load_pixel<Bpp>(row + i), a, b, c);
        store_pixel<Bpp>(row + i, a);
        c = b;
      }
      break;
    default:
      break;
  }
}

}  // namespace
#endif

void png_detail::unfilter_paeth_pair(uint8_t* upper, uint8_t* lower, const uint8_t* prev,
                                     uint64_t n, uint32_t bpp) {
#if TARVEL_SSE2
  if (bpp == 3 || bpp == 4) {
    if (bpp == 3) {
      paeth_pair_pixels<3>(upper, lower, prev, n);
    } else {
      paeth_pair_pixels<4>(upper, lower, prev, n);
    }
    return;
  }
#endif
  unfilter_paeth_pair_plain(upper, lower, prev, n, bpp);
}

void png_detail::unfilter_paeth_pair_plain(uint8_t* upper, uint8_t* lower, const uint8_t* prev,
                                           uint64_t n, uint32_t bpp) {
  unfilter_row_plain(4, upper, prev, n, bpp);
  unfilter_row_plain(4, lower, upper, n, bpp);
}

void png_detail::unfilter_row(uint8_t filter, uint8_t* row, const uint8_t* prev, uint64_t n,
                              uint32_t bpp) {
#if TARVEL_SSE2
  // Up is a plain byte-wise add, which the compiler vectorises; the top row
  // and other pixel sizes take the plain loops.
  if (prev != nullptr && filter != 2 && (bpp == 3 || bpp == 4)) {
    if (bpp == 3) {
      unfilter_pixels<3>(filter, row, prev, n);
    } else {
      unfilter_pixels<4>(filter, row, prev, n);
    }
    return;
  }
#endif
  unfilter_row_plain(filter, row, prev, n, bpp);
}

namespace {
bool g_plain_twins = false;
}  // namespace

void png_detail::set_plain_twins(bool on) { g_plain_twins = on; }

namespace {

// The shape of one read's rows, fixed before the read begins; both halves
// read it, neither changes it.
struct RowShape {
  uint64_t stride;      // filter byte plus row_bytes
  uint64_t row_bytes;
  uint64_t stage_size;  // bytes of the stage (whole rows); 0 for rows wider than it
  uint32_t height;
  uint32_t bpp;
  bool spread;  // RGB spread to RGBA as each row is done
};

// The finisher: makes filtered rows final in the destination. Each row is
// copied to its place (a spread row to the row buffer), unfiltered there
// against the row above, which is already done, and a spread row goes to
// its RGBA place, alpha 255; then `finished` is told of the rows that no
// later unfiltering reads (all but the last unfiltered, until the last).
// Every field is written by one thread at a time, the finisher's owner: the
// reader's thread, unless the read's second stage was started, which owns
// it from its start (pool_task_start) to its join (pool_task_join); the
// start and the join order everything on either side, so no field is ever
// shared while it is written.
struct Finisher {
  const RowShape* shape;
  uint8_t* out;
  uint32_t done;  // rows unfiltered
  // Spread rows: the row being unfiltered and the one above it (row_bytes
  // each), swapped after each row.
  uint8_t* cur;
  uint8_t* prev;
  PngFinishedFn finished;  // told of rows final, if set, on the owner's thread
  void* user;
  uint32_t reported;  // rows told to `finished` so far
};

// Rows no later unfiltering reads: all but the last unfiltered, until the
// last row is done (a spread row at once: it is unfiltered in the buffer).
uint32_t final_rows(const Finisher* f) {
  const uint32_t height = f->shape->height;
  return f->shape->spread || f->done == height ? f->done : f->done > 0 ? f->done - 1 : 0;
}

// Tells `finished` of the rows that became final since it was last told.
void report_final(Finisher* f) {
  const uint32_t final = final_rows(f);
  if (final <= f->reported) return;
  if (f->finished != nullptr) f->finished(f->reported, final, f->user);
  f->reported = final;
}

// Where the current row's bytes are unfiltered: its place in the
// destination, or the row buffer when it is spread from there.
uint8_t* row_start(const Finisher* f) {
  return f->shape->spread ? f->cur : f->out + uint64_t{f->done} * f->shape->row_bytes;
}

// Undoes the filter of the row whose bytes stand at row_start; a spread row
// then goes to its RGBA place. False, with nothing changed, for a filter
// byte beyond 4.
bool unfilter_in_place(Finisher* f, uint8_t filter) {
  if (filter > 4) return false;
  const RowShape* s = f->shape;
  uint8_t* dst = row_start(f);
  const uint8_t* above = f->done == 0 ? nullptr : s->spread ? f->prev : dst - s->row_bytes;
  const auto unfilter = g_plain_twins ? png_detail::unfilter_row_plain : png_detail::unfilter_row;
  unfilter(filter, dst, above, s->row_bytes, s->bpp);
  if (s->spread) {
    const uint64_t width = s->row_bytes / 3;
    uint8_t* rgba = f->out + uint64_t{f->done} * width * 4;
    for (uint64_t i = 0; i < width; ++i) {
      rgba[i * 4 + 0] = dst[i * 3 + 0];
      rgba[i * 4 + 1] = dst[i * 3 + 1];
      rgba[i * 4 + 2] = dst[i * 3 + 2];
      rgba[i * 4 + 3] = 255;
    }
    f->cur = f->prev;
    f->prev = dst;
  }
  ++f->done;
  return true;
}

// One filtered row (filter byte first) to its place, unfiltered; false for
// a filter byte beyond 4.
bool finish_row(Finisher* f, const uint8_t* src) {
  if (src[0] <= 4 && f->shape->row_bytes > 0) {
    std::memcpy(row_start(f), src + 1, static_cast<size_t>(f->shape->row_bytes));
  }
  return unfilter_in_place(f, src[0]);
}

// Whether the two filtered rows to be finished next (filter bytes first)
// can be unfiltered side by side: both Paeth, with a row above them, in
// their places (not spread).
bool pair_fits(const Finisher* f, const uint8_t* upper, const uint8_t* lower) {
  return upper[0] == 4 && lower[0] == 4 && f->done > 0 && !f->shape->spread &&
         f->shape->row_bytes > 0;
}

// The two rows pair_fits took, to their places and unfiltered there.
void finish_pair(Finisher* f, const uint8_t* upper, const uint8_t* lower) {
  const RowShape* s = f->shape;
  uint8_t* dst = row_start(f);
  std::memcpy(dst, upper + 1, static_cast<size_t>(s->row_bytes));
  std::memcpy(dst + s->row_bytes, lower + 1, static_cast<size_t>(s->row_bytes));
  const auto unfilter =
      g_plain_twins ? png_detail::unfilter_paeth_pair_plain : png_detail::unfilter_paeth_pair;
  unfilter(dst, dst + s->row_bytes, dst - s->row_bytes, s->row_bytes, s->bpp);
  f->done += 2;
}

// The finisher's work on one block of the ring: its rows (their filter
// bytes known good) finished, two Paeth rows side by side where they
// follow each other, then the rows final told.
void finish_block(Finisher* f, const uint8_t* block, uint32_t rows) {
  const uint64_t stride = f->shape->stride;
  for (uint32_t i = 0; i < rows;) {
    const uint8_t* row = block + uint64_t{i} * stride;
    if (i + 1 < rows && pair_fits(f, row, row + stride)) {
      finish_pair(f, row, row + stride);
      i += 2;
    } else {
      (void)finish_row(f, row);
      ++i;
    }
  }
  report_final(f);
}

}  // namespace

// The read's second stage and its ring. Inflate fills one block at a time:
// narrow rows, a block of the stage's size (the rows it completes go on
// together, the part-row left over is carried to the next block); wide
// rows, one row per block, filter byte first. The finisher takes the blocks
// in order: on the reader's thread as each is handed on, or, once the
// caller has started the stage (png_read_stage_start), on a task of the
// run's pool, which then owns the finisher.
//
// How rows become visible, the one rule: a row is read by another thread
// only after the count of rows final that covers it has crossed a lock
// from the thread that finished it. The finisher makes rows final and
// tells `finished` on its own thread; with the stage running it then
// publishes the count (`final`) under the ring's gate, and the reader takes
// it (`seen`) under the same gate as it hands a block on; the reader alone
// tells its caller, and only counts it has seen, so whatever the caller
// hands on (the save publishes the rows to its workers under the writer's
// gate) was finished before. Without the stage the reader finishes the rows
// itself and nothing crosses.
constexpr uint32_t kRingBlocks = 16;
// The second stage, once idle, is woken when this many blocks wait for it
// (or at the end): woken for every block, it would take the reader's core
// from it as often.
constexpr uint32_t kWakeBlocks = kRingBlocks / 2;
static_assert(kWakeBlocks >= 1 && kWakeBlocks <= kRingBlocks,
              "the reader wakes the stage before it waits for it");
// A ring beyond this (rows wider than 1 MiB) is not worth its memory: such
// pictures read on one thread.
constexpr uint64_t kRingMost = 16u << 20;

// Who writes what. Fixed before the read begins: stages, finisher, blocks,
// block_size, count. The reader's alone: rows_in, asked, seen, task (its
// `running`). The bytes of a block: the reader's until it hands the block on
// (its block_rows with it), then the finisher's until `done` passes it.
struct PngReadStage {
  ReadStages stages;
  Finisher* finisher;  // the stage's while the task runs, else the reader's
  uint8_t* blocks;     // `count` blocks of block_size bytes
  uint64_t block_size;
  uint32_t count;  // kRingBlocks; 1 for zlib's check of a failed read
  uint32_t rows_in;  // rows inflated whole and handed on, filter bytes checked
  bool asked;        // the caller has asked for the stage (once is all)
  uint32_t seen;     // rows final as the reader last took them
  PoolTask task;     // the stage, on the run's pool
  ThreadGate gate;
  // Each block's complete rows, set by the reader before it hands the block
  // on (the handing, under the gate, publishes it).
  uint32_t block_rows[kRingBlocks];
  // Written by the reader, under the gate while the task runs:
  uint64_t handed;      // blocks handed on
  bool end;             // the read is over: the stage finishes what it has and ends
  bool reader_waiting;  // for a free block
  // Written by the finisher's owner, under the gate while the task runs:
  uint64_t done;       // blocks finished
  uint32_t final;      // rows final
  bool stage_waiting;  // for a block
};

namespace {

uint8_t* block_at(const PngReadStage* r, uint64_t n) {
  return r->blocks + (n % r->count) * r->block_size;
}

// The stage's task: finishes the blocks in order as they are handed on,
// until the read is over and nothing is left.
void run_second_stage(void* context, uint32_t) {
  PngReadStage* r = static_cast<PngReadStage*>(context);
  thread_lock(&r->gate);
  for (;;) {
    if (r->done == r->handed) {
      if (r->end) break;
      r->stage_waiting = true;
      thread_wait(&r->gate);
      r->stage_waiting = false;
      continue;
    }
    const uint32_t rows = r->block_rows[r->done % kRingBlocks];
    const uint8_t* block = block_at(r, r->done);
    // Blocks of one row each: two handed on together are finished side by
    // side where they fit.
    const uint8_t* next = r->done + 1 < r->handed && rows == 1 &&
                                  r->block_rows[(r->done + 1) % kRingBlocks] == 1
                              ? block_at(r, r->done + 1)
                              : nullptr;
    thread_unlock(&r->gate);
    uint64_t blocks = 1;
    if (next != nullptr && pair_fits(r->finisher, block, next)) {
      finish_pair(r->finisher, block, next);
      report_final(r->finisher);
      blocks = 2;
    } else {
      finish_block(r->finisher, block, rows);
    }
    const uint32_t final = final_rows(r->finisher);
    thread_lock(&r->gate);
    r->done += blocks;
    r->final = final;
    if (r->reader_waiting) thread_wake_all(&r->gate);
  }
  thread_unlock(&r->gate);
}

// Ends the stage, if it runs: it finishes what it was handed (the read is
// over, or failed: then the pixels are not looked at again) and is joined,
// which hands the finisher back to the reader.
void end_second_stage(PngReadStage* r) {
  if (!r->task.running) return;
  thread_lock(&r->gate);
  r->end = true;
  thread_wake_all(&r->gate);
  thread_unlock(&r->gate);
  pool_task_join(&r->task);
  thread_gate_close(&r->gate);
  r->seen = final_rows(r->finisher);
}

// The inflater: the reader's half. It walks the chunks, inflates into the
// stage, the ring or (wide rows on one thread) the row's own place, checks
// each complete row's filter byte as it is met and tells its caller the
// rows final. Every field is the reader's thread's; the finisher is driven
// from here on one thread, and handed to the stage when it starts.
struct Inflater {
  PngInflate inf;
  const RowShape* shape;
  Finisher* finisher;
  uint8_t* stage;     // one thread, narrow rows: the stage; else null
  PngReadStage* ring;  // the two-stage read's ring, or null
  uint64_t filled;    // bytes in the stage or block; wide rows: bytes of the current row
  uint8_t filter;     // wide rows on one thread: the current row's filter byte
  bool ended;         // inflate reached the end of the zlib stream
  int pending;        // first error found in the data, reported after the CRC
  const char* z_msg;  // zlib's message for a pending -7, if it gave one
  // Told of rows final, on this thread: one or the other, or neither.
  PngRowsFn on_rows;
  PngStagedRowsFn on_staged_rows;
  void* user;
  uint32_t told;  // rows told final so far
};

// Rows final as the reader knows them.
uint32_t rows_known_final(const Inflater* f) {
  return f->ring != nullptr ? f->ring->seen : final_rows(f->finisher);
}

// Tells the caller the rows it may use now, if there are more.
void tell_rows(Inflater* f) {
  if (f->on_rows == nullptr && f->on_staged_rows == nullptr) return;
  const uint32_t final = rows_known_final(f);
  if (final <= f->told) return;
  f->told = final;
  if (f->on_rows != nullptr) {
    f->on_rows(final, f->user);
  } else {
    f->on_staged_rows(final, f->ring, f->user);
  }
}

// Hands the block being filled on with its first `rows` complete rows,
// waits (only while the ring is full) for the next block, and carries the
// part-row left over into it. Without the stage the rows are finished here.
void hand_on(Inflater* f, uint32_t rows) {
  PngReadStage* r = f->ring;
  const uint8_t* full = block_at(r, r->handed);
  r->block_rows[r->handed % kRingBlocks] = rows;
  r->rows_in += rows;
  if (r->task.running) {
    thread_lock(&r->gate);
    ++r->handed;
    if (r->stage_waiting && r->handed - r->done >= kWakeBlocks) thread_wake_all(&r->gate);
    while (r->handed - r->done >= kRingBlocks) {
      r->reader_waiting = true;
      thread_wait(&r->gate);
      r->reader_waiting = false;
    }
    r->seen = r->final;
    thread_unlock(&r->gate);
  } else {
    ++r->handed;
    if (r->stages != ReadStages::first_only) {
      finish_block(r->finisher, full, rows);
      r->final = final_rows(r->finisher);
    }
    r->done = r->handed;
    r->seen = r->final;
  }
  const uint64_t used = uint64_t{rows} * f->shape->stride;
  const uint64_t carry = f->filled - used;
  if (carry > 0) std::memmove(block_at(r, r->handed), full + used, static_cast<size_t>(carry));
  f->filled = carry;
}

// Takes the bytes inflate produced into the block being filled: its
// complete rows' filter bytes are checked (as the one-thread read meets
// them, row by row) and the rows handed on; nothing may follow the last.
void take_ring_output(Inflater* f, uInt produced) {
  PngReadStage* r = f->ring;
  const RowShape* s = f->shape;
  f->filled += produced;
  const uint8_t* block = block_at(r, r->handed);
  uint64_t rows = f->filled / s->stride;
  if (rows > s->height - r->rows_in) rows = s->height - r->rows_in;
  for (uint64_t i = 0; i < rows; ++i) {
    if (block[i * s->stride] > 4) {
      f->pending = PNG_UNKNOWN_FILTER;
      return;
    }
  }
  if (r->rows_in + rows == s->height && f->filled > rows * s->stride) {
    f->pending = PNG_ZLIB_ERROR;  // image bytes beyond the last row
    return;
  }
  if (rows > 0) hand_on(f, static_cast<uint32_t>(rows));
}

// Rows inflated whole so far.
uint32_t rows_read(const Inflater* f) {
  return f->ring != nullptr ? f->ring->rows_in : f->finisher->done;
}

uInt clamp_to_uint(uint64_t n) {
  return n > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max()
                                              : static_cast<uInt>(n);
}

// Where inflate writes next while rows are still missing.
void aim_output(Inflater* f) {
  const RowShape* s = f->shape;
  if (f->ring != nullptr) {
    // The same room as the stage or the row would give.
    uint8_t* block = block_at(f->ring, f->ring->handed);
    f->inf.next_out = block + f->filled;
    f->inf.avail_out = s->stage_size > 0 ? clamp_to_uint(s->stage_size - f->filled)
                       : f->filled == 0  ? 1
                                         : clamp_to_uint(s->stride - f->filled);
  } else if (f->stage != nullptr) {
    f->inf.next_out = f->stage + f->filled;
    f->inf.avail_out = clamp_to_uint(s->stage_size - f->filled);
  } else if (f->filled == 0) {
    f->inf.next_out = &f->filter;
    f->inf.avail_out = 1;
  } else {
    f->inf.next_out = row_start(f->finisher) + (f->filled - 1);
    f->inf.avail_out = clamp_to_uint(s->stride - f->filled);
  }
}

// Takes the bytes inflate produced while rows were still missing: complete
// rows are finished; nothing may follow the last one.
void take_output(Inflater* f, uInt produced) {
  if (f->ring != nullptr) {
    take_ring_output(f, produced);
    return;
  }
  const RowShape* s = f->shape;
  Finisher* fin = f->finisher;
  f->filled += produced;
  if (f->stage == nullptr) {
    if (f->filled == s->stride) {
      f->filled = 0;
      if (!unfilter_in_place(fin, f->filter)) {
        f->pending = PNG_UNKNOWN_FILTER;
        return;
      }
      report_final(fin);
    }
    return;
  }
  uint64_t used = 0;
  while (f->filled - used >= s->stride && fin->done < s->height) {
    if (!finish_row(fin, f->stage + used)) {
      f->pending = PNG_UNKNOWN_FILTER;
      return;
    }
    used += s->stride;
  }
  report_final(fin);
  if (fin->done == s->height && f->filled > used) {
    f->pending = PNG_ZLIB_ERROR;  // image bytes beyond the last row
    return;
  }
  if (used > 0) {
    std::memmove(f->stage, f->stage + used, static_cast<size_t>(f->filled - used));
    f->filled -= used;
  }
}

// Passes n bytes of IDAT data through inflate into the rows.
void inflate_chunk_data(Inflater* f, uint8_t* data, uint32_t n) {
  if (f->pending != 0 || n == 0) return;
  if (f->ended) {
    f->pending = PNG_ZLIB_ERROR;  // more data after the end of the stream
    return;
  }
  f->inf.next_in = data;
  f->inf.avail_in = n;
  while (f->inf.avail_in > 0 || inflate_holds_output(&f->inf)) {
    uint8_t spare;
    const bool complete = rows_read(f) == f->shape->height;
    if (complete) {
      f->inf.next_out = &spare;
      f->inf.avail_out = 1;
    } else {
      aim_output(f);
    }
    const uInt before = f->inf.avail_out;
    const InflateResult zr = inflate_step(&f->inf);
    const uInt produced = before - f->inf.avail_out;
    if (zr == INFLATE_NO_MEMORY) {
      f->pending = PNG_MEMORY_ERROR;
      return;
    }
    if (zr == INFLATE_BAD) {
      f->pending = PNG_ZLIB_ERROR;
      f->z_msg = f->inf.message;
      return;
    }
    if (complete) {
      if (produced > 0) {
        f->pending = PNG_ZLIB_ERROR;  // image bytes beyond the last row
        return;
      }
    } else {
      take_output(f, produced);
      if (f->pending != 0) return;
      tell_rows(f);
    }
    if (zr == INFLATE_END) {
      f->ended = true;
      if (f->inf.avail_in > 0) f->pending = PNG_ZLIB_ERROR;
      return;
    }
    if (zr == INFLATE_STUCK) return;  // no progress possible (not expected)
  }
}

// Reads the chunks after IHDR up to IEND.
int walk_chunks(PngState* png, Inflater* f, uint8_t* input) {
  for (;;) {
    uint8_t head[8];
    if (read_bytes(png, head, 8) != 8) return PNG_FILE_ERROR;
    const uint32_t length = load_be32(head);
    const uint8_t* type = head + 4;
    if (std::memcmp(type, kIend, 4) == 0) {
      if (!f->ended || rows_read(f) != f->shape->height) return PNG_ZLIB_ERROR;  // stream cut short
      return PNG_NO_ERROR;
    }
    if (std::memcmp(type, kIdat, 4) != 0) {
      // Not needed: skipped unread, CRC included. A skip that falls short
      // means the data ended inside the chunk.
      if (read_bytes(png, nullptr, length) != length) return PNG_FILE_ERROR;
      if (read_bytes(png, nullptr, 4) != 4) return PNG_FILE_ERROR;
      continue;
    }
    uint32_t crc = crc_update(0, type, 4);
    for (uint32_t left = length; left > 0;) {
      const uint32_t n = left < kInputSize ? left : kInputSize;
      if (read_bytes(png, input, n) != n) return PNG_FILE_ERROR;
      crc = crc_update(crc, input, n);
      inflate_chunk_data(f, input, n);
      left -= n;
    }
    uint8_t stored[4];
    if (read_bytes(png, stored, 4) != 4) return PNG_FILE_ERROR;
    if (load_be32(stored) != crc) return PNG_CRC_ERROR;
    if (f->pending != 0) return f->pending;
  }
}

}  // namespace

bool png_read_stage_start(PngReadStage* stage) {
  if (stage == nullptr || stage->asked) return false;
  stage->asked = true;
  if (stage->stages != ReadStages::two_threads) return false;
  thread_gate_open(&stage->gate);
  if (pool_task_start(&stage->task, run_second_stage, stage, 0) != THREAD_OK) {
    // The rows are finished on the reader's thread instead, the same way.
    thread_gate_close(&stage->gate);
    return false;
  }
  return true;
}

namespace {

// A header field the reader does not take: its note, then the code.
int refuse_field(PngState* png, PngNote note, uint8_t value) {
  png->note = note;
  png->note_value = value;
  return PNG_NOT_SUPPORTED;
}

}  // namespace

int png_open_read(PngState* png, PngReadFn read_fn, void* user) {
  if (png == nullptr || read_fn == nullptr) return PNG_WRONG_ARGUMENTS;
  *png = PngState{};
  png->read_fn = read_fn;
  png->user = user;

  uint8_t signature[8];
  if (read_bytes(png, signature, 8) != 8) return PNG_EOF_ERROR;
  if (std::memcmp(signature, kSignature, 8) != 0) return PNG_HEADER_ERROR;

  uint8_t length[4];
  if (read_bytes(png, length, 4) != 4) return PNG_EOF_ERROR;
  if (load_be32(length) != 13) {
    // The bare length, then the CRC code (the caller prints the note).
    png->note = PNG_NOTE_HEADER_LENGTH;
    png->note_value = static_cast<int32_t>(load_be32(length));
    return PNG_CRC_ERROR;
  }
  uint8_t chunk[17];  // type and the 13 header bytes
  if (read_bytes(png, chunk, 17) != 17) return PNG_EOF_ERROR;
  uint8_t crc[4];
  if (read_bytes(png, crc, 4) != 4) return PNG_EOF_ERROR;
  if (crc_update(0, chunk, 17) != load_be32(crc)) return PNG_CRC_ERROR;

  const uint8_t* h = chunk + 4;
  png->width = load_be32(h);
  png->height = load_be32(h + 4);
  png->depth = h[8];
  png->color_type = h[9];
  png->compression_method = h[10];
  png->filter_method = h[11];
  png->interlace_method = h[12];

  // A side of 0 makes no image (ISO/IEC 15948 refuses it too); nothing after
  // the header would be worth reading, whatever the other side claims.
  if (png->width == 0 || png->height == 0) return PNG_NO_PIXELS;
  if (png->color_type == 3) {
    return refuse_field(png, PNG_NOTE_COLOR_TYPE, png->color_type);
  }
  if (png->depth != 8 && png->depth != 16) {
    return refuse_field(png, PNG_NOTE_DEPTH, png->depth);
  }
  if (png->interlace_method != 0) {
    return refuse_field(png, PNG_NOTE_INTERLACE, png->interlace_method);
  }
  // Deflate and the five adaptive filters are the only methods there are.
  if (png->compression_method != 0) {
    return refuse_field(png, PNG_NOTE_COMPRESSION, png->compression_method);
  }
  if (png->filter_method != 0) {
    return refuse_field(png, PNG_NOTE_FILTER, png->filter_method);
  }
  uint32_t channels = 0;
  switch (png->color_type) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: break;
  }
  png->bytes_per_pixel = static_cast<uint8_t>(channels * (png->depth / 8u));
  return PNG_NO_ERROR;
}

namespace {

// check_with_zlib's answer when the read is to be made again with zlib.
constexpr int kReadAgain = 2;
static_assert(kReadAgain != PNG_NO_ERROR && kReadAgain != PNG_DONE, "not a result of the layer");

// A read on the fast engine that failed, in whatever way: zlib reads the
// stream again from the first chunk after IHDR, checking only (rows inflated
// into one block and their filter bytes checked, nothing written to the
// pixels, nothing told), so that the result, zlib's message and the chunk
// they come at are exactly the zlib read's. `fast` is the failed read (its
// rows told stay told: a failed read is abandoned by its caller). Where
// zlib takes a stream the fast engine refused, the read is made again with
// zlib if no row was told yet; otherwise the fast engine's result stands.
int check_with_zlib(PngState* png, Inflater* fast, uint8_t* input, uint64_t walk_start,
                    int fast_code) {
  if (png->rewind_fn == nullptr || !png->rewind_fn(walk_start, png->user)) return fast_code;
  png->position = walk_start;
  const RowShape* shape = fast->shape;
  Finisher unused{};  // the check finishes no row
  unused.shape = shape;
  PngReadStage ring{};
  ring.stages = ReadStages::first_only;
  ring.finisher = &unused;
  ring.count = 1;
  ring.block_size = shape->stage_size > 0 ? shape->stage_size : shape->stride;
  ring.blocks = static_cast<uint8_t*>(alloc(ring.block_size));
  if (ring.blocks == nullptr) return PNG_MEMORY_ERROR;
  Inflater f{};
  f.shape = shape;
  f.finisher = &unused;
  f.ring = &ring;
  int code = PNG_MEMORY_ERROR;
  if (inflate_begin(&f.inf, InflateEngine::zlib)) {
    code = walk_chunks(png, &f, input);
    inflate_finish(&f.inf);
  }
  release(ring.blocks);
  fast->z_msg = f.z_msg;
  if (code != PNG_NO_ERROR || fast->told > 0) return code == PNG_NO_ERROR ? fast_code : code;
  // zlib takes it: the whole read again, with zlib.
  if (!png->rewind_fn(walk_start, png->user)) return fast_code;
  png->position = walk_start;
  return kReadAgain;
}

// Who is told of the rows, and how the read runs.
struct ReadAsk {
  bool rgba;  // RGB spread to RGBA
  PngRowsFn rows;           // png_get_rgba_rows's listener, if any
  void* user;               // handed back to it
  const PngRowsSink* sink;  // or the two-stage read's sink
  ReadStages stages;
};

int read_once(PngState* png, uint8_t* out, const ReadAsk& ask, InflateEngine engine) {
  if (png == nullptr || png->read_fn == nullptr) return PNG_WRONG_ARGUMENTS;
  if (png->depth != 8 || (png->color_type != 2 && png->color_type != 6) ||
      png->interlace_method != 0) {
    return PNG_NOT_SUPPORTED;
  }
  RowShape shape{};
  shape.bpp = png->color_type == 2 ? 3 : 4;
  shape.row_bytes = uint64_t{png->width} * shape.bpp;
  shape.height = png->height;
  shape.spread = ask.rgba && shape.bpp == 3;
  if (out == nullptr && shape.row_bytes != 0 && shape.height != 0) return PNG_WRONG_ARGUMENTS;
  shape.stride = shape.row_bytes + 1;
  // Only narrow rows go through the stage; an image without rows needs none.
  const bool staged = shape.height > 0 && shape.stride <= kStageSize;
  shape.stage_size = staged ? shape.stride * (kStageSize / shape.stride) : 0;

  Finisher fin{};
  fin.shape = &shape;
  fin.out = out;
  Inflater f{};
  f.shape = &shape;
  f.finisher = &fin;
  if (ask.sink != nullptr) {
    f.on_staged_rows = ask.sink->rows;
    f.user = ask.sink->user;
    fin.finished = ask.sink->finished;
    fin.user = ask.sink->user;
  } else {
    f.on_rows = ask.rows;
    f.user = ask.user;
  }
  // The ring takes the stage's place: blocks of the stage's size, or of one
  // wide row.
  PngReadStage ring{};
  ring.stages = ask.stages;
  ring.finisher = &fin;
  ring.count = kRingBlocks;
  ring.block_size = staged ? shape.stage_size : shape.stride;
  const bool ringed = ask.stages != ReadStages::one_thread && shape.height > 0 &&
                      ring.block_size <= kRingMost / kRingBlocks;
  uint8_t* stage = nullptr;
  if (ringed) {
    stage = static_cast<uint8_t*>(alloc(ring.block_size * kRingBlocks));
  } else if (staged) {
    stage = static_cast<uint8_t*>(alloc(shape.stage_size));
  }
  uint8_t* input = static_cast<uint8_t*>(alloc(kInputSize));
  // Rows without bytes need no row buffers either.
  const bool buffered = shape.spread && shape.row_bytes > 0;
  uint8_t* row_buffers =
      buffered && input != nullptr ? static_cast<uint8_t*>(alloc(2 * shape.row_bytes)) : nullptr;
  int code = PNG_MEMORY_ERROR;
  if ((stage != nullptr || !(staged || ringed)) && input != nullptr &&
      (row_buffers != nullptr || !buffered)) {
    if (ringed) {
      ring.blocks = stage;
      f.ring = &ring;
    } else {
      f.stage = stage;
    }
    fin.cur = row_buffers;
    fin.prev = buffered ? row_buffers + shape.row_bytes : nullptr;
    const uint64_t walk_start = png->position;
    if (inflate_begin(&f.inf, engine)) {
      code = walk_chunks(png, &f, input);
      if (ringed) {
        end_second_stage(&ring);
        if (code == PNG_NO_ERROR) tell_rows(&f);  // the last rows, finished by the stage
      }
      inflate_finish(&f.inf);
      if (code != PNG_NO_ERROR && f.inf.engine != InflateEngine::zlib) {
        code = check_with_zlib(png, &f, input, walk_start, code);
      }
    }
    if (code == PNG_ZLIB_ERROR && f.z_msg != nullptr) {
      png->note = PNG_NOTE_ZLIB;
      png->note_text = f.z_msg;
    }
  }
  release(row_buffers);
  release(input);
  release(stage);
  return code;
}

// The fast engine where the source can be rewound for zlib's check of a
// failed read, zlib otherwise.
int get_data(PngState* png, uint8_t* out, const ReadAsk& ask) {
  const InflateEngine engine = png != nullptr && png->rewind_fn != nullptr
                                   ? inflate_engine()
                                   : InflateEngine::zlib;
  const int code = read_once(png, out, ask, engine);
  if (code != kReadAgain) return code;
  return read_once(png, out, ask, InflateEngine::zlib);
}

}  // namespace

int png_get_data(PngState* png, uint8_t* out) {
  return get_data(png, out, ReadAsk{false, nullptr, nullptr, nullptr, ReadStages::one_thread});
}

int png_get_rgba_rows(PngState* png, uint8_t* out, PngRowsFn rows, void* user) {
  return get_data(png, out, ReadAsk{true, rows, user, nullptr, ReadStages::one_thread});
}

int png_get_rgba_rows_staged(PngState* png, uint8_t* out, const PngRowsSink* sink) {
  const ReadStages stages =
      thread_core_count() > 1 ? ReadStages::two_threads : ReadStages::one_thread;
  return png_detail::read_rgba_rows(png, out, sink, stages);
}

int png_detail::read_rgba_rows(PngState* png, uint8_t* out, const PngRowsSink* sink,
                               ReadStages stages) {
  if (sink == nullptr) return PNG_WRONG_ARGUMENTS;
  return get_data(png, out, ReadAsk{true, nullptr, nullptr, sink, stages});
}
