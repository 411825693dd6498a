// PackedStrings: the strings of a dictionary numbered 0, 1, ..., their bytes
// back to back in one arena in number order, so that a string starts where
// the one before it ends and its entry is only its end: 4 bytes a string,
// for the value index's tens of millions of tokens and keys, where an
// offset and a size took 8.
//
// An end keeps its low 32 bits; a short list of the numbers at which the
// ends passed another multiple of 4 GiB (empty below 4 GiB of bytes) gives
// back the rest.
//
// Appending throws std::bad_alloc when memory runs out, leaving the strings
// as they were. Thread-safety: none; the owner's lock covers it. Const
// methods may run concurrently with each other.
#ifndef QUILLON_DB_PACKED_STRINGS_H_
#define QUILLON_DB_PACKED_STRINGS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "util/huge_array.h"

namespace db {

class PackedStrings {
 public:
  std::size_t size() const { return ends_.size(); }
  // The bytes of all strings together.
  std::size_t bytes() const { return bytes_.size(); }
  // The arena: every string's bytes, in number order.
  std::string_view arena() const { return std::string_view(bytes_.data(), bytes_.size()); }

  std::string_view operator[](uint32_t i) const {
    const uint64_t start = i == 0 ? 0 : End(i - 1);
    return std::string_view(bytes_.data() + start, End(i) - start);
  }

  // Appends s as string size().
  void Append(std::string_view s) {
    const auto i = static_cast<uint32_t>(ends_.size());
    const uint64_t start = bytes_.size();
    const uint64_t end = start + s.size();
    ends_.push_back(static_cast<uint32_t>(end));
    try {
      bytes_.append(s);
      for (uint64_t wrap = (start >> 32) + 1; wrap <= (end >> 32); ++wrap) wraps_.push_back(i);
    } catch (...) {
      while (!wraps_.empty() && wraps_.back() == i) wraps_.pop_back();
      bytes_.resize(start);
      ends_.pop_back();
      throw;
    }
  }

  // Writes s over string i's bytes; s must have as many.
  void Overwrite(uint32_t i, std::string_view s) {
    // (An arena that never held a byte has no storage to point into.)
    if (!s.empty()) std::memcpy(bytes_.data() + (i == 0 ? 0 : End(i - 1)), s.data(), s.size());
  }

  // Room for n strings of bytes bytes in all, so that appending them moves
  // nothing.
  void reserve(std::size_t n, std::size_t bytes) {
    ends_.reserve(n);
    bytes_.reserve(bytes);
  }

  void swap(PackedStrings& other) noexcept {
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
    wraps_.swap(other.wraps_);
  }

  // Starts loading what operator[](i) reads first.
  void Prefetch(uint32_t i) const {
    if (i > 0) __builtin_prefetch(&ends_[i - 1]);
    __builtin_prefetch(&ends_[i]);
  }

  // Bytes of memory held.
  std::size_t Bytes() const {
    return bytes_.capacity() + ends_.capacity() * sizeof(uint32_t) +
           wraps_.capacity() * sizeof(uint32_t);
  }

 private:
  uint64_t End(uint32_t i) const {
    uint64_t high = 0;
    if (!wraps_.empty()) {
      high = static_cast<uint64_t>(std::upper_bound(wraps_.begin(), wraps_.end(), i) -
                                   wraps_.begin());
    }
    return (high << 32) | ends_[i];
  }

  HugeByteArray bytes_;
  HugeArray<uint32_t> ends_;
  std::vector<uint32_t> wraps_;  // ascending
};

}  // namespace db

#endif  // QUILLON_DB_PACKED_STRINGS_H_
