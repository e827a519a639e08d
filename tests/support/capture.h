// Captures what code running in the test process writes to standard output
// (printf and friends), byte for byte.
#pragma once

#include <functional>
#include <string>

// Runs body with file descriptor 1 pointed at a temporary file and returns
// the bytes written meanwhile. stdout is flushed before and after.
std::string capture_stdout(const std::function<void()>& body);
