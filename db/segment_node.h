// One node of the key index: a fixed header followed by its segment's
// bytes in the same block, and the key by which siblings are ordered.
//
// Every part of a node's table of children (db/child_table.h and the files
// it names) reads nodes through this header alone. Nothing here locks: the
// tree's lock guards every node.
#ifndef QUILLON_DB_SEGMENT_NODE_H_
#define QUILLON_DB_SEGMENT_NODE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "db/types.h"

namespace db {

// Every node address fits in 48 bits (NewNode sees to it), so that a node's
// word and a hash slot can pack a child pointer beside other fields.
static_assert(sizeof(uintptr_t) <= 8, "node addresses must fit a 64-bit word");
constexpr int kPointerBits = 48;
constexpr uint64_t kPointerMask = (uint64_t{1} << kPointerBits) - 1;

struct SmallChildren;
struct LargeChildren;

namespace child_table_internal {
enum class Form : uint8_t { kNone, kSingle, kSmall, kLarge };
}  // namespace child_table_internal

// One node of the tree. Allocated only by NewNode, released only by
// FreeNode; its segment's bytes follow the header in the same block.
//
// The header is 24 bytes: the entry and one word that packs, from the low
// bit up, the children pointer (48 bits; which kind it points to is told by
// the form), the form (2 bits), whether the node holds an entry (1 bit) and
// the segment's size (13 bits). A segment of kLongSegment bytes or more
// keeps its size in 4 bytes before its bytes instead. Segments longer than
// 4 GiB - 1 bytes are not supported; keys reach the tree from log records
// whose key length field is far shorter.
struct segmentNode {
  using Form = child_table_internal::Form;
  static constexpr std::size_t kLongSegment = (std::size_t{1} << 13) - 1;

  IndexEntry leaf;
  uint64_t bits = 0;  // Touched only through the members below.

  Form form() const { return static_cast<Form>((bits >> kPointerBits) & 3); }
  bool HasChildren() const { return form() != Form::kNone; }
  bool has_leaf() const { return ((bits >> (kPointerBits + 2)) & 1) != 0; }
  void set_has_leaf(bool on) {
    constexpr uint64_t kBit = uint64_t{1} << (kPointerBits + 2);
    bits = on ? bits | kBit : bits & ~kBit;
  }

  // The children pointer as the form's kind; only the one the form names
  // is meaningful.
  segmentNode* single() const { return reinterpret_cast<segmentNode*>(children()); }
  SmallChildren* small() const { return reinterpret_cast<SmallChildren*>(children()); }
  LargeChildren* large() const { return reinterpret_cast<LargeChildren*>(children()); }
  // Sets the form and its children pointer, whose address must fit in
  // kPointerBits bits, at once.
  void SetChildren(Form form, const void* children) {
    bits = (bits & ~((uint64_t{1} << (kPointerBits + 2)) - 1)) |
           (static_cast<uint64_t>(form) << kPointerBits) |
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(children));
  }

  std::string_view segment() const {
    const std::size_t size = static_cast<std::size_t>(bits >> (kPointerBits + 3));
    const char* bytes = reinterpret_cast<const char*>(this + 1);
    if (size != kLongSegment) return {bytes, size};
    uint32_t long_size;
    std::memcpy(&long_size, bytes, sizeof(long_size));
    return {bytes + sizeof(long_size), long_size};
  }

 private:
  uintptr_t children() const { return static_cast<uintptr_t>(bits & kPointerMask); }
};
static_assert(sizeof(segmentNode) == 24);

// The block bytes of a node whose segment has segment_size bytes.
inline std::size_t NodeBytes(std::size_t segment_size) {
  return sizeof(segmentNode) + segment_size +
         (segment_size >= segmentNode::kLongSegment ? sizeof(uint32_t) : 0);
}

// A segment's first 16 bytes as two big-endian numbers, padded with zero
// bytes. When the keys of two segments differ, they order the segments as
// their bytes do; only equal keys leave the order to the bytes themselves
// (segments that share 16 bytes, or differ only in trailing zero bytes).
// Comparing keys needs no call and, for a key kept aside, no node.
struct SegmentKey {
  uint64_t high;
  uint64_t low;

  friend bool operator==(const SegmentKey&, const SegmentKey&) = default;
  bool operator<(const SegmentKey& other) const {
    return high != other.high ? high < other.high : low < other.low;
  }
};

inline SegmentKey KeyOf(std::string_view segment) {
  const char* p = segment.data();
  const std::size_t n = segment.size();
  auto load64 = [](const char* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof(v));
    return __builtin_bswap64(v);
  };
  auto load32 = [](const char* at) {
    uint32_t v;
    std::memcpy(&v, at, sizeof(v));
    return static_cast<uint64_t>(__builtin_bswap32(v));
  };
  // Loads that overlap at the end cover a short tail; the bytes they repeat
  // are shifted out.
  if (n >= 16) return {load64(p), load64(p + 8)};
  if (n >= 8) {
    const uint64_t low = n == 8 ? 0 : load64(p + n - 8) << (8 * (16 - n));
    return {load64(p), low};
  }
  if (n >= 4) {
    const uint64_t tail = (load32(p + n - 4) << (8 * (8 - n))) & 0xffffffffu;
    return {(load32(p) << 32) | tail, 0};
  }
  uint64_t high = 0;
  for (std::size_t i = 0; i < n; ++i) {
    high |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (56 - 8 * i);
  }
  return {high, 0};
}

// Whether node's segment is exactly segment. Segments of up to 16 bytes,
// nearly all of them, are compared by their keys, without a call.
inline bool SameSegment(const segmentNode* node, std::string_view segment) {
  const std::string_view own = node->segment();
  if (own.size() != segment.size()) return false;
  if (own.size() <= 16) return KeyOf(own) == KeyOf(segment);
  return std::memcmp(own.data(), segment.data(), own.size()) == 0;
}

}  // namespace db

#endif  // QUILLON_DB_SEGMENT_NODE_H_
