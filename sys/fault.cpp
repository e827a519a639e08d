// Counters behind the fault-injection seam (see fault.h). Process-wide; only
// tests arm them. The counters are atomic, since several conversions of a
// run ask at once; the tag a thread works under is its own.
#include "sys/fault.h"

#include <atomic>

namespace {
// Each site's count of the call that fails, where 0 means disarmed.
std::atomic<int32_t> armed_at[FAULT_SITE_COUNT];
std::atomic<int32_t> armed_tag[FAULT_SITE_COUNT];
std::atomic<int32_t> calls[FAULT_SITE_COUNT];
// Each thread starts untagged (-1) until it calls fault_set_tag.
thread_local int32_t current_tag = -1;
FaultRandom random_source = nullptr;
FaultTempHook temp_hook = nullptr;
FaultThreadHook thread_hook = nullptr;
FaultTempHook place_hook = nullptr;
}  // namespace

void fault_arm(FaultSite site, int32_t n) { fault_arm_tagged(site, n, -1); }

// The site is held disarmed while its count and tag are reset, and only then takes n.
void fault_arm_tagged(FaultSite site, int32_t n, int32_t tag) {
  armed_at[site].store(0);
  calls[site].store(0);
  armed_tag[site].store(tag);
  armed_at[site].store(n);
}

void fault_set_tag(int32_t tag) { current_tag = tag; }
int32_t fault_tag() { return current_tag; }

void fault_disarm_all() {
  // Arming with 0 also zeroes each count and resets each tag to -1.
  for (int32_t i = 0; i < FAULT_SITE_COUNT; ++i) fault_arm(static_cast<FaultSite>(i), 0);
  random_source = nullptr;
  temp_hook = nullptr;
  thread_hook = nullptr;
  place_hook = nullptr;
}

int32_t fault_calls(FaultSite site) { return calls[site].load(); }

// Calls under another tag are neither counted nor failed. Example: armed with n = 3 under tag 2,
// the third call on a tag-2 thread answers true, and the fourth and later calls answer false, so a
// site fails once per arming.
bool fault_injected(FaultSite site) {
  const int32_t tag = armed_tag[site].load(std::memory_order_relaxed);
  if (tag >= 0 && tag != current_tag) return false;
  const int32_t call = calls[site].fetch_add(1, std::memory_order_relaxed) + 1;
  const int32_t at = armed_at[site].load(std::memory_order_relaxed);
  return at != 0 && call == at;
}

void fault_set_random(FaultRandom source) { random_source = source; }

void fault_set_temp_hook(FaultTempHook hook) { temp_hook = hook; }

// Without a test's source it answers false and leaves *value unchanged.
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

void fault_set_place_hook(FaultTempHook hook) { place_hook = hook; }

void fault_placing(const char* output) {
  if (place_hook != nullptr) place_hook(output);
}
