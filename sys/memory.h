// Memory for the conversion's buffers. Small requests go to the C library as
// they are; a picture-sized one (kLargeBuffer and up) is, on Linux, placed on
// whole 2 MiB pages and marked for transparent huge pages, so that filling a
// fresh 50 MB output costs a few dozen page faults instead of twelve
// thousand. Everything from sys_alloc is released with sys_free (the C
// library's free: both kinds are its blocks).
#pragma once

#include <cstddef>
#include <cstdint>

// Requests of this size and more are picture-sized.
constexpr size_t kLargeBuffer = size_t{4} << 20;
// The page size of a large buffer, which its size is rounded up to.
constexpr size_t kLargePage = size_t{2} << 20;

// Called once at the start of the process, before any allocation of the
// conversion: with the GNU C library, the blocks below kLargeBuffer (the
// deflate states, rows and small pictures of each file) are taken from the
// heap and the heap is not given back to the system after each file, so that
// a folder of small pictures reuses the memory of the files before instead
// of faulting in fresh pages for every one. Picture-sized blocks are still
// mapped on their own and go back to the system when freed. Elsewhere it
// does nothing.
void sys_memory_start();

// The machine's physical memory in bytes, or 0 when the system does not say.
[[nodiscard]] uint64_t sys_memory_total();

// size bytes (at least one), or null when the system has none.
[[nodiscard]] void* sys_alloc(size_t size);
void sys_free(void* p);
