// The test allocator (see test_alloc.h). Blocks are the C library's own, so
// that one handed out in a scope may still be released by the product's
// allocator after it (image_release is free); their sizes are kept in a map
// for the live bytes to be counted down. One lock makes it safe to call from
// the PNG writer's workers.
#include "support/test_alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "image/image.h"
#include "jpeg/jpeg.h"
#include "png/png.h"
#include "sys/fault.h"

namespace {

TestAllocState g_state;
std::unordered_map<void*, size_t> g_blocks;
std::mutex g_lock;
std::thread::id g_owner;
bool g_open = false;
uint8_t g_placeholder[16];

}  // namespace

void* test_alloc(size_t size) {
  std::lock_guard<std::mutex> hold(g_lock);
  TestAllocState& s = g_state;
  if (std::this_thread::get_id() != g_owner) ++s.off_thread;
  s.sizes.push_back(size);
  if (s.ask_fault_seam && fault_injected(FAULT_ALLOC)) return nullptr;
  if (s.sizes.size() == s.fail_at) return nullptr;
  if (s.fail_size != 0 && size == s.fail_size) {
    s.fail_size = 0;
    return nullptr;
  }
  if (size > s.placeholder_above) return g_placeholder;
  void* block = std::malloc(size == 0 ? 1 : size);  // never a null for 0
  if (block == nullptr) return nullptr;
  g_blocks[block] = size;
  ++s.live;
  s.live_bytes += size;
  if (s.live_bytes > s.peak_bytes) s.peak_bytes = s.live_bytes;
  return block;
}

void test_free(void* p) {
  std::lock_guard<std::mutex> hold(g_lock);
  TestAllocState& s = g_state;
  if (std::this_thread::get_id() != g_owner) ++s.off_thread;
  if (p == nullptr || p == g_placeholder) return;
  const auto known = g_blocks.find(p);
  if (known != g_blocks.end()) {
    --s.live;
    s.live_bytes -= known->second;
    g_blocks.erase(known);
  }
  std::free(p);  // a block from before the scope is the C library's too
}

TestAllocScope::TestAllocScope(int layers) : layers_(layers) {
  EXPECT_FALSE(g_open) << "one test allocator scope at a time";
  g_open = true;
  g_state = TestAllocState{};
  g_blocks.clear();
  g_owner = std::this_thread::get_id();
  if (layers_ & kJpeg) jpeg_set_allocator(test_alloc, test_free);
  if (layers_ & kPng) {
    EXPECT_EQ(png_init(test_alloc, test_free), PNG_NO_ERROR);
  }
}

TestAllocScope::~TestAllocScope() {
  if (layers_ & kJpeg) jpeg_set_allocator(image_alloc, image_release);
  if (layers_ & kPng) {
    EXPECT_EQ(png_init(image_alloc, image_release), PNG_NO_ERROR);
  }
  g_open = false;
}

TestAllocState& test_alloc_state() { return g_state; }

TestAllocState* TestAllocScope::operator->() const { return &g_state; }
TestAllocState& TestAllocScope::operator*() const { return g_state; }
