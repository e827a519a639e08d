// The platform layer: the few things that differ between Windows and POSIX
// systems. Everything else in the tool is the same source on every platform.
// POSIX half: platform_posix.cpp; Windows half: platform_windows.cpp (each
// file compiles to nothing on the other platform).
#pragma once

#include <cstddef>
#include <cstdint>

// True for the characters that end a directory name: '/' everywhere, and on
// Windows also '\\' and ':'.
[[nodiscard]] bool platform_is_separator(char c);

// Writes into out (capacity cap) the path of a temporary file in the same
// folder as `target` that does not exist yet. 0, or -1 if it does not fit.
[[nodiscard]] int32_t platform_temp_path(const char* target, char* out, size_t cap);

// Renames `tmp` over `target`, replacing an existing target in one step; an
// existing target's permission bits carry over. 0, or -1 (tmp is then left
// for the caller to remove).
[[nodiscard]] int32_t platform_replace_file(const char* tmp, const char* target);

// Waits for a key after the usage text: on Windows the shell's "pause"
// (its result is returned); elsewhere the prompt "Press any key to continue
// . . ." and one key (one byte, or end of input, when stdin is no terminal).
int32_t platform_pause();
