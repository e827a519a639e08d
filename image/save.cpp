// Saving an image as an 8-bit RGBA PNG without ever losing what stood at the
// output path: the stream goes to a new temporary file in the output's own
// folder (created exclusively and privately by the platform layer, which also
// removes it if a signal ends the process), every step (create, write, sync,
// close) is checked, the file gets the output's owner and permissions only
// once complete, and only a complete, closed file is renamed over the output,
// and only while the file read is still the version read (its bytes held to
// those read where the clock is coarse) and the caller's may_replace agrees.
// On any failure the temporary file is removed (or named, when it cannot be)
// and the output path is left exactly as it was. A save may also begin
// during the load of a PNG or a colour JPEG (image_save_prepare,
// image_save_rows and, for a PNG's two-stage read, image_save_png_rows, which also starts the read's second
// stage): the output is looked at and the temporary file made then, the
// stream is written as the rows become final, and image_save_file finishes
// it with the same checks and the same rename. The conversion's pass is
// taken here too, in one loop (pass_rows): on each row as the load makes it
// final (image_save_finished) and on the rest after the load
// (image_finish_pass).
#include <cstdio>

#include "image/image.h"
#include "image/report.h"
#include "png/png.h"
#include "sys/fault.h"
#include "sys/platform.h"
#include "sys/pool.h"

namespace {

// The one end of a temporary file that will not be put in place: closed if
// still open (nothing of it is kept, so the close is not asked about), then
// removed, or named when it cannot be. -1, the save's result.
int32_t temp_discard(ImageTemp* temp) {
  if (temp->png.file != nullptr) {
    std::fclose(temp->png.file);
    temp->png.file = nullptr;
  }
  if (!platform_temp_remove(temp->path)) image_report_path(IMAGE_LINE_CANT_REMOVE, temp->path);
  return -1;
}

// Makes the temporary file beside `output` after the one look at the output
// a save takes: whether a file stands there (it is then replaced, and the
// new one reaches the disk before the rename, so that a power cut leaves the
// old picture or the new one, never neither), and whether that file is the
// one read (converted in place). Told once, from one look: were the output
// looked at again later, a file renamed over it in between would pass for a
// different output, and be replaced without the check of the source. The
// file is bound to the PNG writer, which hands it to the disk as it goes
// when it will be synced. False when the file cannot be made.
bool temp_create(ImageTemp* temp, const char* output, const ImageSource* source) {
  PlatformFileStamp existing{};
  temp->replacing = platform_stamp_path(output, &existing);
  temp->in_place =
      temp->replacing && source != nullptr && platform_same_file(existing, source->stamp);
  FILE* file = platform_temp_create(output, temp->path, sizeof temp->path);
  if (file == nullptr) return false;
  // A file that is open binds.
  (void)png_bind_file(&temp->png, file);
  temp->png.write_behind = temp->replacing;
  return true;
}

bool save_may_replace(const ImageSave* save) {
  return save == nullptr || save->may_replace == nullptr || save->may_replace(save->user);
}

// A conversion put at an output that is not the file read. The caller's last
// word is on what stands at the output as it looks, and only that is
// replaced: nothing, or that version of a plain file (the rename swaps the
// names and swaps back if it took another). A file saved there after the
// look makes the save look again, so that a file that lands at another
// input's name between the look and the rename is refused as it would have
// been before it. A few looks at most; then the rename replaces whatever
// stands there, as it did before there was a look.
constexpr int kPlaceLooks = 8;

int32_t temp_place(ImageTemp* temp, const char* path, const ImageSave* save) {
  for (int look = 0;; ++look) {
    PlatformFileStamp seen{};
    const bool there = platform_stamp_path(path, &seen);
    if (!save_may_replace(save)) return temp_discard(temp);
    if (look == 0 && fault_injected(FAULT_RENAME)) return temp_discard(temp);
    fault_placing(path);
    PlatformReplace placed;
    if (look == kPlaceLooks || (there && !seen.regular)) {
      placed = platform_replace_file(temp->path, path, nullptr, temp->replacing);
    } else if (there) {
      placed = platform_replace_file(temp->path, path, &seen, temp->replacing);
    } else {
      placed = platform_place_file(temp->path, path, temp->replacing);
    }
    if (placed == PLATFORM_REPLACED) return 0;
    if (placed == PLATFORM_REPLACE_STRANDED) {
      // The file taken from the output could not be put back: it is kept, and named.
      image_report_path(IMAGE_LINE_NEWER_KEPT, temp->path);
      return -1;
    }
    if (placed != PLATFORM_REPLACE_CHANGED) return temp_discard(temp);
  }
}

// What every save does once its stream is written (or failed): settles,
// syncs and closes the temporary file, then puts it in place if the file read
// is still the version read and the save's may_replace, if any, agrees; on
// any failure the file is discarded.
int32_t temp_put_in_place(ImageTemp* temp, const char* path, const ImageSource* source,
                          const ImageSave* save, int written) {
  FILE* const file = temp->png.file;
  const int settled = written == PNG_NO_ERROR ? platform_temp_settle(file, path) : -1;
  const int synced = settled == 0 && temp->replacing ? platform_temp_sync(file) : settled;
  // The file is closed whatever the write gave, so that it can be removed.
  const int closed = png_end_file(&temp->png);
  if (written != PNG_NO_ERROR || synced != 0 || closed != 0) return temp_discard(temp);

  // The file read must still be the version read; in place, the rename
  // itself looks again as it happens, so that nothing saved since is lost.
  if (source != nullptr && !image_source_holds_read(*source)) {
    image_report_path(IMAGE_LINE_CHANGED, source->path);
    return temp_discard(temp);
  }
  if (!temp->in_place) return temp_place(temp, path, save);
  // The caller's last word on what stands at the output now.
  if (!save_may_replace(save)) return temp_discard(temp);
  if (fault_injected(FAULT_RENAME)) return temp_discard(temp);
  fault_placing(path);
  const PlatformReplace replaced =
      platform_replace_file(temp->path, path, &source->stamp, temp->replacing);
  if (replaced == PLATFORM_REPLACE_CHANGED || replaced == PLATFORM_REPLACE_STRANDED) {
    image_report_path(IMAGE_LINE_CHANGED, source->path);
    if (replaced == PLATFORM_REPLACE_CHANGED) return temp_discard(temp);
    // The newer file could not be put back: it is kept, and named.
    image_report_path(IMAGE_LINE_NEWER_KEPT, temp->path);
    return -1;
  }
  if (replaced != PLATFORM_REPLACED) return temp_discard(temp);
  return 0;
}

}  // namespace

void image_save_prepare(ImageSave* save, const ImageSource* source, uint32_t width, uint32_t height,
                        uint8_t* pixels) {
  save->state = IMAGE_SAVE_NONE;
  save->source = source;
  save->width = width;
  save->height = height;
  save->pixels = pixels;
  save->rows_passed = 0;
  if (save->output == nullptr || save->pass == nullptr || !png_write_ahead_fits(width, height)) {
    return;
  }
  save->state = IMAGE_SAVE_READY;
}

namespace {

// The one loop that takes a pass: rows [from, to) of width-pixel RGBA rows.
void pass_rows(ImagePixelsFn pass, uint8_t* pixels, uint64_t width, uint32_t from, uint32_t to) {
  if (to > from) pass(pixels + from * width * 4, (to - from) * width);
}

// The save's agents: the saving thread and the pool's workers idle now,
// less one left for a PNG read's second stage, which the save starts after
// its begin, when four or more are idle. With fewer, the save takes them
// all: the deflate is the larger part by far, and the read then finishes
// its rows on its own thread (on two to four cores, a worker kept for the
// stage made the bench's PNGs up to 1.8x slower: it waits for rows most of
// the time, and a worker freed later cannot join a save under way).
uint32_t save_agents(bool read_stage) { return image_save_agents(pool_idle(), read_stage); }

void begin(ImageSave* save, bool read_stage) {
  save->state = IMAGE_SAVE_NONE;
  if (save->may_begin != nullptr && !save->may_begin(save->user)) return;
  // Made before anything is written, as a save after the load makes it;
  // one that cannot be made is left to the save after the load, which tries
  // again.
  if (!temp_create(&save->temp, save->output, save->source)) return;
  const uint32_t agents = save->workers != 0 ? save->workers : save_agents(read_stage);
  const int begun = png_write_ahead_begin(&save->temp.png, save->width, save->height,
                                          save->pixels, agents, &save->ahead);
  if (begun != PNG_NO_ERROR) {
    // As a save after the load whose write failed: closed, removed.
    save->state = IMAGE_SAVE_FAILED;
    (void)temp_put_in_place(&save->temp, save->output, save->source, nullptr, begun);
    return;
  }
  save->state = IMAGE_SAVE_BEGUN;
}

// Rows told final (and passed): the first call begins the save; once begun,
// the rows go to it. True for the first call.
bool tell_save(ImageSave* save, uint32_t rows, bool read_stage) {
  const bool first = save->state == IMAGE_SAVE_READY;
  if (first) begin(save, read_stage);
  if (save->state == IMAGE_SAVE_BEGUN) png_write_ahead_rows(save->ahead, rows);
  return first;
}

}  // namespace

void image_save_finished(uint32_t from, uint32_t to, void* user) {
  auto* save = static_cast<ImageSave*>(user);
  if (save->pass == nullptr || save->pixels == nullptr) return;
  pass_rows(save->pass, save->pixels, save->width, from, to);
  save->rows_passed = to;
}

void image_save_rows(uint32_t rows, void* user) {
  (void)tell_save(static_cast<ImageSave*>(user), rows, false);
}

void image_save_png_rows(uint32_t rows, PngReadStage* stage, void* user) {
  // The read's second stage starts once the save has made everything it
  // makes, whether its write began or not (the stage speeds the read either
  // way); a refused start leaves the rows to the reading thread.
  if (tell_save(static_cast<ImageSave*>(user), rows, true)) (void)png_read_stage_start(stage);
}

void image_finish_pass(Image* image, const ImageSave* save, ImagePixelsFn pass) {
  const uint32_t from = save != nullptr ? save->rows_passed : 0;
  pass_rows(pass, image->pixels, static_cast<uint32_t>(image->width), from,
            static_cast<uint32_t>(image->height));
  image->converted = true;
}

void image_save_abandon(ImageSave* save) {
  if (save == nullptr || save->state != IMAGE_SAVE_BEGUN) return;
  png_write_ahead_abandon(save->ahead);
  save->ahead = nullptr;
  save->state = IMAGE_SAVE_FAILED;
  temp_discard(&save->temp);
}

int32_t image_save_file(const Image* image, const char* path, const ImageSource* source,
                        ImageSave* save) {
  image_codecs_init();
  if (!image->converted) return -1;
  // A save begun during the load that failed there, or one finished already.
  if (save != nullptr && (save->state == IMAGE_SAVE_FAILED || save->state == IMAGE_SAVE_FINISHED)) {
    return -1;
  }
  if (save != nullptr && save->state == IMAGE_SAVE_BEGUN) {
    save->state = IMAGE_SAVE_FINISHED;
    const int written = png_write_ahead_finish(save->ahead);
    save->ahead = nullptr;
    return temp_put_in_place(&save->temp, path, source, save, written);
  }

  ImageTemp temp{};
  if (!temp_create(&temp, path, source)) return -1;
  const int written = png_write_image(&temp.png, static_cast<uint32_t>(image->width),
                                      static_cast<uint32_t>(image->height), 8, 6, image->pixels);
  return temp_put_in_place(&temp, path, source, save, written);
}
