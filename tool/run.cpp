// The end of a run (see run.h): one failed file fails the whole run, and a
// window of the tool's own stays open after a failure.
#include "tool/run.h"

int32_t run_exit_status(int32_t failed_files) { return failed_files > 0 ? -1 : 0; }

bool run_waits_at_end(bool own_console, bool output_to_console, int32_t failed_files) {
  return own_console && output_to_console && failed_files > 0;
}
