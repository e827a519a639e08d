// Standard output: every line the tool prints goes through these functions.
// Two kinds of piece make a line: the tool's own texts (ASCII, the Chinese
// ones as GBK bytes) and paths (as the tool holds them: UTF-8 on Windows, the
// system's bytes elsewhere). Until console_start() has looked at standard
// output, and whenever it is a file or a pipe, both are written as the bytes
// they are (on Windows a path in the system code page where that can hold it,
// else in UTF-8; the C runtime ends lines with CR LF there). When standard
// output is a Windows console, or a terminal whose locale is UTF-8 elsewhere,
// every piece is converted to the characters it stands for: UTF-16 through
// WriteConsoleW on Windows, UTF-8 elsewhere. A line reaches standard output
// as soon as its last piece (the one ending in '\n') is written, also into a
// file or a pipe, so that a log holds every line of a run that is cut short;
// a terminal, which the C library writes line by line already, costs no
// extra flush.
// A record (ConsoleRecord) keeps the pieces written while it is kept, as the
// pieces they were, so that writing them again gives the same bytes or
// characters on every kind of standard output: what the run repeats of a
// failed file at its end.
// POSIX half: console_posix.cpp; Windows half: console_windows.cpp; the
// record and what is the same on both: console.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

enum ConsolePiece : int32_t {
  CONSOLE_TEXT = 0,  // the tool's own text, GBK (ASCII is a part of GBK)
  CONSOLE_PATH,      // a path
};

// Looks at standard output once and picks how the pieces are written. On
// POSIX also makes a closed pipe a failed write rather than the end of the
// process (SIGPIPE ignored, where still at its default).
void console_start();
// True when console_start() found characters, not bytes, to be written.
[[nodiscard]] bool console_is_unicode();
// True when this process is the only one attached to its console window: a
// window opened for it alone (files dropped onto the icon), which closes
// when it ends. Never true outside Windows.
[[nodiscard]] bool console_is_own();
// Drops the keys typed so far into a console window of the tool's own (see
// console_is_own) whose keyboard is standard input, so that a wait after
// it ends only on a key pressed after the wait began. Nothing when standard
// input is redirected (a file or a pipe is never read ahead or emptied), in
// a console shared with a shell, and outside Windows.
void console_drop_typed_keys();

void console_text(const char* gbk);
void console_path(const char* path);
// A text of the tool's own, formatted as printf does.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void console_printf(const char* format, ...);
// Everything written so far reaches standard output.
void console_flush();
// True once a piece or a flush could not be written (a full disk or a closed
// pipe behind a redirect): the output lacks lines the tool printed.
[[nodiscard]] bool console_failed();

// The pieces written while a record is kept, in order, each its kind (one
// byte), its bytes and a NUL. Zeroed, a record is empty; its owner frees it
// with console_record_free. Its room is taken with the C library's
// allocator (never the conversion's, so a refusal prints nothing), asking
// the fault seam (FAULT_RECORD) before each growth; when room is refused the
// record is lost: its pieces are freed and no later piece is kept.
struct ConsoleRecord {
  char* pieces;
  uint64_t size;      // bytes of pieces in use
  uint64_t capacity;  // bytes of room at pieces
  bool lost;
};

// From now on, every piece written (console_text, console_path and what
// calls them) is also kept in `record`, until another record or nullptr is
// given. One record at a time, on the thread that writes the lines.
void console_record_into(ConsoleRecord* record);
// Writes the pieces of `record` again, in order, from its line `first_line`
// on (from 0; a line ends with a text piece whose last byte is '\n', so a
// path never ends one), as console_text and console_path write them now;
// nothing is kept of them in a record meanwhile. False, with nothing
// written, when the record is lost.
[[nodiscard]] bool console_record_replay(const ConsoleRecord* record, int32_t first_line);
// Frees the record's room and makes it empty again.
void console_record_free(ConsoleRecord* record);
// For the two halves: keeps an n-byte piece in the record being kept, if any.
void console_keep(ConsolePiece kind, const char* bytes, size_t n);

// The bytes of the longest run of whole GBK characters at the start of
// gbk[0, n) that fits in `most` bytes: a byte from 0x81 to 0xFE opens a
// character of two bytes (its second may lie in the ASCII range), any other
// byte is one (a lead byte at the very end, too). Where a text too long to
// convert at once is cut; 0 only when n or most is 0, or most is 1 and the
// text opens with a two-byte character.
[[nodiscard]] size_t console_gbk_prefix(const char* gbk, size_t n, size_t most);

// The code unit of a Unicode console: UTF-16 on Windows, UTF-8 elsewhere.
#ifdef _WIN32
using ConsoleUnit = wchar_t;
#else
using ConsoleUnit = char;
#endif

// The characters a Unicode console shows for n bytes of one piece, as code
// units in out (capacity cap, no terminator added). Line breaks stay '\n'.
// The count of units, or -1 when the bytes are not text of that kind or do
// not fit.
[[nodiscard]] int64_t console_to_unicode(ConsolePiece kind, const char* bytes, size_t n,
                                         ConsoleUnit* out, size_t cap);
// The bytes a file or pipe receives for an n-byte path (capacity cap): the
// system code page where it holds every character of the path (no look-alike
// mapping), otherwise the path's own bytes. The count of bytes, or -1 when it
// does not fit. Outside Windows always the path's own bytes.
[[nodiscard]] int64_t console_path_bytes(const char* path, size_t n, char* out, size_t cap);
