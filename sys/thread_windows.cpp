// The Windows half of sys/thread.h: the system's threads (CreateThread and a
// wait), a slim reader/writer lock with a condition variable for the gate,
// the process affinity mask for the core count and the bench's hold on fewer
// cores. Compiles to nothing elsewhere.
#ifdef _WIN32

#include "sys/thread.h"

#include <windows.h>

#include <new>

#include "sys/fault.h"

namespace {

static_assert(sizeof(HANDLE) <= sizeof(Thread::system), "a handle fits the record's room");

struct Gate {
  SRWLOCK lock;
  CONDITION_VARIABLE cond;
};
static_assert(sizeof(Gate) <= sizeof(ThreadGate::system) && alignof(Gate) <= alignof(ThreadGate),
              "the lock and condition fit the gate's room");

HANDLE* system_handle(Thread* t) { return std::launder(reinterpret_cast<HANDLE*>(t->system)); }
Gate* system_gate(ThreadGate* g) { return std::launder(reinterpret_cast<Gate*>(g->system)); }

DWORD WINAPI run(LPVOID p) {
  Thread* t = static_cast<Thread*>(p);
  t->job(t->context, t->index);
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

bool thread_hold_cores(uint32_t n) {
  static DWORD_PTR given = 0;
  if (given == 0) {
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &given, &system) == 0 || given == 0) {
      given = 0;
      return false;
    }
  }
  DWORD_PTR held = 0;
  uint32_t taken = 0;
  for (DWORD_PTR rest = given; rest != 0 && (n == 0 || taken < n); rest &= rest - 1, ++taken) {
    held |= rest & (~rest + 1);  // the lowest core left
  }
  return SetProcessAffinityMask(GetCurrentProcess(), held) != 0;
}

ThreadResult thread_start(Thread* t, ThreadJob job, void* context, uint32_t index) {
  t->job = job;
  t->context = context;
  t->index = index;
  t->starter_core = -1;
  t->running = false;
  if (fault_injected(FAULT_THREAD)) return THREAD_REFUSED;
  // CreateThread reports a refusal by a null handle; it throws nothing.
  const HANDLE h = CreateThread(nullptr, 0, run, t, 0, nullptr);
  if (h == nullptr) return THREAD_REFUSED;
  ::new (static_cast<void*>(t->system)) HANDLE(h);
  t->running = true;
  return THREAD_OK;
}

void thread_join(Thread* t) {
  if (!t->running) return;
  const HANDLE h = *system_handle(t);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  t->running = false;
}

void thread_gate_open(ThreadGate* g) {
  Gate* s = ::new (static_cast<void*>(g->system)) Gate;
  InitializeSRWLock(&s->lock);
  InitializeConditionVariable(&s->cond);
}

// A slim lock and a condition variable hold no system resource.
void thread_gate_close(ThreadGate*) {}

void thread_lock(ThreadGate* g) { AcquireSRWLockExclusive(&system_gate(g)->lock); }
void thread_unlock(ThreadGate* g) { ReleaseSRWLockExclusive(&system_gate(g)->lock); }

void thread_wait(ThreadGate* g) {
  Gate* s = system_gate(g);
  SleepConditionVariableSRW(&s->cond, &s->lock, INFINITE, 0);
}

void thread_wake_all(ThreadGate* g) { WakeAllConditionVariable(&system_gate(g)->cond); }

#endif  // _WIN32
