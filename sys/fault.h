// A seam for fault-injection tests: every allocation of a conversion and every
// write, flush, close and rename of an output, and every start of a worker
// thread, asks fault_injected() first and fails as if the system had refused
// when it answers true. Unarmed (the normal case) it always answers false.
// Only the converting thread asks: worker threads neither allocate nor write.
#pragma once

#include <cstdint>

enum FaultSite : int32_t {
  FAULT_ALLOC = 0,
  FAULT_WRITE,
  FAULT_FLUSH,
  FAULT_CLOSE,
  FAULT_RENAME,
  FAULT_THREAD,  // starting a worker thread (it then does not start)
  FAULT_SITE_COUNT,
};

// Makes the n-th (from 1) later call of fault_injected(site) answer true;
// n = 0 disarms the site.
void fault_arm(FaultSite site, int32_t n);
void fault_disarm_all();
// How many times fault_injected(site) was asked since the last arming.
[[nodiscard]] int32_t fault_calls(FaultSite site);
[[nodiscard]] bool fault_injected(FaultSite site);
