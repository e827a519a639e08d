// The one table of the image module's console lines (see report.h), and the
// tables that say which line each code of the JPEG decoder and the bitmap
// reader gives. The PNG branch names its line at each step, since the same
// PNG code can come from different steps with different lines.
#include "image/report.h"

#include "image/bmp.h"
#include "jpeg/jpeg.h"
#include "png/png.h"
#include "sys/console.h"

namespace {

struct LineText {
  ImageLine line;
  const char* format;
};

// The tool's lines byte for byte: logs and scripts read them, so their
// wording, odd as some of it is, is part of the output and is not tidied.
constexpr LineText kLines[] = {
    {IMAGE_LINE_NONE, ""},
    {IMAGE_LINE_PNG_INIT, "png_init error:%s\n"},
    {IMAGE_LINE_PNG_OPEN, "png_open_read error:%s\n"},
    {IMAGE_LINE_PNG_DEPTH, "pnglite: %d bits per channel not supported\n"},
    {IMAGE_LINE_PNG_COLOUR, "bogus color type %d\n"},
    // The text alone, then again with its prefix.
    {IMAGE_LINE_PNG_DATA, "%s\npng_get_data error:%s\n"},
    {IMAGE_LINE_NO_PIXELS, "%s\n"},
    {IMAGE_LINE_TOO_LARGE, "image too large:%ux%u\n"},
    {IMAGE_LINE_JPEG, "Error decoding jpeg\n"},
    {IMAGE_LINE_NO_BUFFER, "buf == null"},
    {IMAGE_LINE_OUT_OF_MEMORY, "out of memory\n"},
    {IMAGE_LINE_PNG_HEADER_LENGTH, "%d\n"},
    {IMAGE_LINE_PNG_COLOR_TYPE, "png->color_type:%d\n"},
    {IMAGE_LINE_PNG_BIT_DEPTH, "png->depth:%d\n"},
    {IMAGE_LINE_PNG_INTERLACE, "png->interlace_method:%d\n"},
    {IMAGE_LINE_PNG_COMPRESSION, "png->compression_method:%d\n"},
    {IMAGE_LINE_PNG_FILTER, "png->filter_method:%d\n"},
    {IMAGE_LINE_PNG_ZLIB, "%s\n"},
    {IMAGE_LINE_CHANGED, "changed while converted:"},
    {IMAGE_LINE_CANT_REMOVE, "can't remove:"},
    {IMAGE_LINE_NEWER_KEPT, "newer file kept as:"},
};
static_assert(sizeof kLines / sizeof kLines[0] == IMAGE_LINE_COUNT, "one text per line");

constexpr bool lines_in_order() {
  for (int32_t i = 0; i < IMAGE_LINE_COUNT; ++i) {
    if (kLines[i].line != i) return false;
  }
  return true;
}
static_assert(lines_in_order(), "the table is indexed by the line");

struct CodeLine {
  int32_t code;
  ImageLine line;
};

constexpr CodeLine kJpegLines[] = {
    {JPEG_OK, IMAGE_LINE_NONE},
    {JPEG_NOT_A_JPEG, IMAGE_LINE_JPEG},
    {JPEG_UNSUPPORTED, IMAGE_LINE_JPEG},
    {JPEG_OUT_OF_MEMORY, IMAGE_LINE_JPEG},
    {JPEG_TOO_LARGE, IMAGE_LINE_TOO_LARGE},
    {JPEG_SYNTAX_ERROR, IMAGE_LINE_JPEG},
};

// Bitmap failures print nothing of their own.
constexpr CodeLine kBmpLines[] = {
#define TARVEL_BMP_RESULT_LINE(name, value, text) {name, IMAGE_LINE_NONE},
    TARVEL_BMP_RESULTS(TARVEL_BMP_RESULT_LINE)
#undef TARVEL_BMP_RESULT_LINE
};

// The PNG layer's notes, in the order of PngNote.
constexpr CodeLine kPngNoteLines[] = {
    {PNG_NOTE_NONE, IMAGE_LINE_NONE},
    {PNG_NOTE_HEADER_LENGTH, IMAGE_LINE_PNG_HEADER_LENGTH},
    {PNG_NOTE_COLOR_TYPE, IMAGE_LINE_PNG_COLOR_TYPE},
    {PNG_NOTE_DEPTH, IMAGE_LINE_PNG_BIT_DEPTH},
    {PNG_NOTE_INTERLACE, IMAGE_LINE_PNG_INTERLACE},
    {PNG_NOTE_COMPRESSION, IMAGE_LINE_PNG_COMPRESSION},
    {PNG_NOTE_FILTER, IMAGE_LINE_PNG_FILTER},
    {PNG_NOTE_ZLIB, IMAGE_LINE_PNG_ZLIB},
};
static_assert(sizeof kPngNoteLines / sizeof kPngNoteLines[0] == PNG_NOTE_ZLIB + 1,
              "every PNG note has its line");

#define TARVEL_COUNT_RESULT(name, value, text) +1
static_assert(sizeof kJpegLines / sizeof kJpegLines[0] ==
                  0 TARVEL_JPEG_RESULTS(TARVEL_COUNT_RESULT),
              "every JPEG result has its line");
#undef TARVEL_COUNT_RESULT

template <size_t N>
ImageLine find_line(const CodeLine (&table)[N], int32_t code, ImageLine otherwise) {
  for (const CodeLine& c : table) {
    if (c.code == code) return c.line;
  }
  return otherwise;
}

}  // namespace

ImageLine image_jpeg_line(int32_t jpeg_code) {
  return find_line(kJpegLines, jpeg_code, IMAGE_LINE_JPEG);
}

ImageLine image_bmp_line(int32_t bmp_code) {
  return find_line(kBmpLines, bmp_code, IMAGE_LINE_NONE);
}

ImageLine image_png_note_line(int32_t note) {
  return find_line(kPngNoteLines, note, IMAGE_LINE_NONE);
}

void image_report_png_note(const PngState* png) {
  const ImageLine line = image_png_note_line(png->note);
  if (line == IMAGE_LINE_PNG_ZLIB) {
    if (png->note_text != nullptr) console_printf(kLines[line].format, png->note_text);
    return;
  }
  image_report(line, png->note_value);
}

void image_report(ImageLine line, int64_t value, uint32_t height) {
  if (line <= IMAGE_LINE_NONE || line >= IMAGE_LINE_COUNT) return;
  const char* const format = kLines[line].format;
  switch (line) {
    case IMAGE_LINE_PNG_INIT:
    case IMAGE_LINE_PNG_OPEN:
      console_printf(format, png_error_text(static_cast<int>(value)));
      return;
    case IMAGE_LINE_PNG_DATA:
      console_printf(format, png_error_text(static_cast<int>(value)),
                     png_error_text(static_cast<int>(value)));
      return;
    case IMAGE_LINE_PNG_DEPTH:
    case IMAGE_LINE_PNG_COLOUR:
    case IMAGE_LINE_PNG_HEADER_LENGTH:
    case IMAGE_LINE_PNG_COLOR_TYPE:
    case IMAGE_LINE_PNG_BIT_DEPTH:
    case IMAGE_LINE_PNG_INTERLACE:
    case IMAGE_LINE_PNG_COMPRESSION:
    case IMAGE_LINE_PNG_FILTER:
      console_printf(format, static_cast<int>(value));
      return;
    case IMAGE_LINE_PNG_ZLIB:
      return;  // image_report_png_note's
    case IMAGE_LINE_NO_PIXELS:
      console_printf(format, png_error_text(PNG_NO_PIXELS));
      return;
    case IMAGE_LINE_TOO_LARGE:
      console_printf(format, static_cast<unsigned>(value), static_cast<unsigned>(height));
      return;
    case IMAGE_LINE_CHANGED:
    case IMAGE_LINE_CANT_REMOVE:
    case IMAGE_LINE_NEWER_KEPT:
      return;  // image_report_path's
    default:
      console_text(format);
      return;
  }
}

void image_report_path(ImageLine line, const char* path) {
  if (line != IMAGE_LINE_CHANGED && line != IMAGE_LINE_CANT_REMOVE &&
      line != IMAGE_LINE_NEWER_KEPT) {
    return;
  }
  console_text(kLines[line].format);
  console_path(path);
  console_text("\n");
}
