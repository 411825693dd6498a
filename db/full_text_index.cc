#include "db/full_text_index.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "db/trigram_index.h"
#include "db/wildcard.h"

namespace db {

namespace {

// Token characters are ASCII, while every byte of a multi-byte UTF-8
// sequence, and every invalid byte (which decodes alone to U+FFFD), is 0x80
// or above. The tokens of the decoded text are therefore exactly the maximal
// runs of ASCII letter and digit bytes, and finding them needs no decoding.
inline bool IsTokenByte(char c) { return IsTokenChar(static_cast<unsigned char>(c)); }

template <typename Fn>
void ForEachToken(std::string_view value, Fn&& fn) {
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p < end) {
    while (p < end && !IsTokenByte(*p)) ++p;
    const char* const start = p;
    while (p < end && IsTokenByte(*p)) ++p;
    if (p > start) fn(std::string_view(start, static_cast<std::size_t>(p - start)));
  }
}

// The ids of the keys listed under one token. Most tokens name a single key
// (a record number), a few name a large share of all keys ("name", "true"),
// so the layout follows the size: up to two ids inline, up to kMaxSorted in a
// sorted array, beyond that an open-addressing hash table with linear
// probing, which inserts and erases in O(1) whatever the order of writes.
class PostingSet {
 public:
  PostingSet() : u_{} {}
  PostingSet(PostingSet&& other) noexcept : size_(other.size_), capacity_(other.capacity_) {
    std::memcpy(&u_, &other.u_, sizeof(u_));
    other.size_ = 0;
    other.capacity_ = 0;
  }
  PostingSet(const PostingSet&) = delete;
  PostingSet& operator=(const PostingSet&) = delete;
  PostingSet& operator=(PostingSet&&) = delete;
  ~PostingSet() {
    if (capacity_ != 0) delete[] u_.heap;
  }

  uint32_t size() const { return size_; }

  // False when id was already there.
  bool Insert(uint32_t id) {
    if (!Hashed()) {
      uint32_t* ids = Sorted();
      uint32_t* pos = std::lower_bound(ids, ids + size_, id);
      if (pos != ids + size_ && *pos == id) return false;
      if (size_ == SortedCapacity()) {
        if (size_ == kMaxSorted) {
          Reshape(kMinTable);
          TableInsertNew(id);
          return true;
        }
        const std::ptrdiff_t at = pos - ids;
        Reshape(capacity_ == 0 ? 2 * kInline : 2 * capacity_);
        ids = Sorted();
        pos = ids + at;
      }
      std::memmove(pos + 1, pos, static_cast<std::size_t>(ids + size_ - pos) * sizeof(uint32_t));
      *pos = id;
      ++size_;
      return true;
    }
    const uint32_t mask = capacity_ - 1;
    for (uint32_t i = Home(id); u_.heap[i] != kEmptySlot; i = (i + 1) & mask) {
      if (u_.heap[i] == id) return false;
    }
    // Grow at a load of 3/4, where linear probing is still short.
    if ((size_ + 1) * 4 > capacity_ * 3) Reshape(2 * capacity_);
    TableInsertNew(id);
    return true;
  }

  // False when id was not there.
  bool Erase(uint32_t id) {
    if (!Hashed()) {
      uint32_t* ids = Sorted();
      uint32_t* pos = std::lower_bound(ids, ids + size_, id);
      if (pos == ids + size_ || *pos != id) return false;
      std::memmove(pos, pos + 1,
                   static_cast<std::size_t>(ids + size_ - pos - 1) * sizeof(uint32_t));
      --size_;
      if (capacity_ != 0 && size_ <= kInline) Reshape(0);
      return true;
    }
    uint32_t* slots = u_.heap;
    const uint32_t mask = capacity_ - 1;
    uint32_t hole = Home(id);
    while (slots[hole] != id) {
      if (slots[hole] == kEmptySlot) return false;
      hole = (hole + 1) & mask;
    }
    // Backward-shift deletion: pull later ids of the probe run into the hole
    // unless their home slot lies cyclically in (hole, j], so that no lookup
    // ever stops early and no tombstones pile up.
    for (uint32_t j = (hole + 1) & mask; slots[j] != kEmptySlot; j = (j + 1) & mask) {
      const uint32_t home = Home(slots[j]);
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        slots[hole] = slots[j];
        hole = j;
      }
    }
    slots[hole] = kEmptySlot;
    --size_;
    // Shrinking waits for well below the growth points, so that ids going
    // in and out around one size do not relayout the set each time.
    if (size_ <= kMaxSorted / 2) {
      Reshape(kMaxSorted);
    } else if (size_ * 8 < capacity_ && capacity_ > kMinTable) {
      Reshape(capacity_ / 2);
    }
    return true;
  }

  // Calls fn(id) for every id, ascending while the set is small.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    if (Hashed()) {
      for (uint32_t i = 0; i < capacity_; ++i) {
        if (u_.heap[i] != kEmptySlot) fn(u_.heap[i]);
      }
    } else {
      const uint32_t* ids = capacity_ == 0 ? u_.inline_ids : u_.heap;
      for (uint32_t i = 0; i < size_; ++i) fn(ids[i]);
    }
  }

  std::size_t HeapBytes() const { return capacity_ * sizeof(uint32_t); }

 private:
  static constexpr uint32_t kInline = 2;
  static constexpr uint32_t kMaxSorted = 64;
  static constexpr uint32_t kMinTable = 256;  // a power of two above kMaxSorted
  static constexpr uint32_t kEmptySlot = UINT32_MAX;

  // The layout is told by the capacity: 0 inline, up to kMaxSorted a sorted
  // heap array, above it a hash table whose size is a power of two.
  bool Hashed() const { return capacity_ > kMaxSorted; }
  uint32_t SortedCapacity() const { return capacity_ == 0 ? kInline : capacity_; }
  uint32_t* Sorted() { return capacity_ == 0 ? u_.inline_ids : u_.heap; }

  // Fibonacci hashing: the top bits of the product, so that the dense,
  // sequential ids that the key dictionary hands out spread evenly.
  uint32_t Home(uint32_t id) const {
    return static_cast<uint32_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >>
                                 (64 - std::countr_zero(capacity_)));
  }

  // Puts an id known to be absent into the table, which has room.
  void TableInsertNew(uint32_t id) {
    const uint32_t mask = capacity_ - 1;
    uint32_t i = Home(id);
    while (u_.heap[i] != kEmptySlot) i = (i + 1) & mask;
    u_.heap[i] = id;
    ++size_;
  }

  // Moves every id into the layout of the given capacity.
  void Reshape(uint32_t capacity) {
    std::vector<uint32_t> ids;
    ids.reserve(size_);
    ForEach([&ids](uint32_t id) { ids.push_back(id); });
    uint32_t* const old = capacity_ != 0 ? u_.heap : nullptr;
    capacity_ = capacity;
    if (capacity == 0) {
      std::copy(ids.begin(), ids.end(), u_.inline_ids);
    } else if (!Hashed()) {
      std::sort(ids.begin(), ids.end());
      u_.heap = new uint32_t[capacity];
      std::copy(ids.begin(), ids.end(), u_.heap);
    } else {
      u_.heap = new uint32_t[capacity];
      std::fill(u_.heap, u_.heap + capacity, kEmptySlot);
      size_ = 0;
      for (uint32_t id : ids) TableInsertNew(id);
    }
    delete[] old;
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  union {
    uint32_t inline_ids[kInline];
    uint32_t* heap;
  } u_;
};

// Lets the maps below be searched with a string_view, without making a
// string of each token looked up.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Bytes a string holds outside its own object (none while it is short).
std::size_t StringHeapBytes(const std::string& s) {
  const char* data = s.data();
  const char* self = reinterpret_cast<const char*>(&s);
  return data >= self && data < self + sizeof(s) ? 0 : s.capacity() + 1;
}

template <typename Map>
std::size_t MapBytes(const Map& map, std::size_t extra_per_node) {
  // A node holds the next pointer, the entry and, for string keys, the hash.
  return map.bucket_count() * sizeof(void*) +
         map.size() * (sizeof(void*) + sizeof(typename Map::value_type) + extra_per_node);
}

// Sorts keys in ascending byte order. Each key is first ranked by its
// leading 16 bytes read as two big-endian numbers, which decides most
// comparisons with two integer compares; only keys that share those bytes
// are compared whole.
void SortKeys(std::vector<std::string>* keys) {
  struct Rank {
    uint64_t high;
    uint64_t low;
    uint32_t at;
  };
  const auto prefix = [](const std::string& key, std::size_t from) {
    uint64_t word = 0;
    for (std::size_t i = from; i < from + 8; ++i) {
      word = (word << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    }
    return word;
  };
  std::vector<Rank> ranks;
  ranks.reserve(keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::string& key = (*keys)[i];
    ranks.push_back({prefix(key, 0), prefix(key, 8), static_cast<uint32_t>(i)});
  }
  std::sort(ranks.begin(), ranks.end(), [keys](const Rank& a, const Rank& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return (*keys)[a.at] < (*keys)[b.at];
  });
  std::vector<std::string> sorted;
  sorted.reserve(keys->size());
  for (const Rank& rank : ranks) sorted.push_back(std::move((*keys)[rank.at]));
  keys->swap(sorted);
}

}  // namespace

std::vector<std::string_view> tokenize(std::string_view value) {
  std::vector<std::string_view> tokens;
  ForEachToken(value, [&tokens](std::string_view token) { tokens.push_back(token); });
  return tokens;
}

// The token map `index` keeps, per token, its id in the token dictionary and
// the ids of its keys. Keys are interned once in a key dictionary with a
// count of the token sets that hold them, so a key listed under many tokens
// costs one copy of its bytes, not one per token.
struct FullTextIndex::Rep {
  struct TokenEntry {
    uint32_t id;  // position in token_by_id and the trigram lists
    PostingSet keys;
  };
  using TokenMap = std::unordered_map<std::string, TokenEntry, StringHash, std::equal_to<>>;
  using TokenNode = TokenMap::value_type;

  struct KeyEntry {
    uint32_t id;    // position in key_by_id, the id the posting sets hold
    uint32_t refs;  // number of posting sets holding id
  };
  using KeyMap = std::unordered_map<std::string, KeyEntry, StringHash, std::equal_to<>>;

  // Dead token ids kept before the dictionary is renumbered: enough that
  // renumbering is rare, and never more than the live tokens, so the cost is
  // amortised over the removals that made them.
  static constexpr std::size_t kMinDeadTokens = 1024;

  mutable std::shared_mutex mu;
  TokenMap index;
  // Token id -> node of `index` (nodes do not move), nullptr once the token
  // has left; the trigram lists drop such ids only when renumbered.
  std::vector<TokenNode*> token_by_id;
  std::size_t dead_tokens = 0;
  TrigramIndex trigrams;

  KeyMap key_ids;
  std::vector<const std::string*> key_by_id;  // nullptr for a free id
  std::vector<uint32_t> free_key_ids;

  KeyEntry& InternKey(std::string_view key) {
    auto it = key_ids.find(key);
    if (it != key_ids.end()) return it->second;
    uint32_t id;
    if (free_key_ids.empty()) {
      id = static_cast<uint32_t>(key_by_id.size());
      key_by_id.push_back(nullptr);
    } else {
      id = free_key_ids.back();
      free_key_ids.pop_back();
    }
    it = key_ids.emplace(std::string(key), KeyEntry{id, 0}).first;
    key_by_id[id] = &it->first;
    return it->second;
  }

  void ReleaseKey(KeyMap::iterator it) {
    key_by_id[it->second.id] = nullptr;
    free_key_ids.push_back(it->second.id);
    key_ids.erase(it);
  }

  TokenMap::iterator NewToken(std::string_view token) {
    const auto id = static_cast<uint32_t>(token_by_id.size());
    auto it = index.emplace(std::string(token), TokenEntry{id, PostingSet()}).first;
    token_by_id.push_back(&*it);
    trigrams.Add(id, token);
    return it;
  }

  void DropToken(TokenMap::iterator it) {
    token_by_id[it->second.id] = nullptr;
    index.erase(it);
    ++dead_tokens;
    if (dead_tokens >= kMinDeadTokens && dead_tokens > index.size()) RenumberTokens();
  }

  // Gives the live tokens the ids 0, 1, ... in their old order, which keeps
  // the trigram lists sorted.
  void RenumberTokens() {
    std::vector<uint32_t> remap(token_by_id.size(), TrigramIndex::kDropped);
    std::vector<TokenNode*> live;
    live.reserve(index.size());
    for (std::size_t old_id = 0; old_id < token_by_id.size(); ++old_id) {
      TokenNode* node = token_by_id[old_id];
      if (node == nullptr) continue;
      remap[old_id] = node->second.id = static_cast<uint32_t>(live.size());
      live.push_back(node);
    }
    trigrams.Renumber(remap);
    token_by_id = std::move(live);
    dead_tokens = 0;
  }

  // The keys of the given posting sets, each once, unordered.
  void CollectKeys(const std::vector<const PostingSet*>& sets,
                   std::vector<std::string>* keys) const {
    if (sets.size() == 1) {
      keys->reserve(sets[0]->size());
      sets[0]->ForEach([&](uint32_t id) { keys->push_back(*key_by_id[id]); });
      return;
    }
    std::size_t total = 0;
    for (const PostingSet* set : sets) total += set->size();
    if (total == 0) return;
    // Few ids: sort them. Many: mark them in a bitmap over all key ids.
    if (total * 64 < key_by_id.size()) {
      std::vector<uint32_t> ids;
      ids.reserve(total);
      for (const PostingSet* set : sets) set->ForEach([&](uint32_t id) { ids.push_back(id); });
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      keys->reserve(ids.size());
      for (uint32_t id : ids) keys->push_back(*key_by_id[id]);
      return;
    }
    std::vector<uint64_t> seen((key_by_id.size() + 63) / 64);
    std::size_t distinct = 0;
    for (const PostingSet* set : sets) {
      set->ForEach([&](uint32_t id) {
        uint64_t& word = seen[id / 64];
        const uint64_t bit = uint64_t{1} << (id % 64);
        distinct += (word & bit) == 0;
        word |= bit;
      });
    }
    keys->reserve(distinct);
    for (std::size_t w = 0; w < seen.size(); ++w) {
      for (uint64_t word = seen[w]; word != 0; word &= word - 1) {
        keys->push_back(*key_by_id[w * 64 + static_cast<std::size_t>(std::countr_zero(word))]);
      }
    }
  }

  void AllKeys(std::vector<std::string>* keys) const {
    keys->reserve(key_ids.size());
    for (const auto& [key, entry] : key_ids) keys->push_back(key);
  }
};

FullTextIndex::FullTextIndex() : rep_(std::make_unique<Rep>()) {}

FullTextIndex::~FullTextIndex() = default;

void FullTextIndex::Add(std::string_view key, std::string_view value) {
  std::unique_lock lock(rep_->mu);
  Rep& r = *rep_;
  Rep::KeyEntry* entry = nullptr;  // interned at the first token only
  ForEachToken(value, [&](std::string_view token) {
    if (entry == nullptr) entry = &r.InternKey(key);
    auto it = r.index.find(token);
    if (it == r.index.end()) it = r.NewToken(token);
    if (it->second.keys.Insert(entry->id)) ++entry->refs;
  });
}

void FullTextIndex::Remove(std::string_view key, std::string_view value) {
  std::unique_lock lock(rep_->mu);
  Rep& r = *rep_;
  auto key_it = r.key_ids.find(key);
  if (key_it == r.key_ids.end()) return;  // in no token's set
  Rep::KeyEntry& entry = key_it->second;
  ForEachToken(value, [&](std::string_view token) {
    auto it = r.index.find(token);
    if (it == r.index.end() || !it->second.keys.Erase(entry.id)) return;
    --entry.refs;
    if (it->second.keys.size() == 0) r.DropToken(it);
  });
  if (entry.refs == 0) r.ReleaseKey(key_it);
}

bool FullTextIndex::Search(std::string_view tokenPattern, std::vector<std::string>* keys) const {
  keys->clear();
  std::shared_lock lock(rep_->mu);
  const Rep& r = *rep_;
  std::vector<const PostingSet*> sets;
  const auto is_pattern_char = [](char c) { return c == '*' || c == '?' || IsTokenByte(c); };
  if (tokenPattern.find('*') == std::string_view::npos) {
    // One exact token; "?" is then an ordinary character, and the empty
    // pattern names no token.
    auto it = r.index.find(tokenPattern);
    if (it != r.index.end()) sets.push_back(&it->second.keys);
  } else if (tokenPattern.find_first_not_of('*') == std::string_view::npos) {
    // Stars alone match every token, so every interned key.
    r.AllKeys(keys);
  } else if (std::all_of(tokenPattern.begin(), tokenPattern.end(), is_pattern_char)) {
    // (Any other character, a non-ASCII or invalid byte included, is a
    // literal that no token character equals: then nothing matches.)
    std::vector<uint32_t> candidates;
    if (r.trigrams.Candidates(tokenPattern, &candidates)) {
      for (uint32_t id : candidates) {
        const Rep::TokenNode* node = r.token_by_id[id];
        if (node != nullptr && WildcardMatch(node->first, tokenPattern)) {
          sets.push_back(&node->second.keys);
        }
      }
    } else {
      for (const auto& [token, entry] : r.index) {
        if (WildcardMatch(token, tokenPattern)) sets.push_back(&entry.keys);
      }
    }
  }
  if (!sets.empty()) r.CollectKeys(sets, keys);
  SortKeys(keys);
  return !keys->empty();
}

std::size_t FullTextIndex::TokenCount() const {
  std::shared_lock lock(rep_->mu);
  return rep_->index.size();
}

std::size_t FullTextIndex::ApproximateMemoryUsage() const {
  std::shared_lock lock(rep_->mu);
  const Rep& r = *rep_;
  std::size_t bytes = sizeof(Rep) + MapBytes(r.index, sizeof(std::size_t)) +
                      MapBytes(r.key_ids, sizeof(std::size_t)) +
                      r.token_by_id.capacity() * sizeof(Rep::TokenNode*) +
                      r.key_by_id.capacity() * sizeof(const std::string*) +
                      r.free_key_ids.capacity() * sizeof(uint32_t) +
                      r.trigrams.ApproximateMemoryUsage();
  for (const auto& [token, entry] : r.index) {
    bytes += StringHeapBytes(token) + entry.keys.HeapBytes();
  }
  for (const auto& [key, entry] : r.key_ids) bytes += StringHeapBytes(key);
  return bytes;
}

std::unique_ptr<FullTextIndex> NewFullTextIndex() { return std::make_unique<FullTextIndex>(); }

}  // namespace db
