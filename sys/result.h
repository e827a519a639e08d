// The one shape of every layer's results (the PNG layer's, the JPEG
// decoder's, the bitmap reader's): an int32_t code, 0 for success and a
// negative value for each failure, declared once in a list of
// X(name, value, text) entries from which the enum and the text function are
// made by the macros below, so that no code and no text is written twice.
// A stage that has come to its end has not failed: "done" is a flag of its
// own (the JPEG scan's scan_done), never a result.
#pragma once

#include <cstdint>

// The enum's entries: TARVEL_RESULT_ENUM(LIST) inside `enum X : int32_t {}`.
#define TARVEL_RESULT_ENUMERATOR(name, value, text) name = value,
#define TARVEL_RESULT_ENUM(LIST) LIST(TARVEL_RESULT_ENUMERATOR)

// True when the list has one success, 0, and every other value is negative:
// static_assert(TARVEL_RESULTS_SHAPED(LIST), "...") beside the enum.
#define TARVEL_RESULT_NOT_POSITIVE(name, value, text) &&((value) <= 0)
#define TARVEL_RESULT_IS_ZERO(name, value, text) +((value) == 0 ? 1 : 0)
#define TARVEL_RESULTS_SHAPED(LIST) \
  ((true LIST(TARVEL_RESULT_NOT_POSITIVE)) && (0 LIST(TARVEL_RESULT_IS_ZERO)) == 1)

// The text function: `function(code)` gives the list's text of the code, and
// `unknown` for any other value.
#define TARVEL_RESULT_CASE(name, value, text) \
  case name:                                  \
    return text;
#define TARVEL_RESULT_TEXT_FUNCTION(function, LIST, unknown) \
  const char* function(int32_t code) {                      \
    switch (code) { LIST(TARVEL_RESULT_CASE) }              \
    return unknown;                                         \
  }
