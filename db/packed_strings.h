// PackedStrings: the strings of a dictionary numbered 0, 1, ..., their bytes
// back to back in one arena in number order, so that a string starts where
// the one before it ends and needs no offset of its own. The value index
// holds tens of millions of tokens and keys this way.
//
// The strings are kept in groups of kGroup: a group is the arena offset of
// its first string and one byte per string for its size, 32 bytes for 24
// strings (an offset and a size each took 8 bytes, an end alone 4). A
// string's start is its group's offset plus the sizes before it in the
// group, summed a word at a time. A string of kLongSize bytes or more has
// kLongSize as its size byte and its real size in the 8 bytes before its
// own in the arena; a group holding one is marked, and sums its sizes one
// by one.
//
// Appending throws std::bad_alloc when memory runs out, leaving the strings
// as they were. Thread-safety: none; the owner's lock covers it. Const
// methods may run concurrently with each other.
#ifndef QUILLON_DB_PACKED_STRINGS_H_
#define QUILLON_DB_PACKED_STRINGS_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "util/huge_array.h"

namespace db {

class PackedStrings {
 public:
  std::size_t size() const { return size_; }
  // The bytes of all strings together, long sizes included.
  std::size_t bytes() const { return bytes_.size(); }
  // The arena: every string's bytes, in number order (a long string's
  // after its size).
  std::string_view arena() const { return std::string_view(bytes_.data(), bytes_.size()); }

  std::string_view operator[](uint32_t i) const {
    const Group& g = groups_[i / kGroup];
    const uint32_t k = i % kGroup;
    if (g.start & kHasLong) return LongGroupString(g, k);
    return std::string_view(bytes_.data() + g.start + SizesBefore(g, k), g.sizes[k]);
  }

  // Calls fn(i, string i) for i from first on, in order: one pass over the
  // sizes, without a sum for each string.
  template <typename Fn>
  void ForEachFrom(uint32_t first, Fn&& fn) const {
    const char* at = nullptr;
    for (std::size_t i = first - first % kGroup; i < size_; ++i) {
      const Group& g = groups_[i / kGroup];
      if (i % kGroup == 0) at = bytes_.data() + (g.start & ~kHasLong);
      uint64_t size = g.sizes[i % kGroup];
      if (size == kLongSize) {
        std::memcpy(&size, at, sizeof(size));
        at += sizeof(size);
      }
      if (i >= first) fn(static_cast<uint32_t>(i), std::string_view(at, size));
      at += size;
    }
  }

  // Appends s as string size().
  void Append(std::string_view s) {
    const uint32_t k = size_ % kGroup;
    const std::size_t before = bytes_.size();
    if (k == 0) groups_.push_back(Group{before, {}});
    const bool is_long = s.size() >= kLongSize;
    try {
      if (is_long) {
        const uint64_t long_size = s.size();
        bytes_.append(std::string_view(reinterpret_cast<const char*>(&long_size), 8));
      }
      bytes_.append(s);
    } catch (...) {
      bytes_.resize(before);
      if (k == 0) groups_.pop_back();
      throw;
    }
    Group& g = groups_.back();
    g.sizes[k] = static_cast<uint8_t>(is_long ? kLongSize : s.size());
    if (is_long) g.start |= kHasLong;
    ++size_;
  }

  // Writes s over string i's bytes; s must have as many.
  void Overwrite(uint32_t i, std::string_view s) {
    // (An arena that never held a byte has no storage to point into.)
    if (!s.empty()) {
      std::memcpy(bytes_.data() + ((*this)[i].data() - bytes_.data()), s.data(), s.size());
    }
  }

  // Room for n strings of bytes bytes in all, so that appending them moves
  // nothing.
  void reserve(std::size_t n, std::size_t bytes) {
    groups_.reserve((n + kGroup - 1) / kGroup);
    bytes_.reserve(bytes);
  }

  void swap(PackedStrings& other) noexcept {
    bytes_.swap(other.bytes_);
    groups_.swap(other.groups_);
    std::swap(size_, other.size_);
  }

  // Starts loading what operator[](i) reads first.
  void Prefetch(uint32_t i) const { __builtin_prefetch(&groups_[i / kGroup]); }

  // Bytes of memory held.
  std::size_t Bytes() const { return bytes_.capacity() + groups_.capacity() * sizeof(Group); }

 private:
  static constexpr uint32_t kGroup = 24;
  static constexpr uint32_t kLongSize = 0xFF;
  static constexpr uint64_t kHasLong = uint64_t{1} << 63;

  struct Group {
    uint64_t start;  // in bytes_; kHasLong when a size is kLongSize
    uint8_t sizes[kGroup];
  };
  static_assert(sizeof(Group) == 32, "two groups to a cache line");
  static_assert(std::endian::native == std::endian::little,
                "SizesBefore reads the size bytes as little-endian words");

  // The sum of the first k size bytes of a group without long strings: the
  // three words of sizes, with the bytes from k on masked off, added in
  // 16-bit lanes (at most 3 * 2 * 255 each), and the lanes summed by one
  // multiplication (at most 24 * 255, well inside 16 bits).
  static uint64_t SizesBefore(const Group& g, uint32_t k) {
    uint64_t words[3];
    std::memcpy(words, g.sizes, sizeof(words));
    constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
    uint64_t lanes = 0;
    for (uint32_t w = 0; w < 3; ++w) {
      const uint32_t kept = k > 8 * w ? k - 8 * w : 0;
      const uint64_t word =
          kept >= 8 ? words[w] : words[w] & ((uint64_t{1} << (8 * kept)) - 1);
      lanes += (word & kLanes) + ((word >> 8) & kLanes);
    }
    return (lanes * 0x0001000100010001ull) >> 48;
  }

  // String k of a group that holds a long string: its sizes summed one by
  // one, the long ones read from the arena.
  std::string_view LongGroupString(const Group& g, uint32_t k) const {
    uint64_t at = g.start & ~kHasLong;
    for (uint32_t j = 0;; ++j) {
      uint64_t size = g.sizes[j];
      if (size == kLongSize) {
        std::memcpy(&size, bytes_.data() + at, sizeof(size));
        at += sizeof(size);
      }
      if (j == k) return std::string_view(bytes_.data() + at, size);
      at += size;
    }
  }

  HugeByteArray bytes_;
  HugeArray<Group> groups_;
  std::size_t size_ = 0;
};

}  // namespace db

#endif  // QUILLON_DB_PACKED_STRINGS_H_
