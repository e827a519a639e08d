// Writing side of our PNG layer: png_create_file (by path, through the
// platform layer) or png_bind_file (an open file) binds an output file,
// png_write_image streams signature, IHDR, one IDAT and IEND into it, and
// png_end_file flushes and closes it. The IDAT holds one zlib stream of
// filter-0 rows, read straight from the caller's pixels; a picture whose
// stream could outgrow one chunk is refused before anything is written. A
// picture whose rows fit one segment goes through one deflate stream, written
// as it comes out of a fixed buffer. A larger one is cut into segments of
// kSegmentSize bytes of row data, each deflated on its own (primed with the
// 32 KiB before it, ended by a sync flush, the last by the end of the stream),
// and the pieces are written in order after one zlib header, then the
// Adler-32 of the whole combined from the segments'. That segmented save is
// the save written ahead (below) with every row final at once: one road
// for both. The segments go through a pipeline: the save's agents (the
// saving thread, and tasks on the run's pool started once when the save
// begins, on workers idle at that moment) each take the next segment not yet
// taken whose output slot, in a ring of them, is free, while the saving
// thread writes them in order (and compresses one itself whenever the next
// to write is not ready), so no agent waits for another's segment but the
// writer. The cut depends on the picture only, so the bytes are the same
// for any number of workers, started or refused. A save may also be written ahead of its picture's read
// (png_write_ahead_*): the workers take only segments whose rows have been
// told final, and the saving thread writes what is done between the reader's
// steps, then the rest once every row is final; the bytes are the same. All
// the memory is allocated before any worker starts; workers
// allocate nothing and write nothing. The IDAT length, unknown until the
// stream ends, is patched in afterwards. Every write, seek, flush and close
// is checked; the writes, the flush and the close ask the fault-injection
// seam first (the two seeks of the patch do not); after a failure nothing
// more is written.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "png/png.h"
#include "png/png_internal.h"
#include "sys/fault.h"
#include "sys/platform.h"
#include "sys/pool.h"
#include "sys/thread.h"

using namespace png_detail;

namespace {

constexpr uint32_t kOutputSize = 64 * 1024;
constexpr long kIdatLengthOffset = 8 + 25;  // signature, then the IHDR chunk
constexpr uint32_t kLargestChunk = 0x7FFFFFFFu;

// A picture with no more row data than one segment takes the one-stream
// path. Fixed, never derived from the machine, since the cut decides the
// bytes.
constexpr uint64_t kSegmentSize = kPngSegmentSize;
// The history each segment is primed with: deflate's whole window.
constexpr uint32_t kDictionarySize = 32 * 1024;
// The ring's places: kSlotsPerAgent per agent (png_internal.h), each one
// segment's output buffer. More than one per agent lets the agents run ahead
// of the segment being written without waiting on it.
constexpr uint32_t kSlotMax = kThreadMax * kSlotsPerAgent;
// Room beyond deflateBound for the sync flush's empty stored block.
constexpr uint64_t kFlushRoom = 64;
static_assert(kSegmentSize >= kDictionarySize && kSegmentSize <= (1u << 24),
              "a segment holds a whole history, and its output room fits a uInt");

// The default level and strategy; the larger hash of memLevel 9 finds the
// same kind of matches with fewer chain steps, which makes the stream a
// little smaller and its compression faster than memLevel 8.
constexpr int kMemLevel = 9;

// The filter byte before every row: filter type 0, None.
constexpr uint8_t kFilterNone = 0;

bool put(FILE* file, const void* p, size_t n) {
  if (fault_injected(FAULT_WRITE)) return false;
  return std::fwrite(p, 1, n, file) == n;
}

// One deflate stream writing into the open IDAT chunk.
struct Outflow {
  z_stream z;
  FILE* file;
  uint8_t* buffer;
  uint32_t crc;     // over "IDAT" and the data written so far
  uint64_t length;  // data bytes written so far
  bool write_behind;  // the PngState's
  uint64_t behind;    // `length` at the last request to write behind
};

// How much written data makes the segmented path ask the system to begin
// writing the file to the disk.
constexpr uint64_t kWriteBehindStep = 512 * 1024;

// The stream's start for the file bound to png, nothing written yet.
Outflow outflow_of(const PngState* png) {
  Outflow o{};
  o.file = png->file;
  o.write_behind = png->write_behind;
  return o;
}

// Writes n bytes of IDAT data, counted into its CRC and length.
int emit(Outflow* o, const uint8_t* p, uint64_t n) {
  if (n == 0) return PNG_NO_ERROR;
  if (!put(o->file, p, static_cast<size_t>(n))) return PNG_FILE_ERROR;
  o->crc = crc_update(o->crc, p, n);
  o->length += n;
  return PNG_NO_ERROR;
}

int write_out(Outflow* o, uint32_t n) {
  const int code = emit(o, o->buffer, n);
  if (code != PNG_NO_ERROR) return code;
  o->z.next_out = o->buffer;
  o->z.avail_out = kOutputSize;
  return PNG_NO_ERROR;
}

// Compresses n bytes (flush Z_NO_FLUSH) or ends the stream (Z_FINISH).
int deflate_bytes(Outflow* o, const uint8_t* p, uint64_t n, int flush) {
  int code = PNG_NO_ERROR;
  (void)for_each_zlib_piece(p, n, [&](const uint8_t* q, uInt piece, bool last) {
    o->z.next_in = const_cast<Bytef*>(q);
    o->z.avail_in = piece;
    const int mode = last ? flush : Z_NO_FLUSH;
    for (;;) {
      const int zr = deflate(&o->z, mode);
      if (zr == Z_STREAM_ERROR) {
        code = PNG_ZLIB_ERROR;
        return false;
      }
      if (o->z.avail_out == 0) {
        code = write_out(o, kOutputSize);
        if (code != PNG_NO_ERROR) return false;
        continue;
      }
      if (mode == Z_FINISH ? zr == Z_STREAM_END : o->z.avail_in == 0) return true;
    }
  });
  return code;
}

// The one-stream path: every row through o's deflate stream.
int write_rows(PngState* png, Outflow* o, const uint8_t* data) {
  const uint64_t row_bytes = uint64_t{png->width} * 4;
  for (uint32_t y = 0; y < png->height; ++y) {
    int code = deflate_bytes(o, &kFilterNone, 1, Z_NO_FLUSH);
    if (code == PNG_NO_ERROR && row_bytes > 0) {
      code = deflate_bytes(o, data + uint64_t{y} * row_bytes, row_bytes, Z_NO_FLUSH);
    }
    if (code != PNG_NO_ERROR) return code;
  }
  const int code = deflate_bytes(o, nullptr, 0, Z_FINISH);
  if (code != PNG_NO_ERROR) return code;
  return write_out(o, kOutputSize - o->z.avail_out);
}

// ---------------------------------------------------------------------------
// Segments. The row data is the bytes the stream holds: for each row a
// filter byte 0, then the row's pixels.

struct Rows {
  const uint8_t* data;
  uint64_t row_bytes;  // pixel bytes of a row
  uint64_t total;      // row data bytes of the whole picture
};

// Calls fn(p, n) for the pieces of row data [at, at + n), in order.
template <typename Fn>
void for_each_piece(const Rows& rows, uint64_t at, uint64_t n, Fn fn) {
  const uint64_t stride = rows.row_bytes + 1;
  uint64_t y = at / stride, x = at % stride;
  while (n > 0) {
    if (x == 0) {
      fn(&kFilterNone, 1);
      --n;
      x = 1;
      continue;
    }
    uint64_t piece = stride - x;
    if (piece > n) piece = n;
    // Rows of no pixels are filter bytes only (and the data may be null).
    if (piece > 0) fn(rows.data + y * rows.row_bytes + (x - 1), piece);
    n -= piece;
    x += piece;
    if (x == stride) {
      ++y;
      x = 0;
    }
  }
}

// One agent's own: its deflate stream (made before any worker starts) and
// the room it gathers a segment's history into.
struct Agent {
  z_stream z;
  uint8_t* history;  // kDictionarySize bytes
};

// One place of the ring: the segment it holds, and what compressing it gave:
// the raw deflate data in `out`, its row data's Adler-32, a code. `done` is
// read and written under the gate; the rest belongs to the agent compressing
// the segment until `done` is set, then to the saving thread until it frees
// the slot by counting the segment written.
struct Slot {
  uint64_t segment;
  uint64_t at;
  uint64_t length;
  bool last;
  bool done;
  uint8_t* out;  // kSegmentRoom bytes
  uint64_t out_size;
  uint32_t adler;
  int code;
};

// The most a segment's raw deflate data can take: deflate's conservative
// bound for our settings (zlib 1.2.11's form; later versions' is tighter,
// and the tests hold it to the running zlib's), and the sync flush.
constexpr uint64_t kSegmentRoom =
    kSegmentSize + ((kSegmentSize + 7) >> 3) + ((kSegmentSize + 63) >> 6) + 5 + kFlushRoom;
static_assert(kSegmentRoom <= std::numeric_limits<uInt>::max(), "a segment's room fits a uInt");

// Everything the segmented path needs, allocated before anything is written
// or any worker starts; the queue's state lives here too, under the gate.
struct Pipeline {
  Rows rows;
  uint64_t segments;
  uint32_t agents;  // the saving thread (agent 0) and agents - 1 workers
  uint32_t slots;
  Agent agent[kThreadMax];
  bool ready[kThreadMax];  // deflateInit2 succeeded
  Slot slot[kSlotMax];
  uint8_t* arena;  // every agent's history, then every slot's output
  PoolTask task[kThreadMax];  // the workers' tasks on the run's pool
  ThreadGate gate;
  bool gate_open;
  // Under the gate:
  uint64_t next;     // the next segment to take
  uint64_t written;  // segments written, in order
  uint64_t final;    // segments whose rows are all final (all of them unless written ahead)
  bool stop;         // the save failed: take nothing more
};

// Deflates n bytes of a segment's row data with Z_NO_FLUSH; false on a
// stream error or when the output room ran out (the room is sized never to).
bool deflate_segment_bytes(z_stream* z, const uint8_t* p, uint64_t n) {
  if (n == 0) return true;
  return for_each_zlib_piece(p, n, [z](const uint8_t* q, uInt piece, bool) {
    z->next_in = const_cast<Bytef*>(q);
    z->avail_in = piece;
    return deflate(z, Z_NO_FLUSH) == Z_OK && z->avail_in == 0;
  });
}

// Compresses segment k into its slot with the agent's stream; allocates
// nothing. Called without the gate held: the slot is the agent's alone.
void compress_segment(const Rows& rows, uint64_t segments, uint64_t k, Agent* a, Slot* s) {
  s->segment = k;
  s->at = k * kSegmentSize;
  s->length = rows.total - s->at < kSegmentSize ? rows.total - s->at : kSegmentSize;
  s->last = k + 1 == segments;
  z_stream* z = &a->z;
  s->code = PNG_ZLIB_ERROR;
  s->out_size = 0;
  if (deflateReset(z) != Z_OK) return;
  if (s->at > 0) {
    const uint64_t n = s->at < kDictionarySize ? s->at : kDictionarySize;
    uint8_t* h = a->history;
    for_each_piece(rows, s->at - n, n, [&h](const uint8_t* p, uint64_t m) {
      std::memcpy(h, p, static_cast<size_t>(m));
      h += m;
    });
    if (deflateSetDictionary(z, a->history, static_cast<uInt>(n)) != Z_OK) return;
  }
  z->next_out = s->out;
  z->avail_out = static_cast<uInt>(kSegmentRoom);
  uLong adler = adler32(0, Z_NULL, 0);
  bool ok = true;
  for_each_piece(rows, s->at, s->length, [&](const uint8_t* p, uint64_t m) {
    adler = adler32_z(adler, p, static_cast<z_size_t>(m));
    if (ok) ok = deflate_segment_bytes(z, p, m);
  });
  if (!ok) return;
  z->next_in = Z_NULL;
  z->avail_in = 0;
  const int zr = deflate(z, s->last ? Z_FINISH : Z_SYNC_FLUSH);
  // A sync flush is complete when it leaves output room over.
  if (s->last ? zr != Z_STREAM_END : (zr != Z_OK || z->avail_out == 0)) return;
  s->out_size = kSegmentRoom - z->avail_out;
  s->adler = static_cast<uint32_t>(adler);
  s->code = PNG_NO_ERROR;
}

bool takeable(const Pipeline* pl) {
  return !pl->stop && pl->next < pl->final &&
         segment_takeable(pl->next, pl->written, pl->slots, pl->segments);
}

// Takes the next segment, compresses it without the gate and marks it done.
// Called and returning with the gate held.
void take_one(Pipeline* pl, uint32_t agent) {
  const uint64_t k = pl->next++;
  Slot* s = &pl->slot[k % pl->slots];
  thread_unlock(&pl->gate);
  compress_segment(pl->rows, pl->segments, k, &pl->agent[agent], s);
  thread_lock(&pl->gate);
  s->done = true;
  thread_wake_all(&pl->gate);
}

// A worker, for the whole save: takes segments while there are any, waiting
// while the ring is full, until all are taken or the save stops.
void run_worker(void* context, uint32_t agent) {
  Pipeline* pl = static_cast<Pipeline*>(context);
  thread_lock(&pl->gate);
  for (;;) {
    if (pl->stop || pl->next >= pl->segments) break;
    if (takeable(pl)) {
      take_one(pl, agent);
    } else {
      thread_wait(&pl->gate);
    }
  }
  thread_unlock(&pl->gate);
}

// Ends the workers (each is told to stop, whatever the save gave, then
// joined) and frees what begin allocated. Safe on a pipeline begun only in part.
void pipeline_end(Pipeline* pl) {
  if (pl->gate_open) {
    thread_lock(&pl->gate);
    pl->stop = true;
    thread_wake_all(&pl->gate);
    thread_unlock(&pl->gate);
    for (uint32_t i = 1; i < pl->agents; ++i) pool_task_join(&pl->task[i]);
    thread_gate_close(&pl->gate);
    pl->gate_open = false;
  }
  for (uint32_t i = 0; i < pl->agents; ++i) {
    if (pl->ready[i]) deflateEnd(&pl->agent[i].z);
  }
  release(pl->arena);
}

// Allocates every agent's stream and history and the ring's output: nothing
// is allocated after this, by any thread.
int pipeline_begin(Pipeline* pl, const Rows& rows, uint32_t workers) {
  pl->rows = rows;
  pl->segments = (rows.total + kSegmentSize - 1) / kSegmentSize;
  pl->agents = pipeline_agents(workers, pl->segments, kThreadMax);
  pl->slots = pipeline_slots(pl->agents, pl->segments);
  pl->final = pl->segments;
  for (uint32_t i = 0; i < pl->agents; ++i) {
    z_stream* z = &pl->agent[i].z;
    z->zalloc = zlib_alloc;
    z->zfree = zlib_free;
    z->opaque = Z_NULL;
    // Raw deflate (negative window bits): the zlib header and trailer are
    // written once, around all the segments.
    pl->ready[i] = deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, kMemLevel,
                                Z_DEFAULT_STRATEGY) == Z_OK;
    if (!pl->ready[i]) return PNG_MEMORY_ERROR;
  }
  pl->arena = static_cast<uint8_t*>(
      alloc(uint64_t{pl->agents} * kDictionarySize + uint64_t{pl->slots} * kSegmentRoom));
  if (pl->arena == nullptr) return PNG_MEMORY_ERROR;
  for (uint32_t i = 0; i < pl->agents; ++i) {
    pl->agent[i].history = pl->arena + uint64_t{i} * kDictionarySize;
  }
  uint8_t* out = pl->arena + uint64_t{pl->agents} * kDictionarySize;
  for (uint32_t i = 0; i < pl->slots; ++i) pl->slot[i].out = out + uint64_t{i} * kSegmentRoom;
  return PNG_NO_ERROR;
}

// Starts the workers, once everything is allocated. One that cannot start
// leaves its share to the others and the saving thread: the segments are the
// same whoever compresses them.
void pipeline_start(Pipeline* pl) {
  thread_gate_open(&pl->gate);
  pl->gate_open = true;
  for (uint32_t i = 1; i < pl->agents; ++i) {
    // A refusal leaves the record not running, which the end skips.
    (void)pool_task_start(&pl->task[i], run_worker, pl, i);
  }
}

// The zlib header of the segmented path: deflate, 32 KiB window; level
// field 2 (the default level); no preset dictionary; the check bits make the
// pair a multiple of 31.
int write_zlib_header(Outflow* o) {
  static const uint8_t kZlibHeader[2] = {0x78, 0x9C};
  return emit(o, kZlibHeader, 2);
}

// Writes the segments in order from the first not yet written, each as soon
// as it is compressed, into *adler the Adler-32 so far. Waiting, the saving
// thread compresses a segment itself while the next to write is not ready,
// up to the last; without waiting it stops at the first segment not ready.
int write_ready(Outflow* o, Pipeline* pl, uLong* adler, bool wait) {
  // Only this thread moves `written`, so it reads it without the gate.
  for (uint64_t k = pl->written; k < pl->segments; ++k) {
    Slot* s = &pl->slot[k % pl->slots];
    thread_lock(&pl->gate);
    while (!(s->done && s->segment == k)) {
      if (!wait) {
        thread_unlock(&pl->gate);
        return PNG_NO_ERROR;
      }
      if (takeable(pl)) {
        take_one(pl, 0);
      } else {
        thread_wait(&pl->gate);
      }
    }
    thread_unlock(&pl->gate);
    if (s->code != PNG_NO_ERROR) return s->code;
    // In pieces of the one-stream path's size, so that a failing write
    // stops the save as early.
    for (uint64_t done = 0; done < s->out_size; done += kOutputSize) {
      const uint64_t n = s->out_size - done < kOutputSize ? s->out_size - done : kOutputSize;
      const int code = emit(o, s->out + done, n);
      if (code != PNG_NO_ERROR) return code;
    }
    if (o->write_behind && o->length - o->behind >= kWriteBehindStep) {
      if (platform_temp_write_behind(o->file) != 0) return PNG_FILE_ERROR;
      o->behind = o->length;
    }
    *adler = adler32_combine(*adler, s->adler, static_cast<z_off_t>(s->length));
    thread_lock(&pl->gate);
    s->done = false;
    pl->written = k + 1;
    thread_wake_all(&pl->gate);
    thread_unlock(&pl->gate);
  }
  return PNG_NO_ERROR;
}

// The Adler-32 of the whole row data, which ends the zlib stream.
int write_check(Outflow* o, uLong adler) {
  uint8_t check[4];
  store_be32(check, static_cast<uint32_t>(adler));
  return emit(o, check, 4);
}

// The signature, the IHDR chunk and the open IDAT chunk's length (patched
// at the end) and type.
int write_head(PngState* png, Outflow* o) {
  uint8_t head[8 + 25 + 8];  // signature, IHDR chunk, IDAT length and type
  std::memcpy(head, kSignature, 8);
  store_be32(head + 8, 13);
  uint8_t* ihdr = head + 12;
  std::memcpy(ihdr, kIhdr, 4);
  store_be32(ihdr + 4, png->width);
  store_be32(ihdr + 8, png->height);
  ihdr[12] = png->depth;
  ihdr[13] = png->color_type;
  ihdr[14] = 0;  // compression method
  ihdr[15] = 0;  // filter method
  ihdr[16] = 0;  // interlace method
  store_be32(ihdr + 17, crc_update(0, ihdr, 17));
  store_be32(head + 33, 0);  // IDAT length, patched once known
  std::memcpy(head + 37, kIdat, 4);
  if (!put(png->file, head, sizeof head)) return PNG_FILE_ERROR;
  o->crc = crc_update(0, kIdat, 4);
  return PNG_NO_ERROR;
}

// After the IDAT's data: its CRC, IEND, and the IDAT's length patched in.
int write_tail(PngState* png, Outflow* o) {
  FILE* file = png->file;
  // The bound checked before the stream began holds it within one chunk.
  if (o->length > kLargestChunk) return PNG_NOT_SUPPORTED;

  uint8_t tail[4 + 12];  // IDAT CRC, then the IEND chunk
  store_be32(tail, o->crc);
  store_be32(tail + 4, 0);
  std::memcpy(tail + 8, kIend, 4);
  store_be32(tail + 12, crc_update(0, kIend, 4));
  if (!put(file, tail, sizeof tail)) return PNG_FILE_ERROR;

  uint8_t length[4];
  store_be32(length, static_cast<uint32_t>(o->length));
  if (std::fseek(file, kIdatLengthOffset, SEEK_SET) != 0) return PNG_FILE_ERROR;
  if (!put(file, length, 4)) return PNG_FILE_ERROR;
  if (std::fseek(file, 0, SEEK_END) != 0) return PNG_FILE_ERROR;
  return PNG_NO_ERROR;
}

// The one-stream path's whole file: head, every row through one deflate
// stream, tail.
int write_stream(PngState* png, Outflow* o, const uint8_t* data) {
  int code = write_head(png, o);
  if (code != PNG_NO_ERROR) return code;
  code = write_rows(png, o, data);
  if (code != PNG_NO_ERROR) return code;
  return write_tail(png, o);
}

// Records the header fields of the picture written.
void set_header(PngState* png, uint32_t width, uint32_t height) {
  png->width = width;
  png->height = height;
  png->depth = 8;
  png->color_type = 6;
  png->compression_method = 0;
  png->filter_method = 0;
  png->interlace_method = 0;
  png->bytes_per_pixel = 4;
}

Rows rows_of(const uint8_t* data, uint32_t width, uint32_t height) {
  return Rows{data, uint64_t{width} * 4, (uint64_t{width} * 4 + 1) * height};
}

}  // namespace

// A save written ahead: the stream's state, the pipeline and the first
// failure, after which nothing more is written.
struct PngWriteAhead {
  PngState* png;
  Outflow o;
  Pipeline pl;
  uLong adler;
  int code;
};

bool png_write_ahead_fits(uint32_t width, uint32_t height) {
  const Rows rows = rows_of(nullptr, width, height);
  return width > 0 && height > 0 && rows.total > kSegmentSize &&
         idat_bound(rows.total, kSegmentSize, kSegmentRoom) <= kLargestChunk;
}

int png_write_ahead_begin(PngState* png, uint32_t width, uint32_t height, const uint8_t* data,
                          uint32_t workers, PngWriteAhead** ahead) {
  *ahead = nullptr;
  if (png == nullptr || png->file == nullptr || data == nullptr) return PNG_WRONG_ARGUMENTS;
  if (!png_write_ahead_fits(width, height)) return PNG_NOT_SUPPORTED;
  set_header(png, width, height);
  void* room = alloc(sizeof(PngWriteAhead));
  if (room == nullptr) return PNG_MEMORY_ERROR;
  PngWriteAhead* w = new (room) PngWriteAhead{};
  w->png = png;
  w->o = outflow_of(png);
  w->adler = adler32(0, Z_NULL, 0);
  int code = pipeline_begin(&w->pl, rows_of(data, width, height), workers);
  w->pl.final = 0;
  if (code == PNG_NO_ERROR) code = write_head(png, &w->o);
  if (code == PNG_NO_ERROR) code = write_zlib_header(&w->o);
  if (code != PNG_NO_ERROR) {
    pipeline_end(&w->pl);
    release(w);
    return code;
  }
  pipeline_start(&w->pl);
  *ahead = w;
  return PNG_NO_ERROR;
}

void png_write_ahead_rows(PngWriteAhead* w, uint32_t rows) {
  if (w->code != PNG_NO_ERROR) return;
  Pipeline* pl = &w->pl;
  const uint64_t final = segments_final(rows, w->png->height, pl->rows.row_bytes + 1,
                                        kSegmentSize, pl->segments);
  // Rows within a segment still being made change nothing: the gate, which
  // every worker waits at, is left alone until a segment is final (the ones
  // done meanwhile are written then, or at the finish). Only this thread
  // moves `final`, so it reads it without the gate.
  if (final <= pl->final) return;
  thread_lock(&pl->gate);
  pl->final = final;
  thread_wake_all(&pl->gate);
  thread_unlock(&pl->gate);
  w->code = write_ready(&w->o, pl, &w->adler, false);
  if (w->code != PNG_NO_ERROR) {
    thread_lock(&pl->gate);
    pl->stop = true;
    thread_wake_all(&pl->gate);
    thread_unlock(&pl->gate);
  }
}

int png_write_ahead_finish(PngWriteAhead* w) {
  png_write_ahead_rows(w, w->png->height);
  int code = w->code;
  if (code == PNG_NO_ERROR) code = write_ready(&w->o, &w->pl, &w->adler, true);
  if (code == PNG_NO_ERROR) code = write_check(&w->o, w->adler);
  if (code == PNG_NO_ERROR) code = write_tail(w->png, &w->o);
  png_write_ahead_abandon(w);
  return code;
}

void png_write_ahead_abandon(PngWriteAhead* w) {
  pipeline_end(&w->pl);
  w->~PngWriteAhead();
  release(w);
}

int png_create_file(PngState* png, const char* path) {
  if (png == nullptr || path == nullptr) return PNG_FILE_ERROR;
  *png = PngState{};
  png->file = platform_open_write(path);
  return png->file != nullptr ? PNG_NO_ERROR : PNG_FILE_ERROR;
}

int png_bind_file(PngState* png, FILE* file) {
  if (png == nullptr || file == nullptr) return PNG_FILE_ERROR;
  *png = PngState{};
  png->file = file;
  return PNG_NO_ERROR;
}

int png_write_image_workers(PngState* png, uint32_t width, uint32_t height, uint8_t depth,
                            uint8_t color_type, const uint8_t* data, uint32_t workers) {
  if (png == nullptr || png->file == nullptr) return PNG_WRONG_ARGUMENTS;
  if (depth != 8 || color_type != 6) return PNG_NOT_SUPPORTED;
  // No reader takes a PNG with a side of 0: none is written.
  if (width == 0 || height == 0) return PNG_NO_PIXELS;
  if (data == nullptr) return PNG_WRONG_ARGUMENTS;
  set_header(png, width, height);

  Outflow o = outflow_of(png);
  const Rows rows = rows_of(data, width, height);
  // The IDAT is one chunk: a picture whose stream could outgrow it is
  // refused before anything is written.
  if (idat_bound(rows.total, kSegmentSize, kSegmentRoom) > kLargestChunk) return PNG_NOT_SUPPORTED;
  if (rows.total > kSegmentSize) {
    // The segmented path is the save written ahead with every row final
    // at once: one road for both.
    PngWriteAhead* ahead = nullptr;
    const int code = png_write_ahead_begin(png, width, height, data, workers, &ahead);
    if (code != PNG_NO_ERROR) return code;
    return png_write_ahead_finish(ahead);
  }

  o.buffer = static_cast<uint8_t*>(alloc(kOutputSize));
  if (o.buffer == nullptr) return PNG_MEMORY_ERROR;
  o.z.zalloc = zlib_alloc;
  o.z.zfree = zlib_free;
  o.z.opaque = Z_NULL;
  int code = PNG_MEMORY_ERROR;
  if (deflateInit2(&o.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, kMemLevel, Z_DEFAULT_STRATEGY) ==
      Z_OK) {
    o.z.next_out = o.buffer;
    o.z.avail_out = kOutputSize;
    code = write_stream(png, &o, data);
    deflateEnd(&o.z);
  }
  release(o.buffer);
  return code;
}

int png_write_image(PngState* png, uint32_t width, uint32_t height, uint8_t depth,
                    uint8_t color_type, const uint8_t* data) {
  // The saving thread and every worker of the run's pool idle now.
  return png_write_image_workers(png, width, height, depth, color_type, data, 1 + pool_idle());
}

int png_end_file(PngState* png) {
  if (png == nullptr || png->file == nullptr) return PNG_WRONG_ARGUMENTS;
  bool ok = !fault_injected(FAULT_FLUSH) && std::fflush(png->file) == 0;
  const bool close_refused = fault_injected(FAULT_CLOSE);
  if (std::fclose(png->file) != 0 || close_refused) ok = false;
  png->file = nullptr;
  return ok ? PNG_NO_ERROR : PNG_FILE_ERROR;
}
