// A run's files side by side: how many files it converts at once (from the
// cores and a memory budget), which files must keep the order given (their
// inputs or outputs share a file or a name), and the schedule that starts
// each file's conversion as a task on the run's pool, holds its console
// lines until every file before it has printed, and ends once every file
// has. tool/run.cpp hands it the files and the call that converts one; the
// plan knows nothing of a conversion but its input's path and the output
// path convert_output_path gives (tool/convert.h), which it compares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/platform.h"

// How a run of `count` files converts them: up to `at_once` at a time, the
// files in flight together estimated at no more than `budget` bytes (a file
// whose estimate alone exceeds it runs with nothing beside it).
struct PlanLimits {
  uint32_t at_once;
  uint64_t budget;
};

// The limits of a run of `count` files: one file per thread the run may
// use (plan_threads), no more files than the run has, and a budget of a
// quarter of the machine's memory, held between 256 MiB and 4 GiB (1 GiB
// when the system does not say). The environment's TARVEL_FILES_AT_ONCE
// (1 to 16), a seam for the tests that compare runs file for file, sets the
// count of files in flight instead of the cores.
[[nodiscard]] PlanLimits plan_limits(int32_t count);

// The threads a run may use: one per core the process may use, or as many
// as TARVEL_FILES_AT_ONCE asks when it asks more; the driver starts the pool
// with one fewer (its own thread is one).
[[nodiscard]] uint32_t plan_threads();

// The workers the driver starts the pool with for a run of `count` files:
// plan_threads() - 1, except for a run of one file that cannot be opened or
// whose row data fits one deflate segment (as its header claims), which has
// no piece to share and starts none.
[[nodiscard]] uint32_t plan_workers(int32_t count, char* const* paths);

// What a file's conversion costs at most, as the plan counts it: the file's
// bytes and its RGBA pixels (width x height x 4, as its header claims).
[[nodiscard]] uint64_t plan_estimate(uint64_t file_bytes, uint32_t width, uint32_t height);

// One side of a file of the run (its input or its output) as the plan
// compares them: the file that stands at the path (by identity, links
// followed), and the name in its folder (the folder by identity).
struct PlanSide {
  PlatformFileStamp file;
  PlatformFileStamp folder;
  bool file_found;
  bool folder_found;
  const char* name;  // into the path: after its last separator
  size_t name_length;
};

// The side at `path` (null: a side that meets nothing).
void plan_side(const char* path, PlanSide* side);
// True when two sides are one: the same file, or the same name (without
// regard to ASCII case, so that any spelling of a file not made yet is
// caught, and a letter's case on Windows) in the same folder. Two files of
// a run whose sides meet convert in the order given.
[[nodiscard]] bool plan_sides_meet(const PlanSide& a, const PlanSide& b);

// Converts file i for every i in [0, count) by convert(context, i), up to
// limits.at_once at a time and within limits.budget. Files start in the
// order given; one whose input or output meets (plan_sides_meet) a side of
// a file in flight before it waits until that file is done, and so does
// every file after it. Each file's console lines are held until the files
// before it have printed (the first in flight prints as it goes); the fault
// seam's tag is the file's index while it converts. Each file is a task on
// the run's pool, or converted on the calling thread when no worker is idle.
// Returns once every file is converted. False, with nothing converted, when
// the plan's own memory cannot be had; the run then converts one file at a
// time.
using PlanConvertFn = void (*)(void* context, int32_t file);
[[nodiscard]] bool plan_convert_all(int32_t count, char* const* paths, const PlanLimits& limits,
                                    PlanConvertFn convert, void* context);
