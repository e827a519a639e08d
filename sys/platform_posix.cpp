// The POSIX half of the platform layer: '/' as the only separator, paths
// passed to the system as they are (bytes), the exclusive private temporary
// file beside the output and its removal on SIGINT, SIGTERM and SIGHUP, the
// rename over the output, and the key wait after the usage text (the shell
// has no "pause").
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/console.h"
#include "sys/fault.h"
#include "sys/platform.h"

namespace {

// Names drawn before giving up: with 64 random bits a clash is already
// unlikely once.
constexpr int kTempAttempts = 16;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file the handler removes: its path, and whether it is live.
// Written only while the signals are blocked or the flag is clear.
char g_temp[4096];
volatile sig_atomic_t g_temp_live = 0;

// Only async-signal-safe calls: unlink, signal, raise. The signal stays
// blocked while the handler runs, so the raise takes effect, with the default
// action, as soon as the handler returns.
extern "C" void on_cleanup_signal(int sig) {
  if (g_temp_live) unlink(g_temp);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Once, on the first save: a signal whose action is still the default gets
// the clean-up handler; an ignored one (nohup) stays ignored.
void install_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_cleanup_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCleanupSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      sigaction(sig, &sa, nullptr);
    }
  }
}

void block_cleanup(bool block, sigset_t* saved) {
  if (block) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, saved);
  } else {
    pthread_sigmask(SIG_SETMASK, saved, nullptr);
  }
}

// 64 bits from the system's random source (a test's, when the seam has one).
bool random64(uint64_t* value) {
  if (fault_random(value)) return true;
  if (getrandom(value, sizeof *value, 0) == static_cast<ssize_t>(sizeof *value)) return true;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = read(fd, value, sizeof *value) == static_cast<ssize_t>(sizeof *value);
  close(fd);
  return ok;
}

// The stamp of a stat result.
void fill_stamp(const struct stat& st, PlatformFileStamp* out) {
  out->device = static_cast<uint64_t>(st.st_dev);
  out->file = static_cast<uint64_t>(st.st_ino);
  out->size = static_cast<uint64_t>(st.st_size);
  out->modified_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  out->regular = S_ISREG(st.st_mode);
}

}  // namespace

bool platform_stamp_path(const char* path, PlatformFileStamp* out) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  fill_stamp(st, out);
  return true;
}

bool platform_stamp_open(FILE* file, PlatformFileStamp* out) {
  struct stat st;
  if (file == nullptr || fstat(fileno(file), &st) != 0) return false;
  fill_stamp(st, out);
  return true;
}

void platform_args(int*, char***) {}

bool platform_is_separator(char c) { return c == '/'; }

int64_t platform_path_length(const char* path) { return static_cast<int64_t>(std::strlen(path)); }

FILE* platform_open_read(const char* path) { return std::fopen(path, "rb"); }

FILE* platform_open_write(const char* path) { return std::fopen(path, "wb"); }

FILE* platform_temp_create(const char* target, char* out, size_t cap) {
  if (out == nullptr || cap == 0 || cap > sizeof g_temp) return nullptr;
  const char* slash = std::strrchr(target, '/');
  const int folder = slash == nullptr ? 0 : static_cast<int>(slash - target + 1);
  install_cleanup();
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    uint64_t r = 0;
    if (!random64(&r)) return nullptr;
    const int n = std::snprintf(out, cap, "%.*s.tarvel-%016llx.tmp", folder, target,
                                static_cast<unsigned long long>(r));
    if (n < 0 || static_cast<size_t>(n) >= cap) return nullptr;
    // Created and recorded for the handler with the signals held off, so that
    // no signal falls between the two.
    sigset_t saved;
    block_cleanup(true, &saved);
    const int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int err = errno;
    if (fd >= 0) {
      std::memcpy(g_temp, out, static_cast<size_t>(n) + 1);
      g_temp_live = 1;
    }
    block_cleanup(false, &saved);
    if (fd < 0) {
      if (err == EEXIST) continue;  // anything at all at the name: draw another
      return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
      close(fd);
      platform_temp_remove(out);
      return nullptr;
    }
    fault_temp_created(out);
    return file;
  }
  return nullptr;
}

int32_t platform_temp_settle(FILE* temp, const char* target) {
  mode_t mode = 0;
  struct stat st;
  if (stat(target, &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  // Through the open file, never by name: nothing put at the name since can
  // receive these bits. A file system that cannot hold them (FAT, some
  // network mounts) refuses the change; the file then has what that file
  // system gives every file, and the save goes on, as it always has there.
  if (fchmod(fileno(temp), mode) == 0) return 0;
  return errno == EBADF ? -1 : 0;
}

int32_t platform_replace_file(const char* tmp, const char* target) {
  if (rename(tmp, target) != 0) return -1;
  g_temp_live = 0;
  return 0;
}

void platform_temp_remove(const char* tmp) {
  unlink(tmp);
  g_temp_live = 0;
}

int32_t platform_pause() {
  console_text("Press any key to continue . . .");  // no newline: byte for byte
  console_flush();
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
  console_text("\n");
  return 0;
}

#endif  // _WIN32
