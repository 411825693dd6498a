// TrigramIndex: the search structure over the value token dictionary. For
// every three-byte substring of the tokens it lists the ids of the tokens
// that hold it, so that a star pattern with a literal run of three or more
// characters only has to be tested against the tokens holding every trigram
// of its runs, instead of against every distinct token.
//
// Tokens are runs of ASCII letters and digits, so a trigram is three bytes.
// The owner numbers its tokens and hands them over in increasing id order,
// which keeps every list sorted by appending alone. Removal is lazy: a token
// that leaves the dictionary stays listed until the owner renumbers its live
// tokens (Renumber), so candidate lists may name ids that are no longer live
// and the owner must skip them. This keeps the removal of a token from
// memmoving lists of a quarter million ids (the trigrams of "User" or
// "Item" are held by that many tokens). A trigram whose list has emptied
// keeps its (empty) list.
//
// Every token character lists its token under a trigram, so the lists hold
// several ids per token and would outweigh the dictionary as plain 32-bit
// arrays. A list is kept as the gaps between its ascending ids, one varint
// each (a byte for most), in blocks of kBlockIds ids whose first id and byte
// offset stand in a skip array, so that a search can still gallop to the
// block of an id and decode that block alone.
//
// Thread-safety: none of its own; the owner's lock covers it. Const methods
// may run concurrently with each other.
#ifndef QUILLON_DB_TRIGRAM_INDEX_H_
#define QUILLON_DB_TRIGRAM_INDEX_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/hash.h"
#include "util/open_table.h"

namespace db {

class TrigramIndex {
 public:
  // The id that Renumber's map gives to a token that is dropped.
  static constexpr uint32_t kDropped = UINT32_MAX;

  // Lists token id (greater than every id added before) under each distinct
  // trigram of token. A token shorter than three bytes is listed nowhere.
  void Add(uint32_t id, std::string_view token);

  // For a pattern made of token characters, "*" and "?": when it holds a
  // run of three or more token characters, sets *ids to the ascending ids
  // of the tokens that hold every trigram of every such run (a superset of
  // the tokens the pattern matches, live or not) and returns true. Returns
  // false, leaving *ids empty, when it has no such run: the caller must then
  // test every token.
  bool Candidates(std::string_view pattern, std::vector<uint32_t>* ids) const;

  // Applies a new numbering: remap[old_id] is the new id, or kDropped to
  // delete the id. The map must keep the order of the ids it keeps; every
  // listed id must be below remap.size().
  void Renumber(const std::vector<uint32_t>& remap);

  // Bytes held, approximately.
  std::size_t ApproximateMemoryUsage() const;

 private:
  static constexpr uint32_t kNoList = UINT32_MAX;

  // Three bytes packed into one number.
  static uint32_t Code(const char* p) {
    return (uint32_t(static_cast<unsigned char>(p[0])) << 16) |
           (uint32_t(static_cast<unsigned char>(p[1])) << 8) | static_cast<unsigned char>(p[2]);
  }

  // The ascending ids of one trigram (see the top of this file).
  class IdList {
   public:
    uint32_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    uint32_t back() const { return last_; }
    // Appends id, which must be greater than every id in the list.
    void Append(uint32_t id);
    // Appends every id to *out, in order.
    void DecodeAll(std::vector<uint32_t>* out) const;
    // Keeps, in order, the ids of *ids (ascending) that the list holds.
    void Intersect(std::vector<uint32_t>* ids) const;
    // Replaces the list by its ids through remap (see Renumber).
    void Renumber(const std::vector<uint32_t>& remap);
    std::size_t Bytes() const { return gaps_.capacity() + skips_.capacity() * sizeof(Skip); }

   private:
    static constexpr uint32_t kBlockIds = 64;
    struct Skip {
      uint32_t first;  // the block's first id
      // In gaps_, of the gap of its second id. A list holds each token once
      // and token ids are 32-bit, so its gaps stay within 32-bit offsets
      // but for billions of tokens.
      uint32_t offset;
    };
    // The number of ids in block b.
    uint32_t BlockSize(std::size_t b) const {
      return b + 1 < skips_.size() ? kBlockIds : count_ - kBlockIds * static_cast<uint32_t>(b);
    }
    // Decodes block b's ids into out, which has room for kBlockIds.
    uint32_t DecodeBlock(std::size_t b, uint32_t* out) const;

    std::vector<uint8_t> gaps_;
    std::vector<Skip> skips_;
    uint32_t count_ = 0;
    uint32_t last_ = 0;
  };

  // The list of code, or nullptr.
  const IdList* Find(uint32_t code) const;
  // The list of code, made empty when missing.
  IdList& FindOrAdd(uint32_t code);
  // A code's home slot in a directory of capacity slots: the top bits of
  // its hash.
  static std::size_t HomeOf(uint32_t code, std::size_t capacity) {
    return static_cast<std::size_t>(
        HashInteger(code) >> (64 - std::countr_zero(static_cast<uint32_t>(capacity))));
  }

  // A few thousand trigrams hold all tokens, and every token character of
  // an added token looks one up, so the directory is a flat open-addressing
  // table (linear probing, never erased from) of (code, list number) pairs
  // rather than a node-based map.
  struct DirSlot {
    uint32_t code;
    uint32_t list;  // kNoList for an empty slot
  };
  struct DirTraits {
    using Slot = DirSlot;
    static constexpr bool kPowerOfTwo = true;
    bool IsEmpty(const DirSlot& s) const { return s.list == kNoList; }
    std::size_t Home(const DirSlot& s, std::size_t capacity) const {
      return HomeOf(s.code, capacity);
    }
  };
  using Dir = OpenTable<DirTraits>;
  std::vector<DirSlot> slots_;
  std::vector<IdList> lists_;
};

}  // namespace db

#endif  // QUILLON_DB_TRIGRAM_INDEX_H_
