// The platform layer's threads and gate: jobs started on threads of their
// own run once each with their index and are joined; a start refused by the
// seam or throwing inside the guarded start reports THREAD_REFUSED, runs
// nothing and needs no join; the gate keeps a shared count exact and wakes
// waiting threads; the core count follows the cores the process is held to;
// on Linux a new thread begins its job off its starter's core, with the
// process's whole set of cores its own again.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <new>
#include <system_error>

#include "sys/fault.h"
#include "sys/thread.h"

namespace {

struct Shared {
  ThreadGate gate;
  uint32_t count;        // under the gate
  uint32_t ran[kThreadMax];  // by index, under the gate
  bool go;               // under the gate: the threads wait for it
};

// Waits for `go`, then adds to the count many times, under the gate.
void count_up(void* context, uint32_t index) {
  Shared* s = static_cast<Shared*>(context);
  thread_lock(&s->gate);
  while (!s->go) thread_wait(&s->gate);
  ++s->ran[index];
  thread_unlock(&s->gate);
  for (int i = 0; i < 1000; ++i) {
    thread_lock(&s->gate);
    ++s->count;
    thread_unlock(&s->gate);
  }
}

class Threads : public testing::Test {
 protected:
  void SetUp() override { fault_disarm_all(); }
  void TearDown() override { fault_disarm_all(); }
};

TEST_F(Threads, EveryStartedJobRunsOnceAndTheGateKeepsTheCount) {
  Shared s{};
  thread_gate_open(&s.gate);
  Thread t[kThreadMax];
  for (uint32_t i = 0; i < kThreadMax; ++i) {
    ASSERT_EQ(thread_start(&t[i], count_up, &s, i), THREAD_OK) << i;
  }
  thread_lock(&s.gate);
  s.go = true;
  thread_wake_all(&s.gate);
  thread_unlock(&s.gate);
  for (Thread& one : t) thread_join(&one);
  for (Thread& one : t) EXPECT_FALSE(one.running);
  EXPECT_EQ(s.count, kThreadMax * 1000);
  for (uint32_t i = 0; i < kThreadMax; ++i) EXPECT_EQ(s.ran[i], 1u) << i;
  thread_gate_close(&s.gate);
  EXPECT_GE(thread_core_count(), 1u);
  EXPECT_LE(thread_core_count(), kThreadMax);
}

void never(void*, uint32_t) { ADD_FAILURE() << "a refused start ran its job"; }

#ifndef _WIN32
void throw_bad_alloc() { throw std::bad_alloc(); }
void throw_system_error() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}
void throw_other() { throw 7; }
#endif

// The seam's refusal, and on POSIX every kind of exception a start can meet:
// each comes back as THREAD_REFUSED, with nothing running, and the next start
// works again.
TEST_F(Threads, ARefusedStartReturnsRefusedAndRunsNothing) {
  struct Case {
    const char* name;
    FaultThreadHook hook;  // null: the seam refuses
  };
  const Case cases[] = {
      {"seam", nullptr},
#ifndef _WIN32
      {"bad_alloc", throw_bad_alloc},
      {"system_error", throw_system_error},
      {"anything else", throw_other},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault_disarm_all();
    if (c.hook == nullptr) {
      fault_arm(FAULT_THREAD, 1);
    } else {
      fault_set_thread_hook(c.hook);
    }
    Thread t{};
    EXPECT_EQ(thread_start(&t, never, nullptr, 1), THREAD_REFUSED);
    EXPECT_FALSE(t.running);
    thread_join(&t);  // nothing to wait for
    fault_disarm_all();
    Shared s{};
    s.go = true;
    thread_gate_open(&s.gate);
    ASSERT_EQ(thread_start(&t, count_up, &s, 3), THREAD_OK);
    thread_join(&t);
    EXPECT_EQ(s.ran[3], 1u);
    EXPECT_EQ(s.count, 1000u);
    thread_gate_close(&s.gate);
  }
}

// Held to fewer cores, the process counts those; held to none or to more
// than it has, all of them again. Where the system has no affinity to set
// (not Linux nor Windows) there is nothing to hold.
TEST_F(Threads, HoldingFewerCoresIsWhatTheCoreCountCounts) {
  const uint32_t all = thread_core_count();
#if defined(__linux__) || defined(_WIN32)
  struct Case {
    uint32_t hold, count;
  };
  const Case cases[] = {{1, 1}, {2, all < 2 ? all : 2}, {0, all}, {1, 1}, {all + 5, all}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hold);
    ASSERT_TRUE(thread_hold_cores(c.hold));
    EXPECT_EQ(thread_core_count(), c.count);
  }
#else
  EXPECT_FALSE(thread_hold_cores(1));
  EXPECT_EQ(thread_core_count(), all);
#endif
  EXPECT_EQ(thread_core_count(), all);
}

#ifdef __linux__
struct Landing {
  int core;  // where the job began
  cpu_set_t set;  // the thread's cores as the job began
  bool got_set;
};

void note_landing(void* context, uint32_t) {
  Landing* l = static_cast<Landing*>(context);
  l->core = sched_getcpu();
  CPU_ZERO(&l->set);
  l->got_set = sched_getaffinity(0, sizeof l->set, &l->set) == 0;
}

// Left to itself the system here often began a new thread on its starter's
// core (about half of all starts) and let both share it while another core
// idled. Every start, from the whole set and from a set of two, ends up with
// the starter's set, not held to the core it moved to, and begins off the
// starter's core: counted over all of them, since under a loaded machine
// the system may in rare cases move one back before its job looks. With one
// core there is nowhere to go and the thread runs there.
TEST_F(Threads, ANewThreadBeginsOffItsStartersCoreWithItsSetWhole) {
  const uint32_t all = thread_core_count();
  if (all < 2) GTEST_SKIP() << "one core: nowhere to move";
  constexpr int kStarts = 12;
  int on_starter = 0;  // of the starts with two cores or more
  for (uint32_t hold : {0u, 2u, 1u}) {
    SCOPED_TRACE(hold);
    ASSERT_TRUE(thread_hold_cores(hold));
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    for (int i = 0; i < kStarts; ++i) {
      SCOPED_TRACE(i);
      Thread t{};
      Landing l{};
      ASSERT_EQ(thread_start(&t, note_landing, &l, 0), THREAD_OK);
      thread_join(&t);
      ASSERT_TRUE(l.got_set);
      EXPECT_TRUE(CPU_EQUAL(&l.set, &mine));
      ASSERT_GE(t.starter_core, 0);
      if (hold == 1) {
        EXPECT_EQ(l.core, t.starter_core);
      } else if (l.core == t.starter_core) {
        ++on_starter;
      }
    }
  }
  ASSERT_TRUE(thread_hold_cores(0));
  EXPECT_LE(on_starter, 3) << "of " << 2 * kStarts << " starts began on the starter's core";
}
#endif

}  // namespace
