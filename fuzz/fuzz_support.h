// What every harness shares: the sanitizer settings baked into the binaries,
// standard output sent to /dev/null (the tool's lines would only slow the
// run), and an allocator that fills each new block with a chosen byte so that
// two decodes of one input can show output bytes that no stage ever wrote.
// No buffer is capped here: the product's own size check bounds what an input
// can make it allocate, and scripts/fuzz.sh holds every run to that bound
// (-malloc_limit_mb), so an input that gets past the check is a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Baked-in sanitizer options (the environment may still override them).
#define TARVEL_FUZZ_SANITIZER_OPTIONS                                          \
  extern "C" const char* __asan_default_options() {                            \
    return "detect_leaks=1";                                                   \
  }                                                                            \
  extern "C" const char* __ubsan_default_options() {                           \
    return "print_stacktrace=1:halt_on_error=1";                               \
  }

// Reads every byte of an output so that the address checks see any that lie
// outside its buffer; the volatile sum keeps the reads from being optimised
// away.
inline volatile uint32_t fuzz_sink = 0;
inline void fuzz_touch(const uint8_t* p, uint64_t n) {
  uint32_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += p[i];
  fuzz_sink = sum;
}

inline void fuzz_silence_stdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

// The set-up of a harness that needs nothing besides a silent stdout.
#define TARVEL_FUZZ_SILENT_INITIALIZE                   \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    fuzz_silence_stdout();                              \
    return 0;                                           \
  }

// Fills each block it hands out with this byte.
inline uint8_t fuzz_fill_byte = 0;

inline void* fuzz_filled_alloc(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) std::memset(p, fuzz_fill_byte, size);
  return p;
}

inline void fuzz_free(void* p) { std::free(p); }

// Ends the run with a crash report when a property of the product fails.
#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__,      \
                   __LINE__);                                                  \
      std::abort();                                                            \
    }                                                                          \
  } while (0)
