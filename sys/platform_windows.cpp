// The Windows half of the platform layer: the command line taken as UTF-16
// and handed on as UTF-8 with its wildcard patterns expanded, every file
// opened, created, renamed and removed through the wide API (so a name
// outside the system code page is still itself), which characters end a
// directory name, the exclusive temporary file and its removal on Ctrl+C or
// when the console closes, the replacing rename, and the shell's "pause"
// after the usage text. Compiles to nothing elsewhere (the POSIX half is
// platform_posix.cpp).
#ifdef _WIN32

#define _CRT_RAND_S  // rand_s, the system's random source

#include "sys/platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The UTF-16 form of a UTF-8 path; false when it is not UTF-8.
bool widen(const char* path, std::wstring* out) {
  const int64_t n = utf8_to_utf16(path, nullptr, 0);
  if (n < 0) return false;
  out->assign(static_cast<size_t>(n) + 1, L'\0');
  if (utf8_to_utf16(path, reinterpret_cast<char16_t*>(&(*out)[0]), out->size()) != n) return false;
  out->resize(static_cast<size_t>(n));
  return true;
}

std::string narrow(const wchar_t* text) {
  const auto* t = reinterpret_cast<const char16_t*>(text);
  const int64_t n = utf16_to_utf8(t, nullptr, 0);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  if (utf16_to_utf8(t, &out[0], out.size()) != n) return std::string();
  out.resize(static_cast<size_t>(n));
  return out;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/' || c == L':'; }

// The names matching a pattern, with the pattern's folder part in front,
// sorted without regard to case (ties in code unit order, so the order is the
// same on every run); empty when nothing matches.
std::vector<std::wstring> expand(const std::wstring& pattern) {
  size_t folder = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (is_separator(pattern[i])) folder = i + 1;
  }
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                              nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(pattern.substr(0, folder) + name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    const int c = CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE);
    return c != CSTR_EQUAL ? c == CSTR_LESS_THAN : a < b;
  });
  return names;
}

// The temporary file the handler removes: its wide path, and whether it is
// live. The path is written only while the flag is clear.
wchar_t g_temp[32768];
volatile LONG g_temp_live = 0;

// Runs on a thread of its own when Ctrl+C or Ctrl+Break is pressed or the
// console closes. The file was opened with delete sharing, so it goes even
// while the save still holds it open. FALSE: the default action (the end of
// the process) follows.
BOOL WINAPI on_console_event(DWORD) {
  if (g_temp_live) DeleteFileW(g_temp);
  return FALSE;
}

void install_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The form of a temporary path that CreateFileW takes beyond MAX_PATH: the
// full path with the long-path prefix ("\\?\C:\...", "\\?\UNC\server\...").
// Paths that fit stay as they are.
std::wstring long_form(const std::wstring& path) {
  const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return path;
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), need, &full[0], nullptr);
  if (got == 0 || got >= need) return path;
  full.resize(got);
  if (full.size() < MAX_PATH) return path;
  if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0) return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace

void platform_args(int* argc, char*** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return;  // the runtime's own list stays
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  for (int i = 0; i < count; ++i) {
    const std::wstring arg = wide[i];
    const bool pattern = i > 0 && arg.find_first_of(L"*?") != std::wstring::npos;
    const std::vector<std::wstring> names = pattern ? expand(arg) : std::vector<std::wstring>();
    if (names.empty()) {
      args.push_back(narrow(arg.c_str()));
    } else {
      for (const std::wstring& name : names) args.push_back(narrow(name.c_str()));
    }
  }
  LocalFree(wide);
  for (std::string& a : args) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = pointers.data();
}

bool platform_is_separator(char c) { return c == '\\' || c == '/' || c == ':'; }

int64_t platform_path_length(const char* path) { return utf8_to_utf16(path, nullptr, 0); }

FILE* platform_open_read(const char* path) {
  std::wstring w;
  return widen(path, &w) ? _wfopen(w.c_str(), L"rb") : nullptr;
}

FILE* platform_open_write(const char* path) {
  std::wstring w;
  return widen(path, &w) ? _wfopen(w.c_str(), L"wb") : nullptr;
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
    std::wstring plain;
    if (!widen(out, &plain)) return nullptr;
    const std::wstring path = long_form(plain);
    if (path.size() >= sizeof g_temp / sizeof g_temp[0]) return nullptr;
    const std::string path8 = narrow(path.c_str());
    if (path8.empty() || path8.size() >= cap) return nullptr;
    // CREATE_NEW fails when anything stands at the name, a link included.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      return nullptr;
    }
    std::memcpy(out, path8.c_str(), path8.size() + 1);
    std::memcpy(g_temp, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    InterlockedExchange(&g_temp_live, 1);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    FILE* file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
      if (fd >= 0) {
        _close(fd);
      } else {
        CloseHandle(h);
      }
      platform_temp_remove(out);
      return nullptr;
    }
    fault_temp_created(out);
    return file;
  }
  return nullptr;
}

int32_t platform_temp_settle(FILE*, const char*) { return 0; }

int32_t platform_replace_file(const char* tmp, const char* target) {
  // One call that replaces an existing target; a read-only target is refused
  // and stays as it was.
  std::wstring from;
  std::wstring to;
  if (!widen(tmp, &from) || !widen(target, &to)) return -1;
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (!MoveFileExW(from.c_str(), to.c_str(), flags)) return -1;
  InterlockedExchange(&g_temp_live, 0);
  return 0;
}

void platform_temp_remove(const char* tmp) {
  std::wstring w;
  if (widen(tmp, &w)) DeleteFileW(w.c_str());
  InterlockedExchange(&g_temp_live, 0);
}

int32_t platform_pause() {
  // The shell writes its prompt straight to the console: what is still
  // buffered here has to go out first.
  std::fflush(stdout);
  return std::system("pause");
}

#endif  // _WIN32
