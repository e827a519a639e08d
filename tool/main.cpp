// Entry point: the usage text and a key wait without a file argument, else one
// conversion per argument in order, the failures repeated at the end of a
// run of several files (run.h). The exit status is -1 when any file
// failed or standard output lost lines, 0 when every file was saved and
// every line written; a console window of the tool's own
// waits for a key after a failure.
#include "tool/plan.h"
#include "tool/run.h"
#include "sys/console.h"
#include "sys/memory.h"
#include "sys/platform.h"
#include "sys/pool.h"

int main(int argc, char** argv) {
  sys_memory_start();
  // On Windows the arguments come from the wide command line, as UTF-8.
  platform_args(&argc, &argv);
  console_start();
  if (argc < 2) {
    print_usage();
    console_flush();
    return platform_pause();
  }
  // The run's one set of workers: with this thread, one thread per core
  // the process may use (none for one small picture, which has no piece to
  // share).
  (void)pool_start(plan_workers(argc - 1, argv + 1));
  const int32_t failed = run_files(argc - 1, argv + 1);
  pool_stop();
  console_flush();
  if (run_waits_at_end(console_is_own(), console_is_unicode(), failed)) platform_pause();
  // Lines that could not be written count as a failure: a run whose output
  // went missing does not report success.
  return run_exit_status(failed + (console_failed() ? 1 : 0));
}
