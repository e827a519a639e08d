// A Windows command line split into its arguments by the rules of the C
// runtime's start-up, which CommandLineToArgvW follows too: blanks (space,
// tab) part arguments outside quotes; a quote opens or closes a quoted part
// and is dropped; 2n backslashes before a quote are n backslashes, 2n + 1
// are n and a quote kept as a character; other backslashes are themselves;
// two quotes in a quoted part are one quote kept, and the part ends there.
// The program's name, first, is read more simply: from an opening quote to
// the next one, else up to the first blank. Beside each argument the split
// tells whether it was typed beginning with a quote: the start-up expands a
// wildcard pattern only when it was not ("*.png" in quotes stays as typed).
// Plain code on every platform (so it is tested on each); only the Windows
// half of the platform layer calls it in the tool.
#pragma once

#include <cstddef>
#include <cstdint>

// One argument read from a command line.
struct CommandLineArg {
  const char16_t* rest;  // where reading goes on (past the argument)
  int64_t length;        // units written to out, before the NUL
  bool quoted;           // typed beginning with a quote
};

// Reads the argument that begins at `line` or after the blanks there (the
// program's name when `first`) into out, NUL-terminated; out needs room for
// as many units as the line has left, plus one, which is always enough. False
// when only blanks are left: no argument.
[[nodiscard]] bool command_line_next(const char16_t* line, bool first, char16_t* out,
                                     CommandLineArg* arg);
