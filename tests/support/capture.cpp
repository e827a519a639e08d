// Standard output capture for in-process tests (see capture.h).
#include "support/capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

std::string capture_stdout(const std::function<void()>& body) {
  // Flushing first keeps output that was buffered earlier out of the capture.
  std::fflush(stdout);
  FILE* sink = std::tmpfile();
  const int saved = dup(STDOUT_FILENO);
  if (sink == nullptr || saved < 0 || dup2(fileno(sink), STDOUT_FILENO) < 0) {
    std::perror("capture_stdout");
    std::abort();
  }
  body();
  // Flushing before restoring fd 1 moves the body's buffered output into the sink.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string bytes;
  // Writes through fd 1 left the shared offset at the end, so reading starts again from the
  // beginning.
  std::rewind(sink);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, sink)) > 0) bytes.append(buffer, n);
  std::fclose(sink);
  return bytes;
}
