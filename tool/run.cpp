// The run over the command line's files (see run.h): one conversion per file
// in order, a table of the inputs' stamps that keeps every output off the
// other inputs, each file's console lines kept while it is converted, the
// summary of the failures at the end (the failed files' lines again), the
// exit status and the wait for a key after a failure.
#include "tool/run.h"

#include "image/image.h"
#include "sys/console.h"

namespace {

void stamp_input(RunInput* input) {
  input->found = platform_stamp_path(input->path, &input->stamp);
}

}  // namespace

void run_inputs_stamp(RunInputs* run) {
  for (int32_t i = 0; i < run->count; ++i) {
    stamp_input(&run->items[i]);
    run->items[i].result = CONVERT_SAVED;
  }
}

int32_t run_other_input_at(RunInputs* run, int32_t self, const char* output, RunOutput* target) {
  target->found = platform_stamp_path(output, &target->stamp);
  if (!target->found) return -1;
  // The file's own stamp afresh: it was loaded a moment ago.
  RunInput* const own = &run->items[self];
  stamp_input(own);
  if (own->found && platform_same_file(own->stamp, target->stamp)) return -1;
  // Past that, the file's own entry cannot match.
  for (int32_t i = 0; i < run->count; ++i) {
    const RunInput& other = run->items[i];
    if (other.found && platform_same_file(other.stamp, target->stamp)) return i;
  }
  return -1;
}

void run_output_replaced(RunInputs* run, const RunOutput& target) {
  for (int32_t i = 0; i < run->count; ++i) {
    RunInput* const input = &run->items[i];
    if (!input->found || (target.found && platform_same_file(input->stamp, target.stamp))) {
      stamp_input(input);
    }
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
  RunInputs run{nullptr, count};
  // Sizes in 64 bits before the allocation; the table is a conversion's
  // allocation like any other (a refusal says "out of memory" first, and
  // the fault seam may refuse it).
  static_assert(sizeof(size_t) >= sizeof(uint64_t), "a 64-bit size is a size");
  const uint64_t bytes = uint64_t{uint32_t(count)} * sizeof(RunInput);
  if (count > 0) run.items = static_cast<RunInput*>(image_alloc(size_t(bytes)));
  if (run.items == nullptr) {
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
  for (int32_t i = 0; i < count; ++i) {
    run.items[i].path = paths[i];
    run.items[i].record = ConsoleRecord{};
  }
  run_inputs_stamp(&run);
  int32_t failed = 0;
  for (int32_t i = 0; i < count; ++i) {
    RunInput* const input = &run.items[i];
    // Only a run of several files has a summary to repeat the lines in.
    if (count > 1) console_record_into(&input->record);
    input->result = convert_run_file(paths[i], &run, i);
    console_record_into(nullptr);
    if (input->result != CONVERT_SAVED) {
      ++failed;
    } else {
      console_record_free(&input->record);
    }
  }
  run_report_failures(run.items, count, paths, failed);
  for (int32_t i = 0; i < count; ++i) console_record_free(&run.items[i].record);
  image_release(run.items);
  return failed;
}

int32_t run_exit_status(int32_t failed_files) { return failed_files > 0 ? -1 : 0; }

bool run_waits_at_end(bool own_console, bool output_to_console, int32_t failed_files) {
  return own_console && output_to_console && failed_files > 0;
}
