// The run's pool: a task starts only on a worker idle at that moment (none
// idle, no pool or the seam's FAULT_THREAD: refused, nothing runs), runs
// once and is joined; a worker is free again once its task is joined; a
// pool whose thread starts are refused has fewer workers, down to none; and
// tasks started and joined from several threads at once stay exact (the
// suite runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sys/fault.h"
#include "sys/pool.h"

namespace {

class Pool : public testing::Test {
 protected:
  void SetUp() override {
    fault_disarm_all();
    pool_stop();  // each test starts the pool it needs
  }
  void TearDown() override {
    pool_stop();
    fault_disarm_all();
    (void)pool_start(kPoolMax);
  }
};

// A task that holds its worker until told to go.
struct Hold {
  ThreadGate gate;
  bool go;       // under the gate
  int32_t ran;   // under the gate
};

void held(void* context, uint32_t) {
  Hold* h = static_cast<Hold*>(context);
  thread_lock(&h->gate);
  ++h->ran;
  while (!h->go) thread_wait(&h->gate);
  thread_unlock(&h->gate);
}

void never(void*, uint32_t) { ADD_FAILURE() << "a refused task ran"; }

TEST_F(Pool, ATaskStartsOnlyOnAnIdleWorkerAndFreesItWhenJoined) {
  ASSERT_EQ(pool_start(3), 3u);
  EXPECT_EQ(pool_workers(), 3u);
  EXPECT_EQ(pool_start(5), 3u) << "a running pool is kept as it is";
  Hold h{};
  thread_gate_open(&h.gate);
  PoolTask t[4];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pool_task_start(&t[i], held, &h, 0), THREAD_OK) << i;
  EXPECT_EQ(pool_idle(), 0u);
  EXPECT_EQ(pool_task_start(&t[3], never, nullptr, 0), THREAD_REFUSED);
  EXPECT_FALSE(t[3].running);
  pool_task_join(&t[3]);  // nothing to wait for
  thread_lock(&h.gate);
  h.go = true;
  thread_wake_all(&h.gate);
  thread_unlock(&h.gate);
  for (int i = 0; i < 3; ++i) {
    pool_task_join(&t[i]);
    EXPECT_FALSE(t[i].running);
  }
  EXPECT_EQ(h.ran, 3);
  // Idle again once joined (told finished before the join returns; marked
  // idle a moment later, so wait for it).
  while (pool_idle() != 3u) std::this_thread::yield();
  ASSERT_EQ(pool_task_start(&t[0], held, &h, 0), THREAD_OK);
  pool_task_join(&t[0]);
  EXPECT_EQ(h.ran, 4);
  thread_gate_close(&h.gate);
}

TEST_F(Pool, RefusedStartsGiveFewerWorkersDownToNone) {
  for (int32_t at = 1; at <= 4; ++at) {
    SCOPED_TRACE(at);
    fault_arm(FAULT_THREAD, at);
    EXPECT_EQ(pool_start(4), 3u);
    EXPECT_EQ(pool_workers(), 3u);
    pool_stop();
  }
  // Every start refused: no worker, and every task stays with its caller.
  fault_disarm_all();
  EXPECT_EQ(pool_workers(), 0u);
  PoolTask t{};
  EXPECT_EQ(pool_task_start(&t, never, nullptr, 0), THREAD_REFUSED) << "no pool";
  EXPECT_EQ(pool_start(0), 0u);
  EXPECT_EQ(pool_task_start(&t, never, nullptr, 0), THREAD_REFUSED) << "a pool of none";
  pool_stop();
  // A task start refused by the seam runs nothing, though a worker is idle.
  ASSERT_EQ(pool_start(2), 2u);
  fault_arm(FAULT_THREAD, 1);
  EXPECT_EQ(pool_task_start(&t, never, nullptr, 0), THREAD_REFUSED);
  EXPECT_EQ(pool_idle(), 2u);
}

void add_up(void* context, uint32_t index) {
  auto* sum = static_cast<std::atomic<uint64_t>*>(context);
  sum->fetch_add(index + 1, std::memory_order_relaxed);
}

// Several starters at once, as several conversions of a run start their
// segments' tasks: each job that started ran exactly once, each refused one
// was run by its starter, and the sums agree.
TEST_F(Pool, ManyStartersAtOnceKeepEveryTaskExact) {
  ASSERT_EQ(pool_start(kPoolMax), kPoolMax);
  constexpr int kStarters = 4;
  constexpr uint32_t kRounds = 400;
  std::atomic<uint64_t> sum{0};
  std::atomic<uint64_t> started{0};
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&] {
      for (uint32_t round = 0; round < kRounds; ++round) {
        PoolTask t[3];
        for (uint32_t i = 0; i < 3; ++i) {
          if (pool_task_start(&t[i], add_up, &sum, i) == THREAD_OK) {
            started.fetch_add(1);
          } else {
            add_up(&sum, i);  // the starter does the piece itself
          }
        }
        for (PoolTask& one : t) pool_task_join(&one);
      }
    });
  }
  for (std::thread& s : starters) s.join();
  EXPECT_EQ(sum.load(), uint64_t{kStarters} * kRounds * (1 + 2 + 3));
  EXPECT_GT(started.load(), 0u);
}

}  // namespace
