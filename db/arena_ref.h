// ArenaRef: where one string stands in an arena of strings, for the value
// index's key dictionary, which holds each key's bytes once.
//
// Nothing here locks: the arena's owner guards it.
#ifndef QUILLON_DB_ARENA_REF_H_
#define QUILLON_DB_ARENA_REF_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "util/huge_array.h"

namespace db {

// Where one string stands in an arena of strings, in 5 bytes: the 40-bit
// offset of its size, which the arena holds before its bytes as a varint
// (one byte for a string under 128 bytes). The dictionary holds one per
// key, ten million of them at ten million records, so the entry stays
// small; one in 8 bytes beside the size took 2 bytes a key more. A default
// ArenaRef names the empty string and takes no place in any arena.
class ArenaRef {
 public:
  ArenaRef() { std::memset(offset_, 0xFF, sizeof(offset_)); }

  // Appends s to arena and returns where it stands. Throws std::bad_alloc
  // when memory runs out (the arena then holds the bytes before the call)
  // or the arena has outgrown 40-bit offsets.
  static ArenaRef Append(HugeByteArray* arena, std::string_view s) {
    const uint64_t offset = arena->size();
    if (offset >= kNone) throw std::bad_alloc();
    if (s.size() < 0x80) {
      // Nearly every key: its size byte and its bytes in one append.
      char one[0x80];
      one[0] = static_cast<char>(s.size());
      std::memcpy(one + 1, s.data(), s.size());
      arena->append(std::string_view(one, s.size() + 1));
      return ArenaRef(offset);
    }
    char size[10];
    std::size_t n = 0;
    for (uint64_t v = s.size();; v >>= 7) {
      size[n++] = static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
      if (v < 0x80) break;
    }
    arena->append(std::string_view(size, n));
    try {
      arena->append(s);
    } catch (...) {
      arena->resize(offset);
      throw;
    }
    return ArenaRef(offset);
  }

  std::string_view View(const HugeByteArray& arena) const {
    const uint64_t offset = Offset();
    if (offset == kNone) return {};
    const auto* at = reinterpret_cast<const unsigned char*>(arena.data() + offset);
    uint64_t size = at[0] & 0x7F;
    std::size_t n = 1;
    if (at[0] >= 0x80) {
      for (int shift = 7;; shift += 7) {
        size |= uint64_t{at[n] & 0x7Fu} << shift;
        if (at[n++] < 0x80) break;
      }
    }
    return std::string_view(reinterpret_cast<const char*>(at + n), size);
  }

  // The bytes it takes in the arena, its size included.
  std::size_t StoredBytes(const HugeByteArray& arena) const {
    if (Offset() == kNone) return 0;
    const std::string_view s = View(arena);
    return static_cast<std::size_t>(s.data() + s.size() - (arena.data() + Offset()));
  }

 private:
  static constexpr uint64_t kNone = (uint64_t{1} << 40) - 1;

  // (The offset's low bytes, as a little-endian machine stores them.)
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  explicit ArenaRef(uint64_t offset) { std::memcpy(offset_, &offset, sizeof(offset_)); }
  uint64_t Offset() const {
    uint64_t offset = 0;
    std::memcpy(&offset, offset_, sizeof(offset_));
    return offset;
  }

  unsigned char offset_[5];
};
static_assert(sizeof(ArenaRef) == 5);

}  // namespace db

#endif  // QUILLON_DB_ARENA_REF_H_
