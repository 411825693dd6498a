#include "db/frozen_keys.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "util/hash.h"

namespace db {

static_assert(std::endian::native == std::endian::little,
              "the index bytes are read in place as little-endian integers");

namespace {

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// A byte's rank in walk order: "." before every other byte value.
inline unsigned Rank(char c) {
  return c == '.' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1u;
}

}  // namespace

int CompareWalkOrder(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const auto diff = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
  if (diff.first != a.begin() + static_cast<std::ptrdiff_t>(n)) {
    return Rank(*diff.first) < Rank(*diff.second) ? -1 : 1;
  }
  // One is a prefix of the other: a key comes before the keys it begins.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool FrozenKeys::Open(std::string_view bytes, FrozenKeys* out) {
  if (bytes.size() < kHeaderSize || reinterpret_cast<uintptr_t>(bytes.data()) % 8 != 0) {
    return false;
  }
  const char* p = bytes.data();
  const uint64_t n = Load64(p);
  const uint64_t key_bytes = Load64(p + 8);
  const uint64_t slots = Load64(p + 16);
  const uint64_t room = bytes.size() - kHeaderSize;
  // Each figure is bounded before it is multiplied, so that none overflows.
  if (n > room / kEntrySize || key_bytes > room || slots > room / kSlotSize) return false;
  if (n == 0 ? slots != 0 : (slots <= n || slots > 0xFFFFFFFF)) return false;
  const uint64_t padded_keys = (key_bytes + 7) & ~uint64_t{7};
  if (kHeaderSize + n * kEntrySize + padded_keys + slots * kSlotSize != bytes.size()) return false;
  FrozenKeys keys;
  keys.entries_ = p + kHeaderSize;
  keys.keys_ = keys.entries_ + n * kEntrySize;
  keys.slots_ = keys.keys_ + padded_keys;
  keys.count_ = static_cast<std::size_t>(n);
  keys.key_bytes_ = key_bytes;
  keys.slot_count_ = slots;
  *out = keys;
  return true;
}

uint64_t FrozenKeys::keyEnd(std::size_t i) const { return Load64(entries_ + i * kEntrySize + 16); }

std::string_view FrozenKeys::key(std::size_t i) const {
  const uint64_t start = i == 0 ? 0 : keyEnd(i - 1);
  const uint64_t end = keyEnd(i);
  // Bytes that passed their checksum hold neither; a hostile file gets an
  // empty key instead of a read outside the mapping.
  if (start > end || end > key_bytes_) return std::string_view();
  return std::string_view(keys_ + start, static_cast<std::size_t>(end - start));
}

IndexEntry FrozenKeys::entry(std::size_t i) const {
  const char* e = entries_ + i * kEntrySize;
  return IndexEntry{static_cast<int64_t>(Load64(e)), Load64(e + 8)};
}

bool FrozenKeys::Find(std::string_view key, std::size_t* i) const {
  if (count_ == 0) return false;
  const uint32_t hash = HashBytes(key);
  uint64_t slot = (uint64_t{hash} * slot_count_) >> 32;
  // At most every slot once, so that even a table without an empty slot
  // ends the search.
  for (uint64_t probes = 0; probes < slot_count_; ++probes) {
    const char* s = slots_ + slot * kSlotSize;
    const uint32_t number = Load32(s + 4);
    if (number == 0) return false;
    if (Load32(s) == hash && number <= count_) {
      // The key's bytes and its entry's end are read side by side.
      const uint64_t start = Load64(s + 8);
      const uint64_t end = keyEnd(number - 1);
      if (start <= end && end <= key_bytes_ && end - start == key.size() &&
          std::memcmp(keys_ + start, key.data(), key.size()) == 0) {
        *i = number - 1;
        return true;
      }
    }
    if (++slot == slot_count_) slot = 0;
  }
  return false;
}

std::size_t FrozenKeys::lowerBound(std::string_view key) const {
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (CompareWalkOrder(this->key(mid), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::size_t FrozenKeys::End(const Selection& run) const {
  // The selected keys are one run from run.first on, so whether an entry
  // lies past it changes once, from no to yes.
  std::size_t lo = run.first, hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (run.Holds(key(mid))) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

FrozenKeys::Selection FrozenKeys::SelectSubtree(std::string_view prefix) const {
  // The path the walk follows: the non-empty segments, joined by ".".
  Selection run;
  std::size_t start = 0;
  while (start <= prefix.size()) {
    std::size_t dot = prefix.find('.', start);
    if (dot == std::string_view::npos) dot = prefix.size();
    if (dot > start) {
      if (!run.stem.empty()) run.stem.push_back('.');
      run.stem.append(prefix.substr(start, dot - start));
    }
    start = dot + 1;
  }
  // The key itself comes first, then the keys that continue it with "."
  // (which ranks lowest); every other continuation comes after them.
  run.subtree = !run.stem.empty();
  run.first = lowerBound(run.stem);
  return run;
}

FrozenKeys::Selection FrozenKeys::SelectPrefix(std::string_view prefix) const {
  Selection run;
  run.stem = std::string(prefix);
  run.first = lowerBound(prefix);
  return run;
}

FrozenKeysBuilder::FrozenKeysBuilder(std::string* out, std::size_t count)
    : out_(out), start_(out->size()), count_(count) {
  out_->resize(start_ + FrozenKeys::kHeaderSize + count * FrozenKeys::kEntrySize, '\0');
}

std::size_t FrozenKeysBuilder::Bytes(std::size_t count, uint64_t key_bytes) {
  const uint64_t slots = count == 0 ? 0 : count + count / 2 + 1;  // as Finish makes them
  return static_cast<std::size_t>(FrozenKeys::kHeaderSize + count * FrozenKeys::kEntrySize +
                                  (key_bytes + 7) / 8 * 8 + slots * FrozenKeys::kSlotSize);
}

void FrozenKeysBuilder::Add(std::string_view key, const IndexEntry& entry) {
  if (added_++ >= count_) return;  // Finish tells
  out_->append(key);
  const std::size_t keys_start = start_ + FrozenKeys::kHeaderSize + count_ * FrozenKeys::kEntrySize;
  const uint64_t fields[3] = {static_cast<uint64_t>(entry.ValueOffset), entry.CommitIndex,
                              out_->size() - keys_start};
  std::memcpy(
      out_->data() + start_ + FrozenKeys::kHeaderSize + (added_ - 1) * FrozenKeys::kEntrySize,
      fields, sizeof(fields));
}

bool FrozenKeysBuilder::Finish() {
  if (added_ != count_ || count_ > FrozenKeys::kMaxKeys) return false;
  const uint64_t n = count_;
  const std::size_t keys_start = start_ + FrozenKeys::kHeaderSize + n * FrozenKeys::kEntrySize;
  const uint64_t key_bytes = out_->size() - keys_start;
  out_->append((8 - key_bytes % 8) % 8, '\0');
  // At most two thirds of the slots in use, so that a probe meets an empty
  // one soon.
  const uint64_t slots = n == 0 ? 0 : n + n / 2 + 1;
  const std::size_t slots_start = out_->size();
  out_->resize(slots_start + slots * FrozenKeys::kSlotSize, '\0');
  const uint64_t header[4] = {n, key_bytes, slots, 0};
  std::memcpy(out_->data() + start_, header, sizeof(header));
  FrozenKeys keys;
  if (!FrozenKeys::Open(std::string_view(*out_).substr(start_), &keys)) return false;
  char* table = out_->data() + slots_start;
  uint64_t key_start = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const std::string_view key = keys.key(i);
    const uint32_t hash = HashBytes(key);
    uint64_t slot = (uint64_t{hash} * slots) >> 32;
    while (Load32(table + slot * FrozenKeys::kSlotSize + 4) != 0) {
      if (++slot == slots) slot = 0;
    }
    char* s = table + slot * FrozenKeys::kSlotSize;
    const uint32_t fields[2] = {hash, static_cast<uint32_t>(i + 1)};
    std::memcpy(s, fields, sizeof(fields));
    std::memcpy(s + 8, &key_start, sizeof(key_start));
    key_start += key.size();
  }
  return true;
}

}  // namespace db
