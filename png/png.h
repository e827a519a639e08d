// Our PNG layer over zlib. Reading: 8-byte signature, IHDR, then the IDAT
// chunks up to IEND, inflated and unfiltered into packed rows. Writing: the
// signature, IHDR, one IDAT holding one zlib stream of filter-0 rows, IEND
// (deflated in segments on several threads when the picture is large).
// Every operation that can fail returns a layer result code (0 or a negative
// one; png_create_file and png_bind_file 0 or -1, PNG_FILE_ERROR);
// png_error_text gives its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sys/result.h"

// Every result code beside its text, the one list both are made from, in the
// shape of every layer's results (sys/result.h). The codes keep their values
// and the texts reach the console byte for byte as they are, odd wording,
// spelling and all: do not tidy them.
#define TARVEL_PNG_RESULTS(X)                                                                  \
  X(PNG_NO_ERROR, 0, "No error")                                                               \
  X(PNG_FILE_ERROR, -1, "Unknown file error.")                                                 \
  X(PNG_HEADER_ERROR, -2, "No PNG header found. Are you sure this is a PNG?")                  \
  X(PNG_IO_ERROR, -3, "Failure while reading file.")                                           \
  X(PNG_EOF_ERROR, -4, "Reached end of file.")                                                 \
  X(PNG_CRC_ERROR, -5, "CRC or chunk length error.")                                           \
  X(PNG_MEMORY_ERROR, -6, "Could not allocate memory.")                                        \
  X(PNG_ZLIB_ERROR, -7, "zlib reported an error.")                                             \
  X(PNG_UNKNOWN_FILTER, -8, "Unknown filter method used in scanline.")                         \
  X(PNG_NOT_SUPPORTED, -9, "The PNG is unsupported by pnglite, too bad for you!")              \
  X(PNG_WRONG_ARGUMENTS, -10,                                                                  \
    "Wrong combination of arguments passed to png_open. You must use either a read_function " \
    "or supply a file pointer to use.")                                                        \
  X(PNG_NO_PIXELS, -11, "Image width or height is zero.")

enum PngResult : int32_t { TARVEL_RESULT_ENUM(TARVEL_PNG_RESULTS) };
static_assert(TARVEL_RESULTS_SHAPED(TARVEL_PNG_RESULTS), "0 for success, failures negative");

// png_error_text's table holds one text that is no result: 1, "PNG done",
// which no operation returns (a read that has come to IEND gives
// PNG_NO_ERROR), kept because the table of texts is the layer's interface.
constexpr int32_t PNG_DONE = 1;
#define TARVEL_PNG_TEXTS(X) X(PNG_DONE, 1, "PNG done") TARVEL_PNG_RESULTS(X)

using PngAllocFn = void* (*)(size_t size);
using PngFreeFn = void (*)(void* p);
// Delivers up to elem_size x count bytes into dst (or skips them when dst is
// null) and returns how many it delivered.
using PngReadFn = uint32_t (*)(void* dst, uint32_t elem_size, uint32_t count, void* user);
// Puts the source back at `position` bytes from where png_open_read began
// reading: true, or false when it cannot.
using PngRewindFn = bool (*)(uint64_t position, void* user);

// What a failing read has to say before its result's own line, for the
// caller to print (the image module's report table holds the texts): the
// header's length or one of its fields (note_value), or zlib's message
// (note_text). Set by png_open_read and png_get_data and their kin.
enum PngNote : int32_t {
  PNG_NOTE_NONE,
  PNG_NOTE_HEADER_LENGTH,  // IHDR's length, not 13
  PNG_NOTE_COLOR_TYPE,
  PNG_NOTE_DEPTH,
  PNG_NOTE_INTERLACE,
  PNG_NOTE_COMPRESSION,
  PNG_NOTE_FILTER,
  PNG_NOTE_ZLIB,  // zlib's own text for a stream it refused
};

struct PngState {
  PngReadFn read_fn;  // reading: the source of bytes
  void* user;         // handed back to read_fn
  FILE* file;         // writing: the file bound by png_create_file or png_bind_file
  // writing: the file is synced once written (set after binding), so the
  // segmented path asks the system to begin writing it to the disk as it goes
  bool write_behind;
  uint32_t width;
  uint32_t height;
  uint8_t depth;
  uint8_t color_type;
  uint8_t compression_method;
  uint8_t filter_method;
  uint8_t interlace_method;
  uint8_t bytes_per_pixel;
  // reading, set by the caller after png_open_read: lets the reader inflate
  // the stream again, which the fast engine needs (without it the reader
  // inflates with zlib alone)
  PngRewindFn rewind_fn;
  uint64_t position;  // reading: bytes taken from the source so far
  PngNote note;
  int32_t note_value;
  const char* note_text;
};

// Installs the working-memory functions of the calling thread (each thread
// starts with std::malloc and std::free).
[[nodiscard]] int png_init(PngAllocFn alloc, PngFreeFn release);
[[nodiscard]] int png_open_read(PngState* png, PngReadFn read_fn, void* user);
[[nodiscard]] int png_get_data(PngState* png, uint8_t* out);
// Told, during png_get_rgba_rows, how many rows from the top are final: no
// later unfiltering reads them again (an RGBA row is final once the row below
// it is unfiltered, a spread RGB row at once; all of them once the last is).
// Rows told final may be changed and read by others while the read goes on.
using PngRowsFn = void (*)(uint32_t rows, void* user);
// png_get_data with RGBA rows in `out` for RGB as for RGBA (an RGB row is
// spread, alpha 255, as soon as it is unfiltered), telling `rows` (if not
// null) whenever more rows are final.
[[nodiscard]] int png_get_rgba_rows(PngState* png, uint8_t* out, PngRowsFn rows, void* user);
// The read in two stages' second stage, for its caller to start
// (png_read_stage_start); the read owns it.
struct PngReadStage;
// Told, on the reading thread, as PngRowsFn is, with the read's second stage,
// which the call may start.
using PngStagedRowsFn = void (*)(uint32_t rows, PngReadStage* stage, void* user);
// Told that rows [from, to) are final (no later unfiltering reads them), on
// the thread that finished them, before any thread is told of them: each row
// once, top to bottom (a read made again from its start, as zlib's after the
// fast engine refused a stream no row of which was told, tells from 0 again).
using PngFinishedFn = void (*)(uint32_t from, uint32_t to, void* user);
// Where png_get_rgba_rows_staged puts its rows, with the thread of each call:
// `finished` (may be null) on the thread that finishes the rows, the reading
// thread's or the second stage's once started, and nothing else may touch
// those rows until `rows` tells them; `rows` on the reading thread, with
// every row up to the count finished (and `finished` returned) before.
struct PngRowsSink {
  PngStagedRowsFn rows;
  PngFinishedFn finished;
  void* user;
};
// png_get_rgba_rows in two stages where this process may use more than one
// core: the calling thread inflates and checks; the finishing (copying,
// unfiltering, spreading, `finished`) is the second stage's once the caller
// starts it, from a call of sink->rows, with png_read_stage_start. The same
// result, the same lines and the same pixels as png_get_rgba_rows; on one
// core, until the stage starts, or when its start is refused, all of it on
// the calling thread.
[[nodiscard]] int png_get_rgba_rows_staged(PngState* png, uint8_t* out, const PngRowsSink* sink);
// Starts the second stage of the read that handed it to sink->rows, on an
// idle worker of the run's pool; called only during that call, once the
// caller has made every allocation it makes (the stage allocates nothing).
// True when it runs; false when it was asked for before, the read has one
// stage (one core, or rows too wide for the ring) or no worker took it: the
// rows are then finished on the reading thread, the same way.
[[nodiscard]] bool png_read_stage_start(PngReadStage* stage);
// 0, or -1 when the path cannot be opened for writing.
[[nodiscard]] int png_create_file(PngState* png, const char* path);
// Binds a file the caller has opened for binary writing (png_end_file closes
// it): 0, or -1 for a null file.
[[nodiscard]] int png_bind_file(PngState* png, FILE* file);
// 0, or a negative code when the stream cannot be made or written whole.
// Deflates on the saving thread and the run's pool's workers idle when the
// save begins (sys/pool.h).
[[nodiscard]] int png_write_image(PngState* png, uint32_t width, uint32_t height, uint8_t depth,
                                  uint8_t color_type, const uint8_t* data);
// Row data bytes (filter bytes included) per deflate segment: a picture with
// more is deflated in segments of this size, one zlib stream all the same.
constexpr uint64_t kPngSegmentSize = 256 * 1024;

// png_write_image with the number of agents given (the saving thread
// included: 1 to 16, no more than the segments; each agent past the first a
// task on the run's pool, one refused leaving its share to the others), for
// tests, which check that the bytes do not depend on it. png_write_image
// asks for the saving thread and every worker idle at that moment.
[[nodiscard]] int png_write_image_workers(PngState* png, uint32_t width, uint32_t height,
                                          uint8_t depth, uint8_t color_type, const uint8_t* data,
                                          uint32_t workers);
// A save begun while its rows are still being made (read top to bottom), for
// a picture of more than one segment (png_write_ahead_fits): begin writes the
// head and starts the workers (`workers` counts the agents as
// png_write_image_workers does), which compress only the segments whose rows
// have been told final; rows tells more rows final and writes, in order,
// every segment compressed so far, without waiting (a failure is kept, the
// workers stop, nothing more is written, and finish reports it); finish,
// once every row is final, writes the rest of the stream. The bytes are
// png_write_image's for the same picture, whatever the workers. Every buffer
// is allocated in begin, before any worker starts. Finish and abandon (the
// picture will not be complete) end the workers and free the save; a begin
// that fails has freed it already.
struct PngWriteAhead;
[[nodiscard]] bool png_write_ahead_fits(uint32_t width, uint32_t height);
[[nodiscard]] int png_write_ahead_begin(PngState* png, uint32_t width, uint32_t height,
                                        const uint8_t* data, uint32_t workers,
                                        PngWriteAhead** ahead);
void png_write_ahead_rows(PngWriteAhead* ahead, uint32_t rows);
[[nodiscard]] int png_write_ahead_finish(PngWriteAhead* ahead);
void png_write_ahead_abandon(PngWriteAhead* ahead);
// Closes the bound file: 0, or -1 when a flush or the close failed.
[[nodiscard]] int png_end_file(PngState* png);
// The text of a code of TARVEL_PNG_TEXTS; "Unknown error." for any other value.
[[nodiscard]] const char* png_error_text(int32_t code);

// The most pixels that data_bytes bytes of zlib data can unfold into for the
// rows png_open_read found: deflate gives at most 258 bytes for two bits
// (1032 bytes per byte), and every row costs its filter byte as well.
[[nodiscard]] uint64_t png_pixel_capacity(const PngState* png, uint64_t data_bytes);
