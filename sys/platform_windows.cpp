// The Windows half of the platform layer: the command line taken as UTF-16,
// split as the C runtime's start-up splits it, and handed on as UTF-8 with
// its wildcard patterns expanded (not those typed in quotes), every file
// opened, created, renamed and removed through the wide API (so a name
// outside the system code page is still itself), which characters end a
// directory name, the exclusive temporary file and its removal on Ctrl+C or
// when the console closes, the replacing rename, and the shell's "pause"
// (after the keys typed before it are dropped from a window of the tool's
// own). Compiles to nothing elsewhere (the POSIX half is
// platform_posix.cpp).
#ifdef _WIN32

#define _CRT_RAND_S  // rand_s, the system's random source

#include "sys/platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "sys/command_line.h"
#include "sys/console.h"
#include "sys/fault.h"
#include "sys/utf.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

// Read by the runtime's start-up: zero leaves its narrow (code page) argument
// list unexpanded; platform_args expands the wide one instead.
extern "C" {
int _dowildcard = 0;
}

namespace {

constexpr int kTempAttempts = 16;

// The UTF-16 form of a UTF-8 path, on the heap (free() it); nullptr when it is
// not UTF-8 or memory runs out.
wchar_t* widen(const char* path) {
  const int64_t n = utf8_to_utf16(path, nullptr, 0);
  if (n < 0) return nullptr;
  auto* out = static_cast<wchar_t*>(std::malloc((static_cast<size_t>(n) + 1) * sizeof(wchar_t)));
  if (out != nullptr &&
      utf8_to_utf16(path, reinterpret_cast<char16_t*>(out), static_cast<size_t>(n) + 1) != n) {
    std::free(out);
    return nullptr;
  }
  return out;
}

// The UTF-8 form of a UTF-16 text, on the heap (free() it); nullptr when
// memory runs out.
char* narrow(const wchar_t* text) {
  const auto* t = reinterpret_cast<const char16_t*>(text);
  const int64_t n = utf16_to_utf8(t, nullptr, 0);
  auto* out = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (out != nullptr && utf16_to_utf8(t, out, static_cast<size_t>(n) + 1) != n) {
    std::free(out);
    return nullptr;
  }
  return out;
}

// a + b on the heap (free() it), or nullptr.
wchar_t* joined(const wchar_t* a, size_t a_len, const wchar_t* b) {
  const size_t b_len = std::wcslen(b);
  auto* out = static_cast<wchar_t*>(std::malloc((a_len + b_len + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, a, a_len * sizeof(wchar_t));
  std::memcpy(out + a_len, b, (b_len + 1) * sizeof(wchar_t));
  return out;
}

// A growing list of heap pointers.
template <typename T>
struct List {
  T** items = nullptr;
  size_t count = 0;
  size_t cap = 0;
  bool push(T* item) {
    if (item == nullptr) return false;
    if (count + 1 >= cap) {
      const size_t grown = cap == 0 ? 16 : cap * 2;
      auto* more = static_cast<T**>(std::realloc(items, grown * sizeof(T*)));
      if (more == nullptr) {
        std::free(item);
        return false;
      }
      items = more;
      cap = grown;
    }
    items[count++] = item;
    items[count] = nullptr;
    return true;
  }
};

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/' || c == L':'; }

// Without regard to case, ties in code unit order, so that the order is the
// same on every run.
int compare_names(const void* a, const void* b) {
  const wchar_t* x = *static_cast<wchar_t* const*>(a);
  const wchar_t* y = *static_cast<wchar_t* const*>(b);
  const int c = CompareStringOrdinal(x, -1, y, -1, TRUE);
  if (c == CSTR_LESS_THAN) return -1;
  if (c == CSTR_GREATER_THAN) return 1;
  return std::wcscmp(x, y);
}

// Appends to `names` what matches the pattern, each with the pattern's
// folder part in front, sorted; nothing when nothing matches.
void expand(const wchar_t* pattern, List<wchar_t>* names) {
  size_t folder = 0;
  for (size_t i = 0; pattern[i] != L'\0'; ++i) {
    if (is_separator(pattern[i])) folder = i + 1;
  }
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileExW(pattern, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return;
  const size_t first = names->count;
  do {
    const wchar_t* name = found.cFileName;
    if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) continue;
    if (!names->push(joined(pattern, folder, name))) break;
  } while (FindNextFileW(h, &found));
  FindClose(h);
  std::qsort(names->items + first, names->count - first, sizeof(wchar_t*), compare_names);
}

// The temporary files the handler removes, one per save in flight (a run
// saves several files at once): each slot's wide path, its UTF-8 path as
// the save names it, and its state, free, taken (its paths being written)
// or live. The paths are written only while the slot is taken; the handler
// reads only live slots.
constexpr int kTempSlots = 32;
constexpr LONG kSlotFree = 0, kSlotTaken = 1, kSlotLive = 2;
struct TempSlot {
  wchar_t wide[32768];
  char path[4096];
  volatile LONG state;
};
TempSlot g_temps[kTempSlots];

// Records a new temporary file for the handler: false when every slot is
// live (more saves at once than a run ever has).
bool temp_record(const wchar_t* wide, const char* path) {
  for (TempSlot& s : g_temps) {
    if (InterlockedCompareExchange(&s.state, kSlotTaken, kSlotFree) != kSlotFree) continue;
    std::memcpy(s.wide, wide, (std::wcslen(wide) + 1) * sizeof(wchar_t));
    std::memcpy(s.path, path, std::strlen(path) + 1);
    InterlockedExchange(&s.state, kSlotLive);
    return true;
  }
  return false;
}

// The handler no longer removes `path`.
void temp_forget(const char* path) {
  for (TempSlot& s : g_temps) {
    if (InterlockedCompareExchange(&s.state, kSlotLive, kSlotLive) == kSlotLive &&
        std::strcmp(s.path, path) == 0) {
      InterlockedExchange(&s.state, kSlotFree);
      return;
    }
  }
}

// Runs on a thread of its own when Ctrl+C or Ctrl+Break is pressed or the
// console closes. The files were opened with delete sharing, so they go
// even while the saves still hold them open. FALSE: the default action (the
// end of the process) follows.
// Threads in the middle of making a temporary file or putting one in place,
// and whether the handler has begun: it waits for the first to reach 0
// before it removes anything, and once it has begun no thread begins
// either, so that no file is made or left between the removal and the end.
volatile LONG g_busy = 0;
volatile LONG g_dying = 0;

bool begin_busy() {
  InterlockedIncrement(&g_busy);
  if (InterlockedCompareExchange(&g_dying, 0, 0) == 0) return true;
  InterlockedDecrement(&g_busy);
  return false;
}
void end_busy() { InterlockedDecrement(&g_busy); }

BOOL WINAPI on_console_event(DWORD) {
  InterlockedExchange(&g_dying, 1);
  while (InterlockedCompareExchange(&g_busy, 0, 0) != 0) Sleep(0);
  for (TempSlot& s : g_temps) {
    if (InterlockedCompareExchange(&s.state, kSlotLive, kSlotLive) == kSlotLive) {
      DeleteFileW(s.wide);
    }
  }
  return FALSE;
}

// The first saves of a run side by side come on several threads at once: a
// local static is made by one of them while the others wait for it, so no
// temporary file is made before the handler is in place.
void install_cleanup() {
  static const bool installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  (void)installed;
}

// The form of a temporary path that CreateFileW takes beyond MAX_PATH: the
// full path with the long-path prefix ("\\?\C:\...", "\\?\UNC\server\...").
// A path that fits stays as it is. On the heap (free() it), or nullptr.
wchar_t* long_form(wchar_t* path) {
  const DWORD need = GetFullPathNameW(path, 0, nullptr, nullptr);
  if (need == 0) return path;
  auto* full = static_cast<wchar_t*>(std::malloc(need * sizeof(wchar_t)));
  if (full == nullptr) return path;
  const DWORD got = GetFullPathNameW(path, need, full, nullptr);
  if (got == 0 || got >= need || got < MAX_PATH) {
    std::free(full);
    return path;
  }
  std::free(path);
  if (std::wcsncmp(full, L"\\\\?\\", 4) == 0 || std::wcsncmp(full, L"\\\\.\\", 4) == 0) {
    return full;
  }
  wchar_t* out = std::wcsncmp(full, L"\\\\", 2) == 0 ? joined(L"\\\\?\\UNC\\", 8, full + 2)
                                                 : joined(L"\\\\?\\", 4, full);
  std::free(full);
  return out;
}

}  // namespace

void platform_args(int* argc, char*** argv) {
  // The runtime's own split, with its rule for patterns: one typed
  // beginning with a quote stays as typed (command_line.h).
  const wchar_t* const whole = GetCommandLineW();
  const auto* line = reinterpret_cast<const char16_t*>(whole);
  // An argument is never longer than the line.
  auto* text = static_cast<wchar_t*>(std::malloc((std::wcslen(whole) + 1) * sizeof(wchar_t)));
  if (text == nullptr) return;  // the runtime's own list stays
  auto* text16 = reinterpret_cast<char16_t*>(text);
  static List<char> args;
  bool ok = true;
  CommandLineArg arg{};
  for (bool first = true; ok && command_line_next(line, first, text16, &arg); first = false) {
    line = arg.rest;
    List<wchar_t> names;
    if (!first && !arg.quoted && std::wcspbrk(text, L"*?") != nullptr) expand(text, &names);
    if (names.count == 0) {
      ok = args.push(narrow(text));
    } else {
      for (size_t k = 0; k < names.count && ok; ++k) ok = args.push(narrow(names.items[k]));
    }
    for (size_t k = 0; k < names.count; ++k) std::free(names.items[k]);
    std::free(names.items);
  }
  std::free(text);
  if (!ok || args.count == 0) return;  // out of memory: the runtime's list stays
  *argc = static_cast<int>(args.count);
  *argv = args.items;
}

namespace {

// The stamp of an open handle (any access, even none).
bool stamp_handle(HANDLE h, PlatformFileStamp* out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  out->device = info.dwVolumeSerialNumber;
  out->file = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  out->size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const uint64_t t = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                     info.ftLastWriteTime.dwLowDateTime;
  out->modified_ns = static_cast<int64_t>(t) * 100;  // 100 ns ticks since 1601
  out->regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                 GetFileType(h) == FILE_TYPE_DISK;
  return true;
}

}  // namespace

bool platform_stamp_path(const char* path, PlatformFileStamp* out) {
  wchar_t* w = widen(path);
  // No access asked and every sharing allowed, so a file open elsewhere is
  // still stamped; backup semantics lets a folder be opened too.
  HANDLE h = w != nullptr ? CreateFileW(w, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                          : INVALID_HANDLE_VALUE;
  std::free(w);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = stamp_handle(h, out);
  CloseHandle(h);
  return ok;
}

bool platform_stamp_open(FILE* file, PlatformFileStamp* out) {
  if (file == nullptr) return false;
  const intptr_t h = _get_osfhandle(_fileno(file));
  return h != -1 && stamp_handle(reinterpret_cast<HANDLE>(h), out);
}

bool platform_is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

bool platform_name_key(const char* path, PlatformNameKey* out) {
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (platform_is_separator(*c)) name = c + 1;
  }
  // The folder with its separator; "C:" alone is the drive's current
  // folder, "C:.".
  const size_t n = static_cast<size_t>(name - path);
  auto* folder = static_cast<char*>(std::malloc(n + 2));
  if (folder == nullptr) return false;
  if (n == 0) {
    std::memcpy(folder, ".", 2);
  } else {
    std::memcpy(folder, path, n);
    folder[n] = '\0';
    if (path[n - 1] == ':') std::memcpy(folder + n, ".", 2);
  }
  PlatformFileStamp stamp{};
  const bool ok = platform_stamp_path(folder, &stamp);
  std::free(folder);
  if (!ok) return false;
  // FNV-1a over the name's bytes, ASCII letters folded (names differ by
  // more than case here; other letters' cases are left to the stamps).
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char* c = name; *c != '\0'; ++c) {
    unsigned char b = static_cast<unsigned char>(*c);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    hash = (hash ^ b) * 0x100000001b3u;
  }
  *out = PlatformNameKey{stamp.device, stamp.file, hash};
  return true;
}


int64_t platform_path_length(const char* path) { return utf8_to_utf16(path, nullptr, 0); }

FILE* platform_open_read(const char* path) {
  wchar_t* w = widen(path);
  FILE* f = w != nullptr ? _wfopen(w, L"rb") : nullptr;
  std::free(w);
  // Only a file on a disk: a pipe or a device (CON, NUL) is refused.
  PlatformFileStamp stamp{};
  if (f != nullptr && !(platform_stamp_open(f, &stamp) && stamp.regular)) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

FILE* platform_open_write(const char* path) {
  wchar_t* w = widen(path);
  FILE* f = w != nullptr ? _wfopen(w, L"wb") : nullptr;
  std::free(w);
  return f;
}

FILE* platform_temp_create(const char* target, char* out, size_t cap) {
  if (out == nullptr || cap == 0) return nullptr;
  // The name is short, and beyond MAX_PATH the long-path form is used, so
  // the temporary file fits wherever the target does.
  size_t dir_len = 0;
  for (size_t i = 0; target[i] != '\0'; ++i) {
    if (platform_is_separator(target[i])) dir_len = i + 1;
  }
  install_cleanup();
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    uint64_t r = 0;
    if (!fault_random(&r)) {
      unsigned int value = 0;
      if (rand_s(&value) != 0) return nullptr;
      r = value;
    }
    const int n = std::snprintf(out, cap, "%.*s~tv%08lx.tmp", static_cast<int>(dir_len), target,
                                static_cast<unsigned long>(r & 0xffffffffu));
    if (n < 0 || static_cast<size_t>(n) >= cap) return nullptr;
    wchar_t* plain = widen(out);
    wchar_t* path = plain != nullptr ? long_form(plain) : nullptr;
    char* path8 = path != nullptr ? narrow(path) : nullptr;
    const bool fits = path8 != nullptr && std::strlen(path8) < cap &&
                      std::wcslen(path) < sizeof g_temps[0].wide / sizeof(wchar_t) &&
                      std::strlen(path8) < sizeof g_temps[0].path;
    // CREATE_NEW fails when anything stands at the name, a link included.
    if (!begin_busy()) {
      std::free(path);
      std::free(path8);
      return nullptr;
    }
    HANDLE h = fits ? CreateFileW(path, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr)
                    : INVALID_HANDLE_VALUE;
    const DWORD err = GetLastError();
    bool recorded = false;
    if (h != INVALID_HANDLE_VALUE) {
      std::memcpy(out, path8, std::strlen(path8) + 1);
      recorded = temp_record(path, path8);
    }
    if (h != INVALID_HANDLE_VALUE && !recorded) {
      CloseHandle(h);
      DeleteFileW(path);
    }
    end_busy();
    if (h != INVALID_HANDLE_VALUE && !recorded) {
      std::free(path);
      std::free(path8);
      return nullptr;
    }
    std::free(path);
    std::free(path8);
    if (h == INVALID_HANDLE_VALUE) {
      if (fits && (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)) continue;
      return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    FILE* file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
      if (fd >= 0) {
        _close(fd);
      } else {
        CloseHandle(h);
      }
      (void)platform_temp_remove(out);
      return nullptr;
    }
    fault_temp_created(out);
    return file;
  }
  return nullptr;
}

int32_t platform_temp_settle(FILE*, const char*) { return 0; }

int32_t platform_temp_sync(FILE* temp) {
  if (std::fflush(temp) != 0) return -1;
  if (fault_injected(FAULT_SYNC)) return -1;
  const intptr_t h = _get_osfhandle(_fileno(temp));
  return h != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(h)) ? 0 : -1;
}

// FlushFileBuffers waits for the disk; nothing here starts the writing
// early without waiting, so only the buffer goes to the system.
int32_t platform_temp_write_behind(FILE* temp) {
  return !fault_injected(FAULT_FLUSH) && std::fflush(temp) == 0 ? 0 : -1;
}

PlatformReplace platform_replace_file(const char* tmp, const char* target,
                                      const PlatformFileStamp* expected, bool) {
  // The system has no swap of two names: the target is looked at just
  // before the move.
  if (expected != nullptr) {
    PlatformFileStamp now{};
    if (!platform_stamp_path(target, &now) || !platform_same_version(now, *expected)) {
      return PLATFORM_REPLACE_CHANGED;
    }
  }
  // One call that replaces an existing target, written through to the disk
  // before it returns; a read-only target is refused and stays as it was.
  wchar_t* from = widen(tmp);
  wchar_t* to = widen(target);
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  const bool busy = begin_busy();
  const bool moved = busy && from != nullptr && to != nullptr && MoveFileExW(from, to, flags);
  if (moved) temp_forget(tmp);
  if (busy) end_busy();
  std::free(from);
  std::free(to);
  if (!moved) return PLATFORM_REPLACE_FAILED;
  return PLATFORM_REPLACED;
}

PlatformReplace platform_place_file(const char* tmp, const char* target, bool) {
  // Without MOVEFILE_REPLACE_EXISTING the move refuses a target that exists.
  wchar_t* from = widen(tmp);
  wchar_t* to = widen(target);
  const bool busy = begin_busy();
  const bool moved = busy && from != nullptr && to != nullptr &&
                     MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH);
  const DWORD error = moved ? 0 : GetLastError();
  if (moved) temp_forget(tmp);
  if (busy) end_busy();
  std::free(from);
  std::free(to);
  if (moved) return PLATFORM_REPLACED;
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return PLATFORM_REPLACE_CHANGED;
  return PLATFORM_REPLACE_FAILED;
}

bool platform_temp_remove(const char* tmp) {
  const bool refused = fault_injected(FAULT_REMOVE);
  wchar_t* w = widen(tmp);
  const bool gone = !refused && w != nullptr &&
                    (DeleteFileW(w) || GetLastError() == ERROR_FILE_NOT_FOUND);
  std::free(w);
  temp_forget(tmp);
  return gone;
}

int32_t platform_pause() {
  // The shell writes its prompt straight to the console: what is still
  // buffered here has to go out first.
  std::fflush(stdout);
  // A key typed while the files were converted would end the wait at once,
  // before its lines could be read.
  console_drop_typed_keys();
  return std::system("pause");
}

#endif  // _WIN32
