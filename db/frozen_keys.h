// FrozenKeys: a read-only key index over bytes it neither owns, writes nor
// copies (a mapping of an index checkpoint), used in place: an open that
// takes its keys from it touches only the pages its lookups and walks
// reach.
//
// The bytes (little-endian integers, offsets from the start, which must be
// 8-byte aligned):
//
//   bytes 0..7    key count n
//   bytes 8..15   length of the key bytes
//   bytes 16..23  hash slots: more than n, 0 when n is 0
//   bytes 24..31  zero
//   n entries of kEntrySize bytes, in walk order: value offset, commit
//         index, end of the key's bytes (a key starts where the previous
//         one ended)
//   the key bytes, padded with zeros to a multiple of 8
//   the hash slots, kSlotSize bytes each: HashBytes(key) (4 bytes), the
//         entry number + 1 (4 bytes; 0: an empty slot) and where the key's
//         bytes start (8 bytes), so that a lookup reads the key and its
//         entry at once; linear probing from slot HashBytes(key) * slots /
//         2^32
//
// Walk order (pre-order over dot-separated segments, siblings in ascending
// byte order) is byte order of whole keys with "." ranked below every byte
// value, so the keys a walk selects are one contiguous run of entries, found
// by binary search. The slots depend on HashBytes (util/hash.h), a pure
// function of the key: a change to it is a change of this format.
//
// Thread-safety: a FrozenKeys never changes, so any number of threads may
// use one at once. The bytes must outlive it.
#ifndef QUILLON_DB_FROZEN_KEYS_H_
#define QUILLON_DB_FROZEN_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/types.h"

namespace db {

// <0, 0 or >0 as a comes before, equals or comes after b in walk order.
int CompareWalkOrder(std::string_view a, std::string_view b);

class FrozenKeys {
 public:
  static constexpr std::size_t kHeaderSize = 32;
  static constexpr std::size_t kEntrySize = 24;
  static constexpr std::size_t kSlotSize = 16;
  // Entry numbers and home slots are 32 bits wide (entry number 0 meaning
  // none), and there are 1.5 times as many slots as keys.
  static constexpr std::size_t kMaxKeys = 0xAAAAAAA0;

  // An empty index.
  FrozenKeys() = default;

  // Reads the layout of bytes; false (and *out unchanged) when the counts
  // and lengths do not describe exactly bytes. Touches the first page only:
  // the entries, keys and slots are taken as written (their checksums are
  // the caller's).
  static bool Open(std::string_view bytes, FrozenKeys* out);

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  // Entry i's key (valid while the bytes are) and entry, for i < size().
  std::string_view key(std::size_t i) const;
  IndexEntry entry(std::size_t i) const;

  // True and the key's entry number in *i when key is stored.
  bool Find(std::string_view key, std::size_t* i) const;

  // The keys a walk selects: the run of entries from first on whose keys
  // Hold. A walk reads the run's end off the keys it visits, so a walk that
  // stops early pays for one binary search, not two.
  struct Selection {
    std::size_t first = 0;
    std::string stem;      // the bytes every selected key begins with
    bool subtree = false;  // and after them the key ends or has a "."

    bool Holds(std::string_view key) const {
      if (!key.starts_with(stem)) return false;
      return !subtree || key.size() == stem.size() || key[stem.size()] == '.';
    }
  };
  // The keys a SegmentTree::WalkPrefix(prefix) visits: the key spelled by
  // the non-empty segments of prefix and the keys beneath it (all keys when
  // there are none).
  Selection SelectSubtree(std::string_view prefix) const;
  // The keys that begin with the bytes of prefix.
  Selection SelectPrefix(std::string_view prefix) const;

  // The first entry of run's selection past its run (size() when the run
  // reaches the end), by binary search.
  std::size_t End(const Selection& run) const;
  // The first entry whose key is not before key in walk order.
  std::size_t LowerBound(std::string_view key) const { return lowerBound(key); }

  // Starts loading entry i's bytes into the cache.
  void Prefetch(std::size_t i) const { __builtin_prefetch(entries_ + i * kEntrySize); }

 private:
  uint64_t keyEnd(std::size_t i) const;
  // The first entry whose key is not before key in walk order.
  std::size_t lowerBound(std::string_view key) const;

  const char* entries_ = nullptr;
  const char* keys_ = nullptr;
  const char* slots_ = nullptr;
  std::size_t count_ = 0;
  uint64_t key_bytes_ = 0;
  uint64_t slot_count_ = 0;
};

// Writes the bytes of a FrozenKeys straight into a string, with nothing
// held beside them: the entries' room is set aside first, the keys follow
// it as they come, and the hash slots are made from the entries at the end.
// Not thread-safe.
class FrozenKeysBuilder {
 public:
  // Appends to *out, whose size must be a multiple of 8 (so that the bytes
  // start aligned as they do in a file), the bytes of count keys.
  FrozenKeysBuilder(std::string* out, std::size_t count);

  // The bytes the builder appends for count keys of key_bytes bytes in
  // all, so that a caller can reserve them and the string never grows.
  static std::size_t Bytes(std::size_t count, uint64_t key_bytes);

  // The next key in walk order, with its entry.
  void Add(std::string_view key, const IndexEntry& entry);

  // Makes the hash slots. False when Add was not called exactly count
  // times; *out then holds no usable index.
  bool Finish();

 private:
  std::string* out_;
  std::size_t start_;  // where the bytes begin in *out_
  std::size_t count_;
  std::size_t added_ = 0;
};

}  // namespace db

#endif  // QUILLON_DB_FROZEN_KEYS_H_
