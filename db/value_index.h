// ValueIndex: the value token index as a read-only base (FrozenTokens,
// typically read in place from a checkpoint) with the changes made since
// beside it: a delta for the (token, key) pairs the base does not hold, and
// a record of the base's pairs that Remove took out. It answers every call
// as a FullTextIndex holding the same pairs would. The delta is split by key
// into a few FullTextIndex shards (TokenShards), so that without a base the
// engine applies a batch's changes to the shards on several threads at once
// (Parts, ApplyPart).
//
// Its content is base - removed + delta, and the delta never holds a pair
// of the base: an Add of a pair the base holds only takes it off the
// removed record, and a Remove of one only puts it there. So a search is
// the base's answer, filtered by the record, merged with the delta's.
//
// With an empty base every call is the delta's own, at its own cost (no
// lock of the index's, no lookup in the base): the engine opened without a
// checkpoint pays nothing for the base it does not have.
//
// Thread-safety: one reader-writer lock; Add, Remove and Apply hold it
// exclusively over a base, the other calls shared; without a base every
// call goes to the shards, which guard themselves. The base's bytes must
// outlive the index (the owner given with them is held until it is
// destroyed).
#ifndef QUILLON_DB_VALUE_INDEX_H_
#define QUILLON_DB_VALUE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/frozen_tokens.h"
#include "db/full_text_index.h"
#include "db/token_shards.h"

namespace db {

class ValueIndex {
 public:
  // Shards of the delta, each filled by a token stage of its own. Two keep
  // a batched fill's token work (about 375 ns a sample record on one
  // thread) below the writer's own share, which then bounds the fill; each
  // shard more costs a few MiB of memory (each shard's arrays end in huge
  // pages of their own: 4 to 9 MiB a shard at 1M records) and one more
  // lookup a search. The answers do not depend on the number.
  static constexpr std::size_t kDefaultShards = 2;

  // An index holding what base holds (nothing by default).
  explicit ValueIndex(FrozenTokens base = FrozenTokens(), std::size_t shards = kDefaultShards);
  // An index over base, whose bytes owner keeps alive (held until the
  // index is destroyed).
  ValueIndex(FrozenTokens base, std::shared_ptr<const void> owner,
             std::size_t shards = kDefaultShards);
  ValueIndex(const ValueIndex&) = delete;
  ValueIndex& operator=(const ValueIndex&) = delete;

  // As FullTextIndex's: key into the set of every token of value, key out
  // of the set of every token of value, and a run of such calls in order.
  // Each looks the key and the value's tokens up in the base; the tokens
  // the base lacks for key go to the delta in one call. Memory runs out
  // as std::bad_alloc (the index then holds a part of the call).
  void Add(std::string_view key, std::string_view value);
  void Remove(std::string_view key, std::string_view value);
  void Apply(const std::vector<FullTextIndex::Change>& changes);

  // The parts a run of changes may be split into, by PartOf of each key,
  // and applied part by part with ApplyPart, the parts at once on different
  // threads, with the effect of Apply of the whole run: the delta's shards
  // without a base; one over a base (the removed record and the base
  // lookups' memos serve every key).
  std::size_t Parts() const { return has_base_ ? 1 : delta_.size(); }
  std::size_t PartOf(std::string_view key) const { return has_base_ ? 0 : delta_.ShardOf(key); }
  // Apply of changes whose keys are all in part, in their order. Memory
  // runs out as std::bad_alloc (the part then holds a part of the call).
  void ApplyPart(std::size_t part, const std::vector<FullTextIndex::Change>& changes);

  // Add and Remove calls for a bulk load (the replay of a long log), with
  // the result of making them one by one. Without a base it is the delta's
  // TokenShards::Loader (a FullTextIndex::Loader a shard: their threads,
  // their holds of the shards' locks, their failures); with one, each call
  // is made in turn on the caller's thread (the records after a checkpoint
  // are few).
  class Loader {
   public:
    explicit Loader(ValueIndex* index);
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    void Add(std::string_view key, std::string_view value);
    void Remove(std::string_view key, std::string_view value);
    // FullTextIndex::Loader::Expect, for the delta's loaders; nothing over
    // a base.
    void Expect(double share);
    void Finish();

   private:
    ValueIndex* index_;
    std::optional<TokenShards::Loader> delta_;
  };

  // As FullTextIndex's, with the same answers. A search costs the base's
  // search (exact: a binary search of the token blocks; star: the trigram
  // lists or a pass over the tokens), a copy of the keys found in key order
  // (so sorted comes for free), and, when the delta holds anything, its
  // search and a merge.
  bool Search(std::string_view tokenPattern, std::vector<std::string>* keys) const;
  bool SearchKeys(std::string_view tokenPattern, bool sorted,
                  FullTextIndex::FoundKeys* found) const;

  // Number of distinct tokens. Costs a search of the delta for each base
  // token the delta also lists (for tests and benchmarks).
  std::size_t TokenCount() const;

  // Appends the content in the form of FullTextIndex::SaveTo, which
  // FullTextIndex::LoadFrom reads into an index holding the same pairs.
  // Memory runs out as std::bad_alloc.
  void SaveTo(std::string* out) const;
  // The content itself, for writing it in another form (FrozenTokens).
  TokenContent Content() const;
  // The same content handed to writer key by key and token by token, the
  // base and the delta merged as they go, without a merged copy. Memory
  // runs out as std::bad_alloc.
  void WriteTo(FrozenTokensWriter* writer) const;

  // Heap bytes held (the delta and the removed record), approximately; the
  // base's bytes are not counted (see base().SizeBytes()).
  std::size_t ApproximateMemoryUsage() const;

  const FrozenTokens& base() const { return base_; }

 private:
  // Appends to *keys the base's key numbers under token number that the
  // removed record keeps, ascending.
  void AppendLiveKeys(uint32_t token, std::vector<uint32_t>* keys) const;
  // True when key number has a pair in the base that was not removed.
  bool KeyLive(uint32_t key, uint32_t tokens_listing) const;
  bool TokenLive(uint32_t token) const;
  // The base's part of a search: live key numbers, ascending.
  void SearchBase(std::string_view tokenPattern, std::vector<uint32_t>* keys) const;
  void AddNow(std::string_view key, std::string_view value);
  void RemoveNow(std::string_view key, std::string_view value);
  // The base's number of key or token (FindKey, FindToken), from the
  // memos below when they hold it.
  bool BaseKey(std::string_view key, uint32_t* number);
  // A token of the base: its number and posting list.
  struct BaseTokenInfo {
    uint32_t number;
    std::string_view list;
  };
  // token's number and list in the base, or null when the base lacks it.
  // The pointer holds until the next call.
  const BaseTokenInfo* BaseToken(std::string_view token);

  mutable std::shared_mutex mu_;
  const FrozenTokens base_;
  // Whether base_ holds anything; false sends every call to delta_.
  const bool has_base_;
  const std::shared_ptr<const void> owner_;
  TokenShards delta_;
  // Base pairs taken out: by token number, the key numbers; by key number,
  // how many.
  std::unordered_map<uint32_t, std::unordered_set<uint32_t>> removed_;
  std::unordered_map<uint32_t, uint32_t> removed_of_key_;
  // Base tokens whose every pair is taken out.
  std::size_t dead_base_tokens_ = 0;
  // Base tokens the delta has been handed pairs of.
  std::unordered_set<uint32_t> delta_base_tokens_;

  // A lookup in the base is a binary search of its blocks, a few dozen
  // cache misses; an Add or Remove looks up each token of a value, and the
  // values of a data set share most of their tokens. So the changes keep
  // the base's answers for the tokens they looked up (number kNotInBase
  // for a token it lacks), forgotten whole once kMaxMemos are held, and the key
  // looked up last (an overwrite removes the old value and adds the new
  // one for the same key). Guarded by mu_ held exclusively.
  static constexpr uint32_t kNotInBase = UINT32_MAX;
  static constexpr std::size_t kMaxMemos = 4096;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  std::unordered_map<std::string, BaseTokenInfo, TextHash, std::equal_to<>> token_memos_;
  std::string memo_key_;
  uint32_t memo_key_number_ = kNotInBase;
  bool has_memo_key_ = false;
};

}  // namespace db

#endif  // QUILLON_DB_VALUE_INDEX_H_
