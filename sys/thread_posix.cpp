// The POSIX half of sys/thread.h: std::thread for the jobs, the affinity
// mask for the core count. Compiles to nothing on Windows.
#ifndef _WIN32

#include "sys/thread.h"

#include <sched.h>

#include <system_error>
#include <thread>

#include "sys/fault.h"

uint32_t thread_core_count() {
  uint32_t n = 0;
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<uint32_t>(CPU_COUNT(&set));
#endif
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  return n < kThreadMax ? n : kThreadMax;
}

uint32_t thread_run_jobs(uint32_t count, ThreadJob job, void* context) {
  if (count == 0) return 0;
  if (count > kThreadMax) count = kThreadMax;
  std::thread threads[kThreadMax];
  bool left[kThreadMax] = {};
  uint32_t started = 0;
  for (uint32_t i = 1; i < count; ++i) {
    left[i] = true;
    if (fault_injected(FAULT_THREAD)) continue;
    // std::thread reports a refusal (no resources) only by throwing; it is
    // caught here, at the edge of the platform layer, and nothing else in
    // the tool throws or catches.
    try {
      threads[i] = std::thread(job, context, i);
      left[i] = false;
      ++started;
    } catch (const std::system_error&) {
    }
  }
  job(context, 0);
  for (uint32_t i = 1; i < count; ++i) {
    if (left[i]) job(context, i);
  }
  for (uint32_t i = 1; i < count; ++i) {
    if (threads[i].joinable()) threads[i].join();
  }
  return started;
}

#endif  // !_WIN32
