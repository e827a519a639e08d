// Closeness to an independent decoder: the fixtures under tests/data/jpeg
// (made by tests/make_jpeg_fixtures.py) and every JPEG of the public corpus
// are decoded by us and by libjpeg-turbo (integer inverse DCT, its default
// upsampling) and compared by PSNR and largest difference. Files outside the
// baseline subset must be refused with the code their frame calls for. The
// lowest figures are printed so that they can be reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "jpeg/decoder.h"
#include "support/files.h"
#include "support/jpeg_reference.h"

namespace fs = std::filesystem;

using namespace jpeg_detail;

namespace {


using Comparison = Closeness;

// Our decode, compared with the reference when both succeed.
struct Outcome {
  int32_t code;
  bool reference_ok;
  bool compared;
  Comparison cmp;
};

Outcome decode_both(const Bytes& file) {
  Outcome o{jpeg_decode(file.data(), static_cast<int32_t>(file.size())), false, false, {0, 0}};
  const RefJpeg ref = ref_jpeg_decode(file);
  o.reference_ok = ref.ok;
  if (o.code != JPEG_OK) {
    jpeg_release();
    return o;
  }
  const int32_t width = jpeg_width(), height = jpeg_height(), color = jpeg_is_color();
  // A colour image comes as RGBA with alpha 255; the reference gives RGB.
  Bytes ours;
  const uint8_t* const image = jpeg_image();
  if (color) {
    bool opaque = true;
    for (int32_t i = 0; i < jpeg_image_size() / 4; ++i) {
      ours.insert(ours.end(), image + 4 * i, image + 4 * i + 3);
      opaque &= image[4 * i + 3] == 255;
    }
    EXPECT_TRUE(opaque) << "an alpha byte of a colour image is not 255";
  } else {
    ours.assign(image, image + jpeg_image_size());
  }
  jpeg_release();
  if (!ref.ok) return o;
  EXPECT_EQ(ref.width, width);
  EXPECT_EQ(ref.height, height);
  EXPECT_EQ(ref.channels, color ? 3 : 1);
  if (ref.pixels.size() != ours.size()) return o;
  o.compared = true;
  o.cmp = compare_samples(ours, ref.pixels);
  return o;
}

// What the frame marker of a file asks for, read from its segments.
struct FrameInfo {
  int marker = 0;  // 0: no frame marker found
  int precision = 0, components = 0;
  bool subsampled = false;
  int largest_factor = 1;
  bool chroma_too_small = false;  // a plane to interpolate has under 3 samples
  bool wide_quant = false;        // a 16-bit DQT table before the frame
  bool fill_bytes = false;        // 0xFF repeated before a marker, before the scan
};

FrameInfo frame_info(const Bytes& f) {
  FrameInfo info;
  size_t i = 2;
  while (i + 4 <= f.size()) {
    if (f[i] != 0xFF) return info;
    const int m = f[i + 1];
    if (m == 0xFF) {
      info.fill_bytes = true;
      return info;
    }
    const size_t length = size_t{f[i + 2]} << 8 | f[i + 3];
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      if (i + 10 > f.size()) return info;
      info.marker = m;
      info.precision = f[i + 4];
      info.components = f[i + 9];
      int hmax = 0, vmax = 0, hmin = 16, vmin = 16;
      for (int c = 0; c < info.components && i + 12 + 3 * c < f.size(); ++c) {
        const int h = f[i + 11 + 3 * c] >> 4, v = f[i + 11 + 3 * c] & 15;
        hmax = std::max(hmax, h), vmax = std::max(vmax, v);
        hmin = std::min(hmin, h), vmin = std::min(vmin, v);
      }
      info.subsampled = info.components > 1 && (hmax != hmin || vmax != vmin);
      info.largest_factor = info.components > 1 ? std::max(hmax / std::max(hmin, 1), vmax / std::max(vmin, 1)) : 1;
      const int height = f[i + 5] << 8 | f[i + 6], width = f[i + 7] << 8 | f[i + 8];
      info.chroma_too_small = info.subsampled && ((hmin < hmax && (width * hmin + hmax - 1) / hmax <= 2) ||
                                                   (vmin < vmax && (height * vmin + vmax - 1) / vmax <= 2));
    }
    if (m == 0xDA) return info;
    if (m == 0xDB && i + 4 < f.size() && (f[i + 4] >> 4) != 0 && info.marker == 0) info.wide_quant = true;
    i += 2 + length;
  }
  return info;
}

// Bounds: without subsampling the two decoders differ only in the rounding
// of the inverse DCT; with subsampling the interpolation differs by design.
struct Bound {
  double min_psnr;
  int max_diff;  // -1: not bounded
};

Bound bound_for(const FrameInfo& info, bool hard_edged) {
  if (!info.subsampled) return {45.0, 4};
  if (info.largest_factor >= 4 && hard_edged) return {25.0, -1};
  return {30.0, -1};
}

TEST(JpegReference, Fixtures) {
  const fs::path dir = fs::path(TARVEL_SOURCE_DIR) / "tests" / "data" / "jpeg";
  std::vector<fs::path> files;
  // This test's fixtures are named <picture>_<form>; the dashed names beside
  // them (colour-2x2 and the like) belong to the marker, fault and process
  // tests, and their pictures are not made for these bounds.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".jpg" && e.path().stem().string().find('-') == std::string::npos)
      files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 20u);
  std::map<std::string, double> lowest;  // per case: sampling or kind
  for (const fs::path& p : files) {
    const std::string name = p.stem().string();
    SCOPED_TRACE(name);
    const Bytes file = read_bytes(p);
    const FrameInfo info = frame_info(file);
    const Outcome o = decode_both(file);
    ASSERT_EQ(o.code, JPEG_OK);
    ASSERT_TRUE(o.compared);
    const Bound b = bound_for(info, name.rfind("edges", 0) == 0);
    // Each file's figures are shown with a failure only; a green run prints
    // the lowest of each kind.
    char figures[96];
    std::snprintf(figures, sizeof figures, "PSNR %.2f dB, largest difference %d", o.cmp.psnr,
                  o.cmp.max_diff);
    EXPECT_GE(o.cmp.psnr, b.min_psnr) << figures;
    if (b.max_diff >= 0) {
      EXPECT_LE(o.cmp.max_diff, b.max_diff) << figures;
    }
    const std::string kind = name.substr(name.find('_') + 1);
    const std::string key = name.rfind("size", 0) == 0 ? "odd sizes " + kind.substr(kind.find('_') + 1)
                                                       : name.substr(0, name.find('_')) + " " + kind;
    lowest[key] = lowest.count(key) ? std::min(lowest[key], o.cmp.psnr) : o.cmp.psnr;
  }
  for (const auto& l : lowest) std::printf("  lowest PSNR %-24s %6.2f dB\n", l.first.c_str(), l.second);
}

// A 1x1 image is taken when nothing is subsampled and refused when a chroma
// plane would have to be interpolated from fewer than 3 samples.
TEST(JpegReference, OnePixelImages) {
  const fs::path dir = fs::path(TARVEL_SOURCE_DIR) / "tests" / "data" / "jpeg";
  Bytes file = read_bytes(dir / "size_1x1_1x1.jpg");
  ASSERT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), JPEG_OK);
  // Make Y 2x2 in the frame header: the chroma planes would be 1x1.
  for (size_t i = 2; i + 12 < file.size(); i += 2 + (size_t{file[i + 2]} << 8 | file[i + 3])) {
    if (file[i + 1] == 0xC0) {
      file[i + 11] = 0x22;
      break;
    }
  }
  EXPECT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size())), JPEG_UNSUPPORTED);
  jpeg_release();
}

TEST(JpegReference, Corpus) {
  const fs::path dir = fs::path(TARVEL_CORPUS_DIR) / "jpeg";
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".jpg") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  int accepted = 0;
  double lowest_plain = 99, lowest_subsampled = 99;
  for (const fs::path& p : files) {
    const std::string name = fs::relative(p, dir).string();
    SCOPED_TRACE(name);
    const Bytes file = read_bytes(p);
    const FrameInfo info = frame_info(file);
    const Outcome o = decode_both(file);
    // The file's figures, shown with a failure only.
    char figures[128];
    std::snprintf(figures, sizeof figures, "SOF %02X P%d N%d, code %d", info.marker,
                  info.precision, info.components, o.code);
    std::string detail = figures;
    if (o.compared) {
      std::snprintf(figures, sizeof figures, ", PSNR %.2f dB, largest difference %d", o.cmp.psnr,
                    o.cmp.max_diff);
      detail += figures;
    }
    SCOPED_TRACE(detail);
    const bool outside_subset = info.marker != 0 && (info.marker != 0xC0 || info.precision != 8 ||
                                                     (info.components != 1 && info.components != 3));
    if (outside_subset) {
      // Progressive, arithmetic, lossless, 12-bit, CMYK: unsupported; a
      // 16-bit quantisation table before the frame is refused first.
      EXPECT_EQ(o.code, info.wide_quant ? JPEG_SYNTAX_ERROR : JPEG_UNSUPPORTED);
    } else if (info.marker != 0 && o.reference_ok && o.code != JPEG_OK) {
      // A baseline file that the reference reads cleanly is ours to read,
      // but for planes too small to interpolate and fill bytes before a
      // marker, which the marker walk refuses.
      EXPECT_TRUE((info.chroma_too_small || info.fill_bytes) && o.code == JPEG_UNSUPPORTED)
          << "code " << o.code;
    }
    if (o.code == JPEG_OK) {
      ++accepted;
      EXPECT_FALSE(outside_subset);
    }
    if (o.compared) {
      const Bound b = bound_for(info, false);
      EXPECT_GE(o.cmp.psnr, b.min_psnr);
      if (b.max_diff >= 0) {
        EXPECT_LE(o.cmp.max_diff, b.max_diff);
      }
      (info.subsampled ? lowest_subsampled : lowest_plain) =
          std::min(info.subsampled ? lowest_subsampled : lowest_plain, o.cmp.psnr);
    }
  }
  std::printf("  corpus: %d of %zu accepted; lowest PSNR %.2f dB without subsampling, %.2f dB with\n",
              accepted, files.size(), lowest_plain, lowest_subsampled);
  EXPECT_GT(accepted, 0);
}

// Every file of the corpus, whatever its format, goes through the decoder;
// the sanitizer build watches for faults. Accepted images are read whole.
TEST(JpegReference, EveryCorpusFileDecodesSafely) {
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(TARVEL_CORPUS_DIR)) {
    if (!e.is_regular_file()) continue;
    const Bytes file = read_bytes(e.path());
    ++files;
    const int32_t code = jpeg_decode(file.data(), static_cast<int32_t>(file.size()));
    EXPECT_TRUE(code == JPEG_OK || code == JPEG_NOT_A_JPEG || code == JPEG_UNSUPPORTED ||
                code == JPEG_SYNTAX_ERROR || code == JPEG_OUT_OF_MEMORY || code == JPEG_TOO_LARGE)
        << e.path() << " code " << code;
    if (code == JPEG_OK) {
      // The whole pixel buffer is read, so that a short one shows.
      ASSERT_NE(jpeg_image(), nullptr);
      EXPECT_EQ(jpeg_image_size(), jpeg_width() * jpeg_height() * (jpeg_is_color() ? 4 : 1));
      const Bytes copy(jpeg_image(), jpeg_image() + jpeg_image_size());
      EXPECT_EQ(copy.size(), static_cast<size_t>(jpeg_image_size()));
    }
    jpeg_release();
  }
  EXPECT_GT(files, 300);
}

}  // namespace
