// A seam for fault-injection tests: every allocation through image_alloc (the
// file buffer, the pixels, the JPEG decoder's planes and the PNG layer's
// working memory; not the C library's own, such as stdio buffers and thread
// records), every write, flush, sync to stable storage, close and rename of an
// output, every removal of a temporary file, every start of a thread or of a
// task on the run's pool (sys/pool.h), and every growth of a console record
// or of a file's held lines (console.h) asks fault_injected() first and fails
// as if the system had refused when it answers true. Unarmed (the normal
// case) it always answers false. The threads that convert a file ask (several
// at once in a run side by side, each under its file's tag), and so does the
// driver's thread as it starts the pool and each file's task; the workers
// that share one file's save or read neither allocate nor write, and whether
// one of them may start is asked on that file's converting thread.
//
// Four more hooks: one inside a thread's start (below), and three for the
// temporary file of a save: a test may stand in for the random source of its
// names (so that it knows every name the tool could pick), may be called
// once the file is created and open (to look at its mode, or to hold the save
// there), and just before it is renamed to the output, after the save's last
// look at what stands there (to put a file there at that moment). Unset, the system's random source is used and nothing is called.
#pragma once

#include <cstdint>

enum FaultSite : int32_t {
  FAULT_ALLOC = 0,
  FAULT_WRITE,
  FAULT_FLUSH,
  FAULT_CLOSE,
  FAULT_RENAME,
  FAULT_THREAD,  // starting a thread or a pool task (it then does not start)
  FAULT_SYNC,    // flushing the temporary file to stable storage
  FAULT_REMOVE,  // removing the temporary file (it then stays)
  FAULT_RECORD,  // room for a console record's pieces (the record is then lost)
  FAULT_HOLD,    // growing the buffer of a file's held console lines
  FAULT_SITE_COUNT,
};

// Makes the n-th (from 1) later call of fault_injected(site) answer true;
// n = 0 disarms the site.
void fault_arm(FaultSite site, int32_t n);
// As fault_arm, counting only the calls made on threads working under `tag`
// (fault_set_tag); tag -1 counts every call, as fault_arm.
void fault_arm_tagged(FaultSite site, int32_t n, int32_t tag);
void fault_disarm_all();
// The piece of work the calling thread does from now on, for tagged arming
// (the run tags each file's conversion with the file's index); -1, the
// start of every thread, is none.
void fault_set_tag(int32_t tag);
[[nodiscard]] int32_t fault_tag();
// How many times fault_injected(site) was asked since the last arming (for
// a tagged arming, under its tag).
[[nodiscard]] int32_t fault_calls(FaultSite site);
[[nodiscard]] bool fault_injected(FaultSite site);

using FaultRandom = uint64_t (*)();
using FaultTempHook = void (*)(const char* temp_path);
// nullptr restores the default; fault_disarm_all() clears both.
void fault_set_random(FaultRandom source);
void fault_set_temp_hook(FaultTempHook hook);
// Called by the POSIX platform layer inside its guarded thread start, before
// the thread is made: a test's hook may throw what the start itself can
// (std::bad_alloc, std::system_error) to show that none of it escapes. Unset,
// nothing is called; fault_disarm_all() clears it too.
using FaultThreadHook = void (*)();
void fault_set_thread_hook(FaultThreadHook hook);
void fault_thread_starting();
// For the platform layer: true, with the test's next value in *value, when a
// test has set a random source.
[[nodiscard]] bool fault_random(uint64_t* value);
// For the platform layer: tells the test's hook, if any, of a new temporary file.
void fault_temp_created(const char* temp_path);
// Called with the output's path just before a save's rename; unset, nothing.
void fault_set_place_hook(FaultTempHook hook);
void fault_placing(const char* output);
