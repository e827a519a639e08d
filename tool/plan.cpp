// The side-by-side schedule of a run (see plan.h). Who writes what: the
// planning thread (the one that called plan_convert_all) fills every
// entry's sides and estimate before any conversion starts, and reads them
// only after; under the plan's gate, the planning thread sets `started`
// and the counts of what is in flight, and the thread that converted a file
// sets its `done`, takes it off the counts and moves `head` (the first file
// not yet done) past every file done, releasing each file's console hold as
// `head` reaches it (console.h: its held lines go out, the later ones at
// once). The holds' own fields are the console's, under its lock. A file's
// conversion runs on a pool worker as a task of its own, or, when no worker
// is idle, on the planning thread, which starts nothing meanwhile.
#include "tool/plan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/image.h"
#include "sys/console.h"
#include "sys/fault.h"
#include "sys/memory.h"
#include "sys/pool.h"
#include "sys/thread.h"
#include "tool/convert.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kBudgetLeast = 256 * kMiB;
constexpr uint64_t kBudgetMost = 4096 * kMiB;
constexpr uint64_t kBudgetUnknown = 1024 * kMiB;
// The most files in flight: one per thread a run can have.
constexpr uint32_t kAtOnceMost = kThreadMax;
// The first bytes of a file read for its size: a JPEG's frame header may
// follow long metadata segments.
constexpr size_t kPeekBytes = 128 * 1024;

// TARVEL_FILES_AT_ONCE, or 0 when unset or out of range.
uint32_t files_at_once_asked() {
  const char* v = std::getenv("TARVEL_FILES_AT_ONCE");
  if (v == nullptr) return 0;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 1 || n > long{kAtOnceMost}) return 0;
  return static_cast<uint32_t>(n);
}

bool same_name(const char* a, size_t an, const char* b, size_t bn) {
  if (an != bn) return false;
  for (size_t i = 0; i < an; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Entry {
  PlanSide in;
  PlanSide out;
  char output[kPathBytes];
  uint64_t bytes;  // the estimate
  ConsoleHold hold;
  PoolTask task;
  // Under the gate:
  bool started;
  bool done;
};

struct Plan {
  Entry* entries;
  int32_t count;
  PlanLimits limits;
  PlanConvertFn convert;
  void* context;
  ThreadGate gate;
  // Under the gate:
  int32_t head;
  uint32_t in_flight;
  uint64_t bytes;  // the estimates of the files in flight
  bool alone;      // a file above the budget is in flight
};

bool meets(const Entry& a, const Entry& b) {
  return plan_sides_meet(a.in, b.in) || plan_sides_meet(a.in, b.out) ||
         plan_sides_meet(a.out, b.in) || plan_sides_meet(a.out, b.out);
}

// Under the gate: whether file j may start now.
bool may_start(const Plan* p, int32_t j) {
  if (p->in_flight == 0) return true;
  const Entry& e = p->entries[j];
  if (p->in_flight >= p->limits.at_once || p->alone) return false;
  if (e.bytes > p->limits.budget || p->bytes + e.bytes > p->limits.budget) return false;
  for (int32_t k = p->head; k < j; ++k) {
    const Entry& other = p->entries[k];
    if (other.started && !other.done && meets(other, e)) return false;
  }
  return true;
}

// Under the gate: `head` past every file done, each hold released as it is
// reached.
void move_head(Plan* p) {
  while (p->head < p->count) {
    Entry& e = p->entries[p->head];
    if (e.started) console_hold_release(&e.hold);
    if (!e.done) break;
    ++p->head;
  }
}

void convert_one(void* context, uint32_t index) {
  Plan* p = static_cast<Plan*>(context);
  const auto j = static_cast<int32_t>(index);
  Entry& e = p->entries[j];
  const int32_t tag = fault_tag();
  fault_set_tag(j);
  console_hold_begin(&e.hold);
  p->convert(p->context, j);
  console_hold_begin(nullptr);
  fault_set_tag(tag);
  thread_lock(&p->gate);
  e.done = true;
  --p->in_flight;
  p->bytes -= e.bytes;
  if (e.bytes > p->limits.budget) p->alone = false;
  move_head(p);
  thread_wake_all(&p->gate);
  thread_unlock(&p->gate);
}

// The estimate of the file at `path`, whose stamp is known: its bytes, and
// its pixels as its first bytes claim them (none when they claim nothing).
uint64_t estimate(const char* path, const PlanSide& in, uint8_t* head) {
  const uint64_t file_bytes = in.file_found ? in.file.size : 0;
  FILE* f = platform_open_read(path);
  if (f == nullptr) return file_bytes;
  const size_t got = std::fread(head, 1, kPeekBytes, f);
  std::fclose(f);
  uint32_t width = 0, height = 0;
  if (!image_peek_size(head, static_cast<int32_t>(got), &width, &height)) return file_bytes;
  return plan_estimate(file_bytes, width, height);
}

}  // namespace

uint32_t plan_workers(int32_t count, char* const* paths) {
  const uint32_t workers = plan_threads() - 1;
  if (count != 1) return workers;
  FILE* f = platform_open_read(paths[0]);
  if (f == nullptr) return 0;
  uint8_t head[1024];
  const size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  uint32_t width = 0, height = 0;
  // A header out of reach (a JPEG's frame after long metadata) keeps the
  // workers: the picture may be large.
  if (!image_peek_size(head, static_cast<int32_t>(got), &width, &height)) return workers;
  const uint64_t row_data = (uint64_t{width} * 4 + 1) * height;
  return row_data <= kPngSegmentSize ? 0 : workers;
}

uint32_t plan_threads() {
  const uint32_t cores = thread_core_count();
  const uint32_t asked = files_at_once_asked();
  return asked > cores ? asked : cores;
}

PlanLimits plan_limits(int32_t count) {
  PlanLimits l{};
  const uint32_t asked = files_at_once_asked();
  l.at_once = asked != 0 ? asked : thread_core_count();
  if (count >= 0 && l.at_once > static_cast<uint32_t>(count)) {
    l.at_once = static_cast<uint32_t>(count);
  }
  if (l.at_once < 1) l.at_once = 1;
  const uint64_t total = sys_memory_total();
  uint64_t budget = total != 0 ? total / 4 : kBudgetUnknown;
  if (budget < kBudgetLeast) budget = kBudgetLeast;
  if (budget > kBudgetMost) budget = kBudgetMost;
  l.budget = budget;
  return l;
}

uint64_t plan_estimate(uint64_t file_bytes, uint32_t width, uint32_t height) {
  return file_bytes + uint64_t{width} * height * 4;
}

void plan_side(const char* path, PlanSide* side) {
  *side = PlanSide{};
  if (path == nullptr) return;
  side->file_found = platform_stamp_path(path, &side->file);
  const size_t n = std::strlen(path);
  size_t cut = n;
  while (cut > 0 && !platform_is_separator(path[cut - 1])) --cut;
  side->name = path + cut;
  side->name_length = n - cut;
  char folder[kPathBytes];
  if (cut == 0) {
    side->folder_found = platform_stamp_path(".", &side->folder);
  } else if (cut < sizeof folder) {
    std::memcpy(folder, path, cut);
    folder[cut] = '\0';
    side->folder_found = platform_stamp_path(folder, &side->folder);
  }
}

bool plan_sides_meet(const PlanSide& a, const PlanSide& b) {
  if (a.name == nullptr || b.name == nullptr) return false;
  if (a.file_found && b.file_found && platform_same_file(a.file, b.file)) return true;
  return a.folder_found && b.folder_found && platform_same_file(a.folder, b.folder) &&
         same_name(a.name, a.name_length, b.name, b.name_length);
}

bool plan_convert_all(int32_t count, char* const* paths, const PlanLimits& limits,
                      PlanConvertFn convert, void* context) {
  if (count <= 0) return true;
  // The plan's own memory is the run's, not a conversion's: taken from the
  // system without the conversion's allocator (a refusal says nothing, and
  // the run goes one file at a time).
  const uint64_t bytes = uint64_t{uint32_t(count)} * sizeof(Entry);
  auto* entries = static_cast<Entry*>(sys_alloc(static_cast<size_t>(bytes)));
  auto* head = static_cast<uint8_t*>(sys_alloc(kPeekBytes));
  if (entries == nullptr || head == nullptr) {
    sys_free(entries);
    sys_free(head);
    return false;
  }
  Plan p{};
  p.entries = entries;
  p.count = count;
  p.limits = limits;
  p.convert = convert;
  p.context = context;
  for (int32_t i = 0; i < count; ++i) {
    Entry& e = entries[i];
    std::memset(static_cast<void*>(&e), 0, sizeof e);
    plan_side(paths[i], &e.in);
    if (convert_output_path(paths[i], e.output) == 0) plan_side(e.output, &e.out);
    e.bytes = estimate(paths[i], e.in, head);
  }
  sys_free(head);

  thread_gate_open(&p.gate);
  thread_lock(&p.gate);
  for (int32_t next = 0; next < count;) {
    if (!may_start(&p, next)) {
      thread_wait(&p.gate);
      continue;
    }
    Entry& e = entries[next];
    e.started = true;
    ++p.in_flight;
    p.bytes += e.bytes;
    if (e.bytes > p.limits.budget) p.alone = true;
    if (next == p.head) console_hold_release(&e.hold);
    const int32_t j = next++;
    thread_unlock(&p.gate);
    if (pool_task_start(&e.task, convert_one, &p, static_cast<uint32_t>(j)) != THREAD_OK) {
      convert_one(&p, static_cast<uint32_t>(j));
    }
    thread_lock(&p.gate);
  }
  while (p.in_flight > 0) thread_wait(&p.gate);
  thread_unlock(&p.gate);
  for (int32_t i = 0; i < count; ++i) {
    pool_task_join(&entries[i].task);
    console_hold_free(&entries[i].hold);
  }
  thread_gate_close(&p.gate);
  sys_free(entries);
  return true;
}
