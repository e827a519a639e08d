// The threads under the run's pool (sys/pool.h), which alone starts them:
// every parallel piece of the tool (a file's conversion, a save's deflate
// segments, a PNG read's second stage) is a task on the pool's workers, and
// nothing else of the product calls thread_start. Besides the start and
// join: how many cores this process may use (which sizes the pool and the
// files in flight, and tells a PNG read whether to take two stages), holding
// it to fewer (for the bench alone), and a gate (one lock with one condition
// to wait on) for the fields that threads share: the pool's, the PNG
// writer's pipeline, the read's ring of rows and the run's guard and plan.
// Every start reports through its return value: nothing of a refusal
// escapes as an exception. POSIX half: thread_posix.cpp (std::thread, whose
// refusals are caught there, and a pthread lock and condition); Windows half:
// thread_windows.cpp (the system's own threads, lock and condition, so the
// executable needs no threading runtime). Each compiles to nothing on the
// other platform. The records live in the caller's memory: starting a thread
// or waiting at a gate asks the caller's allocator for nothing.
#pragma once

#include <cstdint>

// The most cores counted, and so the most threads a caller starts at once.
constexpr uint32_t kThreadMax = 16;

// The cores this process may run on (its affinity, where the system has
// one), 1 to kThreadMax.
[[nodiscard]] uint32_t thread_core_count();

// Holds this process to the first n of the cores it was given at the first
// call (on Linux the calling thread and the threads it starts from then on),
// or to all of them again for n = 0 or n above their count; the core count
// then counts those. For the bench, which checks its model on fewer cores
// than it may use; the tool never holds itself. False where the system has
// no affinity to set or refuses it.
[[nodiscard]] bool thread_hold_cores(uint32_t n);

using ThreadJob = void (*)(void* context, uint32_t index);

enum ThreadResult : int32_t {
  THREAD_OK = 0,
  // The thread did not start: the system refused (no resources, no memory
  // for its stack or state) or the fault seam's FAULT_THREAD site answered
  // true. Nothing runs; the caller does the work another way.
  THREAD_REFUSED = -1,
};

// One thread: what it runs, and the system's own record of it.
struct Thread {
  ThreadJob job;
  void* context;
  uint32_t index;
  int32_t starter_core;  // where the starting thread ran, -1 if unknown
  bool running;  // started and not yet joined
  alignas(8) unsigned char system[16];
};

// Starts job(context, index) on a thread of its own. THREAD_OK, or
// THREAD_REFUSED (then *t is not running and need not be joined).
[[nodiscard]] ThreadResult thread_start(Thread* t, ThreadJob job, void* context, uint32_t index);
// Waits for a running thread to end; nothing for one that is not running.
void thread_join(Thread* t);

// A lock and one condition. thread_gate_open before any thread uses it,
// thread_gate_close after every one has been joined.
struct ThreadGate {
  alignas(16) unsigned char system[128];
};

void thread_gate_open(ThreadGate* g);
void thread_gate_close(ThreadGate* g);
void thread_lock(ThreadGate* g);
void thread_unlock(ThreadGate* g);
// With the lock held: lets it go until thread_wake_all is called (or
// spuriously), then takes it again. Callers wait in a loop on their own
// condition.
void thread_wait(ThreadGate* g);
void thread_wake_all(ThreadGate* g);
