// Entry point: the usage text and a key wait without a file argument, else one
// conversion per argument in order; the exit status is the last file's result.
#include <cstdio>

#include "tool/convert.h"
#include "sys/platform.h"

int main(int argc, char** argv) {
  // On Windows the arguments come from the wide command line, as UTF-8.
  platform_args(&argc, &argv);
  if (argc < 2) {
    print_usage();
    std::fflush(stdout);
    return platform_pause();
  }
  int32_t result = 0;
  for (int i = 1; i < argc; ++i) result = convert_file(argv[i]);
  return result;
}
