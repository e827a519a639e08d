// The Windows half of the platform layer: which characters end a directory
// name, temporary names and the replacing rename for saving, the shell's
// "pause" after the usage text, and the switch that has the runtime's start-up
// expand wildcard patterns on the command line before main runs. Compiles to
// nothing elsewhere (the POSIX half is platform_posix.cpp).
#ifdef _WIN32

#include "sys/platform.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

// Read by the runtime's start-up: non-zero makes it expand every unquoted '*'
// and '?' argument into the matching names; one that matches nothing stays as
// typed.
extern "C" {
int _dowildcard = -1;
}

bool platform_is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

int32_t platform_temp_path(const char* target, char* out, size_t cap) {
  // The temporary file sits in the target's folder, so that the final rename
  // stays on one volume. Its name is short, so that it fits wherever the
  // target's own name does.
  size_t dir_len = 0;
  for (size_t i = 0; target[i] != '\0'; ++i) {
    if (platform_is_separator(target[i])) dir_len = i + 1;
  }
  const unsigned long pid = GetCurrentProcessId() & 0xffffu;
  for (unsigned n = 0; n < 0x10000u; ++n) {
    const int len = std::snprintf(out, cap, "%.*s~tv%04lx%04x.tmp", static_cast<int>(dir_len),
                                  target, pid, n);
    if (len < 0 || static_cast<size_t>(len) >= cap) return -1;
    if (GetFileAttributesA(out) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
      return 0;
    }
  }
  return -1;
}

int32_t platform_replace_file(const char* tmp, const char* target) {
  // One call that replaces an existing target; a read-only target is refused
  // and stays as it was.
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  return MoveFileExA(tmp, target, flags) ? 0 : -1;
}

int32_t platform_pause() {
  // The shell writes its prompt straight to the console: what is still
  // buffered here has to go out first.
  std::fflush(stdout);
  return std::system("pause");
}

#endif  // _WIN32
