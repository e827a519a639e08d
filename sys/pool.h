// One set of worker threads for a whole run, on which every parallel piece
// of the tool is a task: a file's conversion, a save's deflate segments, a
// PNG read's second stage. The driver starts it once (pool_start) before the
// first file and stops it (pool_stop) after the last; nothing else of the
// product starts it (the test program and the bench start their own), so a
// call that finds no pool runs its pieces on the calling thread.
// A task starts only on a worker that is idle at that moment: a start that
// finds none is refused (THREAD_REFUSED, as a refused thread start), and the
// caller does the piece itself, the same way every caller of thread_start
// already does. So no task ever waits in a queue behind another, no task can
// wait on a task that has not begun, and a run has at most the calling
// thread plus the workers at work, never more threads than that. The pool is
// process-wide (sys/pool.cpp); every worker's record and the tasks live in
// static or the caller's memory, so starting a task allocates nothing.
// Portable: the threads and gates are sys/thread.h's, on both platforms.
#pragma once

#include <cstdint>

#include "sys/thread.h"

// The most workers a pool has: with the thread that started it, kThreadMax.
constexpr uint32_t kPoolMax = kThreadMax - 1;

// One task: what it runs, and which worker took it. In the caller's memory,
// from pool_task_start to pool_task_join.
struct PoolTask {
  ThreadJob job;
  void* context;
  uint32_t index;
  uint32_t worker;  // the worker that runs it
  bool running;     // started and not yet joined (the starter's field)
  bool finished;    // under the worker's gate: the job has returned
};

// Starts up to `workers` worker threads (at most kPoolMax), each through
// thread_start, so that the fault seam's FAULT_THREAD and the system may
// refuse any of them: a refusal gives a pool of fewer workers, down to none
// (then every task is refused and all the work stays on the calling
// thread, with the same bytes). The count of workers started. A pool that
// runs already is kept as it is.
uint32_t pool_start(uint32_t workers);
// Joins every worker; each ends once its task, if any, has returned. Tasks
// are joined by their starters before this.
void pool_stop();
// Workers started and not yet stopped.
[[nodiscard]] uint32_t pool_workers();
// Workers idle right now (a hint: a start may still find none).
[[nodiscard]] uint32_t pool_idle();

// Runs job(context, index) on a worker idle now: THREAD_OK, or
// THREAD_REFUSED when none is (or no pool runs, or the fault seam's
// FAULT_THREAD answers true); then nothing runs and *t need not be joined.
[[nodiscard]] ThreadResult pool_task_start(PoolTask* t, ThreadJob job, void* context,
                                           uint32_t index);
// Waits until a started task's job has returned; nothing for one that is
// not running. The worker is idle again afterwards.
void pool_task_join(PoolTask* t);
