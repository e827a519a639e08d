// The conversion's allocation (see memory.h). The huge-page advice is Linux's
// own and the heap options the GNU C library's; elsewhere, and wherever they
// are refused, the memory is the C library's as usual and only the page
// faults cost more.
#include "sys/memory.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

void sys_memory_start() {
#if defined(__GLIBC__)
  // Free heap memory kept rather than given back: enough for every small
  // buffer of a file, far below a picture.
  constexpr int kKeptHeap = 16 << 20;
  // Fixed values also stop the library from moving its thresholds as it
  // goes. Refusals leave the defaults, which are only slower.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBuffer));
  (void)mallopt(M_TRIM_THRESHOLD, kKeptHeap);
#endif
}

uint64_t sys_memory_total() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) != 0 ? uint64_t{status.ullTotalPhys} : 0;
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
#endif
}

void* sys_alloc(size_t size) {
  // malloc(0) may answer null, which would read as a refusal.
  if (size < kLargeBuffer) return std::malloc(size == 0 ? 1 : size);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size > SIZE_MAX - kLargePage) return nullptr;
  const size_t rounded = (size + kLargePage - 1) / kLargePage * kLargePage;
  void* p = std::aligned_alloc(kLargePage, rounded);
  // Advice only: a kernel without huge pages leaves the memory as it is.
  if (p != nullptr) (void)madvise(p, rounded, MADV_HUGEPAGE);
  return p;
#else
  return std::malloc(size);
#endif
}

void sys_free(void* p) { std::free(p); }
