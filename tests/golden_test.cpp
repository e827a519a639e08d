// The golden table: for every picture of the corpus, the fixtures and the
// examples, what the tool makes of it (the size and the SHA-256 of the RGBA
// it writes, after the alpha pass) or that it refuses it, as listed in
// tests/data/goldens.txt. Both builds check the same table, so the fast
// paths (the normal build) and their plain twins (TARVEL_SIMD=OFF, where
// they are the product path) are held to the same bytes on real files.
// On a difference the test writes the picture it has, the one it wants (the
// plain twins' decode, when that matches the table) and a difference
// picture, and prints where they first differ.
//
// After a deliberate change of the pixels, TARVEL_WRITE_GOLDENS=path writes
// the table as this build makes it to path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "image/image.h"
#include "jpeg/decoder.h"
#include "png/png_internal.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/png_reference.h"
#include "support/sha256.h"
#include "tool/convert.h"

namespace {

const std::string kTable = TARVEL_SOURCE_DIR "/tests/data/goldens.txt";
const std::string kEvidence = TARVEL_TEST_OUTPUT_DIR "/golden-failures";

struct Root {
  const char* name;  // as the table names its files
  std::string path;
};

const Root kRoots[] = {
    {"corpus", TARVEL_CORPUS_DIR},
    {"examples", TARVEL_SOURCE_DIR "/examples"},
    {"tests/data", TARVEL_SOURCE_DIR "/tests/data"},
};

bool is_picture(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* ext : {".png", ".jpg", ".jpeg", ".bmp"}) {
    const size_t n = std::char_traits<char>::length(ext);
    if (lower.size() > n && lower.compare(lower.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// What the tool makes of one file.
struct Converted {
  bool refused = true;
  int32_t width = 0;
  int32_t height = 0;
  Bytes rgba;
};

Converted convert(const Bytes& file) {
  Converted out;
  Image image{};
  int32_t result = -1;
  capture_stdout([&] { result = image_decode(&image, file.data(), int32_t(file.size())); });
  if (result != 0) return out;
  brightness_to_alpha(&image);
  out.refused = false;
  out.width = image.width;
  out.height = image.height;
  out.rgba.assign(image.pixels, image.pixels + size_t(image.width) * size_t(image.height) * 4);
  image_free(&image);
  return out;
}

// The same with the JPEG decoder and the PNG layer on their plain twins.
Converted convert_on_twins(const Bytes& file) {
  jpeg_detail::set_plain_twins(true);
  png_detail::set_plain_twins(true);
  Converted out = convert(file);
  jpeg_detail::set_plain_twins(false);
  png_detail::set_plain_twins(false);
  return out;
}

std::string row_of(const Converted& c) {
  if (c.refused) return "refused";
  return std::to_string(c.width) + " " + std::to_string(c.height) + " " +
         sha256_hex(c.rgba.data(), c.rgba.size());
}

// Every picture below the roots, by its table name.
std::map<std::string, std::string> pictures() {
  std::map<std::string, std::string> found;
  for (const Root& root : kRoots) {
    for (const std::string& rel : list_tree(root.path)) {
      if (!is_picture(rel)) continue;
      struct stat st {};
      const std::string path = root.path + "/" + rel;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      found[std::string(root.name) + "/" + rel] = path;
    }
  }
  return found;
}

// name TAB row, one per line; lines starting with # are comments.
std::map<std::string, std::string> read_table() {
  std::map<std::string, std::string> table;
  std::istringstream in(read_file(kTable));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    table[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return table;
}

std::string rgba_text(const uint8_t* p) {
  char s[48];
  std::snprintf(s, sizeof s, "RGBA(%d, %d, %d, %d)", p[0], p[1], p[2], p[3]);
  return s;
}

std::string file_key(const std::string& name) {
  std::string key = name;
  std::replace(key.begin(), key.end(), '/', '_');
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

void save(const std::string& path, const Converted& c) {
  write_file(path, ref_png_encode(uint32_t(c.width), uint32_t(c.height), 6, c.rgba));
}

// The evidence of one difference: the pictures, and where they part.
std::string evidence(const std::string& name, const Converted& have, const std::string& want_row,
                     const Converted& twins) {
  std::ostringstream out;
  out << name << ": have " << row_of(have) << ", want " << want_row;
  if (have.refused) return out.str();
  mkdir(TARVEL_TEST_OUTPUT_DIR, 0755);
  mkdir(kEvidence.c_str(), 0755);
  const std::string stem = kEvidence + "/" + file_key(name);
  save(stem + ".have.png", have);
  out << "\n  have: " << stem << ".have.png";
  if (twins.refused || row_of(twins) != want_row) {
    if (!twins.refused) save(stem + ".twins.png", twins);
    out << "\n  the plain twins do not give the table's bytes either ("
        << (twins.refused ? "refused" : stem + ".twins.png") << "): no picture to want";
    return out.str();
  }
  save(stem + ".want.png", twins);
  out << "\n  want: " << stem << ".want.png (the plain twins' decode)";
  if (have.width != twins.width || have.height != twins.height) return out.str();
  Converted diff = have;
  size_t first = SIZE_MAX;
  size_t count = 0;
  for (size_t i = 0; i < have.rgba.size(); i += 4) {
    bool differs = false;
    for (size_t c = 0; c < 4; ++c) {
      const int d = std::abs(int(have.rgba[i + c]) - int(twins.rgba[i + c]));
      differs = differs || d != 0;
      diff.rgba[i + c] = c == 3 ? 255 : uint8_t(std::min(255, d * 16));
    }
    if (differs && first == SIZE_MAX) first = i / 4;
    count += differs ? 1 : 0;
  }
  save(stem + ".diff.png", diff);
  out << "\n  difference (x16): " << stem << ".diff.png";
  if (first != SIZE_MAX) {
    out << "\n  " << count << " pixels differ; first at (" << first % size_t(have.width) << ", "
        << first / size_t(have.width) << "): have " << rgba_text(&have.rgba[first * 4])
        << ", want " << rgba_text(&twins.rgba[first * 4]);
  }
  return out.str();
}

TEST(Goldens, EveryPictureGivesTheTablesPixels) {
  const std::map<std::string, std::string> files = pictures();
  ASSERT_GT(files.size(), 300u) << "corpus or fixtures missing";

  if (const char* out = std::getenv("TARVEL_WRITE_GOLDENS")) {
    std::ostringstream table;
    table << "# What the tool makes of every picture of the corpus, the fixtures and the\n"
             "# examples: width, height and the SHA-256 of the RGBA it writes (after the\n"
             "# alpha pass), or refused. Checked by tests/golden_test.cpp in both builds.\n";
    for (const auto& f : files) table << f.first << '\t' << row_of(convert(read_bytes(f.second))) << '\n';
    write_file(out, table.str());
    std::printf("goldens written to %s\n", out);
  }

  const std::map<std::string, std::string> table = read_table();
  ASSERT_FALSE(table.empty()) << "no table at " << kTable;
  for (const auto& t : table) {
    EXPECT_TRUE(files.count(t.first)) << t.first << " is in the table but not on disk";
  }
  size_t converted = 0;
  // Every picture is checked whatever the others give; each difference is
  // a failure with its evidence, and the last failure names them all, so
  // that the end of a red run says which files.
  std::vector<std::string> differing;
  for (const auto& f : files) {
    const auto want = table.find(f.first);
    if (want == table.end()) {
      ADD_FAILURE() << f.first << " is not in the table";
      differing.push_back(f.first + " (not in the table)");
      continue;
    }
    const Bytes file = read_bytes(f.second);
    const Converted have = convert(file);
    converted += have.refused ? 0 : 1;
    if (row_of(have) != want->second) {
      ADD_FAILURE() << evidence(f.first, have, want->second, convert_on_twins(file));
      differing.push_back(f.first);
    }
  }
  std::string names;
  for (const std::string& name : differing) names += "\n  " + name;
  EXPECT_TRUE(differing.empty()) << differing.size() << " of " << files.size()
                                 << " pictures differ from the table:" << names;
  EXPECT_GT(converted, 150u);
}

// The evidence itself: a picture one pixel off gives the three pictures and
// the first differing pixel.
TEST(Goldens, ADifferenceLeavesItsPictures) {
  const Bytes file = read_bytes(TARVEL_SOURCE_DIR "/tests/data/jpeg/colour-2x2.jpg");
  const Converted good = convert(file);
  ASSERT_FALSE(good.refused);
  Converted bad = good;
  bad.rgba[4 * 1 + 2] ^= 0x10;
  const std::string text = evidence("tests/data/jpeg/colour-2x2.jpg", bad, row_of(good), good);
  const std::string stem = kEvidence + "/tests_data_jpeg_colour-2x2.jpg";
  EXPECT_NE(text.find("have " + row_of(bad) + ", want " + row_of(good)), std::string::npos) << text;
  EXPECT_NE(text.find("1 pixels differ; first at (1, 0): have " + rgba_text(&bad.rgba[4]) +
                      ", want " + rgba_text(&good.rgba[4])),
            std::string::npos)
      << text;
  for (const char* kind : {".have.png", ".want.png", ".diff.png"}) {
    RefPng png;
    std::string error;
    ASSERT_TRUE(ref_png_decode(read_file(stem + kind), &png, &error)) << kind << ": " << error;
    EXPECT_EQ(png.width, uint32_t(good.width));
  }
  RefPng diff;
  std::string error;
  ASSERT_TRUE(ref_png_decode(read_file(stem + ".diff.png"), &diff, &error));
  EXPECT_EQ(diff.rgba[4 + 2], 255);  // 0x10 x 16, held to 255
  EXPECT_EQ(diff.rgba[0], 0);
  for (const char* kind : {".have.png", ".want.png", ".diff.png"}) std::remove((stem + kind).c_str());
}

}  // namespace
