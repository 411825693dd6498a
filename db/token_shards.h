// TokenShards: a value token index split by key into a few FullTextIndex
// shards, so that several threads can change it at once. A fixed hash of
// the key picks its shard, so every pair of a key, and its interned id,
// live in one shard, and the shards share no state: a batch of changes
// split by shard, in batch order within each shard, may be applied to the
// shards on different threads with the effect of applying it whole on one.
//
// It answers every call as one FullTextIndex given the same calls would:
// a search asks every shard and merges their keys (each key once, in
// ascending byte order when sorted); TokenCount counts a token that several
// shards list once; Content and SaveTo give the merged content. With one
// shard every call is that shard's own, at its own cost.
//
// Thread-safety: each shard guards itself (FullTextIndex's lock), so any
// call may run on any thread at any time. A search that runs beside changes
// to several shards sees each shard between whole calls, not the shards at
// one instant.
#ifndef QUILLON_DB_TOKEN_SHARDS_H_
#define QUILLON_DB_TOKEN_SHARDS_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/full_text_index.h"
#include "db/token_content.h"

namespace db {

class TokenShards {
 public:
  // More shards than the threads that would fill them only add searches.
  static constexpr std::size_t kMaxShards = 8;

  // shards is taken into [1, kMaxShards].
  explicit TokenShards(std::size_t shards);
  TokenShards(const TokenShards&) = delete;
  TokenShards& operator=(const TokenShards&) = delete;

  std::size_t size() const { return shards_.size(); }
  // The shard that holds key's pairs; the same for a key in every run.
  std::size_t ShardOf(std::string_view key) const;
  FullTextIndex& shard(std::size_t s) { return *shards_[s]; }
  const FullTextIndex& shard(std::size_t s) const { return *shards_[s]; }

  // As FullTextIndex's, sent to the key's shard; Apply splits changes by
  // shard and applies each shard's in their order. Memory runs out as
  // std::bad_alloc (the index then holds a part of the call).
  void Add(std::string_view key, std::string_view value);
  void Remove(std::string_view key, std::string_view value);
  void Apply(const std::vector<FullTextIndex::Change>& changes);

  // FullTextIndex::Loader's calls over the shards: one loader a shard, each
  // with its threads, so the shards fill side by side. Same failures and
  // same threading rules as FullTextIndex::Loader.
  class Loader {
   public:
    explicit Loader(TokenShards* index);
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    void Add(std::string_view key, std::string_view value);
    void Remove(std::string_view key, std::string_view value);
    void Expect(double share);
    void Finish();

   private:
    TokenShards* index_;
    std::vector<std::optional<FullTextIndex::Loader>> loaders_;
  };

  // As FullTextIndex's, with the same answers: the shards' searches, a copy
  // of the keys the later shards found after the first shard's, and
  // (sorted) a merge of their ascending lists, in all about a tenth of what
  // a sorted search costs.
  bool Search(std::string_view tokenPattern, std::vector<std::string>* keys) const;
  bool SearchKeys(std::string_view tokenPattern, bool sorted,
                  FullTextIndex::FoundKeys* found) const;

  // Number of distinct tokens. With several shards it reads every shard's
  // content (for tests and benchmarks).
  std::size_t TokenCount() const;
  // Whether no shard holds a token; a lookup of each shard's count.
  bool empty() const;

  // The content of one index holding every shard's pairs; SaveTo appends it
  // in the form of FullTextIndex::SaveTo. Memory runs out as std::bad_alloc.
  TokenContent Content() const;
  void SaveTo(std::string* out) const;

  std::size_t ApproximateMemoryUsage() const;

 private:
  std::vector<std::unique_ptr<FullTextIndex>> shards_;
};

// The content of one index holding the pairs of every one of parts (a
// token listed in several takes the keys of each). Takes parts over, and
// lets their key lists go half way, which lowers the peak of memory.
TokenContent MergeContents(std::vector<TokenContent> parts);

}  // namespace db

#endif  // QUILLON_DB_TOKEN_SHARDS_H_
