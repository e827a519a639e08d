// Held console lines: pieces made under a hold go out only when it is
// released, in the order they were made, and every later piece of a
// released hold at once; pieces of several threads never mix inside a
// piece; a hold whose buffer cannot grow (FAULT_HOLD) makes its thread wait
// for the release and loses nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/capture.h"
#include "sys/console.h"
#include "sys/fault.h"

namespace {

class ConsoleHolds : public testing::Test {
 protected:
  void SetUp() override { fault_disarm_all(); }
  void TearDown() override { fault_disarm_all(); }
};

TEST_F(ConsoleHolds, HeldLinesGoOutWhenReleasedInTheOrderMade) {
  const std::string out = capture_stdout([] {
    ConsoleHold first{}, second{};
    std::thread a([&] {
      console_hold_begin(&second);
      console_text("b1 ");
      console_path("/p/b");
      console_text("\n");
      console_hold_begin(nullptr);
    });
    a.join();
    console_hold_begin(&first);
    console_text("a1\n");
    console_hold_begin(nullptr);
    console_text("direct\n");
    console_hold_release(&first);
    console_hold_release(&second);
    console_hold_release(&second);  // nothing more
    // Released: later pieces of the hold go out at once.
    console_hold_begin(&second);
    console_text("b2\n");
    console_hold_begin(nullptr);
    console_flush();
    console_hold_free(&first);
    console_hold_free(&second);
  });
  EXPECT_EQ(out, "direct\na1\nb1 /p/b\nb2\n");
}

// Four threads, each its own hold of many lines, released in the threads'
// order while they still write: each thread's lines come whole and in
// order, the threads' one after another.
TEST_F(ConsoleHolds, ManyThreadsReleasedInTurnPrintInTurn) {
  constexpr int kThreads = 4, kLines = 300;
  std::string want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) want += std::to_string(t) + ":" + std::to_string(i) + "\n";
  }
  const std::string out = capture_stdout([&] {
    ConsoleHold holds[kThreads] = {};
    std::atomic<int> finished[kThreads] = {};
    std::thread threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
      threads[t] = std::thread([&, t] {
        console_hold_begin(&holds[t]);
        for (int i = 0; i < kLines; ++i) {
          console_printf("%d:%d\n", t, i);
        }
        console_hold_begin(nullptr);
        finished[t].store(1);
      });
    }
    for (int t = 0; t < kThreads; ++t) {
      console_hold_release(&holds[t]);
      while (finished[t].load() == 0) std::this_thread::yield();
    }
    for (std::thread& one : threads) one.join();
    console_flush();
    for (ConsoleHold& h : holds) console_hold_free(&h);
  });
  EXPECT_EQ(out, want);
}

// The hold's buffer refused its first growth: the thread waits, and once
// released its pieces come out in order with nothing lost.
TEST_F(ConsoleHolds, AHoldThatCannotGrowWaitsForItsTurn) {
  for (int at = 1; at <= 3; ++at) {
    SCOPED_TRACE(at);
    const std::string out = capture_stdout([at] {
      // Counted on the held thread alone (tag 1).
      fault_arm_tagged(FAULT_HOLD, at, 1);
      ConsoleHold first{}, held{};
      std::atomic<int> done{0};
      std::thread t([&] {
        fault_set_tag(1);
        console_hold_begin(&held);
        for (int i = 0; i < 200; ++i) console_printf("held %03d\n", i);
        console_hold_begin(nullptr);
        done.store(1);
      });
      console_hold_begin(&first);
      console_text("first\n");
      console_hold_begin(nullptr);
      console_hold_release(&first);
      // Released only once the refused growth was asked for: the thread
      // waits there until then.
      while (fault_calls(FAULT_HOLD) < at) std::this_thread::yield();
      console_hold_release(&held);
      t.join();
      EXPECT_EQ(done.load(), 1);
      console_flush();
      console_hold_free(&first);
      console_hold_free(&held);
    });
    std::string want = "first\n";
    char line[16];
    for (int i = 0; i < 200; ++i) {
      std::snprintf(line, sizeof line, "held %03d\n", i);
      want += line;
    }
    EXPECT_EQ(out, want);
    EXPECT_GE(fault_calls(FAULT_HOLD), at);
  }
}

// A path held on another thread, as a file side by side prints it, goes out
// with its control characters escaped when the hold is released, and the
// thread's record keeps it as it is, so that its replay shows it escaped the
// same way.
TEST_F(ConsoleHolds, AHeldPathIsShownEscapedAndItsRecordWrittenAgainAlike) {
  const std::string shown = "can't open:odd\\x0Aname\\x1B[2J\n";
  ConsoleRecord record{};
  const std::string out = capture_stdout([&] {
    ConsoleHold held{};
    std::thread t([&] {
      console_record_into(&record);
      console_hold_begin(&held);
      console_text("can't open:");
      console_path("odd\nname\x1b[2J");
      console_text("\n");
      console_hold_begin(nullptr);
      console_record_into(nullptr);
    });
    t.join();
    console_hold_release(&held);
    console_flush();
    console_hold_free(&held);
  });
  EXPECT_EQ(out, shown);
  bool replayed = false;
  EXPECT_EQ(capture_stdout([&] { replayed = console_record_replay(&record, 0); }), shown);
  EXPECT_TRUE(replayed);
  console_record_free(&record);
}

}  // namespace
