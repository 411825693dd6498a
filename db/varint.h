// Varints of the value index's read-only layout (db/frozen_tokens.h): a
// 32-bit number in 7-bit groups, low group first, the top bit of every byte
// but the last set. The readers never read at or past the end they are
// given, so that damaged bytes cannot take them outside their range.
//
// The functions keep no state and may be called from any thread.
#ifndef QUILLON_DB_VARINT_H_
#define QUILLON_DB_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace db {

// Appends v in 7-bit groups, low first, the top bit set on all but the last.
inline void PutVarint(std::string* out, uint32_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The bytes PutVarint takes for v.
inline std::size_t VarintSize(uint32_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Reads a varint at *p, never at or past end; false when it runs off.
inline bool GetVarint(const char** p, const char* end, uint32_t* v) {
  uint32_t result = 0;
  for (int shift = 0; shift <= 28 && *p < end; shift += 7) {
    const auto byte = static_cast<uint8_t>(**p);
    ++*p;
    result |= static_cast<uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      *v = result;
      return true;
    }
  }
  return false;
}

// Moves *p past a varint, not past end.
inline bool SkipVarint(const char** p, const char* end) {
  for (int i = 0; i < 5 && *p < end; ++i) {
    if ((static_cast<uint8_t>(*(*p)++) & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace db

#endif  // QUILLON_DB_VARINT_H_
