// How a run over the command line's files ends: its exit status and whether
// the window waits for a key before it closes.
#pragma once

#include <cstdint>

// 0 when every file of the run was saved, -1 when any failed.
[[nodiscard]] int32_t run_exit_status(int32_t failed_files);

// True when the run ends with the wait for a key: its console window is its
// own (it closes with the tool, as when files are dropped onto the icon), the
// lines went to that window (not redirected), and at least one file failed,
// so that the user can read which and why. In a console of a shell or a
// script, with output redirected, or when every file saved: false.
[[nodiscard]] bool run_waits_at_end(bool own_console, bool output_to_console, int32_t failed_files);
