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

// Hands the content of index to writer key by key and token by token, in
// the order TokenContent::Of gives them, without the content's postings
// held whole: each token's list is read from the index as it is written.
// The keys are sorted on a second thread while this one sorts the tokens.
// The caller keeps index from changing meanwhile. Memory runs out as
// std::bad_alloc.
void WriteTokens(const FullTextIndex& index, FrozenTokensWriter* writer);

}  // namespace db

#endif  // QUILLON_DB_TOKEN_CONTENT_H_
