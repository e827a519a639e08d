// The one test allocator. Installed in the JPEG decoder, the PNG layer or
// both by a TestAllocScope, it logs the size of every request, counts the
// blocks and bytes live (and the peak), refuses on request (the n-th call,
// the first call of a given size, or whenever the fault seam's FAULT_ALLOC
// fires), hands out one shared placeholder for requests too large to be worth
// allocating in a test (which nothing may write into), and counts the calls
// made off the thread that opened the scope. When the scope ends, the
// product's allocator (image_alloc and image_release) is put back in every
// layer it was installed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct TestAllocState {
  // Settings, for the test to change at any time.
  size_t fail_at = 0;              // refuse the call that makes `sizes` this long; 0: never
  uint64_t fail_size = 0;          // refuse the first call of this size (then 0); 0: never
  bool ask_fault_seam = false;     // refuse when fault_injected(FAULT_ALLOC) says so
  uint64_t placeholder_above = UINT64_MAX;  // larger requests get the placeholder
  // What the allocator saw.
  std::vector<uint64_t> sizes;  // every request, the refused ones included
  int live = 0;                 // blocks handed out and not released (placeholders aside)
  uint64_t live_bytes = 0;
  uint64_t peak_bytes = 0;
  int off_thread = 0;           // calls (either way) from another thread
};

void* test_alloc(size_t size);
void test_free(void* p);
// The state behind test_alloc, for helpers outside the scope's holder.
TestAllocState& test_alloc_state();

class TestAllocScope {
 public:
  enum Layers : int { kJpeg = 1, kPng = 2 };
  // Clears the state and installs test_alloc in the layers named. One scope
  // at a time.
  explicit TestAllocScope(int layers);
  ~TestAllocScope();
  TestAllocScope(const TestAllocScope&) = delete;
  TestAllocScope& operator=(const TestAllocScope&) = delete;

  TestAllocState* operator->() const;
  TestAllocState& operator*() const;

 private:
  int layers_;
};
