// UTF-8 <-> UTF-16 for paths (see utf.h): a decoder that refuses what is not
// UTF-8, an encoder that keeps lone surrogates, and nothing else.
#include "sys/utf.h"

namespace {

// One character from s; its value in *cp and the bytes it took, or 0 when
// s does not start with a valid character.
int decode_one(const unsigned char* s, uint32_t* cp) {
  const unsigned char b = s[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  // n is the form's length, v gathers its payload bits, and least is the smallest value that
  // length may carry; anything below it is an overlong form, so C0 80 gives v = 0 < 0x80 and is
  // refused.
  int n = 0;
  uint32_t v = 0;
  uint32_t least = 0;
  if ((b & 0xe0) == 0xc0) {
    n = 2, v = b & 0x1f, least = 0x80;
  } else if ((b & 0xf0) == 0xe0) {
    n = 3, v = b & 0x0f, least = 0x800;
  } else if ((b & 0xf8) == 0xf0) {
    n = 4, v = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  for (int i = 1; i < n; ++i) {
    // A NUL fails the continuation test, so a character cut short by the terminator stops here and
    // nothing past the NUL is read.
    if ((s[i] & 0xc0) != 0x80) return 0;  // also stops at the NUL
    v = (v << 6) | (s[i] & 0x3fu);
  }
  // Surrogate values pass this check, so ED A0 80 decodes to 0xD800 and a lone surrogate survives
  // the round trip.
  if (v < least || v > 0x10ffff) return 0;
  *cp = v;
  return n;
}

}  // namespace

int64_t utf8_to_utf16(const char* in, char16_t* out, size_t cap) {
  const auto* s = reinterpret_cast<const unsigned char*>(in);
  size_t n = 0;
  while (*s != 0) {
    uint32_t cp = 0;
    const int used = decode_one(s, &cp);
    if (used == 0) return -1;
    s += used;
    const size_t units = cp >= 0x10000 ? 2 : 1;
    if (out != nullptr) {
      // Using >= rather than > keeps one unit free for the terminating NUL written after the loop.
      if (n + units >= cap) return -1;
      if (units == 2) {
        // For example, U+1F600 gives 0xF600 after the subtraction, so the pair is 0xD83D (0xF600
        // >> 10 = 0x3D) and 0xDE00 (0xF600 & 0x3FF = 0x200).
        out[n] = static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10));
        out[n + 1] = static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
      } else {
        out[n] = static_cast<char16_t>(cp);
      }
    }
    n += units;
  }
  if (out != nullptr) {
    if (n >= cap) return -1;
    out[n] = 0;
  }
  return static_cast<int64_t>(n);
}

int64_t utf16_to_utf8(const char16_t* in, char* out, size_t cap) {
  size_t n = 0;
  for (size_t i = 0; in[i] != 0; ++i) {
    uint32_t cp = in[i];
    // Reading in[i + 1] stays inside the string because in[i] is not the NUL. A high surrogate
    // followed by anything but a low one stays lone and takes the three-byte branch.
    if (cp >= 0xd800 && cp < 0xdc00 && in[i + 1] >= 0xdc00 && in[i + 1] < 0xe000) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (in[i + 1] - 0xdc00u);
      ++i;
    }
    unsigned char b[4];
    int len = 0;
    if (cp < 0x80) {
      b[len++] = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
      b[len++] = static_cast<unsigned char>(0xc0 | (cp >> 6));
      b[len++] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      b[len++] = static_cast<unsigned char>(0xe0 | (cp >> 12));
      b[len++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f));
      b[len++] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
    } else {
      b[len++] = static_cast<unsigned char>(0xf0 | (cp >> 18));
      b[len++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3f));
      b[len++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3f));
      b[len++] = static_cast<unsigned char>(0x80 | (cp & 0x3f));
    }
    if (out != nullptr) {
      if (n + static_cast<size_t>(len) >= cap) return -1;
      for (int k = 0; k < len; ++k) out[n + static_cast<size_t>(k)] = static_cast<char>(b[k]);
    }
    n += static_cast<size_t>(len);
  }
  if (out != nullptr) {
    if (n >= cap) return -1;
    out[n] = '\0';
  }
  // The count leaves out the NUL, so a counting call with a null out needs a buffer of count + 1.
  return static_cast<int64_t>(n);
}
