// Conversion between the tool's UTF-8 paths and the UTF-16 names that the
// Windows file API takes. Plain code on every platform (so it is tested on
// each); only the Windows half of the platform layer calls it in the tool.
// A UTF-16 name may hold a lone surrogate, which Windows allows in file
// names; it travels through UTF-8 as its three-byte form (the generalised
// UTF-8 sometimes called WTF-8), so every name Windows can hold comes back
// unchanged, and nothing is ever replaced by a look-alike.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the UTF-16 form of the NUL-terminated UTF-8 text `in` into out
// (capacity cap units, NUL-terminated) and returns the number of units before
// the NUL; with out == nullptr only counts. -1 when `in` is not valid UTF-8
// (overlong forms, values above U+10FFFF and stray bytes are refused; a
// surrogate's three-byte form is taken) or its form does not fit.
[[nodiscard]] int64_t utf8_to_utf16(const char* in, char16_t* out, size_t cap);

// Writes the UTF-8 form of the NUL-terminated UTF-16 text `in` into out
// (capacity cap bytes, NUL-terminated) and returns the number of bytes before
// the NUL; with out == nullptr only counts. A surrogate pair becomes one
// four-byte character, a lone surrogate its three-byte form. -1 when the form
// does not fit.
[[nodiscard]] int64_t utf16_to_utf8(const char16_t* in, char* out, size_t cap);
