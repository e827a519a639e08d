// The part of standard output that is the same on every platform: formatting
// a text before it goes the way of the tool's own texts, and where a long
// text is cut between GBK characters (see console.h).
#include "sys/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

size_t console_gbk_prefix(const char* gbk, size_t n, size_t most) {
  size_t k = 0;
  while (k < n) {
    const auto b = static_cast<unsigned char>(gbk[k]);
    const size_t width = b >= 0x81 && b <= 0xFE && k + 1 < n ? 2 : 1;
    if (k + width > most) break;
    k += width;
  }
  return k;
}

void console_printf(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    console_text(small);
    return;
  }
  char* big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (big == nullptr) {
    console_text(small);  // cut short rather than lost
    return;
  }
  va_start(args, format);
  std::vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  console_text(big);
  std::free(big);
}
