// The image module: the in-memory image record, whole-file loading, format
// recognition by signature, the PNG, JPEG and bitmap branches, and saving as
// PNG. An operation that can fail returns 0 on success and -1 on failure,
// unless it says otherwise (an allocation or a load gives null, the size
// check false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "jpeg/jpeg.h"
#include "png/png.h"
#include "sys/platform.h"

enum ImageFormat : int32_t {
  IMAGE_BMP = 1,
  IMAGE_JPEG = 2,
  IMAGE_PNG = 3,
};

// width x height pixels of R, G, B, A bytes, rows from the top, no gaps.
struct Image {
  int32_t format;   // what the file was read as (ImageFormat)
  int32_t width;
  int32_t height;
  uint8_t* pixels;  // owned; released by image_free
  // The pixels are the output's: the conversion's pass has been made on every
  // row (image_finish_pass sets it). image_save_file saves nothing else.
  bool converted;
};

// The size rule. A picture whose RGBA buffer is at most kImageSizeFloor bytes
// (4096 x 4096 pixels) is never refused for the size of its file; above it, a
// picture that needs more than the file's bytes could possibly describe (each
// format gives its own capacity in pixels) is refused before anything that
// grows with it is allocated. The JPEG decoder, which holds its frame
// against the file itself, keeps the one value.
constexpr uint64_t kImageSizeFloor = kJpegSizeFloor;

struct MemoryReader {
  uint32_t position;
  uint32_t size;
  const uint8_t* data;
};

// The file a picture was read from, as it was when it was opened. A save
// given it replaces nothing unless that path still holds that version.
struct ImageSource {
  const char* path;
  PlatformFileStamp stamp;
  // Where the file system's clock is coarse (a modification time of whole
  // milliseconds: FAT's two seconds, exFAT's ten milliseconds or more), a
  // rewrite of the same size within one tick keeps the stamp; the bytes
  // read are then also kept as a 64-bit digest, against which a save holds
  // the file at the path (image_source_holds_read).
  bool coarse;
  uint64_t digest;
};

// True when the file at source.path is, as far as can be told, the version
// read: its stamp is that version's, and where the clock is coarse its bytes
// give the digest of the bytes read (it is read again for that).
[[nodiscard]] bool image_source_holds_read(const ImageSource& source);

// The pass a conversion makes over the pixels between load and save: `count`
// RGBA pixels from p, each changed in place on its own.
using ImagePixelsFn = void (*)(uint8_t* p, uint64_t count);
// Whether the output may be written at all: asked once, without a line,
// before a save begins during the load (may_begin), and once more, with its
// line, just before the rename (may_replace).
using ImageMayBeginFn = bool (*)(void* user);

enum ImageSaveState : int32_t {
  IMAGE_SAVE_NONE = 0,   // not begun: the picture is saved after the load
  IMAGE_SAVE_READY,      // may begin once the first rows are final
  IMAGE_SAVE_BEGUN,      // begun during the load, each row told it once final and passed
  IMAGE_SAVE_FAILED,     // begun and failed or abandoned (its temporary file is gone)
  IMAGE_SAVE_FINISHED,   // finished by image_save_file, whatever that gave
};

// A save's temporary file, from its making beside the output to its rename
// over it or its removal (image/save.cpp holds every step). The PNG writer's
// record holds the one open file.
struct ImageTemp {
  PngState png;      // png.file: the temporary file while it is open, else null
  bool replacing;    // a file stood at the output when the save began
  bool in_place;     // that file is the one read
  char path[4096];   // its name, once made: any output path the driver builds and more
};

// A save that may begin while the picture is still being read: a PNG or a
// colour JPEG of more than one deflate segment starts compressing its first
// rows while the later ones are inflated or decoded. It begins when the
// first rows are final, after every allocation of the read, so that the
// allocations come in the order of a save after the load. The caller fills
// the first five fields (and may fill `workers`); image_load_file decides
// whether it begins (never for other inputs, nor when may_begin says no or
// the temporary file cannot be made, which leaves the save to after the
// load); image_save_file finishes it; image_save_abandon ends one that will
// not be finished (the load failed, or the output is refused).
//
// The pass is taken in one place, image/save.cpp's one loop over rows, on
// each row once: during the load through image_save_finished, by the thread
// that made the row final (a PNG read's finisher, on its second stage once
// started; the JPEG decoder's thread), as soon as it is final and before the
// save or any other thread is told of it, whether the save began or not;
// after the load through image_finish_pass, on the rows the load did not
// make final one by one (a bitmap, a grey JPEG, a picture not written ahead).
struct ImageSave {
  const char* output;
  ImagePixelsFn pass;
  ImageMayBeginFn may_begin;
  // Asked just before the rename, once everything else passed; refused, it
  // has printed its line, and the save fails with nothing written.
  ImageMayBeginFn may_replace;
  void* user;
  // Agents of the save, the saving thread included; 0: it and the pool's
  // idle workers.
  uint32_t workers;
  // Kept by the image layer:
  int32_t state;  // the converting thread's
  const ImageSource* source;
  // Rows from the top that took the pass, written by the thread that
  // finishes rows (image_save_finished) and read after the load: 0 until
  // image_save_prepare.
  uint32_t rows_passed;
  uint32_t width;
  uint32_t height;
  uint8_t* pixels;
  ImageTemp temp;
  PngWriteAhead* ahead;
};

int32_t image_codecs_init();
// Whether a save begun with `idle` pool workers idle keeps one of them for a
// PNG read's second stage: when four or more are (image/save.cpp says why).
[[nodiscard]] constexpr bool image_save_keeps_stage(uint32_t idle) { return idle >= 4; }
// The agents of such a save, the saving thread included: every idle worker,
// less the one kept when `read_stage`. The bench's replay plays its saves by
// the same rule.
[[nodiscard]] constexpr uint32_t image_save_agents(uint32_t idle, bool read_stage) {
  return 1 + idle - (read_stage && image_save_keeps_stage(idle) ? 1 : 0);
}

// The one allocation function of a conversion: the file buffer, the pixel and
// work buffers, the converted pixels and the PNG layer's working memory all come
// from here. Null when the system (or an armed FAULT_ALLOC) refuses, after the
// line "out of memory", which so comes before whatever the refused step
// prints; a size of 0 still gives a distinct pointer. Release with
// image_release.
[[nodiscard]] void* image_alloc(size_t size);
void image_release(void* p);
// The whole plain file at path; with `source`, also its path and stamp as
// opened.
[[nodiscard]] uint8_t* load_whole_file(const char* path, int32_t* size,
                                       ImageSource* source = nullptr);
// With `save` (and `source`), the save may begin during the decode (see
// ImageSave).
[[nodiscard]] int32_t image_load_file(Image* image, const char* path,
                                      ImageSource* source = nullptr, ImageSave* save = nullptr);
[[nodiscard]] int32_t image_decode(Image* image, const uint8_t* data, int32_t size,
                                   ImageSave* save = nullptr, const ImageSource* source = nullptr);
// Saves as PNG through a temporary file renamed over path. With `source`
// (what image_load_file gave), the save is refused, after the line
// "changed while converted:" and the source's path, when the file at the
// source's path is no longer the version read; a file saved at path in the
// meantime is left as it is. A temporary file that cannot be removed after
// a failure is named ("can't remove:" and its path). 0, or -1; the driver
// then prints its "can't save:" line.
// With a `save` begun during the load, the stream it began is finished
// (path is its output); one that failed gives -1 at once.
[[nodiscard]] int32_t image_save_file(const Image* image, const char* path,
                                      const ImageSource* source = nullptr,
                                      ImageSave* save = nullptr);
// Ends a save begun during the load that will not be finished: its workers
// stop and its temporary file is removed (or named). Nothing for any other.
void image_save_abandon(ImageSave* save);
// For the PNG and JPEG branches: readies `save` for the width x height RGBA
// picture whose pixels are being made in `pixels` (its rows take the pass as
// they are final), and for a save written ahead when it fits (see ImageSave).
void image_save_prepare(ImageSave* save, const ImageSource* source, uint32_t width,
                        uint32_t height, uint8_t* pixels);
// Rows [from, to) of the prepared picture are final: the save's pass, if
// any, is taken on them (PngFinishedFn's shape). On the thread that made
// them final, before anything is told of them.
void image_save_finished(uint32_t from, uint32_t to, void* save);
// For the JPEG branch: rows from the top now final, and passed. The first
// call begins the save if it can; once begun, the rows go to the save.
void image_save_rows(uint32_t rows, void* save);
// For the PNG branch's two-stage read (PngStagedRowsFn's shape): as
// image_save_rows, and the first call, once the save has made what it makes,
// starts the read's second stage (`stage`), whose overlap it wants.
void image_save_png_rows(uint32_t rows, PngReadStage* stage, void* save);
// After the load: takes `pass` (the save's) on every row of `image` that did
// not take it during the load (all of them without `save`), through
// image_save_finished's one loop, and marks the image converted.
void image_finish_pass(Image* image, const ImageSave* save, ImagePixelsFn pass);
int32_t image_free(Image* image);

// The width and height the first bytes of a file claim, read without
// decoding anything (a PNG's IHDR, a bitmap's header, a JPEG's frame header
// among its first segments), for a run that plans how many files it holds
// at once. False when the bytes show none of them; nothing is checked.
[[nodiscard]] bool image_peek_size(const uint8_t* data, int32_t size, uint32_t* width,
                                   uint32_t* height);

// The one size check of every branch, made once width and height are known
// and before any buffer that grows with them. capacity: the most pixels the
// file's bytes can describe. False, after the refusal line, for a side of 0
// ("Image width or height is zero."), a side negative as an int32, RGBA pixels
// beyond 32 bits, or a picture above the floor that exceeds the capacity
// ("image too large:%ux%u"); else true with the RGBA buffer's bytes.
[[nodiscard]] bool image_check_size(uint32_t width, uint32_t height, uint64_t capacity,
                                    uint64_t* bytes);

// The read function handed to the PNG layer; see png/png.h. Delivers what is
// left when elem_size x count runs past the end, without moving the position.
uint32_t memory_read(void* dst, uint32_t elem_size, uint32_t count, void* user);
// The rewind handed to the PNG layer with it (png/png.h), for a reader that
// png_open_read began at position 0: the position set, false past the end.
bool memory_rewind(uint64_t position, void* user);
