#include "db/frozen_tokens.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "db/id_list.h"
#include "db/record_format.h"
#include "db/tokenize.h"
#include "db/varint.h"
#include "util/wildcard.h"

namespace db {

namespace {

// Header fields, at these offsets.
constexpr std::size_t kMagicAt = 0, kKeyCountAt = 4, kTokenCountAt = 8, kTrigramCountAt = 12,
                      kKeyIndexAt = 16, kKeyBlocksAt = 24, kTokenIndexAt = 32, kTokenBlocksAt = 40,
                      kPostingsAt = 48, kTrigramsAt = 56, kTrigramListsAt = 64, kEndAt = 72;
static_assert(kEndAt + 8 == FrozenTokens::kHeaderBytes);
constexpr std::size_t kKeyIndexEntry = 8;     // block offset
constexpr std::size_t kTokenIndexEntry = 16;  // block offset, postings offset
constexpr std::size_t kTrigramEntry = 12;     // code, list offset

// One front-coded entry: the bytes it shares with its block's head, its
// own bytes after them (in place), and its trailing number.
struct Entry {
  uint32_t shared;
  std::string_view suffix;
  uint32_t extra;
};

// Reads the entry at *p, not past end.
inline bool ParseEntry(const char** p, const char* end, Entry* e) {
  uint32_t size;
  if (!GetVarint(p, end, &e->shared) || !GetVarint(p, end, &size) ||
      size > static_cast<std::size_t>(end - *p)) {
    return false;
  }
  e->suffix = std::string_view(*p, size);
  *p += size;
  return GetVarint(p, end, &e->extra);
}

// Moves *p past the entry there, not past end.
inline bool SkipEntry(const char** p, const char* end) {
  uint32_t size;
  if (!SkipVarint(p, end) || !GetVarint(p, end, &size) ||
      size > static_cast<std::size_t>(end - *p)) {
    return false;
  }
  *p += size;
  return SkipVarint(p, end);
}

// Sets *out to entry e of a block whose head is head.
inline void Build(std::string_view head, const Entry& e, std::string* out) {
  out->clear();
  if (e.shared != 0) out->append(head.data(), std::min<std::size_t>(e.shared, head.size()));
  if (!e.suffix.empty()) out->append(e.suffix);
}

// The head entry of a block, in place: it shares nothing with an entry
// before it.
std::string_view HeadOf(std::string_view block) {
  const char* p = block.data();
  const char* const end = p + block.size();
  uint32_t shared, size;
  if (!GetVarint(&p, end, &shared) || !GetVarint(&p, end, &size) ||
      size > static_cast<std::size_t>(end - p)) {
    return {};
  }
  return std::string_view(p, size);
}

// The three bytes at p as one number.
uint32_t TrigramCode(const char* p) {
  return (uint32_t{static_cast<uint8_t>(p[0])} << 16) |
         (uint32_t{static_cast<uint8_t>(p[1])} << 8) | static_cast<uint8_t>(p[2]);
}

uint32_t Blocks(uint32_t count, uint32_t per_block) {
  return static_cast<uint32_t>((uint64_t{count} + per_block - 1) / per_block);
}

Status Damaged(const char* what) {
  return Status::Corruption(std::string("damaged token base: ") + what);
}

// Appends a front-coded entry (see the layout) of entry against its
// block's head (previous; empty for the head itself).
void PutEntry(std::string_view previous, std::string_view entry, uint32_t extra, std::string* out) {
  std::size_t shared = 0;
  const std::size_t most = std::min(previous.size(), entry.size());
  while (shared < most && previous[shared] == entry[shared]) ++shared;
  PutVarint(out, static_cast<uint32_t>(shared));
  PutVarint(out, static_cast<uint32_t>(entry.size() - shared));
  out->append(entry.substr(shared));
  PutVarint(out, extra);
}

}  // namespace

Result<FrozenTokens> FrozenTokens::Open(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return Damaged("too short");
  const char* h = bytes.data();
  if (GetFixed(h + kMagicAt, 4) != kMagic) return Damaged("bad magic");
  FrozenTokens f;
  f.bytes_ = bytes;
  f.key_count_ = static_cast<uint32_t>(GetFixed(h + kKeyCountAt, 4));
  f.token_count_ = static_cast<uint32_t>(GetFixed(h + kTokenCountAt, 4));
  f.trigram_count_ = static_cast<uint32_t>(GetFixed(h + kTrigramCountAt, 4));
  f.key_index_at_ = f.Offset(kKeyIndexAt);
  f.key_blocks_at_ = f.Offset(kKeyBlocksAt);
  f.token_index_at_ = f.Offset(kTokenIndexAt);
  f.token_blocks_at_ = f.Offset(kTokenBlocksAt);
  f.postings_at_ = f.Offset(kPostingsAt);
  f.trigrams_at_ = f.Offset(kTrigramsAt);
  f.trigram_lists_at_ = f.Offset(kTrigramListsAt);
  const uint64_t end = f.Offset(kEndAt);
  const uint64_t order[] = {kHeaderBytes,      f.key_index_at_,     f.key_blocks_at_,
                            f.token_index_at_, f.token_blocks_at_,  f.postings_at_,
                            f.trigrams_at_,    f.trigram_lists_at_, end};
  if (f.key_index_at_ != kHeaderBytes || end != bytes.size() ||
      !std::is_sorted(std::begin(order), std::end(order))) {
    return Damaged("sections out of order");
  }
  const uint32_t key_blocks = Blocks(f.key_count_, kKeysPerBlock);
  const uint32_t token_blocks = Blocks(f.token_count_, kTokensPerBlock);
  if (f.key_blocks_at_ - f.key_index_at_ != uint64_t{key_blocks} * kKeyIndexEntry ||
      f.token_blocks_at_ - f.token_index_at_ != uint64_t{token_blocks} * kTokenIndexEntry ||
      f.trigram_lists_at_ - f.trigrams_at_ != uint64_t{f.trigram_count_} * kTrigramEntry) {
    return Damaged("index sizes do not match the counts");
  }
  // Every block starts within its section, after the one before it (the
  // first at the section's start), so that a block is the range up to the
  // next one's start.
  uint64_t last = f.key_blocks_at_;
  for (uint32_t b = 0; b < key_blocks; ++b) {
    const uint64_t at = f.Offset(f.key_index_at_ + std::size_t{b} * kKeyIndexEntry);
    if (at < last || at >= f.token_index_at_ || (b == 0 && at != f.key_blocks_at_)) {
      return Damaged("key index out of order");
    }
    last = at;
  }
  uint64_t last_entries = f.token_blocks_at_;
  uint64_t last_postings = f.postings_at_;
  for (uint32_t b = 0; b < token_blocks; ++b) {
    const std::size_t at = f.token_index_at_ + std::size_t{b} * kTokenIndexEntry;
    const uint64_t entries = f.Offset(at);
    const uint64_t postings = f.Offset(at + 8);
    if (entries < last_entries || entries >= f.postings_at_ || postings < last_postings ||
        postings >= f.trigrams_at_ ||
        (b == 0 && (entries != f.token_blocks_at_ || postings != f.postings_at_))) {
      return Damaged("token index out of order");
    }
    last_entries = entries;
    last_postings = postings;
  }
  // The last block of each dictionary holds exactly the entries its count
  // leaves it (none at all without blocks), so that a count changed within
  // the same number of blocks is refused too.
  auto last_block_holds = [&](Dictionary dictionary, uint32_t blocks, uint32_t per_block,
                              uint64_t entries_at, uint64_t entries_end) {
    if (blocks == 0) return entries_at == entries_end;
    const std::string_view block = f.Block(dictionary, blocks - 1);
    const char* p = block.data();
    const char* const block_end = p + block.size();
    const uint32_t want = f.Count(dictionary) - (blocks - 1) * per_block;
    uint32_t held = 0;
    for (; p < block_end && held < want; ++held) {
      if (!SkipEntry(&p, block_end)) return false;
    }
    return held == want && p == block_end;
  };
  if (!last_block_holds(Dictionary::kKeys, key_blocks, kKeysPerBlock, f.key_blocks_at_,
                        f.token_index_at_)) {
    return Damaged("last key block does not hold the key count");
  }
  if (!last_block_holds(Dictionary::kTokens, token_blocks, kTokensPerBlock, f.token_blocks_at_,
                        f.postings_at_)) {
    return Damaged("last token block does not hold the token count");
  }
  uint64_t last_list = f.trigram_lists_at_;
  for (uint32_t t = 0; t < f.trigram_count_; ++t) {
    const char* e = h + f.trigrams_at_ + std::size_t{t} * kTrigramEntry;
    const uint64_t code = GetFixed(e, 4);
    const uint64_t list = GetFixed(e + 4, 8);
    if (code >= (1u << 24) || (t > 0 && code <= GetFixed(e - kTrigramEntry, 4)) ||
        list < last_list || list > end || (t == 0 && list != f.trigram_lists_at_)) {
      return Damaged("trigram table out of order");
    }
    last_list = list;
  }
  return f;
}

void FrozenTokens::Write(const TokenContent& content, std::string* out) {
  FrozenTokensWriter writer;
  writer.AddContent(content);
  const std::vector<std::string> pieces = writer.Finish();
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  out->reserve(out->size() + size);
  for (const std::string& piece : pieces) out->append(piece);
}

void FrozenTokensWriter::AddContent(const TokenContent& content) {
  // The number of tokens listing each key.
  std::vector<uint32_t> key_tokens(content.keys.size(), 0);
  for (uint32_t k : content.postings) ++key_tokens[k];
  for (std::size_t k = 0; k < content.keys.size(); ++k) AddKey(content.keys[k], key_tokens[k]);
  std::vector<uint32_t>().swap(key_tokens);
  for (std::size_t t = 0; t < content.tokens.size(); ++t) {
    const std::size_t from = content.PostingBegin(t);
    AddToken(content.tokens[t], content.postings.data() + from, content.posting_ends[t] - from);
  }
}

void FrozenTokensWriter::AddKey(std::string_view key, uint32_t tokens_listing) {
  // Offsets within the key blocks for now; Finish makes them absolute.
  if (key_count_ % FrozenTokens::kKeysPerBlock == 0) {
    AppendFixed(&key_index_, key_blocks_.size(), 8);
    key_head_.assign(key);
    PutEntry({}, key, tokens_listing, &key_blocks_);
  } else {
    PutEntry(key_head_, key, tokens_listing, &key_blocks_);
  }
  ++key_count_;
}

void FrozenTokensWriter::AddToken(std::string_view token, const uint32_t* keys, std::size_t n) {
  // The entries' and the lists' offsets within their parts for now, as for
  // the keys.
  if (token_count_ % FrozenTokens::kTokensPerBlock == 0) {
    AppendFixed(&token_index_, token_blocks_.size(), 8);
    AppendFixed(&token_index_, postings_.size(), 8);
    token_head_.assign(token);
  }
  const std::size_t before = postings_.size();
  PutIdList(keys, n, &postings_);
  PutEntry(token_count_ % FrozenTokens::kTokensPerBlock == 0 ? std::string_view() : token_head_,
           token, static_cast<uint32_t>(postings_.size() - before), &token_blocks_);
  ++token_count_;
}

namespace {

// Calls fn(token number, token) for each entry of blocks, the token blocks
// a FrozenTokensWriter wrote.
template <typename Fn>
void ForEachWrittenToken(std::string_view blocks, uint32_t count, Fn&& fn) {
  const char* p = blocks.data();
  const char* const end = p + blocks.size();
  std::string token;
  std::string head;
  Entry e{0, {}, 0};
  for (uint32_t t = 0; t < count && ParseEntry(&p, end, &e); ++t) {
    if (t % FrozenTokens::kTokensPerBlock == 0) {
      head.assign(e.suffix);
      fn(t, std::string_view(head));
      continue;
    }
    Build(head, e, &token);
    fn(t, std::string_view(token));
  }
}

}  // namespace

std::vector<std::string> FrozenTokensWriter::Finish() {
  const uint64_t key_index_at = FrozenTokens::kHeaderBytes;
  const uint64_t key_blocks_at = key_index_at + key_index_.size();
  const uint64_t token_index_at = key_blocks_at + key_blocks_.size();
  const uint64_t token_blocks_at = token_index_at + token_index_.size();
  const uint64_t postings_at = token_blocks_at + token_blocks_.size();
  const uint64_t trigrams_at = postings_at + postings_.size();
  for (std::size_t at = 0; at < key_index_.size(); at += kKeyIndexEntry) {
    PutFixed(key_index_.data() + at, key_blocks_at + GetFixed(key_index_.data() + at, 8), 8);
  }
  for (std::size_t at = 0; at < token_index_.size(); at += kTokenIndexEntry) {
    char* entry = token_index_.data() + at;
    PutFixed(entry, token_blocks_at + GetFixed(entry, 8), 8);
    PutFixed(entry + 8, postings_at + GetFixed(entry + 8, 8), 8);
  }

  // The tokens holding each trigram, gathered as the tokens are read back
  // from their blocks in order: each trigram's run of tokens is kept as
  // varint gaps, about the bytes its list takes in the layout rather than
  // eight a (code, token) pair. A code finds its run through a page of
  // 4096 run numbers (0: none yet) per top 12 bits of the code, made when
  // first used; the pages in order then give the codes in order.
  struct TrigramRun {
    std::string gaps;
    uint32_t last;
    uint32_t count;
  };
  std::vector<TrigramRun> runs;
  std::vector<std::vector<uint32_t>> pages(std::size_t{1} << 12);
  ForEachWrittenToken(token_blocks_, token_count_, [&](uint32_t t, std::string_view token) {
    for (std::size_t i = 0; i + 3 <= token.size(); ++i) {
      const uint32_t code = TrigramCode(token.data() + i);
      std::vector<uint32_t>& page = pages[code >> 12];
      if (page.empty()) page.assign(std::size_t{1} << 12, 0);
      uint32_t& number = page[code & 0xFFF];
      if (number == 0) {
        runs.push_back(TrigramRun{{}, t, 1});
        PutVarint(&runs.back().gaps, t);
        number = static_cast<uint32_t>(runs.size());
        continue;
      }
      TrigramRun& run = runs[number - 1];
      if (run.last == t) continue;  // a token that holds the trigram twice
      PutVarint(&run.gaps, t - run.last);
      run.last = t;
      ++run.count;
    }
  });
  std::string lists;
  std::string table;
  std::vector<uint32_t> ids;
  for (uint32_t top = 0; top < pages.size(); ++top) {
    for (uint32_t low = 0; low < pages[top].size(); ++low) {
      if (pages[top][low] == 0) continue;
      TrigramRun& run = runs[pages[top][low] - 1];
      ids.clear();
      const char* p = run.gaps.data();
      const char* const end = p + run.gaps.size();
      uint32_t id = 0;
      for (uint32_t gap; ids.size() < run.count && GetVarint(&p, end, &gap);) {
        id += gap;
        ids.push_back(id);
      }
      std::string().swap(run.gaps);
      AppendFixed(&table, top << 12 | low, 4);
      AppendFixed(&table, lists.size(), 8);  // made absolute below
      PutIdList(ids.data(), ids.size(), &lists);
    }
    std::vector<uint32_t>().swap(pages[top]);
  }
  std::vector<TrigramRun>().swap(runs);
  const auto trigram_count = static_cast<uint32_t>(table.size() / kTrigramEntry);
  const uint64_t lists_at = trigrams_at + table.size();
  for (std::size_t e = 0; e < trigram_count; ++e) {
    char* field = table.data() + e * kTrigramEntry + 4;
    PutFixed(field, lists_at + GetFixed(field, 8), 8);
  }

  std::string header(FrozenTokens::kHeaderBytes, '\0');
  char* h = header.data();
  PutFixed(h + kMagicAt, FrozenTokens::kMagic, 4);
  PutFixed(h + kKeyCountAt, key_count_, 4);
  PutFixed(h + kTokenCountAt, token_count_, 4);
  PutFixed(h + kTrigramCountAt, trigram_count, 4);
  PutFixed(h + kKeyIndexAt, key_index_at, 8);
  PutFixed(h + kKeyBlocksAt, key_blocks_at, 8);
  PutFixed(h + kTokenIndexAt, token_index_at, 8);
  PutFixed(h + kTokenBlocksAt, token_blocks_at, 8);
  PutFixed(h + kPostingsAt, postings_at, 8);
  PutFixed(h + kTrigramsAt, trigrams_at, 8);
  PutFixed(h + kTrigramListsAt, lists_at, 8);
  PutFixed(h + kEndAt, lists_at + lists.size(), 8);
  std::vector<std::string> pieces;
  pieces.reserve(8);
  pieces.push_back(std::move(header));
  pieces.push_back(std::move(key_index_));
  pieces.push_back(std::move(key_blocks_));
  pieces.push_back(std::move(token_index_));
  pieces.push_back(std::move(token_blocks_));
  pieces.push_back(std::move(postings_));
  pieces.push_back(std::move(table));
  pieces.push_back(std::move(lists));
  return pieces;
}

std::string_view FrozenTokens::Block(Dictionary dictionary, uint32_t block) const {
  if (dictionary == Dictionary::kKeys) {
    const uint32_t blocks = Blocks(key_count_, kKeysPerBlock);
    const uint64_t begin = Offset(key_index_at_ + std::size_t{block} * kKeyIndexEntry);
    const uint64_t end = block + 1 < blocks
                             ? Offset(key_index_at_ + std::size_t{block + 1} * kKeyIndexEntry)
                             : token_index_at_;
    // (Open checked that the blocks ascend within their section.)
    return std::string_view(bytes_.data() + begin, end - begin);
  }
  const uint32_t blocks = Blocks(token_count_, kTokensPerBlock);
  const uint64_t begin = Offset(token_index_at_ + std::size_t{block} * kTokenIndexEntry);
  const uint64_t end = block + 1 < blocks
                           ? Offset(token_index_at_ + std::size_t{block + 1} * kTokenIndexEntry)
                           : postings_at_;
  return std::string_view(bytes_.data() + begin, end - begin);
}

std::string_view FrozenTokens::BlockPostings(uint32_t block) const {
  const uint32_t blocks = Blocks(token_count_, kTokensPerBlock);
  const uint64_t begin = Offset(token_index_at_ + std::size_t{block} * kTokenIndexEntry + 8);
  const uint64_t end = block + 1 < blocks
                           ? Offset(token_index_at_ + std::size_t{block + 1} * kTokenIndexEntry + 8)
                           : trigrams_at_;
  return bytes_.substr(begin, end - begin);
}

std::string_view FrozenTokens::Reader::At(uint32_t number) {
  // (Blocks hold a power of two entries, so that the place in a block is a
  // mask away.)
  static_assert(std::has_single_bit(kKeysPerBlock) && std::has_single_bit(kTokensPerBlock));
  const uint32_t per_block = dictionary_ == Dictionary::kKeys ? kKeysPerBlock : kTokensPerBlock;
  const uint32_t mask = per_block - 1;
  const int shift = std::countr_zero(per_block);
  const uint32_t block = number >> shift;
  const bool goes_on =
      next_ != UINT32_MAX && number >= next_ && (next_ & mask) != 0 && block == next_ >> shift;
  if (!goes_on) {
    // Not an entry after the one read last in its block: start at the
    // block's head.
    if (number >= base_.Count(dictionary_)) return Fail();
    const std::string_view entries = base_.Block(dictionary_, block);
    at_ = entries.data();
    end_ = entries.data() + entries.size();
    next_ = block << shift;
    if (dictionary_ == Dictionary::kTokens) {
      block_postings_ = base_.BlockPostings(block);
      posting_at_ = 0;
    }
  }
  Entry e{0, {}, 0};
  // (The cursor is walked in locals, which stay in registers.)
  const char* at = at_;
  const char* const end = end_;
  uint32_t next = next_;
  if (dictionary_ == Dictionary::kKeys) {
    // The keys before it in its block are passed over without decoding
    // their numbers, but for the head, which the others share bytes with.
    for (; next < number; ++next) {
      const bool passed = (next & mask) == 0 ? ParseEntry(&at, end, &e) : SkipEntry(&at, end);
      if (!passed) return Fail();
      if ((next & mask) == 0) head_ = e.suffix;
    }
    if (!ParseEntry(&at, end, &e)) return Fail();
    if ((next++ & mask) == 0) head_ = e.suffix;
  } else {
    for (; next <= number; ++next) {
      if (!ParseEntry(&at, end, &e)) return Fail();
      if ((next & mask) == 0) head_ = e.suffix;
      posting_begin_ = posting_at_;
      posting_at_ = std::min<std::size_t>(posting_at_ + e.extra, block_postings_.size());
    }
  }
  at_ = at;
  next_ = next;
  extra_ = e.extra;
  if ((number & mask) == 0) return head_;
  Build(head_, e, &entry_);
  return entry_;
}

void FrozenTokens::AppendKeyBytes(const uint32_t* numbers, std::size_t n, std::string* bytes,
                                  std::vector<uint32_t>* sizes) const {
  // Reader::At's walk for keys, on a cursor of locals, appending each key
  // straight into bytes; the index entries and blocks of keys a few places
  // on are asked for ahead (see PrefetchKey).
  constexpr uint32_t kMask = kKeysPerBlock - 1;
  constexpr int kShift = std::countr_zero(kKeysPerBlock);
  constexpr std::size_t kIndexAhead = 16, kBlockAhead = 8;
  uint32_t block = UINT32_MAX;
  uint32_t next = 0;
  const char* at = nullptr;
  const char* end = nullptr;
  std::string_view head;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kIndexAhead < n) PrefetchKey(numbers[i + kIndexAhead], true);
    if (i + kBlockAhead < n) PrefetchKey(numbers[i + kBlockAhead], false);
    const uint32_t k = numbers[i];
    if (k >= key_count_) {
      sizes->push_back(0);
      continue;
    }
    if (k >> kShift != block || k < next) {
      block = k >> kShift;
      const std::string_view entries = Block(Dictionary::kKeys, block);
      at = entries.data();
      end = entries.data() + entries.size();
      next = block << kShift;
    }
    Entry e{0, {}, 0};
    bool ok = true;
    for (; ok && next <= k; ++next) {
      ok = (next & kMask) == 0 || next == k ? ParseEntry(&at, end, &e) : SkipEntry(&at, end);
      if (ok && (next & kMask) == 0) head = e.suffix;
    }
    if (!ok) {
      sizes->push_back(0);
      block = UINT32_MAX;
      continue;
    }
    if ((k & kMask) == 0) {
      bytes->append(head);
      sizes->push_back(static_cast<uint32_t>(head.size()));
      continue;
    }
    const std::size_t shared = std::min<std::size_t>(e.shared, head.size());
    bytes->append(head.data(), shared);
    bytes->append(e.suffix);
    sizes->push_back(static_cast<uint32_t>(shared + e.suffix.size()));
  }
}

std::string_view FrozenTokens::Reader::Fail() {
  // Damaged, or past the end: an empty entry and list, and the block read
  // again next.
  extra_ = 0;
  posting_begin_ = posting_at_ = block_postings_.size();
  next_ = UINT32_MAX;
  entry_.clear();
  return entry_;  // (empty, and not a null view, which string calls refuse)
}

std::string_view FrozenTokens::Reader::PostingList() const {
  return block_postings_.substr(posting_begin_, posting_at_ - posting_begin_);
}

bool FrozenTokens::Find(Dictionary dictionary, std::string_view entry, uint32_t* number) const {
  const uint32_t count = Count(dictionary);
  if (count == 0) return false;
  const uint32_t per_block = dictionary == Dictionary::kKeys ? kKeysPerBlock : kTokensPerBlock;
  // The last block whose head is at most entry. A head is read up to the
  // end of its section (which bounds it as well as its block's end does,
  // for one index entry read instead of two), and the index entries of
  // the next step's two choices are asked for ahead, so that the search
  // waits for one cache miss a step rather than two.
  const bool keys = dictionary == Dictionary::kKeys;
  const uint64_t index_at = keys ? key_index_at_ : token_index_at_;
  const std::size_t stride = keys ? kKeyIndexEntry : kTokenIndexEntry;
  const uint64_t section_end = keys ? token_index_at_ : postings_at_;
  auto head_of = [&](uint32_t block) {
    const uint64_t at = Offset(index_at + std::size_t{block} * stride);
    return HeadOf(bytes_.substr(at, section_end - at));
  };
  uint32_t lo = 0, hi = Blocks(count, per_block) - 1;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo + 1) / 2;
    __builtin_prefetch(bytes_.data() + index_at + std::size_t{lo + (mid - lo) / 2} * stride);
    __builtin_prefetch(bytes_.data() + index_at + std::size_t{mid + (hi - mid + 1) / 2} * stride);
    if (head_of(mid) <= entry) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  const std::string_view block = Block(dictionary, lo);
  const char* p = block.data();
  const char* const end = p + block.size();
  std::string current;
  std::string_view head;
  Entry e{0, {}, 0};
  const uint32_t in_block = std::min(per_block, count - lo * per_block);
  for (uint32_t i = 0; i < in_block && ParseEntry(&p, end, &e); ++i) {
    if (i == 0) head = e.suffix;
    Build(head, e, &current);
    if (current == entry) {
      *number = lo * per_block + i;
      return true;
    }
    if (entry < current) return false;
  }
  return false;
}

bool FrozenTokens::FindKey(std::string_view key, uint32_t* number) const {
  return Find(Dictionary::kKeys, key, number);
}

bool FrozenTokens::FindToken(std::string_view token, uint32_t* number) const {
  return !token.empty() && Find(Dictionary::kTokens, token, number);
}

std::string FrozenTokens::Token(uint32_t number) const {
  Reader reader(*this, Dictionary::kTokens);
  return std::string(reader.At(number));
}

std::string_view FrozenTokens::Postings(uint32_t token) const {
  Reader reader(*this, Dictionary::kTokens);
  reader.At(token);
  return reader.PostingList();
}

uint32_t FrozenTokens::PostingCount(uint32_t token) const { return ListCount(Postings(token)); }

bool FrozenTokens::Holds(uint32_t token, uint32_t key) const {
  return ListHolds(Postings(token), key);
}

uint32_t FrozenTokens::ListCount(std::string_view list) { return IdCursor(list).count(); }

bool FrozenTokens::ListHolds(std::string_view list, uint32_t key) {
  return IdCursor(list).HoldsOnce(key);
}

void FrozenTokens::AppendKeys(uint32_t token, std::vector<uint32_t>* keys) const {
  const std::size_t from = keys->size();
  IdCursor(Postings(token)).AppendAll(keys);
  // A damaged list may name keys that are not there.
  const auto begin = keys->begin() + static_cast<std::ptrdiff_t>(from);
  if (std::all_of(begin, keys->end(), [&](uint32_t k) { return k < key_count_; })) return;
  keys->erase(std::remove_if(begin, keys->end(), [&](uint32_t k) { return k >= key_count_; }),
              keys->end());
}

std::string_view FrozenTokens::TrigramList(uint32_t code) const {
  uint32_t lo = 0, hi = trigram_count_;
  const char* table = bytes_.data() + trigrams_at_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (GetFixed(table + std::size_t{mid} * kTrigramEntry, 4) < code) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == trigram_count_ || GetFixed(table + std::size_t{lo} * kTrigramEntry, 4) != code) {
    return {};
  }
  const uint64_t begin = GetFixed(table + std::size_t{lo} * kTrigramEntry + 4, 8);
  const uint64_t end = lo + 1 < trigram_count_
                           ? GetFixed(table + std::size_t{lo + 1} * kTrigramEntry + 4, 8)
                           : bytes_.size();
  return bytes_.substr(begin, end - begin);
}

void FrozenTokens::MatchTokens(std::string_view pattern, std::vector<uint32_t>* tokens) const {
  tokens->clear();
  if (token_count_ == 0) return;
  // The trigrams of every run of three or more token characters.
  std::vector<uint32_t> codes;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i < pattern.size() && pattern[i] != '*' && pattern[i] != '?') continue;
    for (std::size_t j = start; j + 3 <= i; ++j) codes.push_back(TrigramCode(pattern.data() + j));
    start = i + 1;
  }
  if (codes.empty()) {
    // Every token is tested: the blocks are read straight through.
    std::string token;
    for (uint32_t b = 0; b < Blocks(token_count_, kTokensPerBlock); ++b) {
      const std::string_view block = Block(Dictionary::kTokens, b);
      const char* p = block.data();
      const char* const end = p + block.size();
      const uint32_t first = b * kTokensPerBlock;
      const uint32_t n = std::min(kTokensPerBlock, token_count_ - first);
      std::string_view head;
      Entry e{0, {}, 0};
      for (uint32_t i = 0; i < n && ParseEntry(&p, end, &e); ++i) {
        if (i == 0) head = e.suffix;
        Build(head, e, &token);
        if (WildcardMatch(token, pattern)) tokens->push_back(first + i);
      }
    }
    return;
  }
  Reader reader(*this, Dictionary::kTokens);
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  std::vector<IdCursor> lists;
  lists.reserve(codes.size());
  for (uint32_t code : codes) {
    lists.emplace_back(TrigramList(code));
    if (lists.back().count() == 0) return;  // a trigram no token holds
  }
  // The shortest list's tokens, kept while the next shortest holds them.
  std::sort(lists.begin(), lists.end(),
            [](const IdCursor& a, const IdCursor& b) { return a.count() < b.count(); });
  std::vector<uint32_t> candidates;
  lists[0].AppendAll(&candidates);
  for (std::size_t l = 1; l < lists.size() && !candidates.empty(); ++l) {
    lists[l].Intersect(&candidates);
  }
  for (uint32_t t : candidates) {
    if (t < token_count_ && WildcardMatch(reader.At(t), pattern)) tokens->push_back(t);
  }
}

}  // namespace db
