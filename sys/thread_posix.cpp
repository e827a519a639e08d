// The POSIX half of sys/thread.h: std::thread for the threads, a pthread
// mutex and condition variable for the gate, the affinity mask for the core
// count and the bench's hold on fewer cores, and on Linux a new thread's
// first move off its starter's core. Compiles to nothing on Windows.
#ifndef _WIN32

#include "sys/thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <new>
#include <thread>

#include "sys/fault.h"

namespace {

static_assert(sizeof(std::thread) <= sizeof(Thread::system) &&
                  alignof(std::thread) <= alignof(Thread),
              "a std::thread fits the record's room");

struct Gate {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};
static_assert(sizeof(Gate) <= sizeof(ThreadGate::system) && alignof(Gate) <= alignof(ThreadGate),
              "the mutex and condition fit the gate's room");

std::thread* system_thread(Thread* t) {
  return std::launder(reinterpret_cast<std::thread*>(t->system));
}
Gate* system_gate(ThreadGate* g) { return std::launder(reinterpret_cast<Gate*>(g->system)); }

#ifdef __linux__
// Linux may start a new thread on the core its starter runs on and let the
// two share that core, slice by slice, until a later balance, while another
// core the process may use stands idle; for a worker started to share a
// conversion that time is lost whole (bench/RESULTS.md, "A worker off its
// starter's core"). So a thread that finds itself on its starter's core
// moves once, at its start, to another core of the process's own set (the
// next in turn, so that several threads started from one core spread out),
// and is at once given the whole set back: the system stays free to place
// it from then on. Nothing is held, and a refusal at any step leaves the
// thread where it was.
std::atomic<uint32_t> next_core{0};

void move_off_starter(int32_t starter) {
  if (starter < 0 || sched_getcpu() != starter) return;
  cpu_set_t given;
  CPU_ZERO(&given);
  if (sched_getaffinity(0, sizeof given, &given) != 0) return;
  const int others = CPU_COUNT(&given) - (CPU_ISSET(starter, &given) ? 1 : 0);
  if (others <= 0) return;
  const uint32_t turn = next_core.fetch_add(1, std::memory_order_relaxed);
  int pick = static_cast<int>(turn % static_cast<uint32_t>(others));
  int target = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && target < 0; ++cpu) {
    if (cpu == starter || !CPU_ISSET(cpu, &given)) continue;
    if (pick-- == 0) target = cpu;
  }
  if (target < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(target, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return;
  (void)sched_setaffinity(0, sizeof given, &given);
}
#endif

void run(Thread* t) {
#ifdef __linux__
  move_off_starter(t->starter_core);
#endif
  t->job(t->context, t->index);
}

}  // namespace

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

bool thread_hold_cores(uint32_t n) {
#ifdef __linux__
  static cpu_set_t given;
  static bool known = false;
  if (!known) {
    CPU_ZERO(&given);
    if (sched_getaffinity(0, sizeof given, &given) != 0) return false;
    known = true;
  }
  cpu_set_t held;
  CPU_ZERO(&held);
  uint32_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &given)) continue;
    if (n != 0 && taken == n) break;
    CPU_SET(cpu, &held);
    ++taken;
  }
  return sched_setaffinity(0, sizeof held, &held) == 0;
#else
  (void)n;
  return false;
#endif
}

ThreadResult thread_start(Thread* t, ThreadJob job, void* context, uint32_t index) {
  t->job = job;
  t->context = context;
  t->index = index;
  t->starter_core = -1;
  t->running = false;
  if (fault_injected(FAULT_THREAD)) return THREAD_REFUSED;
#ifdef __linux__
  t->starter_core = sched_getcpu();
#endif
  // std::thread reports a refusal only by throwing: std::system_error when
  // the system has no thread to give, std::bad_alloc when its own state
  // cannot be allocated. Both, and anything else, are caught here, at the
  // edge of the platform layer; nothing else in the tool throws or catches.
  try {
    fault_thread_starting();
    ::new (static_cast<void*>(t->system)) std::thread(run, t);
  } catch (...) {
    return THREAD_REFUSED;
  }
  t->running = true;
  return THREAD_OK;
}

void thread_join(Thread* t) {
  if (!t->running) return;
  std::thread* s = system_thread(t);
  // join fails only for a thread that is not joinable, which a running
  // record never holds; the error is not let out all the same.
  try {
    s->join();
  } catch (...) {
  }
  s->~thread();
  t->running = false;
}

void thread_gate_open(ThreadGate* g) {
  Gate* s = ::new (static_cast<void*>(g->system)) Gate;
  pthread_mutex_init(&s->mutex, nullptr);
  pthread_cond_init(&s->cond, nullptr);
}

void thread_gate_close(ThreadGate* g) {
  Gate* s = system_gate(g);
  pthread_cond_destroy(&s->cond);
  pthread_mutex_destroy(&s->mutex);
}

void thread_lock(ThreadGate* g) { pthread_mutex_lock(&system_gate(g)->mutex); }
void thread_unlock(ThreadGate* g) { pthread_mutex_unlock(&system_gate(g)->mutex); }

void thread_wait(ThreadGate* g) {
  Gate* s = system_gate(g);
  pthread_cond_wait(&s->cond, &s->mutex);
}

void thread_wake_all(ThreadGate* g) { pthread_cond_broadcast(&system_gate(g)->cond); }

#endif  // !_WIN32
