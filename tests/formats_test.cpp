// Every input format through the built tool: JPEG colour and grey files end to
// end (console bytes, exit status, pixels close to an independent decoder's,
// alpha = max(R, G, B)), refusals with their lines, recognition by content
// rather than by name, and the whole public corpus, each file either
// converted into a valid RGBA PNG or refused with known lines.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console.h"
#include "support/files.h"
#include "support/jpeg_reference.h"
#include "support/png_checks.h"
#include "support/png_reference.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

const std::string kJpegData = TARVEL_SOURCE_DIR "/tests/data/jpeg/";
const std::string kCorpus = TARVEL_CORPUS_DIR;


std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }


TEST(ToolJpeg, ConvertsColourAndGreyCloseToAnIndependentDecoder) {
  struct Case {
    const char* fixture;
    double min_psnr;
  };
  // No subsampling: the decoders differ only by inverse-DCT rounding.
  for (const Case& c : {Case{"smooth_1x1.jpg", 45}, Case{"smooth_grey.jpg", 45},
                        Case{"smooth_2x2.jpg", 30}, Case{"size_7x300_grey.jpg", 45}}) {
    SCOPED_TRACE(c.fixture);
    TempDir dir;
    const std::string file = read_file(kJpegData + c.fixture);
    ASSERT_FALSE(file.empty());
    write_file(dir / "in.jpg", file);
    const ProcessResult r = run_tarvel(dir, {"in.jpg"});
    EXPECT_EQ(r.out, saved("in.jpg", "in.png"));
    EXPECT_EQ(r.exit_code, 0);
    const RefPng ours = expect_rgba_png(dir / "in.png");
    const RefJpeg ref = ref_jpeg_decode(bytes_of(file));
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(ours.width, uint32_t(ref.width));
    ASSERT_EQ(ours.height, uint32_t(ref.height));
    std::vector<uint8_t> want_rgb, our_rgb;
    for (size_t i = 0; i < size_t(ref.width) * ref.height; ++i) {
      for (int k = 0; k < 3; ++k) {
        want_rgb.push_back(ref.pixels[i * ref.channels + (ref.channels == 3 ? k : 0)]);
        our_rgb.push_back(ours.rgba[i * 4 + k]);
      }
    }
    const Closeness cmp = compare_samples(our_rgb, want_rgb);
    EXPECT_GE(cmp.psnr, c.min_psnr) << "largest difference " << cmp.max_diff;
  }
}

TEST(ToolJpeg, RefusalsAndRecognitionByContent) {
  const std::string progressive = read_file(kCorpus + "/jpeg/jpeg-decoder/mozilla/jpg-progressive.jpg");
  const std::string colour = read_file(kJpegData + "smooth_1x1.jpg");
  ASSERT_FALSE(progressive.empty());
  ASSERT_FALSE(colour.empty());
  std::string not_a_signature = colour;
  not_a_signature[2] = 0x00;  // 0xFF 0xD8 then no marker
  const std::string png = ref_png_encode(2, 1, 2, {0, 0, 0, 10, 200, 30});

  struct Case {
    const char* name;
    std::string content;
    std::string out_name;  // "" when nothing may be written
    std::string lines;     // the module's lines before "can't open"
  };
  const Case cases[] = {
      {"progressive.jpg", progressive, "", "Error decoding jpeg\n"},
      {"odd.jpg", not_a_signature, "", ""},
      {"truncated.jpg", colour.substr(0, 2), "", ""},
      {"photo.png", colour, "photo.png", ""},  // a JPEG named .png replaces itself
      {"photo.jpg", png, "photo.png", ""},     // a PNG named .jpg
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / c.name, c.content);
    const ProcessResult r = run_tarvel(dir, {c.name});
    if (c.out_name.empty()) {
      EXPECT_EQ(r.out, cant_open(c.name, c.lines));
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_EQ(list_tree(dir.path), std::vector<std::string>{c.name});
      EXPECT_EQ(read_file(dir / c.name), c.content);
    } else {
      EXPECT_EQ(r.out, saved(c.name, c.out_name));
      EXPECT_EQ(r.exit_code, 0);
      const RefPng out = expect_rgba_png(dir / c.out_name);
      EXPECT_GT(out.width, 0u);
    }
  }
}

bool is_number(const std::string& s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool starts(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0;
}

// The lines the image module and its branches may print before "can't open".
bool is_known_refusal_line(const std::string& line) {
  static const char* const exact[] = {
      "Error decoding jpeg", "No error", "PNG done", "Unknown file error.",
      "No PNG header found. Are you sure this is a PNG?", "Failure while reading file.",
      "Reached end of file.", "CRC or chunk length error.", "Could not allocate memory.",
      "zlib reported an error.", "Unknown filter method used in scanline.",
      "The PNG is unsupported by pnglite, too bad for you!", "Image width or height is zero.",
      // zlib's own message texts
      "unknown compression method", "buffer error", "data error", "stream error"};
  for (const char* e : exact) {
    if (line == e) return true;
  }
  // Lines that end in a number, after a fixed text.
  static const char* const numbered[] = {"bogus color type ", "png->color_type:", "png->depth:",
                                         "png->interlace_method:", "png->compression_method:",
                                         "png->filter_method:", ""};
  for (const char* p : numbered) {
    if (starts(line, p) && is_number(line.substr(std::string(p).size()))) return true;
  }
  if (starts(line, "pnglite: ") && line.size() > 40 &&
      line.compare(line.size() - 31, 31, " bits per channel not supported") == 0) {
    return true;
  }
  for (const char* p : {"png_open_read error:", "png_get_data error:", "image too large:",
                        "invalid ", "incorrect ", "too many "}) {
    if (starts(line, p)) return true;
  }
  return false;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Under the sanitizer build this is the check that no corpus file makes the
// tool read or write out of bounds: a report ends the process abnormally.
TEST(ToolCorpus, EveryFileIsConvertedOrRefusedWithItsLines) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kCorpus)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 300u);
  int converted = 0, refused = 0;
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.string());
    TempDir dir;
    const std::string content = read_file(path.string());
    write_file(dir / "in.img", content);
    const ProcessResult r = run_tarvel(dir, {"in.img"});
    ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 255) << "exit " << r.exit_code << "\n" << r.out;
    if (r.exit_code == 0) {
      EXPECT_EQ(r.out, saved("in.img", "in.png"));
      expect_rgba_png(dir / "in.png");
      ++converted;
    } else {
      const std::vector<std::string> lines = lines_of(r.out);
      ASSERT_GE(lines.size(), 3u) << r.out;
      EXPECT_EQ(r.out.substr(0, head("in.img").size()), head("in.img"));
      EXPECT_EQ(lines.back(), "can't open:in.img");
      for (size_t i = 2; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(is_known_refusal_line(lines[i])) << "unexpected line: " << lines[i];
      }
      EXPECT_EQ(list_tree(dir.path), std::vector<std::string>{"in.img"});
      EXPECT_EQ(read_file(dir / "in.img"), content);
      ++refused;
    }
  }
  std::printf("  corpus through the tool: %d converted, %d refused\n", converted, refused);
}

}  // namespace
