// The POSIX half of the platform layer: '/' as the only separator, temporary
// names beside the output, a rename that keeps the replaced file's permission
// bits, and the key wait after the usage text (the shell has no "pause").
#ifndef _WIN32

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sys/platform.h"

bool platform_is_separator(char c) { return c == '/'; }

int32_t platform_temp_path(const char* target, char* out, size_t cap) {
  if (out == nullptr || cap == 0) return -1;
  const char* slash = std::strrchr(target, '/');
  const int folder = slash == nullptr ? 0 : static_cast<int>(slash - target + 1);
  // The process id keeps two runs apart, the counter two saves of one run.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int n = std::snprintf(out, cap, "%.*s.tarvel-%ld-%u.tmp", folder, target,
                                static_cast<long>(getpid()), counter++);
    if (n < 0 || static_cast<size_t>(n) >= cap) return -1;
    struct stat st;
    if (lstat(out, &st) != 0) return 0;
  }
  return -1;
}

int32_t platform_replace_file(const char* tmp, const char* target) {
  struct stat st;
  if (stat(target, &st) == 0 && S_ISREG(st.st_mode)) {
    if (chmod(tmp, st.st_mode & 07777) != 0) return -1;
  }
  return rename(tmp, target) == 0 ? 0 : -1;
}

int32_t platform_pause() {
  std::fputs("Press any key to continue . . .", stdout);  // no newline: byte for byte
  std::fflush(stdout);
  unsigned char key = 0;
  termios saved;
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    const ssize_t got = read(STDIN_FILENO, &key, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    (void)got;
  } else {
    // One byte, or end of input.
    const ssize_t got = read(STDIN_FILENO, &key, 1);
    (void)got;
  }
  std::fputs("\n", stdout);
  return 0;
}

#endif  // _WIN32
