// Byte-order writers (and the one reader) for the files tests build by hand:
// append a value's bytes to a buffer, least or most significant first, or
// overwrite them at an offset. A count past the value's eight bytes gives zeros there, never
// a shift past the value's width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "support/files.h"

namespace test_bytes {

inline uint8_t byte_of(uint64_t v, int i) { return static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0); }

}  // namespace test_bytes

// `bytes` bytes of v, least significant first.
inline void put_le(Bytes* b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back(test_bytes::byte_of(v, i));
}
inline void put_le(std::string* s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>(test_bytes::byte_of(v, i)));
}
// `bytes` bytes of v, most significant first.
inline void put_be(Bytes* b, uint64_t v, int bytes) {
  for (int i = bytes; i-- > 0;) b->push_back(test_bytes::byte_of(v, i));
}
inline void put_be(std::string* s, uint64_t v, int bytes) {
  for (int i = bytes; i-- > 0;) s->push_back(static_cast<char>(test_bytes::byte_of(v, i)));
}
// The `bytes` bytes of v as a string, most significant first.
inline std::string be_bytes(uint64_t v, int bytes) {
  std::string s;
  put_be(&s, v, bytes);
  return s;
}
// The value of s[at, at + bytes), most significant first.
inline uint64_t get_be(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}
// Overwrites b[at, at + bytes) with v, least significant first.
inline void set_le(Bytes* b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*b)[at + i] = test_bytes::byte_of(v, i);
}

// The parts one after another.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
