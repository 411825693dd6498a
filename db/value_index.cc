/*
 * Answers token searches over an immutable base of numbered keys and tokens combined with a
 * sharded delta that takes later changes. A (token, key) pair the base lists never enters the
 * delta: removing it only records it as removed, and adding it again erases that record, so a pair
 * lives on one side only. Searches and exports therefore take the base's pairs less the removed
 * ones and merge them, in key and token order, with the delta's. With an empty base every call
 * goes straight to the delta without mu_; otherwise changes hold mu_ exclusively and reads hold it
 * shared.
 */
#include "db/value_index.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <utility>

#include "db/id_list.h"
#include "db/token_content.h"
#include "db/tokenize.h"

namespace db {

namespace {

using Dictionary = FrozenTokens::Dictionary;

// Views over the keys whose sizes are listed, side by side in found->bytes.
void MakeViews(const std::vector<uint32_t>& sizes, FullTextIndex::FoundKeys* found) {
  found->keys.reserve(sizes.size());
  // The views point into found->bytes, so the buffer must be complete before this runs: a later
  // append could move it. Sizes {3, 2} over "catox" give "cat" and "ox".
  const char* at = found->bytes.data();
  for (uint32_t size : sizes) {
    found->keys.emplace_back(at, size);
    at += size;
  }
}

}  // namespace

ValueIndex::ValueIndex(FrozenTokens base, std::size_t shards) : ValueIndex(base, nullptr, shards) {}

// owner is only held, never read: it keeps whatever it owns alive as long as the index. The other
// constructor passes none, so there the caller must see to the lifetime of what base refers to.
ValueIndex::ValueIndex(FrozenTokens base, std::shared_ptr<const void> owner, std::size_t shards)
    : base_(base), has_base_(base.TokenCount() != 0), owner_(std::move(owner)), delta_(shards) {}

void ValueIndex::Add(std::string_view key, std::string_view value) {
  if (!has_base_) return delta_.Add(key, value);
  // Exclusive even for a pair that turns out to be present, since AddNow also writes the key and
  // token memos.
  std::unique_lock lock(mu_);
  AddNow(key, value);
}

void ValueIndex::Remove(std::string_view key, std::string_view value) {
  if (!has_base_) return delta_.Remove(key, value);
  std::unique_lock lock(mu_);
  RemoveNow(key, value);
}

// With a base, one lock covers the whole list, so a search sees all of the changes or none. They
// are applied in order: an add followed by a remove of the same pair leaves it absent.
void ValueIndex::Apply(const std::vector<FullTextIndex::Change>& changes) {
  if (!has_base_) return delta_.Apply(changes);
  std::unique_lock lock(mu_);
  for (const FullTextIndex::Change& c : changes) {
    if (c.add) {
      AddNow(c.key, c.value);
    } else {
      RemoveNow(c.key, c.value);
    }
  }
}

// part names a shard of the delta and matters only without a base. With one, the removal records
// are common to all shards, so the changes take the ordinary path and calls for different parts
// wait for each other.
void ValueIndex::ApplyPart(std::size_t part, const std::vector<FullTextIndex::Change>& changes) {
  if (!has_base_) return delta_.shard(part).Apply(changes);
  Apply(changes);
}

// The delta's own loader is used only when there is no base. Otherwise delta_ stays empty and each
// call below goes through the index, taking mu_ each time. index is kept as a plain pointer and
// must outlive the loader.
ValueIndex::Loader::Loader(ValueIndex* index) : index_(index) {
  if (!index->has_base_) delta_.emplace(&index->delta_);
}

void ValueIndex::Loader::Add(std::string_view key, std::string_view value) {
  if (delta_) return delta_->Add(key, value);
  index_->Add(key, value);
}

void ValueIndex::Loader::Remove(std::string_view key, std::string_view value) {
  if (delta_) return delta_->Remove(key, value);
  index_->Remove(key, value);
}

void ValueIndex::Loader::Expect(double share) {
  if (delta_) delta_->Expect(share);
}

// With a base each change was applied as it came, so nothing is left to finish.
void ValueIndex::Loader::Finish() {
  if (delta_) delta_->Finish();
}

// Remembers the last key looked up, found or not, so a run of changes to one key searches the base
// once. When it returns false, *number is kNotInBase and not a usable key number. It writes the
// memo, so mu_ must be held exclusively.
bool ValueIndex::BaseKey(std::string_view key, uint32_t* number) {
  // The flag tells "nothing remembered yet" from a remembered empty key.
  if (!has_memo_key_ || memo_key_ != key) {
    memo_key_.assign(key);
    has_memo_key_ = true;
    if (!base_.FindKey(key, &memo_key_number_)) memo_key_number_ = kNotInBase;
  }
  *number = memo_key_number_;
  return memo_key_number_ != kNotInBase;
}

// Looks token up through a memo that also remembers misses; null when the base lacks it. The
// pointer leads into the memo, which a later call may clear, so callers finish with it before
// asking for the next token.
const ValueIndex::BaseTokenInfo* ValueIndex::BaseToken(std::string_view token) {
  auto it = token_memos_.find(token);
  if (it == token_memos_.end()) {
    // Dropping all memos at the limit bounds their memory without tracking use; they are only
    // copies of what base_ can answer again.
    if (token_memos_.size() >= kMaxMemos) token_memos_.clear();
    BaseTokenInfo info{kNotInBase, {}};
    if (base_.FindToken(token, &info.number)) info.list = base_.Postings(info.number);
    it = token_memos_.emplace(std::string(token), info).first;
  }
  return it->second.number != kNotInBase ? &it->second : nullptr;
}

// Each token of value is either a pair of the base (then only the removed
// record changes) or goes to the delta; the delta's tokens are handed over
// in one call, as the text of their tokens.
void ValueIndex::AddNow(std::string_view key, std::string_view value) {
  uint32_t k = 0;
  const bool key_in_base = BaseKey(key, &k);
  std::string rest;
  ForEachToken(value, [&](std::string_view token) {
    const BaseTokenInfo* info = BaseToken(token);
    if (info == nullptr) {
      // The space keeps neighbouring tokens apart when the delta tokenizes rest again. If the base
      // holds this key under "red" but not "fox", adding "red fox" hands over "fox ".
      rest.append(token).push_back(' ');
      return;
    }
    const uint32_t t = info->number;
    if (!key_in_base || !FrozenTokens::ListHolds(info->list, k)) {
      // This token may now be listed on both sides, so TokenCount must check it for double
      // counting. Entries are not taken out when the delta loses the token; TokenCount tests each
      // one afresh.
      delta_base_tokens_.insert(t);
      rest.append(token).push_back(' ');
      return;
    }
    const auto it = removed_.find(t);
    // No removals for this token means the pair is live in the base already, and adding it changes
    // nothing.
    if (it == removed_.end()) return;
    // Must be read before the erase. With a list of 3 keys, all removed, the token is dead;
    // erasing one leaves 2 removed, and the count of dead tokens drops by one.
    const bool was_dead = it->second.size() == FrozenTokens::ListCount(info->list);
    if (it->second.erase(k) == 0) return;
    if (was_dead) --dead_base_tokens_;
    // Empty sets and zero counts are dropped, so that removed_.empty() and removed_of_key_.empty()
    // mean no removals at all and readers can take their short paths.
    if (it->second.empty()) removed_.erase(it);
    const auto of_key = removed_of_key_.find(k);
    // The entry must exist: removed_of_key_[k] counts the sets in removed_ that hold k, and k was
    // just in one of them.
    if (--of_key->second == 0) removed_of_key_.erase(of_key);
  });
  if (!rest.empty()) delta_.Add(key, rest);
}

void ValueIndex::RemoveNow(std::string_view key, std::string_view value) {
  uint32_t k = 0;
  const bool key_in_base = BaseKey(key, &k);
  std::string rest;
  ForEachToken(value, [&](std::string_view token) {
    const BaseTokenInfo* info = key_in_base ? BaseToken(token) : nullptr;
    // A pair the base does not list can only be in the delta, so its removal is passed on there.
    if (info == nullptr || !FrozenTokens::ListHolds(info->list, k)) {
      rest.append(token).push_back(' ');
      return;
    }
    std::unordered_set<uint32_t>& keys = removed_[info->number];
    // A token repeated in value, or a pair removed earlier, must not be counted twice in the two
    // counters below.
    if (!keys.insert(k).second) return;
    // Equality is reached just once, when the last live key of the list goes; AddNow reverses it
    // when one comes back.
    if (keys.size() == FrozenTokens::ListCount(info->list)) ++dead_base_tokens_;
    ++removed_of_key_[k];
  });
  if (!rest.empty()) delta_.Remove(key, rest);
}

// Appends the base keys still listed under token, in the base's order. Only the part from the old
// end on is filtered, so SearchBase can gather several lists in one vector.
void ValueIndex::AppendLiveKeys(uint32_t token, std::vector<uint32_t>* keys) const {
  const std::size_t from = keys->size();
  base_.AppendKeys(token, keys);
  const auto it = removed_.find(token);
  if (it == removed_.end()) return;
  keys->erase(std::remove_if(keys->begin() + static_cast<std::ptrdiff_t>(from), keys->end(),
                             [&](uint32_t k) { return it->second.count(k) != 0; }),
              keys->end());
}

// tokens_listing is how many base tokens list the key. Listed by 4 with 3 removed it is still
// live; at 4 removed the base no longer holds it, though the delta may.
bool ValueIndex::KeyLive(uint32_t key, uint32_t tokens_listing) const {
  if (removed_of_key_.empty()) return true;
  const auto it = removed_of_key_.find(key);
  return it == removed_of_key_.end() || it->second < tokens_listing;
}

bool ValueIndex::TokenLive(uint32_t token) const {
  const auto it = removed_.find(token);
  return it == removed_.end() || it->second.size() < base_.PostingCount(token);
}

// Leaves in *keys the ascending, distinct numbers of the base keys that match; SearchKeys relies
// on that order for its merge. The caller holds mu_.
void ValueIndex::SearchBase(std::string_view tokenPattern, std::vector<uint32_t>* keys) const {
  keys->clear();
  if (base_.TokenCount() == 0) return;
  const auto is_pattern_char = [](char c) { return c == '*' || c == '?' || IsTokenByte(c); };
  std::vector<uint32_t> tokens;
  if (tokenPattern.find('*') == std::string_view::npos) {
    // One exact token; "?" is then an ordinary character.
    uint32_t t;
    if (base_.FindToken(tokenPattern, &t)) tokens.push_back(t);
  } else if (tokenPattern.find_first_not_of('*') == std::string_view::npos) {
    // Stars alone match every token, so every key with a pair left.
    FrozenTokens::Reader reader(base_, Dictionary::kKeys);
    for (uint32_t k = 0; k < base_.KeyCount(); ++k) {
      // Without removals every key qualifies, so the reader need not visit the keys for their
      // token counts.
      if (removed_of_key_.empty()) {
        keys->push_back(k);
        continue;
      }
      reader.At(k);
      if (KeyLive(k, reader.Extra())) keys->push_back(k);
    }
    return;
  } else if (std::all_of(tokenPattern.begin(), tokenPattern.end(), is_pattern_char)) {
    // (Any other character is a literal that no token character equals.)
    base_.MatchTokens(tokenPattern, &tokens);
  }
  // A single list is already in order and free of repeats.
  if (tokens.size() == 1) {
    AppendLiveKeys(tokens[0], keys);
    return;
  }
  if (tokens.empty()) return;
  // Several lists: few keys are sorted, many are marked in a bitmap over
  // every key number.
  std::size_t total = 0;
  for (uint32_t t : tokens) total += base_.PostingCount(t);
  // The bitmap costs one word per 64 keys whatever is found, so sorting is chosen while there are
  // fewer postings than words. With 6400 keys, 99 postings are sorted and 100 are marked. The
  // total includes removed pairs, so it may overstate the work.
  if (total * 64 < base_.KeyCount()) {
    for (uint32_t t : tokens) AppendLiveKeys(t, keys);
    std::sort(keys->begin(), keys->end());
    keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
    return;
  }
  // Rounded up so that the last keys have a word: 130 keys take 3.
  std::vector<uint64_t> seen((base_.KeyCount() + 63) / 64);
  std::vector<uint32_t> list;
  for (uint32_t t : tokens) {
    list.clear();
    AppendLiveKeys(t, &list);
    // Key 70 sets bit 6 of word 1. A key found under several tokens sets the same bit, which
    // removes the repeats.
    for (uint32_t k : list) seen[k / 64] |= uint64_t{1} << (k % 64);
  }
  for (std::size_t w = 0; w < seen.size(); ++w) {
    // word & (word - 1) clears the lowest set bit, so keys come out ascending: bit 6 of word 1
    // gives 64 + 6 = 70.
    for (uint64_t word = seen[w]; word != 0; word &= word - 1) {
      keys->push_back(static_cast<uint32_t>(w * 64 + std::countr_zero(word)));
    }
  }
}

bool ValueIndex::Search(std::string_view tokenPattern, std::vector<std::string>* keys) const {
  if (!has_base_) return delta_.Search(tokenPattern, keys);
  FullTextIndex::FoundKeys found;
  // Sorted order is asked for because the views are copied out in the order found; the strings in
  // *keys then own their bytes.
  SearchKeys(tokenPattern, true, &found);
  keys->assign(found.keys.begin(), found.keys.end());
  return !keys->empty();
}

bool ValueIndex::SearchKeys(std::string_view tokenPattern, bool sorted,
                            FullTextIndex::FoundKeys* found) const {
  if (!has_base_) return delta_.SearchKeys(tokenPattern, sorted, found);
  found->bytes.clear();
  found->keys.clear();
  std::shared_lock lock(mu_);
  std::vector<uint32_t> numbers;
  SearchBase(tokenPattern, &numbers);
  // With no match in the base the delta fills found directly, and the caller's choice of sorted is
  // passed on.
  if (numbers.empty()) return delta_.SearchKeys(tokenPattern, sorted, found);

  FullTextIndex::FoundKeys from_delta;
  // Sorted whatever the caller asked, since the merge below needs both sides in key order.
  if (!delta_.empty()) delta_.SearchKeys(tokenPattern, true, &from_delta);
  std::vector<uint32_t> sizes;
  if (from_delta.keys.empty()) {
    sizes.reserve(numbers.size());
    base_.AppendKeyBytes(numbers.data(), numbers.size(), &found->bytes, &sizes);
    MakeViews(sizes, found);
    return !found->keys.empty();
  }
  // The base's keys in number order, which is key order, merged with the
  // delta's (sorted) without repeats.
  FrozenTokens::Reader reader(base_, Dictionary::kKeys);
  sizes.reserve(numbers.size() + from_delta.keys.size());
  std::size_t d = 0;
  // Sizes are noted instead of views because each append may move found->bytes; MakeViews runs
  // after the last one.
  auto take = [&](std::string_view key) {
    found->bytes.append(key);
    sizes.push_back(static_cast<uint32_t>(key.size()));
  };
  for (uint32_t k : numbers) {
    const std::string_view key = reader.At(k);
    for (; d < from_delta.keys.size() && from_delta.keys[d] < key; ++d) take(from_delta.keys[d]);
    // A key can match on both sides through different tokens. The delta's copy is skipped and the
    // base's taken: base {b, d} with delta {a, b, e} gives a, b, d, e.
    if (d < from_delta.keys.size() && from_delta.keys[d] == key) ++d;
    take(key);
  }
  for (; d < from_delta.keys.size(); ++d) take(from_delta.keys[d]);
  MakeViews(sizes, found);
  return !found->keys.empty();
}

// For example, 5 base tokens with 1 dead, and 3 delta tokens of which 1 is also live in the base,
// make 5 - 1 + 3 - 1 = 6.
std::size_t ValueIndex::TokenCount() const {
  if (!has_base_) return delta_.TokenCount();
  std::shared_lock lock(mu_);
  std::size_t count = base_.TokenCount() - dead_base_tokens_ + delta_.TokenCount();
  // A token listed live in the base and in the delta counts once.
  FullTextIndex::FoundKeys found;
  for (uint32_t t : delta_base_tokens_) {
    // Both tests are needed. A token dead in the base was already subtracted, and one the delta
    // has since lost was never added twice.
    if (TokenLive(t) && delta_.SearchKeys(base_.Token(t), false, &found)) --count;
  }
  return count;
}

void ValueIndex::SaveTo(std::string* out) const {
  if (!has_base_) return delta_.SaveTo(out);
  // Content takes mu_ itself, so it is not taken here.
  Content().SaveTo(out);
}

TokenContent ValueIndex::Content() const {
  if (!has_base_) return delta_.Content();
  std::shared_lock lock(mu_);
  const TokenContent delta = delta_.Content();
  // The merged content's bytes are gathered first and its views made once
  // they stop moving: keys and tokens as (offset, size) in storage.
  TokenContent merged;
  std::string& storage = *merged.storage;
  std::vector<std::pair<std::size_t, std::size_t>> key_at;
  std::vector<std::pair<std::size_t, std::size_t>> token_at;

  // Keys: the base's live ones and the delta's, merged in order.
  const uint32_t base_keys = base_.KeyCount();
  // Maps each old key number to its merged one; UINT32_MAX marks a base key with no live pair.
  // With base {b, d} and delta {a, d}, the merged keys are a, b, d, so base_number is {1, 2} and
  // delta_number {0, 2}.
  std::vector<uint32_t> base_number(base_keys, UINT32_MAX);
  std::vector<uint32_t> delta_number(delta.keys.size());
  {
    FrozenTokens::Reader reader(base_, Dictionary::kKeys);
    std::size_t d = 0;
    auto take = [&](std::string_view key) {
      key_at.emplace_back(storage.size(), key.size());
      storage.append(key);
      return static_cast<uint32_t>(key_at.size() - 1);
    };
    for (uint32_t k = 0; k < base_keys; ++k) {
      const std::string_view key = reader.At(k);
      // A key skipped here still appears if the delta lists it: the delta loops give it its
      // number.
      if (!KeyLive(k, reader.Extra())) continue;
      for (; d < delta.keys.size() && delta.keys[d] < key; ++d)
        delta_number[d] = take(delta.keys[d]);
      base_number[k] = take(key);
      // A key on both sides gets one number, and advancing d keeps it from being taken again.
      if (d < delta.keys.size() && delta.keys[d] == key) delta_number[d++] = base_number[k];
    }
    for (; d < delta.keys.size(); ++d) delta_number[d] = take(delta.keys[d]);
  }

  // Tokens: the base's with their live keys and the delta's, merged in
  // order (a token in both takes the keys of both).
  {
    FrozenTokens::Reader reader(base_, Dictionary::kTokens);
    std::vector<uint32_t> keys;
    std::size_t d = 0;
    auto finish = [&](std::string_view token) {
      // A token whose base pairs are all removed and which the delta lacks is left out.
      if (keys.empty()) return;
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      token_at.emplace_back(storage.size(), token.size());
      storage.append(token);
      merged.postings.insert(merged.postings.end(), keys.begin(), keys.end());
      // Each entry is where its token's list ends and the next begins: lists of 2 and 3 keys give
      // 2 and 5.
      merged.posting_ends.push_back(merged.postings.size());
    };
    auto add_delta = [&](std::size_t t) {
      for (std::size_t i = delta.PostingBegin(t); i < delta.posting_ends[t]; ++i) {
        keys.push_back(delta_number[delta.postings[i]]);
      }
    };
    std::vector<uint32_t> live;
    for (uint32_t t = 0; t < base_.TokenCount(); ++t) {
      const std::string token(reader.At(t));
      for (; d < delta.tokens.size() && delta.tokens[d] < token; ++d) {
        keys.clear();
        add_delta(d);
        finish(delta.tokens[d]);
      }
      keys.clear();
      live.clear();
      AppendLiveKeys(t, &live);
      for (uint32_t k : live) {
        if (base_number[k] != UINT32_MAX) keys.push_back(base_number[k]);
      }
      // Consuming the delta's token here keeps the loops from emitting it a second time.
      if (d < delta.tokens.size() && delta.tokens[d] == token) add_delta(d++);
      finish(token);
    }
    for (; d < delta.tokens.size(); ++d) {
      keys.clear();
      add_delta(d);
      finish(delta.tokens[d]);
    }
  }
  // storage has stopped growing, so pointers into it now hold.
  merged.keys.reserve(key_at.size());
  for (const auto& [at, size] : key_at) merged.keys.emplace_back(storage.data() + at, size);
  merged.tokens.reserve(token_at.size());
  for (const auto& [at, size] : token_at) merged.tokens.emplace_back(storage.data() + at, size);
  return merged;
}

// Hands the writer all keys first, then all tokens, each in order, without building the merged
// content in memory. The shared lock lasts for the whole write, so changes to an index with a base
// wait until it ends.
void ValueIndex::WriteTo(FrozenTokensWriter* writer) const {
  // The delta's shards are read as one index, their lists a batch of
  // tokens at a time.
  std::vector<const FullTextIndex*> shards;
  for (std::size_t s = 0; s < delta_.size(); ++s) shards.push_back(&delta_.shard(s));
  if (!has_base_) return WriteTokens(std::move(shards), writer);
  std::shared_lock lock(mu_);
  ContentStream delta(std::move(shards));
  // Content's merge, each key and token handed on as it is reached. A
  // key's token count is its live base pairs and its delta pairs, which
  // the delta never shares with the base.
  const uint32_t base_keys = base_.KeyCount();
  std::vector<uint32_t> base_number(base_keys, UINT32_MAX);
  std::vector<uint32_t> delta_number(delta.KeyCount());
  {
    FrozenTokens::Reader reader(base_, Dictionary::kKeys);
    uint32_t next = 0;
    std::size_t d = 0;
    std::string_view delta_key;
    uint32_t delta_listing = 0;
    bool in_delta = delta.NextKey(&delta_key, &delta_listing);
    auto take_delta = [&] {
      // The key is handed over before NextKey replaces delta_key and its count.
      writer->AddKey(delta_key, delta_listing);
      delta_number[d++] = next++;
      in_delta = delta.NextKey(&delta_key, &delta_listing);
    };
    for (uint32_t k = 0; k < base_keys; ++k) {
      const std::string_view key = reader.At(k);
      const uint32_t listing = reader.Extra();
      if (!KeyLive(k, listing)) continue;
      while (in_delta && delta_key < key) take_delta();
      uint32_t live = listing;
      // KeyLive has shown that fewer pairs are removed than listed, so this stays above zero. 5
      // listed, 2 removed and 1 in the delta give 4.
      if (const auto it = removed_of_key_.find(k); it != removed_of_key_.end()) live -= it->second;
      if (in_delta && delta_key == key) {
        live += delta_listing;
        // next is not advanced yet, so the base key below receives the same number.
        delta_number[d++] = next;
        in_delta = delta.NextKey(&delta_key, &delta_listing);
      }
      base_number[k] = next++;
      writer->AddKey(key, live);
    }
    while (in_delta) take_delta();
  }

  // A token's keys are its base keys, ascending as the merge keeps the
  // order, then its delta keys, ascending too: two runs to merge.
  FrozenTokens::Reader reader(base_, Dictionary::kTokens);
  std::vector<uint32_t> keys;
  std::vector<uint32_t> live;
  std::string token;
  std::string_view delta_token;
  const uint32_t* delta_keys = nullptr;
  std::size_t delta_n = 0;
  bool in_delta = delta.NextToken(&delta_token, &delta_keys, &delta_n);
  // How many of the first entries in keys came from the base; finish merges the two runs at this
  // point.
  std::size_t base_run = 0;
  auto finish = [&](std::string_view name) {
    if (keys.empty()) return;
    const auto mid = keys.begin() + static_cast<std::ptrdiff_t>(base_run);
    // Merging {2, 5} with {1, 7} gives 1, 2, 5, 7 without a full sort. The check keeps the result
    // ordered even if a run is not, since inplace_merge requires sorted runs.
    if (std::is_sorted(keys.begin(), mid) && std::is_sorted(mid, keys.end())) {
      std::inplace_merge(keys.begin(), mid, keys.end());
    } else {
      std::sort(keys.begin(), keys.end());
    }
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    writer->AddToken(name, keys.data(), keys.size());
  };
  // The delta token's keys added, then the next delta token read.
  auto take_delta = [&] {
    // The keys are copied and renumbered before NextToken replaces delta_keys and delta_n.
    for (std::size_t i = 0; i < delta_n; ++i) keys.push_back(delta_number[delta_keys[i]]);
    in_delta = delta.NextToken(&delta_token, &delta_keys, &delta_n);
  };
  auto only_delta = [&] {
    keys.clear();
    base_run = 0;
    // take_delta moves delta_token on, so the name is kept first. Only the view is copied: its
    // characters must stay readable across the NextToken call.
    const std::string_view name = delta_token;
    take_delta();
    finish(name);
  };
  for (uint32_t t = 0; t < base_.TokenCount(); ++t) {
    token.assign(reader.At(t));
    while (in_delta && delta_token < token) only_delta();
    // The base list read where the reader stands (AppendLiveKeys would
    // look the token up again).
    keys.clear();
    live.clear();
    IdCursor(reader.PostingList()).AppendAll(&live);
    // Looked up once per token, so each key costs at most one set lookup.
    const auto removed = removed_.empty() ? removed_.end() : removed_.find(t);
    for (uint32_t k : live) {
      // The range test comes first because k indexes base_number.
      if (k >= base_keys || base_number[k] == UINT32_MAX) continue;
      if (removed != removed_.end() && removed->second.count(k) != 0) continue;
      keys.push_back(base_number[k]);
    }
    // Fixed before the delta's keys are appended, which form the second run.
    base_run = keys.size();
    if (in_delta && delta_token == token) take_delta();
    finish(token);
  }
  while (in_delta) only_delta();
}

// An estimate: the object, the delta and the three containers that record changes against the
// base. Nothing is added for the data base_ refers to.
std::size_t ValueIndex::ApproximateMemoryUsage() const {
  if (!has_base_) return delta_.ApproximateMemoryUsage();
  std::shared_lock lock(mu_);
  // A node of an unordered container holds its value, a next pointer and a
  // cached hash, beside a bucket pointer.
  constexpr std::size_t kNodeOverhead = 3 * sizeof(void*);
  std::size_t bytes = sizeof(*this) + delta_.ApproximateMemoryUsage();
  for (const auto& [token, keys] : removed_) {
    // The set's own header is inside the pair; its elements are nodes too. With 8-byte pointers
    // each removed key adds 24 + 4 = 28 bytes, so 10 of them add 280.
    bytes += kNodeOverhead + sizeof(std::pair<const uint32_t, std::unordered_set<uint32_t>>) +
             keys.size() * (kNodeOverhead + sizeof(uint32_t));
  }
  bytes += removed_of_key_.size() * (kNodeOverhead + sizeof(std::pair<uint32_t, uint32_t>));
  bytes += delta_base_tokens_.size() * (kNodeOverhead + sizeof(uint32_t));
  return bytes;
}

}  // namespace db
