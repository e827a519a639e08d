// A colour JPEG's save written ahead of its decode: the decoder tells the
// rows final band by band, and the save compresses them while the later
// bands are decoded. In the decoder: every row told final is already as the
// whole decode gives it, the last telling is the height, a grey image tells
// nothing, and a decode with a listener gives the result of one without. In
// the image layer, against the save after the load on the same file: the
// same bytes for every worker count on 4:4:4, 4:2:0, grey and a file with
// restart markers; a decode cut short or damaged late with workers running
// gives the lines of a failed load and leaves only the input; every
// allocation refused in turn gives the same lines and files; every start
// refused in turn gives the same bytes. In the tool: the same file and lines
// as a save after the load, over an old output too, and for a damaged file
// the lines of a failed load with nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image/image.h"
#include "jpeg/jpeg.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/files.h"
#include "support/jpeg_reference.h"
#include "support/pictures.h"
#include "sys/fault.h"
#include "tool/convert.h"

namespace {

// A photo-like picture, so that every band has coefficients and the output
// several deflate segments that do not squeeze away.
std::vector<uint8_t> picture(int w, int h, int channels) {
  return test_picture(static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                      static_cast<uint32_t>(channels), 1);
}

struct Shape {
  const char* name;
  int channels;
  int h_samp, v_samp;
  int restart;  // MCUs between restart markers; 0: none
};

// Odd sizes, so that the last band and the last MCU column are partial.
constexpr int kW = 651, kH = 483;

const Shape kShapes[] = {
    {"4:4:4", 3, 1, 1, 0},
    {"4:2:0", 3, 2, 2, 0},
    {"4:2:2", 3, 2, 1, 0},
    {"grey", 1, 1, 1, 0},
    {"4:2:0 with restart markers", 3, 2, 2, 7},
};

std::vector<uint8_t> encoded(const Shape& s) {
  return ref_jpeg_encode(kW, kH, s.channels, picture(kW, kH, s.channels), s.h_samp, s.v_samp,
                         s.restart);
}

std::string as_string(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The file cut at 85% of its length, inside the scan.
std::vector<uint8_t> cut_late(std::vector<uint8_t> file) {
  file.resize(file.size() * 85 / 100);
  return file;
}

// A restart marker at 80% of them given the wrong number.
std::vector<uint8_t> misnumbered_late(std::vector<uint8_t> file) {
  std::vector<size_t> markers;
  for (size_t i = 2; i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && (file[i + 1] & 0xF8) == 0xD0) markers.push_back(i + 1);
  }
  EXPECT_GE(markers.size(), 10u);
  if (markers.empty()) return file;
  const size_t at = markers[markers.size() * 4 / 5];
  file[at] = static_cast<uint8_t>(0xD0 | ((file[at] + 1) & 7));
  return file;
}

// ---------------------------------------------------------------------------
// The decoder's side: what it tells and when.

struct Told {
  std::vector<uint32_t> counts;
  std::vector<uint8_t> rows;  // each row as it was when it was told final
  uint32_t width;
};

void keep_told(uint32_t rows, void* user) {
  auto* told = static_cast<Told*>(user);
  const uint32_t before = told->counts.empty() ? 0 : told->counts.back();
  told->counts.push_back(rows);
  told->width = static_cast<uint32_t>(jpeg_width());
  if (rows <= before) return;
  const size_t row_bytes = size_t{told->width} * 4;
  const uint8_t* p = jpeg_image();
  told->rows.insert(told->rows.end(), p + before * row_bytes, p + rows * row_bytes);
}

std::vector<uint8_t> whole_decode(const std::vector<uint8_t>& file, int32_t* code) {
  *code = jpeg_decode(file.data(), static_cast<int32_t>(file.size()));
  std::vector<uint8_t> pixels;
  if (*code == JPEG_OK) {
    pixels.assign(jpeg_image(), jpeg_image() + jpeg_image_size());
  }
  jpeg_release();
  return pixels;
}

TEST(JpegRowsFinal, RowsToldFinalAreTheWholeDecodesRows) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> file = encoded(s);
    ASSERT_FALSE(file.empty());
    int32_t code = -1;
    const std::vector<uint8_t> whole = whole_decode(file, &code);
    ASSERT_EQ(code, JPEG_OK);

    Told told{};
    ASSERT_EQ(jpeg_decode(file.data(), static_cast<int32_t>(file.size()), keep_told, &told),
              JPEG_OK);
    EXPECT_TRUE(std::equal(whole.begin(), whole.end(), jpeg_image()))
        << "a listener changed the pixels";
    jpeg_release();
    if (s.channels == 1) {
      EXPECT_TRUE(told.counts.empty()) << "a grey image tells nothing";
      continue;
    }
    const int band = 8 * s.v_samp;
    ASSERT_FALSE(told.counts.empty());
    EXPECT_EQ(told.counts.back(), uint32_t{kH});
    EXPECT_GE(told.counts.size(), size_t((kH + band - 1) / band - 1)) << "told band by band";
    for (size_t i = 1; i < told.counts.size(); ++i) {
      EXPECT_GT(told.counts[i], told.counts[i - 1]) << "told the same rows twice";
    }
    // A band of doubled chroma rows waits for the next band, whose first
    // rows its last output rows read.
    if (s.v_samp == 2) {
      EXPECT_LT(told.counts.front(), uint32_t(band));
    } else {
      EXPECT_EQ(told.counts.front(), uint32_t(band));
    }
    ASSERT_EQ(told.rows.size(), whole.size());
    EXPECT_TRUE(told.rows == whole) << "a row told final changed afterwards";
  }
}

// Cut short or damaged late: the same result code with a listener as
// without, after rows were told but never the last of them.
TEST(JpegRowsFinal, AFailingDecodeGivesItsCodeWithOrWithoutAListener) {
  const Shape& s = kShapes[4];
  const std::vector<uint8_t> file = encoded(s);
  const std::vector<uint8_t> bad[] = {cut_late(file), misnumbered_late(file)};
  for (const std::vector<uint8_t>& b : bad) {
    int32_t without = JPEG_OK;
    (void)whole_decode(b, &without);
    EXPECT_NE(without, JPEG_OK);
    Told told{};
    EXPECT_EQ(jpeg_decode(b.data(), static_cast<int32_t>(b.size()), keep_told, &told), without);
    jpeg_release();
    ASSERT_FALSE(told.counts.empty());
    EXPECT_GT(told.counts.back(), uint32_t{kH} / 2);
    EXPECT_LT(told.counts.back(), uint32_t{kH});
  }
}

// ---------------------------------------------------------------------------
// The image layer: a load and save as the tool makes them, written ahead or
// after the load.

struct Outcome {
  int32_t load = 0;
  int32_t save = 0;
  int32_t state = IMAGE_SAVE_NONE;  // after the load
  std::string out;                  // the lines
  std::string file;                 // the output, when it exists
  std::vector<std::string> tree;
};

bool refuse(void*) { return false; }

int g_temp_files = 0;
void count_temp(const char*) { ++g_temp_files; }

// `file` as dir/pic.jpg (beside an older pic.png when `old_output`) loaded
// and saved as dir/pic.png with the alpha pass; the save written ahead on
// `workers` threads when `ahead`, else after the load.
Outcome load_and_save(const TempDir& dir, const std::vector<uint8_t>& file, bool ahead,
                      uint32_t workers, bool old_output = false) {
  for (const std::string& name : list_tree(dir.path)) std::remove((dir / name).c_str());
  write_file(dir / "pic.jpg", as_string(file));
  if (old_output) write_file(dir / "pic.png", "an older output");
  const std::string in = dir / "pic.jpg";
  const std::string output = dir / "pic.png";
  Outcome o;
  o.out = capture_stdout([&] {
    Image image{};
    ImageSource source{};
    ImageSave save{};
    save.output = output.c_str();
    save.pass = alpha_pass;
    save.may_begin = ahead ? nullptr : refuse;
    save.workers = workers;
    o.load = image_load_file(&image, in.c_str(), &source, &save);
    o.state = save.state;
    if (o.load != 0) {
      image_save_abandon(&save);
      return;
    }
    brightness_to_alpha(&image, &save);
    o.save = image_save_file(&image, output.c_str(), &source, &save);
    image_free(&image);
  });
  if (file_exists(output)) o.file = read_file(output);
  o.tree = list_tree(dir.path);
  return o;
}

void expect_same(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.load, want.load);
  EXPECT_EQ(got.save, want.save);
  EXPECT_EQ(got.out, want.out);
  EXPECT_TRUE(got.file == want.file) << "the output differs";
  EXPECT_EQ(got.tree, want.tree);
}

class JpegOverlap : public testing::Test {
 protected:
  void SetUp() override { fault_disarm_all(); }
  void TearDown() override { fault_disarm_all(); }
  TempDir dir_;
};

TEST_F(JpegOverlap, EveryWorkerCountWritesTheBytesOfASaveAfterTheLoad) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> file = encoded(s);
    const Outcome want = load_and_save(dir_, file, false, 0);
    ASSERT_EQ(want.load, 0);
    ASSERT_EQ(want.save, 0);
    ASSERT_EQ(want.state, IMAGE_SAVE_NONE);
    ASSERT_GT(want.file.size(), 8u);
    for (const uint32_t workers : {1u, 2u, 3u, 8u, 16u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      const Outcome got = load_and_save(dir_, file, true, workers);
      // A grey plane is spread into RGBA after the decode: saved after it.
      EXPECT_EQ(got.state, s.channels == 3 ? IMAGE_SAVE_BEGUN : IMAGE_SAVE_NONE);
      expect_same(got, want);
    }
  }
}

TEST_F(JpegOverlap, APictureOfOneSegmentIsSavedAfterTheLoad) {
  const std::string small =
      read_file(std::string(TARVEL_SOURCE_DIR) + "/tests/data/jpeg/colour-2x2.jpg");
  const std::vector<uint8_t> file(small.begin(), small.end());
  const Outcome got = load_and_save(dir_, file, true, 4);
  EXPECT_EQ(got.state, IMAGE_SAVE_NONE);
  expect_same(got, load_and_save(dir_, file, false, 4));
}

// Cut short or a restart marker misnumbered, both late in the scan: the save
// had begun (its temporary file made, workers taking segments), and the
// outcome is that of a failed load: its lines, no output, no temporary file.
TEST_F(JpegOverlap, ADecodeFailingLateGivesTheLinesOfAFailedLoad) {
  const std::vector<uint8_t> file = encoded(kShapes[4]);
  const std::vector<uint8_t> bad[] = {cut_late(file), misnumbered_late(file)};
  for (const std::vector<uint8_t>& b : bad) {
    const Outcome want = load_and_save(dir_, b, false, 0);
    ASSERT_EQ(want.load, -1);
    ASSERT_FALSE(want.out.empty());
    for (const uint32_t workers : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      g_temp_files = 0;
      fault_set_temp_hook(count_temp);
      const Outcome got = load_and_save(dir_, b, true, workers);
      fault_set_temp_hook(nullptr);
      EXPECT_EQ(g_temp_files, 1) << "the save had not begun";
      EXPECT_EQ(got.state, IMAGE_SAVE_FAILED);
      expect_same(got, want);
      EXPECT_EQ(got.tree, std::vector<std::string>{"pic.jpg"});
    }
  }
}

// Each allocation refused in turn, a worker per core either way: the
// decode's allocations come first and in the same order, so a refused one
// ends exactly as the load after which the save would come; one of the
// save's ends as a save after the load whose memory is refused ("out of
// memory", then the save's failure, only the files that were there). The
// save after the load is the save written ahead with every row final at
// once, so both make the same allocations.
TEST_F(JpegOverlap, EveryAllocationRefusedInTurnEndsAsASaveAfterTheLoad) {
  const std::vector<uint8_t> file = encoded(kShapes[1]);
  fault_arm(FAULT_ALLOC, 0);
  ASSERT_EQ(load_and_save(dir_, file, false, 0).save, 0);
  const int32_t after = fault_calls(FAULT_ALLOC);
  fault_arm(FAULT_ALLOC, 0);
  const Outcome clean = load_and_save(dir_, file, true, 0);
  ASSERT_EQ(clean.state, IMAGE_SAVE_BEGUN);
  ASSERT_EQ(clean.save, 0);
  const int32_t ahead = fault_calls(FAULT_ALLOC);
  EXPECT_EQ(ahead, after);
  ASSERT_GE(ahead, 7) << "the file, three rings, the pixels and the save's";
  int32_t loads = 0;
  int32_t saves = 0;
  for (int32_t n = 1; n <= ahead; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(ahead));
    const bool old_output = n % 2 == 0;
    fault_arm(FAULT_ALLOC, n);
    const Outcome got = load_and_save(dir_, file, true, 0, old_output);
    fault_disarm_all();
    EXPECT_EQ(got.out.find("out of memory\n"), 0u) << got.out;
    if (got.load != 0) {
      ++loads;
      fault_arm(FAULT_ALLOC, n);
      expect_same(got, load_and_save(dir_, file, false, 0, old_output));
      fault_disarm_all();
    } else {
      ++saves;
      EXPECT_EQ(got.state, IMAGE_SAVE_FAILED) << "begun during the decode";
      // The first allocation of the save after the load refused.
      fault_arm(FAULT_ALLOC, loads + 1);
      const Outcome want = load_and_save(dir_, file, false, 0, old_output);
      fault_disarm_all();
      ASSERT_EQ(want.load, 0);
      ASSERT_EQ(want.save, -1);
      expect_same(got, want);
    }
  }
  EXPECT_GE(loads, 5) << "the file and the decoder's buffers";
  EXPECT_GE(saves, 2) << "the save's record and its memory";
}

TEST_F(JpegOverlap, EveryStartRefusedInTurnGivesTheSameBytes) {
  const std::vector<uint8_t> file = encoded(kShapes[0]);
  const Outcome want = load_and_save(dir_, file, false, 8);
  ASSERT_EQ(want.save, 0);
  fault_arm(FAULT_THREAD, 0);
  ASSERT_EQ(load_and_save(dir_, file, true, 8).state, IMAGE_SAVE_BEGUN);
  const int32_t starts = fault_calls(FAULT_THREAD);
  ASSERT_GE(starts, 3);
  for (int32_t n = 1; n <= starts; ++n) {
    SCOPED_TRACE("start " + std::to_string(n));
    fault_arm(FAULT_THREAD, n);
    expect_same(load_and_save(dir_, file, true, 8), want);
  }
  // Every start refused: the saving thread alone.
  fault_set_thread_hook([] { throw std::bad_alloc(); });
  expect_same(load_and_save(dir_, file, true, 8), want);
}

// ---------------------------------------------------------------------------
// The tool, on the 4:2:0 picture with restart markers.

struct Converted {
  int32_t result;
  std::string out;
};

Converted convert(const TempDir& dir, const std::vector<uint8_t>& file, bool old_output) {
  for (const std::string& name : list_tree(dir.path)) std::remove((dir / name).c_str());
  write_file(dir / "pic.jpg", as_string(file));
  if (old_output) write_file(dir / "pic.png", "an older output");
  const std::string in = dir / "pic.jpg";
  Converted c{0, ""};
  c.out = capture_stdout([&] { c.result = convert_file(in.c_str()); });
  return c;
}

class ConvertJpegOverlap : public JpegOverlap {};

TEST_F(ConvertJpegOverlap, TheFileAndTheLinesAreThoseOfASaveAfterTheLoad) {
  const std::vector<uint8_t> file = encoded(kShapes[4]);
  const std::string in = dir_ / "pic.jpg";
  const std::string out = dir_ / "pic.png";
  for (const bool old_output : {false, true}) {
    SCOPED_TRACE(old_output ? "over an old output" : "to a new output");
    const Outcome want = load_and_save(dir_, file, false, 0, old_output);
    ASSERT_EQ(want.save, 0);
    g_temp_files = 0;
    fault_set_temp_hook(count_temp);
    const Converted c = convert(dir_, file, old_output);
    fault_set_temp_hook(nullptr);
    EXPECT_EQ(g_temp_files, 1);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, saved(in, out));
    EXPECT_TRUE(read_file(out) == want.file);
    EXPECT_EQ(list_tree(dir_.path), (std::vector<std::string>{"pic.jpg", "pic.png"}));
  }
}

TEST_F(ConvertJpegOverlap, ADamagedFileSaysWhatAFailedLoadSaysAndLeavesNothing) {
  const std::vector<uint8_t> bad = misnumbered_late(encoded(kShapes[4]));
  const std::string in = dir_ / "pic.jpg";
  for (const bool old_output : {false, true}) {
    SCOPED_TRACE(old_output ? "over an old output" : "to a new output");
    const Outcome load = load_and_save(dir_, bad, false, 0, old_output);
    ASSERT_EQ(load.load, -1);
    const Converted c = convert(dir_, bad, old_output);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.out, cant_open(in, load.out));
    EXPECT_EQ(list_tree(dir_.path), load.tree);
    if (old_output) {
      EXPECT_EQ(read_file(dir_ / "pic.png"), "an older output");
    }
  }
}

}  // namespace
