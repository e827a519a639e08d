// The conversion's allocation: small and picture-sized requests give memory
// that can be written end to end and is released by sys_free; a large block
// sits on whole large pages, so that the huge-page advice covers all of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "sys/memory.h"

TEST(Memory, SmallAndLargeBlocksHoldTheirWholeSize) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, kLargeBuffer - 1, kLargeBuffer,
                            kLargeBuffer + 1, size_t{48} << 20}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<uint8_t*>(sys_alloc(size));
    ASSERT_NE(p, nullptr);
    if (size > 0) {
      std::memset(p, 0xA5, size);
      EXPECT_EQ(p[0], 0xA5);
      EXPECT_EQ(p[size - 1], 0xA5);
    }
#if defined(__linux__)
    if (size >= kLargeBuffer) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kLargePage, 0u) << "not on a large page";
    }
#endif
    sys_free(p);
  }
}

TEST(Memory, ARequestNoSystemCanMeetIsRefused) {
  EXPECT_EQ(sys_alloc(SIZE_MAX), nullptr);
  EXPECT_EQ(sys_alloc(SIZE_MAX - kLargePage + 1), nullptr);
}
