// Counters behind the fault-injection seam (see fault.h). Process-wide, like
// the rest of the tool's state; only tests arm them.
#include "sys/fault.h"

namespace {
int32_t armed_at[FAULT_SITE_COUNT];
int32_t calls[FAULT_SITE_COUNT];
FaultRandom random_source = nullptr;
FaultTempHook temp_hook = nullptr;
FaultThreadHook thread_hook = nullptr;
}  // namespace

void fault_arm(FaultSite site, int32_t n) {
  armed_at[site] = n;
  calls[site] = 0;
}

void fault_disarm_all() {
  for (int32_t i = 0; i < FAULT_SITE_COUNT; ++i) fault_arm(static_cast<FaultSite>(i), 0);
  random_source = nullptr;
  temp_hook = nullptr;
  thread_hook = nullptr;
}

int32_t fault_calls(FaultSite site) { return calls[site]; }

bool fault_injected(FaultSite site) {
  ++calls[site];
  return armed_at[site] != 0 && calls[site] == armed_at[site];
}

void fault_set_random(FaultRandom source) { random_source = source; }

void fault_set_temp_hook(FaultTempHook hook) { temp_hook = hook; }

bool fault_random(uint64_t* value) {
  if (random_source == nullptr) return false;
  *value = random_source();
  return true;
}

void fault_temp_created(const char* temp_path) {
  if (temp_hook != nullptr) temp_hook(temp_path);
}

void fault_set_thread_hook(FaultThreadHook hook) { thread_hook = hook; }

void fault_thread_starting() {
  if (thread_hook != nullptr) thread_hook();
}
