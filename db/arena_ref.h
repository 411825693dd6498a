// ArenaRef: where one string stands in an arena of strings, for the value
// index's dictionaries, which hold each token's and each key's bytes once.
//
// Nothing here locks: the arena's owner guards it.
#ifndef QUILLON_DB_ARENA_REF_H_
#define QUILLON_DB_ARENA_REF_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/huge_array.h"

namespace db {

// Where one string stands in an arena of strings, in 8 bytes with a 4-byte
// alignment: a 48-bit offset and a 16-bit size. A string of kLongSize bytes
// or more has kLongSize as its size here and its real size in the 8 bytes
// before its own in the arena. The dictionaries hold one per token and per
// key, a million of each, so the entries stay small.
class ArenaRef {
 public:
  ArenaRef() = default;

  // Appends s to arena and returns where it stands.
  static ArenaRef Append(HugeByteArray* arena, std::string_view s) {
    const uint64_t offset = arena->size();
    if (s.size() >= kLongSize) {
      const uint64_t size = s.size();
      arena->append(reinterpret_cast<const char*>(&size), sizeof(size));
    }
    arena->append(s);
    return ArenaRef(offset, std::min<std::size_t>(s.size(), kLongSize));
  }

  std::string_view View(const HugeByteArray& arena) const {
    const uint64_t offset = Offset();
    const uint32_t size = hi_ >> 16;
    if (size < kLongSize) return std::string_view(arena.data() + offset, size);
    uint64_t long_size;
    std::memcpy(&long_size, arena.data() + offset, sizeof(long_size));
    return std::string_view(arena.data() + offset + sizeof(long_size), long_size);
  }

  // The bytes it takes in the arena, the long size included.
  std::size_t StoredBytes(const HugeByteArray& arena) const {
    const std::size_t size = View(arena).size();
    return size >= kLongSize ? size + sizeof(uint64_t) : size;
  }

 private:
  static constexpr uint32_t kLongSize = 0xFFFF;

  ArenaRef(uint64_t offset, uint32_t size)
      : lo_(static_cast<uint32_t>(offset)),
        hi_(static_cast<uint32_t>(offset >> 32) | (size << 16)) {}
  uint64_t Offset() const { return lo_ | (uint64_t{hi_ & 0xFFFF} << 32); }

  uint32_t lo_ = 0;
  uint32_t hi_ = 0;
};

}  // namespace db

#endif  // QUILLON_DB_ARENA_REF_H_
