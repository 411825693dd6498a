// TokenSets: the posting sets of the value token dictionary, by token id, in
// 4 bytes a token.
//
// Nearly every token of a large log names one key (a record number), so a
// token's word is that key id itself when it is the token's only one and
// below 2^31. A token with more keys, or with one id of 2^31 or more, has a
// PostingSet (db/posting_set.h) in a pool, and its word names the set's
// place there with the top bit set. A word of all ones is the empty set,
// which marks a token that has left.
//
// A set of the pool that is emptied, or left with one id that fits the
// word, goes back to the word, and its place is taken by the next token that
// needs one.
//
// Thread-safety: none; the owner's lock covers it. Const methods may run
// concurrently with each other.
#ifndef QUILLON_DB_TOKEN_SETS_H_
#define QUILLON_DB_TOKEN_SETS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "db/posting_set.h"
#include "util/huge_array.h"

namespace db {

class TokenSets {
 public:
  // One token's set, to read: valid until the next change of the TokenSets.
  class Ref {
   public:
    uint32_t size() const {
      if (set_ != nullptr) return set_->size();
      return single_ != kEmpty ? 1 : 0;
    }
    // Calls fn(id) for every id: ascending, except in PostingSet's hash
    // table layout.
    template <typename Fn>
    void ForEach(Fn&& fn) const {
      if (set_ != nullptr) {
        set_->ForEach(fn);
      } else if (single_ != kEmpty) {
        fn(single_);
      }
    }

   private:
    friend class TokenSets;
    const PostingSet* set_ = nullptr;
    uint32_t single_ = kEmpty;
  };

  std::size_t size() const { return words_.size(); }
  void reserve(std::size_t n) { words_.reserve(n); }

  // Appends an empty set, for the token numbered size(). Throws
  // std::bad_alloc when memory runs out, changing nothing.
  void AddEmpty() { words_.push_back(kEmpty); }
  // Takes off the last set, which must be empty.
  void PopBack() { words_.pop_back(); }

  bool empty(uint32_t t) const { return words_[t] == kEmpty; }
  Ref Get(uint32_t t) const {
    Ref ref;
    const uint32_t w = words_[t];
    if (IsPooled(w)) {
      ref.set_ = &pool_[w & ~kPooled];
    } else {
      ref.single_ = w;
    }
    return ref;
  }

  // False when id was already there. Throws std::bad_alloc when memory runs
  // out, with the set unchanged.
  bool Insert(uint32_t t, uint32_t id) {
    uint32_t& w = words_[t];
    if (IsPooled(w)) return pool_[w & ~kPooled].Insert(id);
    if (w == kEmpty) {
      if (id < kPooled) {
        w = id;
        return true;
      }
    } else if (w == id) {
      return false;
    }
    PostingSet set;
    if (w != kEmpty) set.Insert(w);
    set.Insert(id);
    w = Pool(std::move(set));
    return true;
  }

  // False when id was not there.
  bool Erase(uint32_t t, uint32_t id) {
    uint32_t& w = words_[t];
    if (!IsPooled(w)) {
      if (w != id || w == kEmpty) return false;
      w = kEmpty;
      return true;
    }
    const uint32_t at = w & ~kPooled;
    PostingSet& set = pool_[at];
    if (!set.Erase(id)) return false;
    if (set.size() > 1) return true;
    uint32_t left = kEmpty;
    set.ForEach([&left](uint32_t kept) { left = kept; });
    if (left != kEmpty && left >= kPooled) return true;
    set = PostingSet();
    free_.push_back(at);  // has room: see Pool
    w = left;
    return true;
  }

  // Empties set t.
  void Clear(uint32_t t) {
    uint32_t& w = words_[t];
    if (IsPooled(w)) {
      pool_[w & ~kPooled] = PostingSet();
      free_.push_back(w & ~kPooled);
    }
    w = kEmpty;
  }

  // Sets t, which must be empty, to the n ascending, distinct ids (n above
  // 0). Throws std::bad_alloc when memory runs out, changing nothing.
  void AssignSorted(uint32_t t, const uint32_t* ids, std::size_t n) {
    if (n == 1 && ids[0] < kPooled) {
      words_[t] = ids[0];
      return;
    }
    words_[t] = Pool(PostingSet::FromSorted(ids, n));
  }

  // Drops the empty sets, so that the others are numbered 0, 1, ... in
  // their order. Throws std::bad_alloc when memory runs out, changing
  // nothing.
  void DropEmpty() {
    std::size_t live = 0;
    for (uint32_t w : words_) live += w != kEmpty ? 1 : 0;
    HugeArray<uint32_t> kept;
    kept.reserve(live);
    for (uint32_t w : words_) {
      if (w != kEmpty) kept.push_back(w);
    }
    words_.swap(kept);
  }

  // Starts loading what Insert(t, ...) reads first.
  void Prefetch(uint32_t t) const { __builtin_prefetch(&words_[t]); }

  // Bytes of memory held, the pool's sets' own included.
  std::size_t Bytes() const {
    std::size_t bytes = words_.capacity() * sizeof(uint32_t) +
                        pool_.capacity() * sizeof(PostingSet) +
                        free_.capacity() * sizeof(uint32_t);
    for (const PostingSet& set : pool_) bytes += set.HeapBytes();
    return bytes;
  }

  // The sets kept in the pool (the others are one word each), for tests.
  std::size_t PooledCount() const { return pool_.size() - free_.size(); }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint32_t kPooled = 0x80000000u;
  static bool IsPooled(uint32_t w) { return w != kEmpty && (w & kPooled) != 0; }

  // Puts set in a place of the pool and returns the word that names it.
  // free_ keeps room for every place, so that giving one back (Erase,
  // Clear) cannot fail.
  uint32_t Pool(PostingSet set) {
    if (!free_.empty()) {
      const uint32_t at = free_.back();
      pool_[at] = std::move(set);
      free_.pop_back();
      return kPooled | at;
    }
    // The last place would make the word of the empty set.
    if (pool_.size() >= kPooled - 1) throw std::bad_alloc();
    if (free_.capacity() <= pool_.size()) free_.reserve(std::max<std::size_t>(16, 2 * pool_.size()));
    const auto at = static_cast<uint32_t>(pool_.size());
    pool_.push_back(std::move(set));
    return kPooled | at;
  }

  HugeArray<uint32_t> words_;
  HugeArray<PostingSet> pool_;
  std::vector<uint32_t> free_;
};

}  // namespace db

#endif  // QUILLON_DB_TOKEN_SETS_H_
