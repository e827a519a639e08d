// The run's pool of workers (see pool.h). Each worker has a gate of its own:
// its starter hands it a task under that gate, it tells the task finished
// under that gate, and the task's joiner waits at that gate, so that no
// worker is woken for another's task. Which workers are idle is kept under
// the pool's gate. Who writes what:
//   pool's gate:   `idle` of every worker (the starter clears it when it
//                  hands a task over, the worker sets it once the task is
//                  told finished); `started` (the driver's thread, in
//                  pool_start and pool_stop).
//   no gate:       `gate_open`, written by the driver's thread in
//                  pool_start and pool_stop only, when no task runs, and
//                  read by every starter.
//   worker's gate: `task` (the starter sets it, the worker clears it),
//                  `stop` (pool_stop), the task's `finished` (the worker).
// A task is handed only to a worker marked idle, and a worker is marked
// idle only after it cleared its task, so one worker never holds two.
#include "sys/pool.h"

#include "sys/fault.h"

namespace {

struct Worker {
  Thread thread;
  ThreadGate gate;
  PoolTask* task;  // under gate
  bool stop;       // under gate
  bool idle;       // under the pool's gate
};

struct Pool {
  ThreadGate gate;
  bool gate_open;
  uint32_t started;
  Worker worker[kPoolMax];
};

Pool pool;

void run_worker(void* context, uint32_t) {
  Worker* w = static_cast<Worker*>(context);
  thread_lock(&w->gate);
  for (;;) {
    while (w->task == nullptr && !w->stop) thread_wait(&w->gate);
    if (w->task == nullptr) break;
    PoolTask* t = w->task;
    thread_unlock(&w->gate);
    t->job(t->context, t->index);
    thread_lock(&w->gate);
    t->finished = true;
    w->task = nullptr;
    thread_wake_all(&w->gate);
    // Idle again only once the task is told finished and gone from the
    // record: a new task cannot meet the old one.
    thread_unlock(&w->gate);
    thread_lock(&pool.gate);
    w->idle = true;
    thread_unlock(&pool.gate);
    thread_lock(&w->gate);
  }
  thread_unlock(&w->gate);
}

}  // namespace

uint32_t pool_start(uint32_t workers) {
  if (pool.gate_open) return pool.started;
  if (workers > kPoolMax) workers = kPoolMax;
  thread_gate_open(&pool.gate);
  pool.gate_open = true;
  pool.started = 0;
  for (uint32_t i = 0; i < workers; ++i) {
    Worker* w = &pool.worker[pool.started];
    *w = Worker{};
    thread_gate_open(&w->gate);
    w->idle = true;
    if (thread_start(&w->thread, run_worker, w, pool.started) != THREAD_OK) {
      thread_gate_close(&w->gate);
      continue;  // a pool of one fewer
    }
    // Counted under the gate: a task may be looked for from now on.
    thread_lock(&pool.gate);
    ++pool.started;
    thread_unlock(&pool.gate);
  }
  return pool.started;
}

void pool_stop() {
  if (!pool.gate_open) return;
  thread_lock(&pool.gate);
  const uint32_t n = pool.started;
  pool.started = 0;  // no task is handed out from now on
  thread_unlock(&pool.gate);
  for (uint32_t i = 0; i < n; ++i) {
    Worker* w = &pool.worker[i];
    thread_lock(&w->gate);
    w->stop = true;
    thread_wake_all(&w->gate);
    thread_unlock(&w->gate);
    thread_join(&w->thread);
    thread_gate_close(&w->gate);
  }
  thread_gate_close(&pool.gate);
  pool.gate_open = false;
}

uint32_t pool_workers() {
  if (!pool.gate_open) return 0;
  thread_lock(&pool.gate);
  const uint32_t n = pool.started;
  thread_unlock(&pool.gate);
  return n;
}

uint32_t pool_idle() {
  if (!pool.gate_open) return 0;
  uint32_t n = 0;
  thread_lock(&pool.gate);
  for (uint32_t i = 0; i < pool.started; ++i) n += pool.worker[i].idle ? 1 : 0;
  thread_unlock(&pool.gate);
  return n;
}

ThreadResult pool_task_start(PoolTask* t, ThreadJob job, void* context, uint32_t index) {
  t->job = job;
  t->context = context;
  t->index = index;
  t->running = false;
  t->finished = false;
  if (fault_injected(FAULT_THREAD) || !pool.gate_open) return THREAD_REFUSED;
  Worker* w = nullptr;
  thread_lock(&pool.gate);
  for (uint32_t i = 0; i < pool.started && w == nullptr; ++i) {
    if (pool.worker[i].idle) {
      w = &pool.worker[i];
      w->idle = false;
      t->worker = i;
    }
  }
  thread_unlock(&pool.gate);
  if (w == nullptr) return THREAD_REFUSED;
  thread_lock(&w->gate);
  w->task = t;
  thread_wake_all(&w->gate);
  thread_unlock(&w->gate);
  t->running = true;
  return THREAD_OK;
}

void pool_task_join(PoolTask* t) {
  if (!t->running) return;
  Worker* w = &pool.worker[t->worker];
  thread_lock(&w->gate);
  while (!t->finished) thread_wait(&w->gate);
  thread_unlock(&w->gate);
  t->running = false;
}
