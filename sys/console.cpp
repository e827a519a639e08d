// The part of standard output that is the same on every platform: every
// piece under the one lock, held or written at once, and kept in the
// thread's record; formatting a text before it goes the way of the tool's
// own texts, where a long text is cut between GBK characters, how a path's
// control characters are shown, and the record of pieces written, kept and
// written again (see console.h).
#include "sys/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/fault.h"

namespace {

// Where the calling thread's pieces go; null: out at once.
thread_local ConsoleHold* current = nullptr;

void write_now(ConsolePiece kind, const char* s) {
  if (kind == CONSOLE_TEXT) {
    console_write_text(s);
  } else {
    console_write_path(s);
  }
}

// Appends one piece to the hold: false when its buffer cannot grow.
bool append(ConsoleHold* h, ConsolePiece kind, const char* s) {
  const size_t n = std::strlen(s);
  const uint64_t need = uint64_t{h->size} + 1 + 4 + n + 1;
  if (need > h->cap) {
    if (fault_injected(FAULT_HOLD)) return false;
    uint64_t cap = h->cap < 256 ? 256 : uint64_t{h->cap} * 2;
    while (cap < need) cap *= 2;
    if (cap > SIZE_MAX) return false;
    char* grown = static_cast<char*>(std::realloc(h->bytes, static_cast<size_t>(cap)));
    if (grown == nullptr) return false;
    h->bytes = grown;
    h->cap = static_cast<size_t>(cap);
  }
  char* p = h->bytes + h->size;
  *p++ = static_cast<char>(kind);
  const auto len = static_cast<uint32_t>(n);
  std::memcpy(p, &len, 4);
  std::memcpy(p + 4, s, n + 1);
  h->size = static_cast<size_t>(need);
  return true;
}

void piece(ConsolePiece kind, const char* s) {
  // Kept as made, on the thread that made it, whenever it is written.
  console_keep(kind, s, std::strlen(s));
  console_lock();
  ConsoleHold* h = current;
  if (h != nullptr && !h->released && !append(h, kind, s)) {
    // No room to hold it: this piece, and every later one, waits for the
    // hold's turn.
    while (!h->released) console_wait();
  }
  if (h == nullptr || h->released) write_now(kind, s);
  console_unlock();
}

}  // namespace

void console_text(const char* gbk) { piece(CONSOLE_TEXT, gbk); }
void console_path(const char* path) { piece(CONSOLE_PATH, path); }

void console_flush() {
  console_lock();
  console_write_flush();
  console_unlock();
}

void console_hold_begin(ConsoleHold* hold) { current = hold; }

void console_hold_release(ConsoleHold* hold) {
  console_lock();
  if (!hold->released) {
    for (size_t at = 0; at < hold->size;) {
      const auto kind = static_cast<ConsolePiece>(hold->bytes[at]);
      uint32_t len = 0;
      std::memcpy(&len, hold->bytes + at + 1, 4);
      write_now(kind, hold->bytes + at + 5);
      at += 5 + size_t{len} + 1;
    }
    hold->size = 0;
    hold->released = true;
    console_wake();
  }
  console_unlock();
}

void console_hold_free(ConsoleHold* hold) {
  std::free(hold->bytes);
  hold->bytes = nullptr;
  hold->size = 0;
  hold->cap = 0;
}

namespace {

// The record the calling thread keeps, if any (each file of a run keeps
// its own on the thread that converts it).
thread_local ConsoleRecord* keeping = nullptr;

// Room for `more` bytes beyond what the record holds; false when refused.
bool record_room(ConsoleRecord* record, uint64_t more) {
  if (record->size + more <= record->capacity) return true;
  uint64_t capacity = record->capacity == 0 ? 256 : record->capacity;
  while (capacity < record->size + more) capacity *= 2;
  static_assert(sizeof(size_t) >= sizeof(uint64_t), "a 64-bit size is a size");
  if (fault_injected(FAULT_RECORD)) return false;
  void* grown = std::realloc(record->pieces, size_t(capacity));
  if (grown == nullptr) return false;
  record->pieces = static_cast<char*>(grown);
  record->capacity = capacity;
  return true;
}

}  // namespace

void console_record_into(ConsoleRecord* record) { keeping = record; }

void console_keep(ConsolePiece kind, const char* bytes, size_t n) {
  ConsoleRecord* const record = keeping;
  if (record == nullptr || record->lost) return;
  // The kind, the bytes, a NUL.
  if (!record_room(record, uint64_t{n} + 2)) {
    std::free(record->pieces);
    *record = ConsoleRecord{nullptr, 0, 0, true};
    return;
  }
  char* at = record->pieces + record->size;
  at[0] = static_cast<char>(kind);
  std::memcpy(at + 1, bytes, n);
  at[n + 1] = '\0';
  record->size += uint64_t{n} + 2;
}

bool console_record_replay(const ConsoleRecord* record, int32_t first_line) {
  if (record->lost) return false;
  ConsoleRecord* const kept = keeping;
  keeping = nullptr;
  int32_t line = 0;
  for (uint64_t at = 0; at < record->size;) {
    const auto kind = static_cast<ConsolePiece>(record->pieces[at]);
    const char* bytes = record->pieces + at + 1;
    const size_t n = std::strlen(bytes);
    at += uint64_t{n} + 2;
    if (line >= first_line) {
      if (kind == CONSOLE_TEXT) {
        console_text(bytes);
      } else {
        console_path(bytes);
      }
    }
    if (kind == CONSOLE_TEXT && n > 0 && bytes[n - 1] == '\n') ++line;
  }
  keeping = kept;
  return true;
}

void console_record_free(ConsoleRecord* record) {
  if (keeping == record) keeping = nullptr;
  std::free(record->pieces);
  *record = ConsoleRecord{};
}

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
