// TokenContent: what a value token index holds, in sorted form: the keys
// listed under any token in ascending byte order, and the tokens in
// ascending byte order, each with the ascending places of its keys in that
// key list. It is the hand-over between the index's forms: read from a
// FullTextIndex (straight from its dictionaries), written as a FrozenTokens
// layout, or written back as SaveTo bytes that FullTextIndex::LoadFrom
// reads.
//
// Thread-safety: none; a content is built by one thread and then only read.
#ifndef QUILLON_DB_TOKEN_CONTENT_H_
#define QUILLON_DB_TOKEN_CONTENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/status.h"

namespace db {

class FullTextIndex;
class FrozenTokensWriter;

struct TokenContent {
  // The bytes the views below point into (a heap string of its own, so
  // that moving the content keeps them in place), unless they point into
  // the index the content was read from (Of).
  std::unique_ptr<std::string> storage = std::make_unique<std::string>();
  std::vector<std::string_view> keys;    // ascending, distinct
  std::vector<std::string_view> tokens;  // ascending, distinct, none empty
  // Token t's key places are postings[posting_ends[t - 1] .. posting_ends[t])
  // (from 0 for t == 0), ascending and distinct; no token has none.
  std::vector<uint32_t> postings;
  std::vector<uint64_t> posting_ends;

  std::size_t PostingBegin(std::size_t t) const { return t == 0 ? 0 : posting_ends[t - 1]; }

  // The content of index, its views into the index's own bytes: it holds
  // until the index next changes. The keys are sorted on a second thread
  // while this one sorts the tokens. Memory runs out as std::bad_alloc.
  // (WriteTokens below writes it without holding it whole.)
  static TokenContent Of(const FullTextIndex& index);

  // The content that saved (bytes in the form of FullTextIndex::SaveTo)
  // describes; Corruption "malformed token index" when they break that
  // form (a length past the end, a key or token listed twice, a key place
  // out of range, an empty token or set). Takes saved over as its storage.
  static Result<TokenContent> FromSaved(std::string saved);

  // Appends the content in the form of FullTextIndex::SaveTo (keys in
  // ascending order, numbered by that order).
  void SaveTo(std::string* out) const;
};

// Reads the content of the index that shards make up together (each a
// FullTextIndex; a key's pairs all in one of them, so that no key is in
// two) in TokenContent's order, without the content's postings held whole:
// the keys, merged in ascending byte order, each with the number of tokens
// listing it; then the tokens, merged likewise, a token listed by several
// shards taking the keys of each, as the ascending places of its keys among
// all the shards' keys. Each shard's keys and tokens are sorted first, the
// keys on a second thread while this one sorts the tokens; the tokens' key
// lists are then read from the shards a batch of tokens at a time, as they
// are handed out. The caller keeps every shard from changing meanwhile.
// Memory runs out as std::bad_alloc. One thread's.
class ContentStream {
 public:
  explicit ContentStream(std::vector<const FullTextIndex*> shards);
  ContentStream(const ContentStream&) = delete;
  ContentStream& operator=(const ContentStream&) = delete;
  ~ContentStream();

  // How many keys the shards hold together.
  std::size_t KeyCount() const { return key_count_; }
  // The next key and its number of tokens; false once every key is out.
  // The view holds until a shard changes.
  bool NextKey(std::string_view* key, uint32_t* listing);
  // The next token and its n key places (ascending); false once every
  // token is out. Any keys not yet read are passed over first. The view
  // holds until a shard changes, the places until the next call.
  bool NextToken(std::string_view* token, const uint32_t** keys, std::size_t* n);

 private:
  struct Shard;
  // Reads the key lists of the next batch of tokens from the shards.
  void FillBatch();

  std::vector<Shard> shards_;
  std::size_t key_count_ = 0;
  uint32_t keys_out_ = 0;
  bool keys_done_ = false;
  // The batch: its tokens, their lists' places in pool_ by shard, and the
  // next one to hand out.
  std::vector<std::string_view> batch_;
  std::size_t batch_at_ = 0;
  std::vector<uint32_t> pool_;
  std::vector<uint32_t> merged_;
  std::vector<uint64_t> marks_;
};

// Hands the content of the index shards make up (as ContentStream reads
// it) to writer key by key and token by token: the bytes are those of the
// content of one FullTextIndex given all the shards' calls. The caller
// keeps every shard from changing meanwhile. Memory runs out as
// std::bad_alloc.
void WriteTokens(std::vector<const FullTextIndex*> shards, FrozenTokensWriter* writer);
// The same for one index.
void WriteTokens(const FullTextIndex& index, FrozenTokensWriter* writer);

}  // namespace db

#endif  // QUILLON_DB_TOKEN_CONTENT_H_
