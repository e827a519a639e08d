// The Windows half of standard output (see console.h). On a console every
// piece becomes UTF-16 and goes out through WriteConsoleW, so that it shows
// as the right characters whatever the console's code page: the tool's texts
// decoded from GBK (code page 936), paths from UTF-8. Into a file or a pipe
// the texts go as their GBK bytes through the C runtime (which ends lines
// with CR LF), and a path in the system code page when every one of its
// characters has a place there, else in UTF-8, so that no character is lost
// or replaced by a look-alike. Also whether the console window is the tool's
// own, and the keys typed into such a window before a wait, which it drops.
// Compiles to nothing elsewhere (console_posix.cpp).
#ifdef _WIN32

#include "sys/console.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr UINT kGbk = 936;
HANDLE console = nullptr;  // standard output when it is a console
bool failed = false;

// Converts with MultiByteToWideChar, refusing bytes that are not text of
// that code page.
int64_t widen(UINT code_page, const char* bytes, size_t n, wchar_t* out, size_t cap) {
  if (n == 0) return 0;
  if (n > 0x7fffffff || cap == 0) return -1;
  const int units = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(n),
                                        out, static_cast<int>(cap > 0x7fffffff ? 0x7fffffff : cap));
  return units > 0 ? units : -1;
}

// Writes the units to the console, each '\n' as CR LF; false when the
// console refuses them.
bool write_console(const wchar_t* units, size_t n) {
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && units[i] != L'\n') continue;
    for (size_t at = start; at < i;) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(i - at > 16384 ? 16384 : i - at);
      if (!WriteConsoleW(console, units + at, chunk, &written, nullptr) || written == 0) return false;
      at += written;
    }
    if (i < n) {
      DWORD written = 0;
      if (!WriteConsoleW(console, L"\r\n", 2, &written, nullptr)) return false;
    }
    start = i + 1;
  }
  return true;
}

void write_bytes(const char* bytes, size_t n) {
  if (std::fwrite(bytes, 1, n, stdout) != n) failed = true;
}

// A piece that ends a line: into a file or a pipe (the C runtime buffers
// them whole, having no line buffering) the line goes out now; a console is
// written directly.
void end_of_piece(const char* piece, size_t n) {
  if (console != nullptr || n == 0 || piece[n - 1] != '\n') return;
  console_flush();
}

// One piece to the console; its bytes as they are if it cannot be shown.
void write_unicode(ConsolePiece kind, const char* bytes, size_t n) {
  wchar_t small[1024];
  wchar_t* units = small;
  // A byte never becomes more than one UTF-16 unit in either code page.
  if (n > sizeof small / sizeof small[0]) {
    units = static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
  }
  const int64_t got = units == nullptr ? -1 : console_to_unicode(kind, bytes, n, units, n);
  if (got < 0 || !write_console(units, static_cast<size_t>(got))) write_bytes(bytes, n);
  if (units != small) std::free(units);
}

// Standard input when it is the keyboard of a console window of the tool's
// own; nullptr when it is redirected (only a console's input has a mode) or
// the window is shared.
HANDLE own_keyboard() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return nullptr;
  return console_is_own() ? in : nullptr;
}

}  // namespace

void console_start() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  console = out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) ? out : nullptr;
  // A look at the keyboard's queue, which reads nothing: a console that
  // takes the keys from its terminal only once asked (Wine's, on a
  // terminal) takes them from now on as they are typed, so that
  // console_drop_typed_keys finds them there.
  const HANDLE in = own_keyboard();
  INPUT_RECORD record;
  DWORD seen = 0;
  if (in != nullptr) (void)PeekConsoleInputW(in, &record, 1, &seen);
}

bool console_is_unicode() { return console != nullptr; }

bool console_is_own() {
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) == 1;
}

void console_drop_typed_keys() {
  const HANDLE in = own_keyboard();
  if (in != nullptr) FlushConsoleInputBuffer(in);
}

int64_t console_to_unicode(ConsolePiece kind, const char* bytes, size_t n, ConsoleUnit* out,
                           size_t cap) {
  if (kind == CONSOLE_TEXT) return widen(kGbk, bytes, n, out, cap);
  const int64_t units = widen(CP_UTF8, bytes, n, out, cap);
  // Not UTF-8: bytes of the system code page, as a narrow command line gives.
  return units >= 0 ? units : widen(CP_ACP, bytes, n, out, cap);
}

int64_t console_path_bytes(const char* path, size_t n, char* out, size_t cap) {
  const auto own_bytes = [&]() -> int64_t {
    if (n > cap) return -1;
    std::memcpy(out, path, n);
    return static_cast<int64_t>(n);
  };
  if (n == 0 || n > 0x7fffffff || GetACP() == CP_UTF8) return own_bytes();
  wchar_t small[512];
  wchar_t* wide = n <= 512 ? small : static_cast<wchar_t*>(std::malloc(n * sizeof(wchar_t)));
  if (wide == nullptr) return own_bytes();
  int64_t result = -1;
  const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, static_cast<int>(n),
                                        wide, static_cast<int>(n));
  BOOL lossy = FALSE;
  const int bytes = units <= 0 || cap == 0 ? 0
                    : WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, units, out,
                                          static_cast<int>(cap > 0x7fffffff ? 0x7fffffff : cap),
                                          nullptr, &lossy);
  if (units > 0 && bytes > 0 && !lossy) {
    // Written in the system code page; also the form a path that is not
    // UTF-8 at all (from a narrow command line) keeps.
    result = bytes;
  } else {
    result = own_bytes();
  }
  if (wide != small) std::free(wide);
  return result;
}

void console_text(const char* gbk) {
  const size_t n = std::strlen(gbk);
  console_keep(CONSOLE_TEXT, gbk, n);
  if (console != nullptr) {
    write_unicode(CONSOLE_TEXT, gbk, n);
  } else {
    write_bytes(gbk, n);
    end_of_piece(gbk, n);
  }
}

void console_path(const char* path) {
  const size_t n = std::strlen(path);
  console_keep(CONSOLE_PATH, path, n);
  if (console != nullptr) {
    write_unicode(CONSOLE_PATH, path, n);
    return;
  }
  char small[1024];
  // A character never takes more bytes in a system code page than in UTF-8.
  char* bytes = n <= sizeof small ? small : static_cast<char*>(std::malloc(n));
  const int64_t got = bytes == nullptr ? -1 : console_path_bytes(path, n, bytes, n);
  if (got >= 0) {
    write_bytes(bytes, static_cast<size_t>(got));
  } else {
    write_bytes(path, n);
  }
  if (bytes != small) std::free(bytes);
  end_of_piece(path, n);
}

void console_flush() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) failed = true;
}

bool console_failed() { return failed; }

#endif  // _WIN32
