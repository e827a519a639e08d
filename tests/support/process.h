// Runs a program as a child process the way a user's shell would, with
// standard input from /dev/null, and hands back what it wrote to standard
// output (bytes, unchanged) and its exit status.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  int exit_code;    // 0..255 as the shell sees it (-1 from main is 255); -1 if
                    // the process could not be started or died from a signal
  std::string out;  // everything written to standard output
};

// argv[0] is the program path. cwd: the working folder of the child ("" keeps
// the caller's). Standard error is left connected to the caller's.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& cwd = "");

struct TempDir;
// The tool built beside the tests, run in dir with the arguments given.
ProcessResult run_tarvel(const TempDir& dir, const std::vector<std::string>& args);
