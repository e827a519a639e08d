// The image module through its own operations: the PNG branch of image_decode
// against the public PNG suite and against damaged variants of its files,
// memory_read at its edges, whole-file loading, allocation failures in turn,
// and saving (read back with libpng).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/bmp.h"
#include "image/image.h"
#include "image/report.h"
#include "jpeg/jpeg.h"
#include "png/png.h"
#include "support/bytes.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "sys/fault.h"

namespace {

// Every file whose name ends in .png in this directory is decoded by the first test and compared
// with libpng's decode; the damage cases below take their base files from here too.
const std::string kSuite = std::string(TARVEL_CORPUS_DIR) + "/pngsuite";
// Serves as the prefix that expected_outcome checks and as the first eight bytes of each file that
// with_idat and set_ihdr rebuild.
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// The layer's fixed texts, by result code.
std::string layer_text(int code) {
  // Only the codes listed get a text. Any other code, such as 0 or -3, gives "?", so an
  // expectation built from it cannot equal a real line.
  switch (code) {
    case -1: return "Unknown file error.";
    case -2: return "No PNG header found. Are you sure this is a PNG?";
    case -4: return "Reached end of file.";
    case -5: return "CRC or chunk length error.";
    case -6: return "Could not allocate memory.";
    case -7: return "zlib reported an error.";
    case -8: return "Unknown filter method used in scanline.";
    case -9: return "The PNG is unsupported by pnglite, too bad for you!";
  }
  return "?";
}

// A refusal while the header is read is one line: the prefix, then the layer's text.
std::string open_failure(int code) { return "png_open_read error:" + layer_text(code) + "\n"; }
// A refusal while pixels are read prints the layer's text twice: alone, then after the prefix.
// PNG_CRC_ERROR gives "CRC or chunk length error.\npng_get_data error:CRC or chunk length
// error.\n".
std::string data_failure(int code) {
  return layer_text(code) + "\n" + "png_get_data error:" + layer_text(code) + "\n";
}

// Reports the first differing byte as pixel and channel.
void expect_same_pixels(const uint8_t* have, const std::vector<uint8_t>& want) {
  // first ends as the index of the first differing byte, or want.size() when all agree. have must
  // hold at least want.size() bytes.
  size_t first = 0;
  while (first < want.size() && have[first] == want[first]) ++first;
  // The message is streamed only when the check fails, so have[first] is read only below
  // want.size(). A first of 9 reports pixel 2, channel 1.
  EXPECT_EQ(first, want.size()) << "pixel " << first / 4 << " channel " << first % 4 << ": have "
                                << int(have[first]) << ", want " << int(want[first]);
}

// result is the code a call returns; out is everything it printed, compared byte for byte.
struct Outcome {
  int32_t result;
  std::string out;
};

// What image_decode must make of a file, worked out from the file's own bytes:
// the recognition test, the layer's header refusals in their order, then the
// module's depth and colour-type refusals. {0, ""} means "accepted".
Outcome expected_outcome(const std::string& b) {
  // Without the four-byte prefix the PNG branch is never chosen and nothing is printed, so the
  // other branches are expected to refuse the bytes silently.
  if (b.size() < 4 || b.compare(0, 4, "\x89PNG") != 0) return {-1, ""};
  // The prefix matches but the full signature cannot be read.
  if (b.size() < 8) return {-1, open_failure(PNG_EOF_ERROR)};
  if (b.compare(0, 8, kSignature) != 0) return {-1, open_failure(PNG_HEADER_ERROR)};
  // Twelve bytes are needed to reach the end of the first chunk's length field.
  if (b.size() < 12) return {-1, open_failure(PNG_EOF_ERROR)};
  const uint32_t length = uint32_t(get_be(b, 8, 4));
  // The layer prints the length as a signed number on a line of its own before refusing. A length
  // of 14 gives "14\n" and then the open line with the CRC text.
  if (length != 13) return {-1, std::to_string(int32_t(length)) + "\n" + open_failure(PNG_CRC_ERROR)};
  // The CRC covers 17 bytes from offset 12 (the chunk type and 13 data bytes) and is stored at
  // offset 29.
  if (b.size() < 12 + 17) return {-1, open_failure(PNG_EOF_ERROR)};
  if (png_chunk_crc(b.substr(12, 17)) != uint32_t(get_be(b, 29, 4))) return {-1, open_failure(PNG_CRC_ERROR)};
  // IHDR data starts at offset 16: width 16..19, height 20..23, depth 24, colour type 25,
  // interlace 28. Bytes 26 and 27 are not checked here.
  const int depth = uint8_t(b[24]);
  const int color = uint8_t(b[25]);
  const int interlace = uint8_t(b[28]);
  // A palette is refused before the depth is looked at, so a palette file of any depth gives only
  // this line.
  if (color == 3) return {-1, "png->color_type:3\n" + open_failure(PNG_NOT_SUPPORTED)};
  if (depth != 8 && depth != 16) {
    return {-1, "png->depth:" + std::to_string(depth) + "\n" + open_failure(PNG_NOT_SUPPORTED)};
  }
  if (interlace != 0) {
    return {-1, "png->interlace_method:" + std::to_string(interlace) + "\n" + open_failure(PNG_NOT_SUPPORTED)};
  }
  // Sixteen bits passes the layer's open but is refused by the module, with its own line and no
  // open line.
  if (depth > 8) return {-1, "pnglite: " + std::to_string(depth) + " bits per channel not supported\n"};
  // Any colour type other than 2 (RGB) and 6 (RGBA), such as 0 or 4, reaches here only at depth 8.
  if (color != 2 && color != 6) return {-1, "bogus color type " + std::to_string(color) + "\n"};
  return {0, ""};
}

// A record that a failed decode must leave exactly as it was.
uint8_t sentinel_byte;
// Each field differs from a zeroed record and pixels points at a static byte, so a decode that
// writes any field before failing is caught. Such a record must never be freed.
const Image kUntouched{77, 5, 6, &sentinel_byte, true};

void expect_untouched(const Image& image) {
  EXPECT_EQ(image.format, kUntouched.format);
  EXPECT_EQ(image.width, kUntouched.width);
  EXPECT_EQ(image.height, kUntouched.height);
  EXPECT_EQ(image.pixels, kUntouched.pixels);
  EXPECT_EQ(image.converted, kUntouched.converted);
}

struct Decoded {
  int32_t result;
  std::string out;
  Image image;
};

Decoded decode(const std::string& bytes) {
  // The record starts as kUntouched, so a failing decode can be checked against it afterwards.
  Decoded d{0, "", kUntouched};
  d.out = capture_stdout([&] {
    d.result = image_decode(&d.image, reinterpret_cast<const uint8_t*>(bytes.data()),
                            int32_t(bytes.size()));
  });
  return d;
}

// Checks a decode against its expected outcome and, when accepted, against
// libpng's pixels; releases what the decode gave.
void check_decode(const std::string& bytes, const Outcome& want, const std::string& reference) {
  // reference is the file that libpng decodes for the wanted pixels: the same bytes for suite
  // files, and the undamaged original for damage that must be skipped.
  Decoded got = decode(bytes);
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(got.out, want.out);
  if (got.result != 0) {
    expect_untouched(got.image);
    return;
  }
  RefPng ref;
  std::string error;
  ASSERT_TRUE(ref_png_decode(reference, &ref, &error)) << error;
  EXPECT_EQ(got.image.format, IMAGE_PNG);
  EXPECT_EQ(uint32_t(got.image.width), ref.width);
  EXPECT_EQ(uint32_t(got.image.height), ref.height);
  // Pixels are compared only when the sizes agree, because expect_same_pixels reads as many bytes
  // from the decode as libpng gave.
  if (uint32_t(got.image.width) == ref.width && uint32_t(got.image.height) == ref.height) {
    expect_same_pixels(got.image.pixels, ref.rgba);
  }
  // Reached only on success; a failed record still points at the sentinel byte.
  image_free(&got.image);
}

// Sorted, because readdir's order is unspecified. A missing directory gives an empty list, which
// the test refuses at once.
std::vector<std::string> suite_files() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(kSuite.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      // The size test leaves out a name that is just ".png".
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PngBranch, EverySuiteFileGetsItsOutcome) {
  const std::vector<std::string> names = suite_files();
  ASSERT_FALSE(names.empty()) << "no PNG files in " << kSuite;
  int accepted = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string bytes = read_file(kSuite + "/" + name);
    ASSERT_FALSE(bytes.empty());
    const Outcome want = expected_outcome(bytes);
    accepted += want.result == 0;
    // A suite file is its own reference.
    check_decode(bytes, want, bytes);
  }
  // The suite holds 8-bit RGB and RGBA files; a header parse that refused them
  // all would make the pixel comparison vacuous.
  EXPECT_GT(accepted, 0);
}

// --- Damaged variants of suite files -----------------------------------------

std::string suite(const std::string& name) { return read_file(kSuite + "/" + name); }

// When no chunk of the type exists, a failure is recorded and a default chunk is returned, so the
// case goes on and fails on its bytes.
PngChunk first_chunk(const std::string& bytes, const std::string& type) {
  for (const PngChunk& c : png_chunks(bytes)) {
    if (c.type == type) return c;
  }
  ADD_FAILURE() << "no " << type << " chunk";
  return {};
}

// The file rebuilt with one IDAT holding `zdata` in place of all its IDATs.
std::string with_idat(const std::string& bytes, const std::string& zdata) {
  // Chunks other than IDAT are copied whole (length, type, data and CRC: 12 bytes plus the data).
  // The first IDAT gives way to one chunk holding zdata, and any later IDATs are dropped.
  std::string out = kSignature;
  bool placed = false;
  for (const PngChunk& c : png_chunks(bytes)) {
    if (c.type == "IDAT") {
      if (!placed) out += png_make_chunk("IDAT", zdata);
      placed = true;
    } else {
      out += bytes.substr(c.offset, size_t{12} + c.length);
    }
  }
  return out;
}

std::string idat_stream(const std::string& bytes) {
  std::string z;
  for (const PngChunk& c : png_chunks(bytes)) {
    // offset + 8 skips the length and type fields, so the pieces join into one zlib stream.
    if (c.type == "IDAT") z += bytes.substr(c.offset + 8, c.length);
  }
  return z;
}

std::string deflate_all(const std::string& raw) {
  // compressBound gives room for the worst case. compress writes the real size back into size, and
  // only that many bytes are kept.
  std::vector<uint8_t> out(compressBound(uLong(raw.size())));
  uLongf size = uLongf(out.size());
  EXPECT_EQ(compress(out.data(), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size())), Z_OK);
  return std::string(reinterpret_cast<char*>(out.data()), size);
}

// The file must start with IHDR. Its 13 data bytes sit at 16..28, and everything from 33, after
// its CRC, is kept. Width and height are written big-endian.
std::string set_ihdr(const std::string& bytes, uint32_t width, uint32_t height) {
  std::string ihdr = bytes.substr(16, 13);
  ihdr.replace(0, 4, be_bytes(width, 4));
  ihdr.replace(4, 4, be_bytes(height, 4));
  return kSignature + png_make_chunk("IHDR", ihdr) + bytes.substr(33);
}

struct Damage {
  const char* name;
  const char* file;
  std::string (*make)(const std::string& bytes);
  // Expected lines given the damaged bytes; null: accepted, same pixels as the
  // undamaged file.
  std::string (*lines)(const std::string& damaged);
};

const Damage kDamages[] = {
    {"IDAT CRC wrong", "basn2c08.png",
     [](const std::string& b) {
       std::string d = b;
       const PngChunk c = first_chunk(b, "IDAT");
       // offset + 8 + length is the first byte of the chunk's CRC; flipping one bit of its last
       // byte leaves the data intact.
       d[c.offset + 8 + c.length + 3] ^= 0x01;
       return d;
     },
     [](const std::string&) { return data_failure(PNG_CRC_ERROR); }},
    {"ends after the last IDAT, before IEND", "basn6a08.png",
     [](const std::string& b) { return b.substr(0, first_chunk(b, "IEND").offset); },
     [](const std::string&) { return data_failure(PNG_FILE_ERROR); }},
    {"cut inside IDAT", "basn2c08.png",
     [](const std::string& b) {
       // Half of the data is kept, so the file ends inside the chunk.
       const PngChunk c = first_chunk(b, "IDAT");
       return b.substr(0, c.offset + 8 + c.length / 2);
     },
     [](const std::string&) { return data_failure(PNG_FILE_ERROR); }},
    {"IDAT length runs past the end", "basn2c08.png",
     [](const std::string& b) {
       std::string d = b;
       // A length far beyond the file's end must be refused as a file error, not read.
       d.replace(first_chunk(b, "IDAT").offset, 4, be_bytes(0xFFFFFFF0u, 4));
       return d;
     },
     [](const std::string&) { return data_failure(PNG_FILE_ERROR); }},
    {"row filter type 5", "basn2c08.png",
     [](const std::string& b) {
       // raw[0] is the filter byte of the first row, and PNG defines types 0 to 4 only. The stream
       // is deflated again, so the zlib and CRC checks still pass and only the filter is wrong.
       std::string raw = zlib_inflate(idat_stream(b));
       raw[0] = 5;
       return with_idat(b, deflate_all(raw));
     },
     [](const std::string&) { return data_failure(PNG_UNKNOWN_FILTER); }},
    {"zlib header damaged", "basn6a08.png",
     [](const std::string& b) {
       // Byte 1 of a zlib stream holds the header check, which makes the first two bytes a
       // multiple of 31. Adding one breaks it, so inflate fails and zlib's own message comes
       // first.
       std::string z = idat_stream(b);
       z[1] = char(z[1] + 1);
       return with_idat(b, z);
     },
     [](const std::string& d) { return zlib_message(idat_stream(d)) + "\n" + data_failure(PNG_ZLIB_ERROR); }},
    {"deflate block damaged", "basn2c08.png",
     [](const std::string& b) {
       std::string z = idat_stream(b);
       z[2] = char(0xFF);  // first block header: reserved block type 3
       return with_idat(b, z);
     },
     [](const std::string& d) { return zlib_message(idat_stream(d)) + "\n" + data_failure(PNG_ZLIB_ERROR); }},
    {"compressed data left over", "basn2c08.png",
     [](const std::string& b) { return set_ihdr(b, 32, 31); },
     [](const std::string&) { return data_failure(PNG_ZLIB_ERROR); }},
    {"first chunk length 14", "basn2c08.png",
     [](const std::string& b) {
       // The same refusal that expected_outcome works out for any first length other than 13.
       std::string d = b;
       d.replace(8, 4, be_bytes(14, 4));
       return d;
     },
     [](const std::string&) { return "14\n" + open_failure(PNG_CRC_ERROR); }},
    {"header cut short", "basn2c08.png", [](const std::string& b) { return b.substr(0, 20); },
     [](const std::string&) { return open_failure(PNG_EOF_ERROR); }},
    {"signature only", "basn2c08.png", [](const std::string& b) { return b.substr(0, 8); },
     [](const std::string&) { return open_failure(PNG_EOF_ERROR); }},
    {"three signature bytes", "basn2c08.png", [](const std::string& b) { return b.substr(0, 3); },
     [](const std::string&) { return std::string(); }},
    {"empty", "basn2c08.png", [](const std::string&) { return std::string(); },
     [](const std::string&) { return std::string(); }},
    {"too large: 2^32 bytes of pixels", "basn6a08.png",
     [](const std::string& b) { return set_ihdr(b, 65536, 16384); },
     [](const std::string&) { return std::string("image too large:65536x16384\n"); }},
    {"too large: width negative as int32", "basn2c08.png",
     [](const std::string& b) { return set_ihdr(b, 0x80000000u, 1); },
     [](const std::string&) { return std::string("image too large:2147483648x1\n"); }},
    {"too large: height negative as int32", "basn2c08.png",
     [](const std::string& b) { return set_ihdr(b, 1, 0xFFFFFFFFu); },
     [](const std::string&) { return std::string("image too large:1x4294967295\n"); }},
    {"ancillary chunk with a wrong CRC is skipped", "basn2c08.png",
     [](const std::string& b) {
       // The lowercase first letter makes the chunk ancillary. With a wrong CRC it must be
       // skipped, so the file decodes to the original's pixels.
       std::string text = png_make_chunk("tEXt", std::string("Comment\0x", 9));
       text.back() ^= 0x55;
       // Inserted right after IHDR's CRC, at offset 33.
       return b.substr(0, 33) + text + b.substr(33);
     },
     nullptr},
};

TEST(PngBranch, DamagedFilesGiveTheirLines) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    const std::string original = suite(d.file);
    ASSERT_FALSE(original.empty());
    const std::string damaged = d.make(original);
    // A case without lines must decode like the original, so the original serves as libpng's
    // reference.
    if (d.lines == nullptr) {
      check_decode(damaged, {0, ""}, original);
    } else {
      check_decode(damaged, {-1, d.lines(damaged)}, original);
    }
  }
}

// The one table of the module's lines, byte for byte, and which code of the
// JPEG decoder and of the bitmap reader gives which.
TEST(ImageReport, EveryLineIsTheToolsOwnBytes) {
  struct Case {
    ImageLine line;
    // value is signed and height unsigned, so a height above INT32_MAX (4000000000 here) prints as
    // an unsigned number.
    int64_t value;
    uint32_t height;
    std::string bytes;
  };
  // The no-buffer line is the only one without a newline. CHANGED prints nothing here and has a
  // line only through image_report_path.
  const Case cases[] = {
      {IMAGE_LINE_NONE, 0, 0, ""},
      {IMAGE_LINE_PNG_INIT, PNG_WRONG_ARGUMENTS, 0,
       "png_init error:" + std::string(png_error_text(PNG_WRONG_ARGUMENTS)) + "\n"},
      {IMAGE_LINE_PNG_OPEN, PNG_CRC_ERROR, 0, "png_open_read error:CRC or chunk length error.\n"},
      {IMAGE_LINE_PNG_DEPTH, 16, 0, "pnglite: 16 bits per channel not supported\n"},
      {IMAGE_LINE_PNG_COLOUR, 4, 0, "bogus color type 4\n"},
      {IMAGE_LINE_PNG_DATA, PNG_ZLIB_ERROR, 0,
       "zlib reported an error.\npng_get_data error:zlib reported an error.\n"},
      {IMAGE_LINE_NO_PIXELS, 0, 0, "Image width or height is zero.\n"},
      {IMAGE_LINE_TOO_LARGE, 70000, 4000000000u, "image too large:70000x4000000000\n"},
      {IMAGE_LINE_JPEG, 0, 0, "Error decoding jpeg\n"},
      {IMAGE_LINE_NO_BUFFER, 0, 0, "buf == null"},
      {IMAGE_LINE_OUT_OF_MEMORY, 0, 0, "out of memory\n"},
      {IMAGE_LINE_CHANGED, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(capture_stdout([&] { image_report(c.line, c.value, c.height); }), c.bytes);
  }
  // The lines that end with a path, and no path line from the others.
  struct PathCase {
    ImageLine line;
    std::string bytes;
  };
  // A line that has no path form, such as the JPEG line, prints nothing from image_report_path.
  const PathCase path_cases[] = {
      {IMAGE_LINE_CHANGED, "changed while converted:a/x.png\n"},
      {IMAGE_LINE_CANT_REMOVE, "can't remove:a/x.png\n"},
      {IMAGE_LINE_NEWER_KEPT, "newer file kept as:a/x.png\n"},
      {IMAGE_LINE_JPEG, ""},
  };
  for (const PathCase& c : path_cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(capture_stdout([&] { image_report_path(c.line, "a/x.png"); }), c.bytes);
  }
  // Only a frame too large gets its own line; every other JPEG failure shares the one decoding
  // line.
  EXPECT_EQ(image_jpeg_line(JPEG_OK), IMAGE_LINE_NONE);
  EXPECT_EQ(image_jpeg_line(JPEG_TOO_LARGE), IMAGE_LINE_TOO_LARGE);
  for (int32_t code : {JPEG_NOT_A_JPEG, JPEG_UNSUPPORTED, JPEG_OUT_OF_MEMORY, JPEG_SYNTAX_ERROR}) {
    EXPECT_EQ(image_jpeg_line(code), IMAGE_LINE_JPEG) << jpeg_result_text(code);
  }
  // Every bitmap code listed, failures included, maps to no line.
  for (int32_t code : {BMP_OK, BMP_UNSUPPORTED_COMPRESSION, BMP_TRUNCATED, BMP_BAD_PIXELS}) {
    EXPECT_EQ(image_bmp_line(code), IMAGE_LINE_NONE) << bmp_result_text(code);
  }
}

TEST(ImageDecode, RecognisesBySignatureOnly) {
  const std::string png = suite("basn2c08.png");
  struct Case {
    const char* name;
    std::string bytes;
    int32_t result;
  };
  // Recognition needs the whole signature: each prefix one byte short, a lone "B" and text are
  // refused with no line and leave the record alone.
  const Case cases[] = {
      {"PNG", png, 0},
      {"one byte short of the JPEG signature", std::string("\xFF\xD8", 2), -1},
      {"one byte short of the PNG signature", std::string("\x89PN", 3), -1},
      {"one byte of the bitmap signature", "B", -1},
      {"text", "hello, world", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.bytes);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.out, "");
    if (d.result == 0) {
      image_free(&d.image);
    } else {
      expect_untouched(d.image);
    }
  }
  Image image = kUntouched;
  // A null buffer is refused with its line (no newline) whatever size is given.
  const std::string out = capture_stdout([&] { EXPECT_EQ(image_decode(&image, nullptr, 8), -1); });
  EXPECT_EQ(out, "buf == null");
  expect_untouched(image);
}

// Whatever the JPEG decoder refuses, and wherever in the file, the branch
// lets go of the decoder's buffers before it returns: nothing of the failed
// picture is left in the decoder (its planes, its RGBA rows, its size).
TEST(JpegBranch, EveryFailureReleasesTheDecoder) {
  const std::string data = std::string(TARVEL_SOURCE_DIR) + "/tests/data/jpeg/";
  const std::string colour = read_file(data + "size_33x17_2x2.jpg");
  const std::string grey = read_file(data + "size_33x17_grey.jpg");
  ASSERT_GT(colour.size(), 200u);
  ASSERT_GT(grey.size(), 200u);
  // The frame claims 60000 x 60000 pixels: far more than the file describes.
  std::string huge = colour;
  // The first baseline frame marker. Its height is big-endian at +5 and +6 and its width at +7 and
  // +8; both are set to 60000.
  const size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (const size_t at : {sof + 5, sof + 7}) {
    huge[at] = char(0xEA);
    huge[at + 1] = char(0x60);
  }
  const struct {
    const char* name;
    std::string bytes;
    const char* lines;
  } cases[] = {
      {"colour, cut in the scan", colour.substr(0, colour.size() - 40), "Error decoding jpeg\n"},
      {"grey, cut in the scan", grey.substr(0, grey.size() - 40), "Error decoding jpeg\n"},
      {"a frame too large for its file", huge, "image too large:60000x60000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.bytes);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.out, c.lines);
    expect_untouched(d.image);
    // After any failure the decoder reports no image and a zero size, so nothing of the refused
    // picture remains in it.
    EXPECT_EQ(jpeg_image(), nullptr);
    EXPECT_EQ(jpeg_width(), 0);
    EXPECT_EQ(jpeg_height(), 0);
  }
}

// A record is saved only once converted: the pixels of a load as read are
// not the output's, and nothing is written for them.
TEST(ImageSaveFile, SavesOnlyAConvertedRecord) {
  TempDir dir;
  // Four by three RGBA pixels, four bytes each.
  std::vector<uint8_t> pixels(4 * 3 * 4, 200);
  Image image{IMAGE_PNG, 4, 3, pixels.data(), false};
  const std::string path = dir / "out.png";
  // Not converted: refused, and no file, not even a temporary one, is left.
  EXPECT_EQ(image_save_file(&image, path.c_str()), -1);
  EXPECT_EQ(list_tree(dir.path), std::vector<std::string>{});
  image.converted = true;
  EXPECT_EQ(image_save_file(&image, path.c_str()), 0);
  EXPECT_EQ(list_tree(dir.path), std::vector<std::string>{"out.png"});
}

// --- memory_read ---------------------------------------------------------------

TEST(MemoryRead, DeliversWhatIsLeftAndNeverRunsPastTheEnd) {
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    const char* name;
    uint32_t position;
    uint32_t elem_size;
    uint32_t count;
    bool skip;  // null destination
    uint32_t want_result;
    uint32_t want_position;
  };
  const Case cases[] = {
      {"inside", 2, 1, 5, false, 5, 7},
      {"exactly to the end", 4, 1, 6, false, 6, 10},
      {"one past the end", 4, 1, 7, false, 6, 4},
      {"at the end", 10, 1, 1, false, 0, 10},
      {"nothing asked", 3, 1, 0, false, 0, 3},
      {"near 2^32 from the start", 0, 1, 0xFFFFFFFFu, false, 10, 0},
      {"position + n wraps to 0 in 32 bits", 7, 1, 0xFFFFFFF9u, false, 3, 7},
      {"product wraps in 32 bits", 0, 2, 0x80000000u, false, 10, 0},
      {"skip inside", 1, 1, 8, true, 8, 9},
      {"skip past the end", 5, 1, 9, true, 5, 5},
      {"skip near 2^32", 9, 1, 0xFFFFFFF8u, true, 1, 9},
      {"elements of 4", 1, 4, 2, false, 8, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are position, size and data: ten bytes, read from c.position.
    MemoryReader reader{c.position, 10, data};
    uint8_t dst[16];
    // The destination is larger than any result, and 0xEE marks bytes that must stay unwritten.
    std::memset(dst, 0xEE, sizeof dst);
    // The result counts bytes, not elements: two elements of 4 from position 1 give 8. A request
    // that runs past the end delivers what is left but keeps the position, as "one past the end"
    // gives 6 and stays at 4. Wrapping sums must not pass as fitting, as 7 + 0xFFFFFFF9 wraps to 0
    // in 32 bits.
    EXPECT_EQ(memory_read(c.skip ? nullptr : dst, c.elem_size, c.count, &reader), c.want_result);
    EXPECT_EQ(reader.position, c.want_position);
    EXPECT_EQ(reader.size, 10u);
    if (!c.skip) {
      // Delivered bytes are the data's, and nothing beyond them is touched.
      for (uint32_t i = 0; i < c.want_result; ++i) EXPECT_EQ(dst[i], data[c.position + i]) << i;
      for (uint32_t i = c.want_result; i < sizeof dst; ++i) EXPECT_EQ(dst[i], 0xEE) << i;
    }
  }
}

// --- Loading whole files -----------------------------------------------------------

TEST(LoadWholeFile, RefusesWhatCannotBeReadWhole) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "three", "abc");
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
  // Sparse: one byte over the largest size an int32 holds, no blocks used.
  const std::string big = dir / "big";
  write_file(big, "");
  // The size no longer fits the int32 that load_whole_file reports, so it must be refused before
  // any buffer is asked for.
  ASSERT_EQ(truncate(big.c_str(), int64_t{INT32_MAX} + 1), 0);

  struct Case {
    const char* name;
    std::string path;
    bool loads;
    std::string bytes;
    bool allocates_nothing;  // refused before any buffer is asked for
  };
  // allocates_nothing false only skips the count check; it does not claim an allocation.
  const Case cases[] = {
      {"missing", dir / "missing", false, "", true},
      {"folder", dir / "folder", false, "", false},
      {"above INT32_MAX", big, false, "", true},
      {"empty", dir / "empty", true, "", false},
      {"three bytes", dir / "three", true, "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -7 shows that a refusal leaves the size as it was.
    int32_t size = -7;
    // Armed at 0, no allocation fails; the calls are only counted.
    fault_arm(FAULT_ALLOC, 0);
    uint8_t* data = load_whole_file(c.path.c_str(), &size);
    if (!c.loads) {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(size, -7);
      if (c.allocates_nothing) {
        EXPECT_EQ(fault_calls(FAULT_ALLOC), 0);
      }
      // The same refusals through image_load_file print nothing and leave the record alone.
      Image image = kUntouched;
      const std::string out =
          capture_stdout([&] { EXPECT_EQ(image_load_file(&image, c.path.c_str()), -1); });
      EXPECT_EQ(out, "");
      expect_untouched(image);
      continue;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size_t(size)), c.bytes);
    // An empty file still loads, with a non-null buffer and size 0, and must be released like any
    // other.
    image_release(data);
  }
}

TEST(ImageLoadFile, EveryAllocationFailingInTurnIsACleanFailure) {
  for (const char* name : {"basn2c08.png", "basn6a08.png"}) {
    SCOPED_TRACE(name);
    const std::string path = kSuite + "/" + name;
    image_codecs_init();  // the layer's one-time set-up stays out of the count
    Image image{};
    // A run without failures counts the allocations that the loop below fails one by one.
    fault_arm(FAULT_ALLOC, 0);
    ASSERT_EQ(image_load_file(&image, path.c_str()), 0);
    image_free(&image);
    const int32_t allocations = fault_calls(FAULT_ALLOC);
    // At least the file buffer and the pixel buffer.
    ASSERT_GE(allocations, 2);
    for (int32_t n = 1; n <= allocations; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      Image failed = kUntouched;
      // The n-th allocation through the seam fails and the others succeed.
      fault_arm(FAULT_ALLOC, n);
      std::string out = capture_stdout([&] { EXPECT_EQ(image_load_file(&failed, path.c_str()), -1); });
      expect_untouched(failed);
      // Every refusal names memory first; the module's own buffers add
      // nothing, the layer's working memory its text.
      const std::string memory = "out of memory\n";
      // Only three outputs are allowed: the memory line alone, or followed by the layer's memory
      // text from its open or from its data read.
      EXPECT_TRUE(out == memory || out == memory + data_failure(PNG_MEMORY_ERROR) ||
                  out == memory + open_failure(PNG_MEMORY_ERROR))
          << out;
    }
    // One past the count never fires, so the load must succeed. A fault count larger than the
    // clean run's would fail here.
    fault_arm(FAULT_ALLOC, allocations + 1);
    EXPECT_EQ(image_load_file(&image, path.c_str()), 0);
    image_free(&image);
    fault_disarm_all();
  }
}

// --- Saving ----------------------------------------------------------------------------

TEST(ImageSaveFile, WritesExactlyIhdrIdatIendThatReadBackAsRgba) {
  TempDir dir;
  struct Case {
    int32_t width;
    int32_t height;
  };
  for (const Case& c : {Case{1, 1}, Case{7, 5}, Case{300, 2}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::vector<uint8_t> pixels(size_t(c.width) * c.height * 4);
    // Bytes that vary from pixel to pixel and channel to channel, so a swapped or shifted byte
    // shows.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 + i / 7);
    // converted must be true, or the save refuses the record.
    const Image image{IMAGE_PNG, c.width, c.height, pixels.data(), true};
    const std::string path = dir / "out.png";
    ASSERT_EQ(image_save_file(&image, path.c_str()), 0);
    EXPECT_EQ(list_tree(dir.path), std::vector<std::string>{"out.png"});

    const std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(0, 8), kSignature);
    std::vector<std::string> types;
    // The chunks start after the signature; end follows the last chunk, so trailing bytes show as
    // a mismatch with the file size.
    size_t end = 8;
    for (const PngChunk& chunk : png_chunks(bytes)) {
      types.push_back(chunk.type);
      // A chunk's CRC covers its type and data, starting four bytes after its offset.
      EXPECT_EQ(chunk.crc, png_chunk_crc(bytes.substr(chunk.offset + 4, size_t{4} + chunk.length)))
          << chunk.type;
      end = chunk.offset + size_t{12} + chunk.length;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(end, bytes.size()) << "bytes after the last chunk";

    RefPng ref;
    std::string error;
    ASSERT_TRUE(ref_png_decode(bytes, &ref, &error)) << error;
    EXPECT_EQ(ref.width, uint32_t(c.width));
    EXPECT_EQ(ref.height, uint32_t(c.height));
    // The output is 8-bit RGBA (colour type 6) and not interlaced, whatever the size.
    EXPECT_EQ(ref.bit_depth, 8);
    EXPECT_EQ(ref.color_type, 6);
    EXPECT_EQ(ref.interlace, 0);
    ASSERT_EQ(ref.rgba.size(), pixels.size());
    expect_same_pixels(ref.rgba.data(), pixels);
  }
}

}  // namespace
