// The console's record of the pieces written while it is kept: written
// again, they are the same bytes, from the line asked for; a path never
// ends a line; nothing is kept while a record is written again or after it
// is stopped; a record refused its room (the fault seam) is lost whole and
// writes nothing, while the lines themselves are still written.
#include <string>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "sys/console.h"
#include "sys/fault.h"

namespace {

// Three lines: a formatted text, a GBK text with a path, and a path that
// holds and ends with line breaks, then a text's line break.
void write_lines() {
  console_printf("------%d of %d------\n", 3, 7);
  console_text("\xb4\xa6\xc0\xed\xa3\xba");
  console_path("sub/a b.png");
  console_text("\n");
  console_text("can't open:");
  console_path("odd\nname\n");
  console_text("\n");
}

const std::string kLines[] = {
    "------3 of 7------\n",
    "\xb4\xa6\xc0\xed\xa3\xba" "sub/a b.png\n",
    // The path's line breaks as any path's control characters are shown.
    "can't open:odd\\x0Aname\\x0A\n",
};

TEST(ConsoleRecord, WrittenAgainFromAnyLineAsFirstWritten) {
  ConsoleRecord record{};
  console_record_into(&record);
  const std::string first = capture_stdout(write_lines);
  console_record_into(nullptr);
  ASSERT_EQ(first, kLines[0] + kLines[1] + kLines[2]);
  const uint64_t size = record.size;
  for (int32_t from = 0; from <= 4; ++from) {
    SCOPED_TRACE("from line " + std::to_string(from));
    std::string want;
    for (int32_t k = from; k < 3; ++k) want += kLines[k];
    bool replayed = false;
    EXPECT_EQ(capture_stdout([&] { replayed = console_record_replay(&record, from); }), want);
    EXPECT_TRUE(replayed);
  }
  // Stopped, nothing more is kept in it; written again while it or another
  // record is kept, neither keeps the replay (a record never grows under
  // its own replay), while the lines after it are kept again.
  capture_stdout(write_lines);
  EXPECT_EQ(record.size, size);
  ConsoleRecord other{};
  for (ConsoleRecord* kept : {&record, &other}) {
    console_record_into(kept);
    EXPECT_EQ(capture_stdout([&] { (void)console_record_replay(&record, 1); }), kLines[1] + kLines[2]);
    EXPECT_EQ(record.size, size);
    EXPECT_EQ(other.size, 0u);
  }
  capture_stdout([] { console_text("after\n"); });
  console_record_into(nullptr);
  EXPECT_EQ(capture_stdout([&] { (void)console_record_replay(&other, 0); }), "after\n");
  console_record_free(&other);
  console_record_free(&record);
  EXPECT_EQ(record.pieces, nullptr);
  EXPECT_EQ(record.size, 0u);
  EXPECT_EQ(capture_stdout([&] { EXPECT_TRUE(console_record_replay(&record, 0)); }), "");
}

TEST(ConsoleRecord, RoomRefusedLosesTheRecordNotTheLines) {
  // Long pieces, so that the record grows more than once.
  const std::string long_path(700, 'p');
  const auto write = [&] {
    console_text("first\n");
    console_path(long_path.c_str());
    console_text("\n");
    console_text("last\n");
  };
  ConsoleRecord record{};
  fault_arm(FAULT_RECORD, 0);
  console_record_into(&record);
  const std::string plain = capture_stdout(write);
  console_record_into(nullptr);
  const int32_t growths = fault_calls(FAULT_RECORD);
  console_record_free(&record);
  ASSERT_GE(growths, 2);
  for (int32_t n = 1; n <= growths; ++n) {
    SCOPED_TRACE("growth " + std::to_string(n) + " refused");
    fault_arm(FAULT_RECORD, n);
    console_record_into(&record);
    EXPECT_EQ(capture_stdout(write), plain);
    console_record_into(nullptr);
    fault_disarm_all();
    EXPECT_TRUE(record.lost);
    EXPECT_EQ(record.pieces, nullptr);
    bool replayed = true;
    EXPECT_EQ(capture_stdout([&] { replayed = console_record_replay(&record, 0); }), "");
    EXPECT_FALSE(replayed);
    console_record_free(&record);
    EXPECT_FALSE(record.lost);
  }
}

}  // namespace
