// One run over the command line's files: the conversions in order, each
// output kept off the run's other inputs, the failures repeated at the end,
// the exit status and whether the window waits for a key before it closes.
#pragma once

#include <cstdint>

#include "sys/console.h"
#include "sys/platform.h"
#include "tool/convert.h"

// One input of a run: its path as given, and what stands there as far as
// the run knows (the run's own saves are the only changes it follows).
struct RunInput {
  const char* path;
  PlatformFileStamp stamp;
  bool found;            // stamp is valid: something stood at path when last asked
  ConvertResult result;  // how its conversion ended
  // In a run of several files, every piece its conversion printed, kept
  // while it failed (freed once it saved, or lost when room was refused),
  // for the summary; its owner is the run (run_files).
  ConsoleRecord record;
};

// Every input of a run, in the order given.
struct RunInputs {
  RunInput* items;
  int32_t count;
};

// What stood at an output just before it was written.
struct RunOutput {
  PlatformFileStamp stamp;
  bool found;
};

// Takes the stamp of every input (those that cannot be stamped are marked
// not found), and marks each as saved.
void run_inputs_stamp(RunInputs* run);

// Asked before input `self` is saved at `output`: the index of another input
// of the run whose file stands at output now (by identity, however either
// is spelt), or -1. An output that is `self`'s own file (a PNG converted in
// place) is no other input, nor is another spelling of that same file.
// *target receives what stands at output, for run_output_replaced.
[[nodiscard]] int32_t run_other_input_at(RunInputs* run, int32_t self, const char* output,
                                         RunOutput* target);

// After a save replaced `target` (or made a new file where nothing stood):
// every input that named the replaced file, and every one not found so far,
// is stamped again, so that later checks see the new file.
void run_output_replaced(RunInputs* run, const RunOutput& target);

// Converts the count files at paths in order (convert_run_file), then, when
// there was more than one and any failed, repeats the failures: a line of
// how many of how many failed, then, for each failed file in order, every
// line its conversion printed after its processing line (the reasons, then
// the refusal), byte for byte as first printed. The count of failed files.
[[nodiscard]] int32_t run_files(int32_t count, char* const* paths);

// The summary that ends a run of `count` files of which `failed` failed;
// nothing for one file or none failed. Each failed file's lines come from
// its record; a file whose record was lost, and every file when items is
// null (no table could be had; each then counts as one that could not be
// opened), gets its refusal line alone (convert_report).
void run_report_failures(const RunInput* items, int32_t count, char* const* paths, int32_t failed);

// 0 when every file of the run was saved, -1 when any failed.
[[nodiscard]] int32_t run_exit_status(int32_t failed_files);

// True when the run ends with the wait for a key: its console window is its
// own (it closes with the tool, as when files are dropped onto the icon), the
// lines went to that window (not redirected), and at least one file failed,
// so that the user can read which and why. In a console of a shell or a
// script, with output redirected, or when every file saved: false.
[[nodiscard]] bool run_waits_at_end(bool own_console, bool output_to_console, int32_t failed_files);
