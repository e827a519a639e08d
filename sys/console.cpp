// The part of standard output that is the same on every platform: formatting
// a text before it goes the way of the tool's own texts, where a long text is
// cut between GBK characters, and how a path's control characters are shown
// (see console.h).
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

namespace {

// The bytes from `p` that form one control character to escape: 1 for C0
// and DEL, 2 for a C1 character in UTF-8 (with c1), else 0.
size_t control_at(const unsigned char* p, size_t left, bool c1) {
  if (p[0] < 0x20 || p[0] == 0x7F) return 1;
  if (c1 && left >= 2 && p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) return 2;
  return 0;
}

}  // namespace

size_t console_escape_path(const char* path, size_t n, bool c1, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(path);
  size_t k = 0;
  while (k < n && control_at(p + k, n - k, c1) == 0) ++k;
  if (k == n) return 0;
  constexpr char kHex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    size_t control = control_at(p + i, n - i, c1);
    if (control == 0) {
      out[o++] = path[i++];
      continue;
    }
    for (; control > 0; --control, ++i) {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[p[i] >> 4];
      out[o++] = kHex[p[i] & 15];
    }
  }
  return o;
}

void console_show_path(const char* path, size_t n, bool c1, void (*write)(const char*, size_t)) {
  constexpr size_t kPiece = 1024;
  char shown[4 * kPiece];
  if (n <= kPiece) {
    const size_t escaped = console_escape_path(path, n, c1, shown);
    if (escaped > 0) {
      write(shown, escaped);
    } else {
      write(path, n);
    }
    return;
  }
  // Long: is anything escaped at all? Then piece by piece, each cut before
  // a byte that begins a character (a C1 character is never split).
  bool plain = true;
  for (size_t i = 0; i < n && plain; i += kPiece) {
    const size_t take = n - i < kPiece ? n - i : kPiece;
    plain = console_escape_path(path + i, take, c1, shown) == 0 &&
            !(c1 && take == kPiece && static_cast<unsigned char>(path[i + take - 1]) == 0xC2);
  }
  if (plain) {
    write(path, n);
    return;
  }
  for (size_t i = 0; i < n;) {
    size_t take = n - i < kPiece ? n - i : kPiece;
    if (i + take < n) {
      size_t cut = take;
      while (cut > take - 4 && (static_cast<unsigned char>(path[i + cut]) & 0xC0) == 0x80) --cut;
      take = cut;
    }
    const size_t escaped = console_escape_path(path + i, take, c1, shown);
    if (escaped > 0) {
      write(shown, escaped);
    } else {
      write(path + i, take);
    }
    i += take;
  }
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
