// Several cores for the one place that wants them, the PNG writer's deflate:
// how many cores this process may use, and a call that runs a few jobs at
// once and returns when every one has finished. POSIX half: thread_posix.cpp
// (std::thread); Windows half: thread_windows.cpp (the system's own threads,
// so the executable needs no threading runtime). Each compiles to nothing on
// the other platform.
#pragma once

#include <cstdint>

// The most jobs thread_run_jobs takes at once, and the most cores counted.
constexpr uint32_t kThreadMax = 16;

// The cores this process may run on (its affinity, where the system has
// one), 1 to kThreadMax.
[[nodiscard]] uint32_t thread_core_count();

using ThreadJob = void (*)(void* context, uint32_t index);

// Runs job(context, i) for every i in [0, count) (count at most kThreadMax):
// job 0 on the calling thread, every other on a thread of its own, and
// returns once all have finished. A thread that cannot be started (the fault
// seam's FAULT_THREAD site is asked before each) leaves its job to the calling
// thread, which runs it after its own; so the jobs always all run, on fewer
// threads. Returns how many jobs ran on threads of their own.
uint32_t thread_run_jobs(uint32_t count, ThreadJob job, void* context);
