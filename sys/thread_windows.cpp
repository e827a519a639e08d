// The Windows half of sys/thread.h: the system's threads (CreateThread and
// a wait on each), the process affinity mask for the core count. Compiles to
// nothing elsewhere.
#ifdef _WIN32

#include "sys/thread.h"

#include <windows.h>

#include "sys/fault.h"

namespace {

struct Start {
  ThreadJob job;
  void* context;
  uint32_t index;
};

DWORD WINAPI run_one(LPVOID p) {
  const Start* s = static_cast<const Start*>(p);
  s->job(s->context, s->index);
  return 0;
}

}  // namespace

uint32_t thread_core_count() {
  uint32_t n = 0;
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0) {
    for (; process != 0; process &= process - 1) ++n;
  }
  if (n == 0) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    n = info.dwNumberOfProcessors;
  }
  if (n == 0) n = 1;
  return n < kThreadMax ? n : kThreadMax;
}

uint32_t thread_run_jobs(uint32_t count, ThreadJob job, void* context) {
  if (count == 0) return 0;
  if (count > kThreadMax) count = kThreadMax;
  Start starts[kThreadMax];
  HANDLE threads[kThreadMax] = {};
  uint32_t started = 0;
  for (uint32_t i = 1; i < count; ++i) {
    starts[i] = Start{job, context, i};
    if (fault_injected(FAULT_THREAD)) continue;
    threads[i] = CreateThread(nullptr, 0, run_one, &starts[i], 0, nullptr);
    if (threads[i] != nullptr) ++started;
  }
  job(context, 0);
  for (uint32_t i = 1; i < count; ++i) {
    if (threads[i] == nullptr) job(context, i);
  }
  for (uint32_t i = 1; i < count; ++i) {
    if (threads[i] == nullptr) continue;
    WaitForSingleObject(threads[i], INFINITE);
    CloseHandle(threads[i]);
  }
  return started;
}

#endif  // _WIN32
