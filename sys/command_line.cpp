// The split of a Windows command line into arguments (see command_line.h).
#include "sys/command_line.h"

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

bool command_line_next(const char16_t* line, bool first, char16_t* out, CommandLineArg* arg) {
  const char16_t* p = line;
  int64_t n = 0;
  if (first) {
    // The program's name: no escapes, and a quote runs to the next quote.
    arg->quoted = *p == u'"';
    if (arg->quoted) {
      for (++p; *p != u'\0' && *p != u'"'; ++p) out[n++] = *p;
      if (*p == u'"') ++p;
    } else {
      for (; *p > u' '; ++p) out[n++] = *p;
    }
    out[n] = u'\0';
    arg->rest = p;
    arg->length = n;
    return true;
  }
  while (is_blank(*p)) ++p;
  if (*p == u'\0') return false;
  arg->quoted = *p == u'"';
  bool in_quotes = false;
  for (;;) {
    int64_t slashes = 0;
    while (*p == u'\\') {
      ++p;
      ++slashes;
    }
    if (*p == u'"') {
      for (int64_t k = 0; k < slashes / 2; ++k) out[n++] = u'\\';
      if (slashes % 2 == 1) {
        out[n++] = u'"';  // escaped: a quote kept
        ++p;
        continue;
      }
      if (in_quotes && p[1] == u'"') {
        out[n++] = u'"';  // two quotes in a quoted part: one kept, the part ends
        ++p;
      }
      in_quotes = !in_quotes;
      ++p;
      continue;
    }
    for (int64_t k = 0; k < slashes; ++k) out[n++] = u'\\';
    if (*p == u'\0' || (!in_quotes && is_blank(*p))) break;
    out[n++] = *p++;
  }
  out[n] = u'\0';
  arg->rest = p;
  arg->length = n;
  return true;
}
