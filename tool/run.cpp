// The run over the command line's files (see run.h): one conversion per file
// (side by side where tool/plan.h allows, each asking the run only through
// ConvertRun), the run's guard (the inputs' paths, stamps and names, and
// what the run's saves made, indexed by file and by name, looked at again
// when a save is decided, under the table's lock when files run side by
// side), each file's console lines kept while it is converted, the summary
// of the failures at the end (the failed files' lines again), the exit
// status and the wait for a key after a failure.
#include "tool/run.h"

#include "image/image.h"
#include "sys/console.h"
#include "sys/fault.h"
#include "tool/plan.h"

namespace {

constexpr int32_t kNone = -1;

// The size of each index's table for `count` inputs: a power of two of at
// least twice the count, so chains stay short.
uint64_t table_size(int32_t count) {
  uint64_t size = 2;
  while (size < 2 * uint64_t{uint32_t(count)}) size *= 2;
  return size;
}

uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t x = a * 0x9e3779b97f4a7c15u ^ b;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

uint32_t file_slot(const RunInputs& run, const PlatformFileStamp& stamp) {
  return uint32_t(mix(stamp.device, stamp.file)) & run.mask;
}

uint32_t name_slot(const RunInputs& run, const PlatformNameKey& key) {
  return uint32_t(mix(mix(key.device, key.folder), key.name)) & run.mask;
}

// A node of the file index: input k's stamp (k) or its save (count + k).
int32_t* next_of(RunInputs* run, int32_t node) {
  return node < run->count ? &run->items[node].next_file
                           : &run->items[node - run->count].next_saved;
}

void link_file(RunInputs* run, int32_t node, const PlatformFileStamp& stamp) {
  int32_t* head = &run->file_heads[file_slot(*run, stamp)];
  *next_of(run, node) = *head;
  *head = node;
}

void unlink_file(RunInputs* run, int32_t node, const PlatformFileStamp& stamp) {
  for (int32_t* at = &run->file_heads[file_slot(*run, stamp)]; *at != kNone;
       at = next_of(run, *at)) {
    if (*at == node) {
      *at = *next_of(run, node);
      return;
    }
  }
}

// Input k's path looked at now, and the file index told of any change.
void restamp(RunInputs* run, int32_t k) {
  RunInput* const input = &run->items[k];
  PlatformFileStamp now{};
  const bool found = platform_stamp_path(input->path, &now);
  if (found && input->found && platform_same_file(now, input->stamp)) {
    input->stamp = now;  // the same chain
    return;
  }
  if (input->found) unlink_file(run, k, input->stamp);
  input->found = found;
  if (found) {
    input->stamp = now;
    link_file(run, k, now);
  }
}

// Every input but `self` whose path names `name`'s entry, looked at again;
// the first whose file is `file` (when given), or -1.
int32_t restamp_named(RunInputs* run, int32_t self, const PlatformNameKey& name,
                      const PlatformFileStamp* file) {
  int32_t hit = kNone;
  for (int32_t k = run->name_heads[name_slot(*run, name)]; k != kNone;
       k = run->items[k].next_name) {
    if (k == self || !platform_same_name(run->items[k].name, name)) continue;
    restamp(run, k);
    if (hit == kNone && file != nullptr && run->items[k].found &&
        platform_same_file(run->items[k].stamp, *file)) {
      hit = k;
    }
  }
  return hit;
}

// The table's lock, when files run side by side.
void lock_table(RunInputs* run) {
  if (run->gate != nullptr) thread_lock(run->gate);
}
void unlock_table(RunInputs* run) {
  if (run->gate != nullptr) thread_unlock(run->gate);
}

// The run's answers to a conversion (ConvertRun), each under the table's
// lock: the guard's indexes change with every decision and save, and a
// decision sees every save recorded before it. Files whose inputs or
// outputs meet run in the order given (tool/plan.h), so an earlier file's
// save that could bear on a decision is recorded before it is asked.
const char* refused_by(void* context, int32_t self, const char* output, bool* its_output) {
  auto* run = static_cast<RunInputs*>(context);
  lock_table(run);
  RunInput* const input = &run->items[self];
  input->decision = run_decide_save(run, self, output);
  const char* other = nullptr;
  if (run_refuses(input->decision)) {
    other = run->items[input->decision.other].path;
    *its_output = input->decision.verdict == RUN_SAVE_REPLACES_OUTPUT;
  }
  unlock_table(run);
  return other;
}

void saved(void* context, int32_t self, const char* output, const PlatformFileStamp* read) {
  auto* run = static_cast<RunInputs*>(context);
  lock_table(run);
  run_saved(run, self, output, run->items[self].decision, *read);
  unlock_table(run);
}

struct RunFiles {
  RunInputs* run;
  char* const* paths;
};

// One file's conversion, on the thread that converts it, its pieces kept
// in its record (on that thread) for the summary.
void convert_one(void* context, int32_t i) {
  auto* r = static_cast<RunFiles*>(context);
  RunInput* const input = &r->run->items[i];
  // Only a run of several files has a summary to repeat the lines in.
  if (r->run->count > 1) console_record_into(&input->record);
  const ConvertRun ask{r->run, i, refused_by, saved};
  input->result = convert_run_file(r->paths[i], &ask);
  console_record_into(nullptr);
  if (input->result == CONVERT_SAVED) console_record_free(&input->record);
}

}  // namespace

uint64_t run_inputs_bytes(int32_t count) {
  const uint64_t n = uint64_t{uint32_t(count)};
  return n * sizeof(RunInput) + 2 * table_size(count) * sizeof(int32_t);
}

void run_inputs_start(RunInputs* run, void* memory, int32_t count, char* const* paths) {
  const uint64_t size = table_size(count);
  static_assert(alignof(RunInput) % alignof(int32_t) == 0, "the tables follow the inputs");
  run->items = static_cast<RunInput*>(memory);
  run->count = count;
  run->file_heads = reinterpret_cast<int32_t*>(run->items + count);
  run->name_heads = run->file_heads + size;
  run->mask = uint32_t(size - 1);
  for (uint64_t i = 0; i < size; ++i) run->file_heads[i] = run->name_heads[i] = kNone;
  for (int32_t k = 0; k < count; ++k) {
    RunInput* const input = &run->items[k];
    *input = RunInput{};
    input->path = paths[k];
    input->result = CONVERT_SAVED;
    input->next_file = input->next_saved = input->next_name = kNone;
    restamp(run, k);
    input->named = platform_name_key(input->path, &input->name);
    if (input->named) {
      int32_t* head = &run->name_heads[name_slot(*run, input->name)];
      input->next_name = *head;
      *head = k;
    }
  }
}

RunDecision run_decide_save(RunInputs* run, int32_t self, const char* output) {
  RunDecision d{RUN_SAVE_NEW, kNone, {}};
  RunOutput& target = d.target;
  target.named = platform_name_key(output, &target.name);
  target.found = platform_stamp_path(output, &target.stamp);
  if (!target.found) return d;
  // The file's own path afresh: it was loaded a moment ago.
  restamp(run, self);
  RunInput* const own = &run->items[self];
  if (own->found && platform_same_file(own->stamp, target.stamp)) {
    d.verdict = RUN_SAVE_IN_PLACE;
    return d;
  }
  // An input whose name is the output's may hold a file it did not hold
  // when last looked at (saved there since by another program).
  if (target.named) {
    d.other = restamp_named(run, self, target.name, &target.stamp);
    if (d.other != kNone) {
      d.verdict = RUN_SAVE_REPLACES_INPUT;
      return d;
    }
  }
  // The inputs last seen as this file, and the saves that made it. A hit on
  // an input counts only once its path, looked at now, still leads there.
  int32_t saved_by = kNone;
  int32_t node = run->file_heads[file_slot(*run, target.stamp)];
  while (node != kNone) {
    const int32_t next = *next_of(run, node);
    if (node < run->count) {
      if (node != self && platform_same_file(run->items[node].stamp, target.stamp)) {
        restamp(run, node);
        const RunInput& other = run->items[node];
        if (other.found && platform_same_file(other.stamp, target.stamp)) {
          d.verdict = RUN_SAVE_REPLACES_INPUT;
          d.other = node;
          return d;
        }
      }
    } else {
      const RunInput& saver = run->items[node - run->count];
      if (saved_by == kNone && platform_same_version(saver.saved, target.stamp) &&
          !(own->found && platform_same_file(saver.read, own->stamp))) {
        saved_by = node - run->count;
      }
    }
    node = next;
  }
  if (saved_by != kNone) {
    d.verdict = RUN_SAVE_REPLACES_OUTPUT;
    d.other = saved_by;
    return d;
  }
  d.verdict = RUN_SAVE_OVER;
  return d;
}

void run_saved(RunInputs* run, int32_t self, const char* output, const RunDecision& decision,
               const PlatformFileStamp& read) {
  const RunOutput& target = decision.target;
  // The file replaced is no earlier save's picture any more, and the
  // inputs last seen as it may now find the new one.
  if (target.found) {
    int32_t node = run->file_heads[file_slot(*run, target.stamp)];
    while (node != kNone) {
      const int32_t next = *next_of(run, node);
      if (node < run->count) {
        if (platform_same_file(run->items[node].stamp, target.stamp)) restamp(run, node);
      } else {
        RunInput* const saver = &run->items[node - run->count];
        if (platform_same_file(saver->saved, target.stamp)) {
          unlink_file(run, node, saver->saved);
          saver->has_saved = false;
        }
      }
      node = next;
    }
  }
  if (target.named) (void)restamp_named(run, kNone, target.name, nullptr);
  RunInput* const own = &run->items[self];
  if (own->has_saved) {
    unlink_file(run, run->count + self, own->saved);
    own->has_saved = false;
  }
  PlatformFileStamp now{};
  if (platform_stamp_path(output, &now)) {
    own->saved = now;
    own->read = read;
    own->has_saved = true;
    link_file(run, run->count + self, now);
  }
}

void run_report_failures(const RunInput* items, int32_t count, char* const* paths, int32_t failed) {
  if (count < 2 || failed == 0) return;
  console_printf("------%d of %d files failed------------\n", int{failed}, int{count});
  for (int32_t i = 0; i < count; ++i) {
    const ConvertResult result = items != nullptr ? items[i].result : CONVERT_CANT_OPEN;
    if (result == CONVERT_SAVED) continue;
    // Its lines past the banner and the processing line, as printed.
    if (items != nullptr && console_record_replay(&items[i].record, kAnnounceLines)) continue;
    convert_report(result, paths[i]);
  }
}

int32_t run_files(int32_t count, char* const* paths) {
  RunInputs run{};
  // Sizes in 64 bits before the allocation; the table is a conversion's
  // allocation like any other (a refusal says "out of memory" first, and
  // the fault seam may refuse it).
  static_assert(sizeof(size_t) >= sizeof(uint64_t), "a 64-bit size is a size");
  void* memory = count > 0 ? image_alloc(size_t(run_inputs_bytes(count))) : nullptr;
  if (memory == nullptr) {
    // Without the table no output can be held off the other inputs, so
    // nothing is converted: each file is reported as one that could not be
    // loaded, which is what running out of memory would give.
    for (int32_t i = 0; i < count; ++i) {
      convert_announce(paths[i]);
      convert_report(CONVERT_CANT_OPEN, paths[i]);
    }
    run_report_failures(nullptr, count, paths, count);
    return count;
  }
  // Each input's record starts empty (run_inputs_start clears the input).
  run_inputs_start(&run, memory, count, paths);
  RunFiles files{&run, paths};
  const PlanLimits limits = plan_limits(count);
  bool converted = false;
  if (limits.at_once > 1) {
    ThreadGate gate;
    thread_gate_open(&gate);
    run.gate = &gate;
    converted = plan_convert_all(count, paths, limits, convert_one, &files);
    run.gate = nullptr;
    thread_gate_close(&gate);
  }
  // One file at a time, each under its index's tag, as a plan would.
  for (int32_t i = 0; i < count && !converted; ++i) {
    const int32_t tag = fault_tag();
    fault_set_tag(i);
    convert_one(&files, i);
    fault_set_tag(tag);
  }
  int32_t failed = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (run.items[i].result != CONVERT_SAVED) ++failed;
  }
  run_report_failures(run.items, count, paths, failed);
  for (int32_t i = 0; i < count; ++i) console_record_free(&run.items[i].record);
  image_release(memory);
  return failed;
}

int32_t run_exit_status(int32_t failed_files) { return failed_files > 0 ? -1 : 0; }

bool run_waits_at_end(bool own_console, bool output_to_console, int32_t failed_files) {
  return own_console && output_to_console && failed_files > 0;
}
