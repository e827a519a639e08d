// The fixture of the PNG writer's tests: the PNG layer's memory from the test
// allocator, refused whenever the fault seam says so, with the calls made off
// the test's thread counted apart; when a test ends no block may be left and
// no worker may have allocated or freed. The product's allocator goes back
// when the fixture ends.
#pragma once

#include <gtest/gtest.h>

#include "support/test_alloc.h"
#include "sys/fault.h"

class PngWriterFixture : public testing::Test {
 protected:
  void SetUp() override {
    fault_disarm_all();
    alloc_->ask_fault_seam = true;
  }
  void TearDown() override {
    fault_disarm_all();
    EXPECT_EQ(alloc_->live, 0) << "working memory left allocated";
    EXPECT_EQ(alloc_->off_thread, 0) << "a worker allocated or freed";
  }

  TestAllocScope alloc_{TestAllocScope::kPng};
};
