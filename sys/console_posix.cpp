// The POSIX half of standard output (see console.h): bytes as given, unless
// standard output is a terminal and the locale's character set is UTF-8; then
// the tool's texts are converted from GBK with the C library's iconv, and
// paths, already the system's bytes, go out as they are. A reader of the
// lines that goes away (a closed pipe) fails the writes instead of ending the
// process: SIGPIPE is ignored where still at its default, so the run converts
// its files and reports the loss through its exit status. Compiles to nothing
// on Windows (console_windows.cpp).
#ifndef _WIN32

#include "sys/console.h"

#include <iconv.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>

namespace {

bool unicode = false;
bool terminal = false;  // standard output, as console_start found it
bool failed = false;
iconv_t from_gbk = reinterpret_cast<iconv_t>(-1);

bool have_converter() {
  if (from_gbk == reinterpret_cast<iconv_t>(-1)) from_gbk = iconv_open("UTF-8", "GBK");
  return from_gbk != reinterpret_cast<iconv_t>(-1);
}

// The locale the user's environment names, asked for its character set and
// then put back, so that nothing else in the process sees a change.
bool locale_is_utf8() {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  char saved[256] = "C";
  if (current != nullptr && std::strlen(current) < sizeof saved) std::strcpy(saved, current);
  bool utf8 = false;
  if (std::setlocale(LC_CTYPE, "") != nullptr) {
    const char* codeset = nl_langinfo(CODESET);
    utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  }
  std::setlocale(LC_CTYPE, saved);
  return utf8;
}

void write_bytes(const char* bytes, size_t n) {
  if (std::fwrite(bytes, 1, n, stdout) != n) failed = true;
}

// A piece that ends a line: into a file or a pipe the line goes out now.
void end_of_piece(const char* piece, size_t n) {
  if (terminal || n == 0 || piece[n - 1] != '\n') return;
  console_flush();
}

}  // namespace

void console_start() {
  struct sigaction pipe_action;
  if (sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
  terminal = isatty(STDOUT_FILENO) != 0;
  unicode = terminal && locale_is_utf8() && have_converter();
}

bool console_is_unicode() { return unicode; }

bool console_is_own() { return false; }

void console_drop_typed_keys() {}

int64_t console_to_unicode(ConsolePiece kind, const char* bytes, size_t n, ConsoleUnit* out,
                           size_t cap) {
  if (kind == CONSOLE_PATH) {
    if (n > cap) return -1;
    std::memcpy(out, bytes, n);
    return static_cast<int64_t>(n);
  }
  if (!have_converter()) return -1;
  iconv(from_gbk, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(bytes);
  size_t in_left = n;
  char* to = out;
  size_t to_left = cap;
  if (iconv(from_gbk, &in, &in_left, &to, &to_left) == static_cast<size_t>(-1)) return -1;
  return static_cast<int64_t>(cap - to_left);
}

int64_t console_path_bytes(const char* path, size_t n, char* out, size_t cap) {
  if (n > cap) return -1;
  std::memcpy(out, path, n);
  return static_cast<int64_t>(n);
}

void console_text(const char* gbk) {
  const size_t n = std::strlen(gbk);
  console_keep(CONSOLE_TEXT, gbk, n);
  if (!unicode) {
    write_bytes(gbk, n);
    end_of_piece(gbk, n);
    return;
  }
  // A GBK character takes at most two bytes and becomes at most three in
  // UTF-8; the texts are short, so a stack buffer holds all but formatted
  // oddities, which go in pieces of whole characters (a byte below 0x80 may
  // be the second of a character, so the cut is found from the start).
  char utf8[1536];
  size_t done = 0;
  while (done < n) {
    const size_t take = console_gbk_prefix(gbk + done, n - done, 512);
    const int64_t got = console_to_unicode(CONSOLE_TEXT, gbk + done, take, utf8, sizeof utf8);
    if (got < 0) {
      write_bytes(gbk + done, take);
    } else {
      write_bytes(utf8, static_cast<size_t>(got));
    }
    done += take;
  }
}

void console_path(const char* path) {
  const size_t n = std::strlen(path);
  console_keep(CONSOLE_PATH, path, n);
  write_bytes(path, n);
  end_of_piece(path, n);
}

void console_flush() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) failed = true;
}

bool console_failed() { return failed; }

#endif  // _WIN32
