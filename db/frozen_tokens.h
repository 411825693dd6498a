// FrozenTokens: a read-only value token index laid out in one run of bytes
// and read in place, so that it can be used straight from a read-only
// mapping of a file: it holds offsets into the bytes, never pointers, and
// never writes or copies them.
//
// Layout (little-endian; every offset counts from the first byte):
//   header      kHeaderBytes: magic, key, token and trigram counts, the
//               offset of each section below and the total size.
//   key index   a u64 offset per block of kKeysPerBlock keys.
//   key blocks  the keys in ascending byte order, so that a key's number is
//               its rank and a list sorted by number is sorted by key. Each
//               key is front-coded against its block's first key (varints:
//               bytes shared, suffix size; the suffix; then the number of
//               tokens listing the key): reading one skips the entries
//               before it without copying them. A block's first key
//               shares nothing, so a binary search reads block heads alone.
//   token index per block of kTokensPerBlock tokens, the u64 offset of its
//               entries and of its first token's posting list.
//   token blocks the tokens in ascending byte order, front-coded the same
//               way, each entry ending with its posting list's size.
//   postings    per token, the ascending numbers of its keys (IdList).
//   trigrams    per three-byte substring held by some token, ascending by
//               its code: u32 code, u64 offset of its list.
//   trigram lists per trigram, the ascending numbers of the tokens that
//               hold it (IdList), so that a star pattern with a literal run
//               of three or more characters tests only the tokens holding
//               every trigram of its runs.
// The posting and trigram lists are IdLists (db/id_list.h): varint gaps in
// blocks with skips, or bitmaps, whichever is smaller.
//
// Open checks the header, every offset of the indexes and the trigram
// table, and that the last block of each dictionary holds the entries its
// count leaves it; the readers check each varint and size they decode against the end
// of its block, so that damaged bytes never make them read outside the
// view (they may then give wrong answers, never a read out of bounds).
//
// Thread-safety: a FrozenTokens is immutable; any number of threads may
// read one at once. Its readers (KeyReader, IdCursor) are one thread's.
#ifndef QUILLON_DB_FROZEN_TOKENS_H_
#define QUILLON_DB_FROZEN_TOKENS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/record_format.h"
#include "db/status.h"
#include "db/token_content.h"

namespace db {

class FrozenTokens {
 public:
  static constexpr uint32_t kMagic = 0x314B5451;  // "QTK1"
  static constexpr std::size_t kHeaderBytes = 80;
  static constexpr uint32_t kKeysPerBlock = 8;
  static constexpr uint32_t kTokensPerBlock = 16;

  // An empty index: no key, no token.
  FrozenTokens() = default;

  // A view over bytes (which must outlive it and stay unchanged).
  // Corruption "damaged token base: <what>" when its header or index
  // offsets do not hold together.
  static Result<FrozenTokens> Open(std::string_view bytes);

  // Appends the layout of content to *out. Memory runs out as
  // std::bad_alloc.
  static void Write(const TokenContent& content, std::string* out);

  uint32_t KeyCount() const { return key_count_; }
  uint32_t TokenCount() const { return token_count_; }
  // Bytes of the layout (0 for the empty index), and of its parts: the key
  // dictionary (index and blocks), the token dictionary, the posting lists
  // and the trigram table and lists.
  std::size_t SizeBytes() const { return bytes_.size(); }
  struct Parts {
    std::size_t keys, tokens, postings, trigrams;
  };
  Parts PartBytes() const {
    return Parts{token_index_at_ - key_index_at_, postings_at_ - token_index_at_,
                 trigrams_at_ - postings_at_, bytes_.size() - trigrams_at_};
  }

  // The number of key (its rank), or false.
  bool FindKey(std::string_view key, uint32_t* number) const;
  // The number of token, or false.
  bool FindToken(std::string_view token, uint32_t* number) const;
  // Token number's bytes.
  std::string Token(uint32_t number) const;

  // The number of keys listed under token number.
  uint32_t PostingCount(uint32_t token) const;
  // True when token number lists key number.
  bool Holds(uint32_t token, uint32_t key) const;
  // Token number's posting list, a view of the bytes (for a caller that
  // asks one list several times), and the two answers above from it.
  std::string_view Postings(uint32_t token) const;
  static uint32_t ListCount(std::string_view list);
  static bool ListHolds(std::string_view list, uint32_t key);
  // Appends the key numbers of token number, ascending, to *keys.
  void AppendKeys(uint32_t token, std::vector<uint32_t>* keys) const;

  // For a pattern of token characters, "*" and "?" holding a "*": the
  // ascending numbers of the tokens it matches (WildcardMatch), as *tokens.
  void MatchTokens(std::string_view pattern, std::vector<uint32_t>* tokens) const;

  // Appends the bytes of keys numbers[0 .. n) to *bytes, one after the
  // other, and their sizes to *sizes: for a search's keys, cheapest when
  // the numbers ascend. (A number past the keys, or a damaged entry, gives
  // an empty key.)
  void AppendKeyBytes(const uint32_t* numbers, std::size_t n, std::string* bytes,
                      std::vector<uint32_t>* sizes) const;

  // Asks the memory for key number's place in the key index (index true)
  // or for the start of its block (index false, which reads the index), so
  // that a walk over scattered keys overlaps its cache misses: the index a
  // few keys ahead of the block, the block a few keys ahead of the read.
  void PrefetchKey(uint32_t number, bool index) const {
    if (number >= key_count_) return;
    const std::size_t at = key_index_at_ + std::size_t{number / kKeysPerBlock} * 8;
    if (index) {
      __builtin_prefetch(bytes_.data() + at);
    } else {
      __builtin_prefetch(bytes_.data() + Offset(at));
    }
  }

  // Reads the entries of one dictionary by number, cheapest when the
  // numbers ascend (a read then goes on from the last one within its
  // block). The views it returns hold until its next read.
  enum class Dictionary { kKeys, kTokens };
  class Reader {
   public:
    Reader(const FrozenTokens& base, Dictionary dictionary)
        : base_(base), dictionary_(dictionary) {}
    // Entry number's bytes (number below the dictionary's count).
    std::string_view At(uint32_t number);
    // Of the entry read last: for a key, the number of tokens listing it;
    // for a token, its posting list's size in bytes.
    uint32_t Extra() const { return extra_; }
    // Of the token read last, its posting list.
    std::string_view PostingList() const;

   private:
    const FrozenTokens& base_;
    Dictionary dictionary_;
    std::string_view Fail();

    uint32_t next_ = UINT32_MAX;  // the number the cursor below reads next
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    std::string_view head_;  // of the block read last, in place
    std::string entry_;
    uint32_t extra_ = 0;
    // For tokens: the postings of the block and where the next list starts.
    std::string_view block_postings_;
    std::size_t posting_at_ = 0;
    std::size_t posting_begin_ = 0;
  };

 private:
  uint64_t Offset(std::size_t at) const { return GetFixed(bytes_.data() + at, 8); }
  // The entries of block number of a dictionary.
  std::string_view Block(Dictionary dictionary, uint32_t block) const;
  // The posting lists of token block number.
  std::string_view BlockPostings(uint32_t block) const;
  // The entry count of a dictionary and of its block number.
  uint32_t Count(Dictionary dictionary) const {
    return dictionary == Dictionary::kKeys ? key_count_ : token_count_;
  }
  // Binary search of a dictionary's block heads and a scan of the block.
  bool Find(Dictionary dictionary, std::string_view entry, uint32_t* number) const;
  // The trigram list of code, or an empty view.
  std::string_view TrigramList(uint32_t code) const;

  std::string_view bytes_;
  uint32_t key_count_ = 0;
  uint32_t token_count_ = 0;
  uint32_t trigram_count_ = 0;
  uint64_t key_index_at_ = 0, key_blocks_at_ = 0, token_index_at_ = 0, token_blocks_at_ = 0,
           postings_at_ = 0, trigrams_at_ = 0, trigram_lists_at_ = 0;
};

// Makes a FrozenTokens layout from its entries as they come, in the
// layout's order: the keys ascending, each with the number of tokens
// listing it, then the tokens ascending, each with its keys' numbers
// (their places among the keys added) ascending. It holds the layout's
// bytes, in the parts Finish hands over, and a copy of one block head of
// each dictionary, so that a caller that merges several sources hands
// them on without a merged copy, and a file is written part by part.
// Memory runs out as std::bad_alloc. One thread's.
class FrozenTokensWriter {
 public:
  FrozenTokensWriter() = default;
  FrozenTokensWriter(const FrozenTokensWriter&) = delete;
  FrozenTokensWriter& operator=(const FrozenTokensWriter&) = delete;

  void AddKey(std::string_view key, uint32_t tokens_listing);
  void AddToken(std::string_view token, const uint32_t* keys, std::size_t n);
  // Every key and token of content.
  void AddContent(const TokenContent& content);
  // The layout, in pieces that lie one after the other; the writer is
  // then spent.
  std::vector<std::string> Finish();

 private:
  uint32_t key_count_ = 0;
  uint32_t token_count_ = 0;
  std::string key_head_, token_head_;
  std::string key_index_, key_blocks_, token_index_, token_blocks_, postings_;
};

}  // namespace db

#endif  // QUILLON_DB_FROZEN_TOKENS_H_
