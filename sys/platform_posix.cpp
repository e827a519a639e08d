// The POSIX half of the platform layer: '/' as the only separator, paths
// passed to the system as they are (bytes), plain files only for reading
// (opened without waiting, so a FIFO never blocks), the exclusive private
// temporary file beside the output and its removal on SIGINT, SIGTERM and
// SIGHUP, a file-size limit turned from SIGXFSZ into a failed write, the
// output's owner and bits, fsync of the file and its folder, the rename over
// the output that replaces only the version read, and the key wait after the
// usage text (the shell has no "pause").
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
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

// The temporary files the handler removes, one per save in flight (a run
// saves several files at once): each slot's path and its state, free,
// taken (its path being written) or live. A path is written only while its
// slot is taken, and the handler reads only live slots; the states are
// lock-free atomics, which a handler may read.
constexpr int kTempSlots = 32;
constexpr int kSlotFree = 0, kSlotTaken = 1, kSlotLive = 2;
struct TempSlot {
  char path[4096];
  std::atomic<int> state;
};
static_assert(std::atomic<int>::is_always_lock_free, "a handler may read the slot's state");
TempSlot g_temps[kTempSlots];

// Records a new temporary file for the handler: false when every slot is
// live (more saves at once than a run ever has).
bool temp_record(const char* path, size_t n) {
  for (TempSlot& s : g_temps) {
    int expected = kSlotFree;
    if (!s.state.compare_exchange_strong(expected, kSlotTaken)) continue;
    std::memcpy(s.path, path, n + 1);
    s.state.store(kSlotLive);
    return true;
  }
  return false;
}

// The handler no longer removes `path`.
void temp_forget(const char* path) {
  for (TempSlot& s : g_temps) {
    if (s.state.load() == kSlotLive && std::strcmp(s.path, path) == 0) {
      s.state.store(kSlotFree);
      return;
    }
  }
}

// Threads in the middle of making a temporary file or putting one in place
// (each with the signals blocked, so that the handler never runs on it
// then), and whether a handler has begun: the handler waits for the first
// to reach 0 before it removes anything, and once it has begun no thread
// begins either, so that no file is made or left behind between the
// handler's removal and the end of the process.
std::atomic<int> g_busy{0};
std::atomic<bool> g_dying{false};

// Only async-signal-safe calls: unlink, signal, raise, and lock-free
// atomics. The signal stays blocked while the handler runs, so the raise
// takes effect, with the default action, as soon as the handler returns.
extern "C" void on_cleanup_signal(int sig) {
  g_dying.store(true);
  while (g_busy.load() != 0) {
  }
  for (TempSlot& s : g_temps) {
    if (s.state.load() == kSlotLive) unlink(s.path);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Once, on the first save: a signal whose action is still the default gets
// the clean-up handler; an ignored one (nohup) stays ignored. SIGXFSZ at its
// default would end the process at a file-size limit, leaving the temporary
// file; ignored, the write that crosses the limit fails with EFBIG and the
// save is refused like any failed write.
void install_handlers() {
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
  struct sigaction xfsz;
  if (sigaction(SIGXFSZ, nullptr, &xfsz) == 0 && xfsz.sa_handler == SIG_DFL) {
    signal(SIGXFSZ, SIG_IGN);
  }
}

// The first saves of a run side by side come on several threads at once: a
// local static is made by one of them while the others wait for it, so no
// temporary file is made before the handler is in place.
void install_cleanup() {
  static const bool installed = (install_handlers(), true);
  (void)installed;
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

bool platform_name_key(const char* path, PlatformNameKey* out) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  char folder[4096];
  if (slash == nullptr) {
    std::memcpy(folder, ".", 2);
  } else {
    // The folder with its slash, so that "/x" gives "/".
    const size_t n = static_cast<size_t>(name - path);
    if (n >= sizeof folder) return false;
    std::memcpy(folder, path, n);
    folder[n] = '\0';
  }
  PlatformFileStamp stamp{};
  if (!platform_stamp_path(folder, &stamp)) return false;
  // FNV-1a over the name's bytes.
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char* c = name; *c != '\0'; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001b3u;
  }
  *out = PlatformNameKey{stamp.device, stamp.file, hash};
  return true;
}

void platform_args(int*, char***) {}

bool platform_is_separator(char c) { return c == '/'; }

int64_t platform_path_length(const char* path) { return static_cast<int64_t>(std::strlen(path)); }

FILE* platform_open_read(const char* path) {
  // O_NONBLOCK so that a FIFO without a writer opens at once, to be refused
  // by its type; a plain file reads the same either way, and the flag is
  // cleared anyway.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  FILE* file = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
    file = fdopen(fd, "rb");
  }
  if (file == nullptr) close(fd);
  return file;
}

FILE* platform_open_write(const char* path) { return std::fopen(path, "wb"); }

FILE* platform_temp_create(const char* target, char* out, size_t cap) {
  if (out == nullptr || cap == 0 || cap > sizeof g_temps[0].path) return nullptr;
  const char* slash = std::strrchr(target, '/');
  const int folder = slash == nullptr ? 0 : static_cast<int>(slash - target + 1);
  install_cleanup();
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    uint64_t r = 0;
    if (!random64(&r)) return nullptr;
    const int n = std::snprintf(out, cap, "%.*s.tarvel-%016llx.tmp", folder, target,
                                static_cast<unsigned long long>(r));
    if (n < 0 || static_cast<size_t>(n) >= cap) return nullptr;
    // Created and recorded for the handler with the signals held off on this
    // thread and the handler held off on any other, so that no signal falls
    // between the two.
    sigset_t saved;
    block_cleanup(true, &saved);
    g_busy.fetch_add(1);
    if (g_dying.load()) {
      g_busy.fetch_sub(1);
      block_cleanup(false, &saved);
      return nullptr;
    }
    const int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int err = errno;
    const bool recorded = fd >= 0 && temp_record(out, static_cast<size_t>(n));
    if (fd >= 0 && !recorded) {
      close(fd);
      unlink(out);
    }
    g_busy.fetch_sub(1);
    block_cleanup(false, &saved);
    if (fd >= 0 && !recorded) return nullptr;
    if (fd < 0) {
      if (err == EEXIST) continue;  // anything at all at the name: draw another
      return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
      close(fd);
      (void)platform_temp_remove(out);
      return nullptr;
    }
    fault_temp_created(out);
    return file;
  }
  return nullptr;
}

int32_t platform_temp_settle(FILE* temp, const char* target) {
  const int fd = fileno(temp);
  mode_t mode = 0;
  struct stat st;
  if (stat(target, &st) == 0 && S_ISREG(st.st_mode)) {
    // Owner and group first, through the open file: only a runner allowed to
    // give a file away (root) keeps another user's; an ordinary user may
    // still keep a group of theirs. A refusal leaves the runner's own.
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
      bool given = fchown(fd, st.st_uid, st.st_gid) == 0;
      if (!given) given = fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0;
      (void)given;
    }
    // Never set-user-ID, set-group-ID or sticky: the new picture is data,
    // and a set-ID bit on a file now perhaps owned by the runner would hand
    // out the runner's rights.
    mode = st.st_mode & 0777;
    // A group that could not be kept (the runner is not in it) is not given
    // the old group's rights: the new file's group (the runner's, or the
    // folder's) gets no more than the old mode gave to others.
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_gid != st.st_gid) {
      const mode_t group = mode & ((mode & 07) << 3);
      mode = (mode & ~mode_t{070}) | (group & 070);
    }
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  // Through the open file, never by name: nothing put at the name since can
  // receive these bits. A file system that cannot hold them (FAT, some
  // network mounts) refuses the change; the file then has what that file
  // system gives every file, and the save goes on: such a file system has
  // no bits to keep.
  if (fchmod(fd, mode) == 0) return 0;
  return errno == EBADF ? -1 : 0;
}

int32_t platform_temp_sync(FILE* temp) {
  if (std::fflush(temp) != 0) return -1;
  if (fault_injected(FAULT_SYNC)) return -1;
  return fsync(fileno(temp)) == 0 ? 0 : -1;
}

int32_t platform_temp_write_behind(FILE* temp) {
  if (fault_injected(FAULT_FLUSH) || std::fflush(temp) != 0) return -1;
#ifdef __linux__
  // Only a request: a file system that cannot take it still has the sync.
  (void)sync_file_range(fileno(temp), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  return 0;
}

namespace {

// The folder of `path` flushed, so that a rename in it outlives a power cut.
// A folder that cannot be opened or synced (some file systems refuse fsync
// on folders) costs only that guarantee: the rename has happened.
void sync_folder(const char* path) {
  const char* slash = std::strrchr(path, '/');
  char folder[4096];
  if (slash == nullptr) {
    std::memcpy(folder, ".", 2);
  } else {
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n >= sizeof folder) return;
    std::memcpy(folder, path, n);
    folder[n] = '\0';
  }
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Swaps two names in one step; -1 with errno ENOSYS where the system has no
// such call.
int exchange(const char* a, const char* b) {
#ifdef RENAME_EXCHANGE
  return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Whether the file at `path` (links followed) is the `expected` version.
bool holds_version(const char* path, const PlatformFileStamp& expected) {
  PlatformFileStamp now{};
  return platform_stamp_path(path, &now) && platform_same_version(now, expected);
}

// A rename of the temporary file to `target` by `rename_it`, with the
// clean-up handler held off meanwhile (it must remove the conversion, never a
// file taken from the target), the temporary file forgotten once in place,
// and the folder flushed when `durable`.
template <typename Rename>
PlatformReplace held_rename(const char* tmp, const char* target, bool durable, Rename rename_it) {
  sigset_t saved;
  block_cleanup(true, &saved);
  g_busy.fetch_add(1);
  const PlatformReplace result = rename_it();
  if (result == PLATFORM_REPLACED) temp_forget(tmp);
  g_busy.fetch_sub(1);
  block_cleanup(false, &saved);
  if (result == PLATFORM_REPLACED && durable) sync_folder(target);
  return result;
}

PlatformReplace replace_now(const char* tmp, const char* target,
                            const PlatformFileStamp* expected) {
  PlatformReplace result = PLATFORM_REPLACE_FAILED;
  if (expected == nullptr) {
    result = rename(tmp, target) == 0 ? PLATFORM_REPLACED : PLATFORM_REPLACE_FAILED;
  } else if (exchange(tmp, target) == 0) {
    // The target now holds the conversion, and tmp what was at the target.
    PlatformFileStamp taken{};
    if (platform_stamp_path(tmp, &taken) && platform_same_version(taken, *expected)) {
      unlink(tmp);
      result = PLATFORM_REPLACED;
    } else if (exchange(tmp, target) == 0) {
      result = PLATFORM_REPLACE_CHANGED;
    } else {
      // Cannot swap back: what was saved at the target stays at the
      // temporary name, which the handler must not remove now.
      temp_forget(tmp);
      result = PLATFORM_REPLACE_STRANDED;
    }
  } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    // No swap on this file system: looked at just before the rename.
    if (!holds_version(target, *expected)) {
      result = PLATFORM_REPLACE_CHANGED;
    } else {
      result = rename(tmp, target) == 0 ? PLATFORM_REPLACED : PLATFORM_REPLACE_FAILED;
    }
  }
  return result;
}

PlatformReplace place_now(const char* tmp, const char* target) {
  PlatformReplace result = PLATFORM_REPLACE_FAILED;
#ifdef RENAME_NOREPLACE
  const int placed = renameat2(AT_FDCWD, tmp, AT_FDCWD, target, RENAME_NOREPLACE);
#else
  errno = ENOSYS;
  const int placed = -1;
#endif
  if (placed == 0) {
    result = PLATFORM_REPLACED;
  } else if (errno == EEXIST) {
    result = PLATFORM_REPLACE_CHANGED;
  } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    // No such rename on this file system: looked at just before it.
    struct stat st;
    if (lstat(target, &st) == 0) {
      result = PLATFORM_REPLACE_CHANGED;
    } else {
      result = rename(tmp, target) == 0 ? PLATFORM_REPLACED : PLATFORM_REPLACE_FAILED;
    }
  }
  return result;
}

}  // namespace

PlatformReplace platform_replace_file(const char* tmp, const char* target,
                                      const PlatformFileStamp* expected, bool durable) {
  return held_rename(tmp, target, durable, [&] { return replace_now(tmp, target, expected); });
}

PlatformReplace platform_place_file(const char* tmp, const char* target, bool durable) {
  return held_rename(tmp, target, durable, [&] { return place_now(tmp, target); });
}

bool platform_temp_remove(const char* tmp) {
  const bool refused = fault_injected(FAULT_REMOVE);
  const bool gone = !refused && (unlink(tmp) == 0 || errno == ENOENT);
  temp_forget(tmp);
  return gone;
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
