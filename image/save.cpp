// Saving an image as an 8-bit RGBA PNG without ever losing what stood at the
// output path: the stream goes to a new temporary file in the output's own
// folder (created exclusively and privately by the platform layer, which also
// removes it if a signal ends the process), every step (create, write, sync,
// close) is checked, the file gets the output's owner and permissions only
// once complete, and only a complete, closed file is renamed over the output,
// and only while the file read is still the version read (its bytes held to
// those read where the clock is coarse) and the caller's may_replace agrees.
// On any failure the temporary file is removed (or named, when it cannot be)
// and the output path is left exactly as it was. A save may also begin during the load of a PNG
// or a colour JPEG (image_save_prepare and image_save_rows, called by those
// branches): the output is looked at and the temporary file made then, the
// stream is written as the rows become final, and image_save_file finishes
// it with the same checks and the same rename.
#include <cstdio>

#include "image/image.h"
#include "image/report.h"
#include "png/png.h"
#include "sys/fault.h"
#include "sys/platform.h"
#include "sys/pool.h"

namespace {

// Room for any output path the driver builds plus the temporary name.
constexpr size_t kTempPathCap = 4096;
static_assert(sizeof(ImageSave{}.temp) == kTempPathCap, "a save begun early holds any temporary name");

// After a failed save: the temporary file goes, or is named.
int32_t discard(const char* temp) {
  if (!platform_temp_remove(temp)) image_report_path(IMAGE_LINE_CANT_REMOVE, temp);
  return -1;
}

// The one look at the output a save takes: whether a file stands there (it
// is then replaced, and the new one reaches the disk before the rename, so
// that a power cut leaves the old picture or the new one, never neither),
// and whether that file is the one read (converted in place). Told once,
// from one look: were the output looked at again later, a file renamed over
// it in between would pass for a different output, and be replaced without
// the check of the source.
void look_at_output(const char* path, const ImageSource* source, bool* replacing,
                    bool* in_place) {
  PlatformFileStamp existing{};
  *replacing = platform_stamp_path(path, &existing);
  *in_place = *replacing && source != nullptr && platform_same_file(existing, source->stamp);
}

// What every save does once its stream is written (or failed): settles,
// syncs and closes the temporary file, then puts it in place if the file read
// is still the version read and the save's may_replace, if any, agrees.
int32_t put_in_place(const char* path, const ImageSource* source, const ImageSave* save,
                     FILE* file, PngState* png, const char* temp, int written, bool replacing,
                     bool in_place) {
  const int settled = written == PNG_NO_ERROR ? platform_temp_settle(file, path) : -1;
  const int synced = settled == 0 && replacing ? platform_temp_sync(file) : settled;
  // The file is closed whatever the write gave, so that it can be removed.
  const int closed = png_end_file(png);
  if (written != PNG_NO_ERROR || synced != 0 || closed != 0) return discard(temp);

  // The file read must still be the version read; in place, the rename
  // itself looks again as it happens, so that nothing saved since is lost.
  if (source != nullptr && !image_source_holds_read(*source)) {
    image_report_path(IMAGE_LINE_CHANGED, source->path);
    return discard(temp);
  }
  // The caller's last word on what stands at the output now.
  if (save != nullptr && save->may_replace != nullptr && !save->may_replace(save->user)) {
    return discard(temp);
  }
  const PlatformFileStamp* expected = in_place ? &source->stamp : nullptr;
  if (fault_injected(FAULT_RENAME)) return discard(temp);
  const PlatformReplace replaced = platform_replace_file(temp, path, expected, replacing);
  if (replaced == PLATFORM_REPLACE_CHANGED || replaced == PLATFORM_REPLACE_STRANDED) {
    image_report_path(IMAGE_LINE_CHANGED, source->path);
    if (replaced == PLATFORM_REPLACE_CHANGED) return discard(temp);
    // The newer file could not be put back: it is kept, and named.
    image_report_path(IMAGE_LINE_NEWER_KEPT, temp);
    return -1;
  }
  if (replaced != PLATFORM_REPLACED) return discard(temp);
  return 0;
}

// Binds the open temporary file to the PNG writer, which hands it to the
// disk as it goes when it will be synced (it replaces a file). On failure
// the file is closed and removed (or named), and false.
bool bind_temp(PngState* png, FILE* file, const char* temp, bool replacing) {
  if (png_bind_file(png, file) != 0) {
    std::fclose(file);
    discard(temp);
    return false;
  }
  png->write_behind = replacing;
  return true;
}

}  // namespace

void image_save_prepare(ImageSave* save, const ImageSource* source, uint32_t width,
                        uint32_t height, uint8_t* pixels) {
  save->state = IMAGE_SAVE_NONE;
  if (save->output == nullptr || save->pass == nullptr || !png_write_ahead_fits(width, height)) {
    return;
  }
  save->source = source;
  save->width = width;
  save->height = height;
  save->pixels = pixels;
  save->rows_passed = 0;
  save->sink = PngRowsSink{image_save_rows, save, nullptr, false};
  save->state = IMAGE_SAVE_READY;
}

namespace {

// The save's agents: the saving thread and the pool's workers idle now,
// less one left for a PNG read's second stage, which starts after the save.
uint32_t save_agents(const ImageSave* save) {
  const uint32_t idle = pool_idle();
  const uint32_t kept = save->sink.pass != nullptr && idle > 0 ? 1 : 0;
  return 1 + idle - kept;
}

void begin(ImageSave* save) {
  save->state = IMAGE_SAVE_NONE;
  if (save->may_begin != nullptr && !save->may_begin(save->user)) return;
  // Made before anything is written, as a save after the load makes it.
  look_at_output(save->output, save->source, &save->replacing, &save->in_place);
  save->file = platform_temp_create(save->output, save->temp, sizeof save->temp);
  // Left to the save after the load, which tries again.
  if (save->file == nullptr) return;
  if (!bind_temp(&save->png, save->file, save->temp, save->replacing)) {
    save->state = IMAGE_SAVE_FAILED;
    return;
  }
  const int begun = png_write_ahead_begin(&save->png, save->width, save->height, save->pixels,
                                          save->workers != 0 ? save->workers : save_agents(save),
                                          &save->ahead);
  if (begun != PNG_NO_ERROR) {
    // As a save after the load that failed there: closed, removed.
    (void)png_end_file(&save->png);
    save->state = IMAGE_SAVE_FAILED;
    discard(save->temp);
    return;
  }
  save->state = IMAGE_SAVE_BEGUN;
}

}  // namespace

void image_save_rows(uint32_t rows, void* user) {
  auto* save = static_cast<ImageSave*>(user);
  if (save->state == IMAGE_SAVE_READY) begin(save);
  if (save->state != IMAGE_SAVE_BEGUN) return;
  // The rows told in the call that began the save take the pass here; with
  // a PNG's reader, which takes it on every later row, none after.
  if (!save->sink.passing && rows > save->rows_passed) {
    const uint64_t row_pixels = save->width;
    save->pass(save->pixels + save->rows_passed * row_pixels * 4,
               (rows - save->rows_passed) * row_pixels);
    save->rows_passed = rows;
  }
  if (save->sink.pass != nullptr) save->sink.passing = true;
  png_write_ahead_rows(save->ahead, rows);
}

void image_save_abandon(ImageSave* save) {
  if (save == nullptr || save->state != IMAGE_SAVE_BEGUN) return;
  png_write_ahead_abandon(save->ahead);
  save->ahead = nullptr;
  // Nothing of it is kept, so its close is not asked about.
  std::fclose(save->file);
  save->state = IMAGE_SAVE_FAILED;
  discard(save->temp);
}

int32_t image_save_file(const Image* image, const char* path, const ImageSource* source,
                        ImageSave* save) {
  image_codecs_init();
  if (image->format != IMAGE_PNG) return -1;
  if (save != nullptr && save->state == IMAGE_SAVE_FAILED) return -1;
  if (save != nullptr && save->state == IMAGE_SAVE_BEGUN) {
    save->state = IMAGE_SAVE_FAILED;  // finished, whatever it gives
    const int written = png_write_ahead_finish(save->ahead);
    save->ahead = nullptr;
    return put_in_place(path, source, save, save->file, &save->png, save->temp, written,
                        save->replacing, save->in_place);
  }

  bool replacing = false;
  bool in_place = false;
  look_at_output(path, source, &replacing, &in_place);

  char temp[kTempPathCap];
  FILE* file = platform_temp_create(path, temp, sizeof temp);
  if (file == nullptr) return -1;

  PngState png{};
  if (!bind_temp(&png, file, temp, replacing)) return -1;
  const int written = png_write_image(&png, static_cast<uint32_t>(image->width),
                                      static_cast<uint32_t>(image->height), 8, 6,
                                      image->pixels);
  return put_in_place(path, source, save, file, &png, temp, written, replacing, in_place);
}
