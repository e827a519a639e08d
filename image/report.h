// The image module's console lines: every line it prints is one of these,
// and which line each layer's result gives is written once, in report.cpp
// (its table of texts and its tables from the JPEG decoder's and the bitmap
// reader's codes). The texts are the tool's and stay byte for byte as they
// are, odd wording and the missing newline of IMAGE_LINE_NO_BUFFER included.
#pragma once

#include <cstdint>

enum ImageLine : int32_t {
  IMAGE_LINE_NONE = 0,   // nothing is printed
  IMAGE_LINE_PNG_INIT,   // the PNG layer refused its set-up (a PNG code)
  IMAGE_LINE_PNG_OPEN,   // png_open_read failed (a PNG code)
  IMAGE_LINE_PNG_DEPTH,  // more than 8 bits per channel (the depth)
  IMAGE_LINE_PNG_COLOUR, // neither RGB nor RGBA (the colour type)
  IMAGE_LINE_PNG_DATA,   // png_get_data failed (a PNG code): two lines
  IMAGE_LINE_NO_PIXELS,  // a side of 0
  IMAGE_LINE_TOO_LARGE,  // too large to hold or to believe (width, height)
  IMAGE_LINE_JPEG,       // the JPEG decoder failed
  IMAGE_LINE_NO_BUFFER,  // image_decode was given no data
  IMAGE_LINE_OUT_OF_MEMORY,  // an allocation of the conversion was refused
  // The PNG layer's notes (image_report_png_note), each before its result's
  // line:
  IMAGE_LINE_PNG_HEADER_LENGTH,  // IHDR's length, not 13 (the length)
  IMAGE_LINE_PNG_COLOR_TYPE,     // a palette (the colour type)
  IMAGE_LINE_PNG_BIT_DEPTH,      // neither 8 nor 16 bits (the depth)
  IMAGE_LINE_PNG_INTERLACE,      // interlaced (the method)
  IMAGE_LINE_PNG_COMPRESSION,    // not deflate (the method)
  IMAGE_LINE_PNG_FILTER,         // not the adaptive filters (the method)
  IMAGE_LINE_PNG_ZLIB,           // zlib's own message
  // Lines that end with a path (image_report_path):
  IMAGE_LINE_CHANGED,     // the input changed while converted (its path)
  IMAGE_LINE_CANT_REMOVE, // a temporary file that could not be removed
  IMAGE_LINE_NEWER_KEPT,  // the newer input, kept at the temporary name
  IMAGE_LINE_COUNT,
};

// The line a result of the JPEG decoder or the bitmap reader gives
// (IMAGE_LINE_NONE for success and for every bitmap failure, which is
// silent here: the tool's own "can't open:" line follows).
[[nodiscard]] ImageLine image_jpeg_line(int32_t jpeg_code);
[[nodiscard]] ImageLine image_bmp_line(int32_t bmp_code);

// Prints `line`. value: the PNG code, the depth or the colour type, or the
// width for IMAGE_LINE_TOO_LARGE, whose height is `height`.
// Lines that end with a path print nothing here.
void image_report(ImageLine line, int64_t value = 0, uint32_t height = 0);
// Prints the note a failing PNG read left (png/png.h: PngNote), if any: the
// line before the result's own.
struct PngState;
void image_report_png_note(const PngState* png);
// The line a PNG note gives (IMAGE_LINE_NONE for none).
[[nodiscard]] ImageLine image_png_note_line(int32_t note);
// Prints a line that ends with a path: its text, the path, a newline.
void image_report_path(ImageLine line, const char* path);
