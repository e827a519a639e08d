// One run over the command line's files: the conversions (several side by
// side where the plan allows, in order where they meet), the
// run's guard (each output kept off the run's other inputs and off what an
// earlier file of the run saved), the failures repeated at the end,
// the exit status and whether the window waits for a key before it closes.
#pragma once

#include <cstdint>

#include "sys/console.h"
#include "sys/platform.h"
#include "sys/thread.h"
#include "tool/convert.h"

// The run's guard: what it knows of each input's path and of what its own
// saves put where. Every answer is taken from what stands at the paths when
// the question is asked; what the guard remembers (each input's file as last
// seen, where each name stands, each save's file) only says which paths to
// look at again, through two indexes (by file identity and by name), so a
// question costs a few look-ups, whatever the number of inputs.

// What stood at an output when its save was decided.
struct RunOutput {
  PlatformFileStamp stamp;
  bool found;
  bool named;
  PlatformNameKey name;
};

// The guard's answer for one save.
enum RunVerdict : int32_t {
  RUN_SAVE_NEW = 0,          // nothing stands at the output
  RUN_SAVE_IN_PLACE,         // the input's own file stands there (a PNG in place)
  RUN_SAVE_OVER,             // a file that is no input and no earlier save of another file
  RUN_SAVE_REPLACES_INPUT,   // another input's file: refused
  RUN_SAVE_REPLACES_OUTPUT,  // what an earlier file of the run saved: refused
};

struct RunDecision {
  RunVerdict verdict;
  int32_t other;  // the input named by a refusal, else -1
  RunOutput target;
};

// One input of a run: its path as given, and what the guard knows of it.
struct RunInput {
  const char* path;
  PlatformFileStamp stamp;  // the file at path when last looked at
  bool found;               // stamp is valid: something stood at path then
  bool named;               // name is valid: path's folder could be stamped
  bool has_saved;           // this input's conversion was saved, as `saved`
  PlatformNameKey name;     // where path stands (folder and last part)
  PlatformFileStamp saved;  // the file its conversion became, as saved
  PlatformFileStamp read;   // the version of the input that conversion read
  ConvertResult result;     // how its conversion ended
  RunDecision decision;     // its save's last decision, asked through ConvertRun
  // The indexes' chains (-1 ends one): by the identity of `stamp`, of
  // `saved`, and by `name`.
  int32_t next_file;
  int32_t next_saved;
  int32_t next_name;
  // In a run of several files, every piece its conversion printed, kept
  // while it failed (freed once it saved, or lost when room was refused),
  // for the summary; its owner is the run (run_files).
  ConsoleRecord record;
};

// Every input of a run, in the order given, and the indexes over them: each
// a power-of-two table of chain heads (-1 when empty). A chain of the file
// index holds inputs (node k) and saves (node count + k).
struct RunInputs {
  RunInput* items;
  int32_t count;
  int32_t* file_heads;
  int32_t* name_heads;
  uint32_t mask;  // table size - 1
  // With files side by side, the inputs and tables are read and written
  // under `gate` (null: one file at a time).
  ThreadGate* gate;
};

// The bytes run_inputs_start needs at `memory` for `count` inputs: the
// inputs and both tables, counted in 64 bits.
[[nodiscard]] uint64_t run_inputs_bytes(int32_t count);

// Lays the inputs and their tables out in `memory` (run_inputs_bytes(count)
// bytes), names each input after paths[k], takes its stamp and the key of
// its name (an input that cannot be stamped is marked not found, one whose
// folder cannot be, not named) and marks it saved.
void run_inputs_start(RunInputs* run, void* memory, int32_t count, char* const* paths);

// True when the decision refuses the save.
[[nodiscard]] inline bool run_refuses(const RunDecision& d) {
  return d.verdict == RUN_SAVE_REPLACES_INPUT || d.verdict == RUN_SAVE_REPLACES_OUTPUT;
}

// Decides the save of input `self` at `output` from what stands now: the
// output is stamped; if something stands there, `self`'s path is stamped
// again (its own file passes), then every input whose path names the
// output's entry and every input last seen as the output's file is stamped
// again, and another input's file found at the output refuses the save
// (RUN_SAVE_REPLACES_INPUT, however either is spelt). Failing that, a file
// that an earlier save of the run made and that stands there unchanged
// refuses it too (RUN_SAVE_REPLACES_OUTPUT), unless that save was of the
// same file as `self` (a file named twice converts again). A file the run
// last saw at an input's path and that has gone, and a file number the
// system gave anew, count for nothing. Costs a handful of look-ups.
[[nodiscard]] RunDecision run_decide_save(RunInputs* run, int32_t self, const char* output);

// After input `self` was saved at `output` as decided by `decision`, from
// the version `read` of its file: the file saved is recorded as its
// picture, and the inputs whose path names the output's entry, or that were
// last seen as the file replaced, are stamped again.
void run_saved(RunInputs* run, int32_t self, const char* output, const RunDecision& decision,
               const PlatformFileStamp& read);

// Converts the count files at paths (convert_run_file; several side by side
// where the run's plan allows, tool/plan.h, with every line in the order of
// the files), then, when there was more than one and any failed, repeats
// the failures: a line of how many of how many failed, then, for each
// failed file in order, every line its conversion printed after its
// processing line (the reasons, then the refusal), byte for byte as first
// printed. The count of failed files.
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
