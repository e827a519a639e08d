// The part of standard output that is the same on every platform: formatting
// a text before it goes the way of the tool's own texts, where a long text
// is cut between GBK characters, and the record of pieces written, kept and
// written again (see console.h).
#include "sys/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/fault.h"

namespace {

ConsoleRecord* keeping = nullptr;  // the record being kept, if any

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
