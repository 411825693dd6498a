// Opens any bytes as one of the two read-only index layouts an open maps
// from a checkpoint file and, when the open takes them, drives every reader
// over them. The first byte picks the layout (bit 0) and where its bytes
// come from (bit 1): the rest of the input as they are, or a layout built
// from the rest read as text and then damaged by a few bytes at its end,
// which reaches the readers behind Open's checks far more often. A layout
// built and left whole must also answer every lookup of what it was built
// from.
// A damaged layout may give wrong answers, but no call may read outside its
// bytes or fail to end. The bytes are handed over twice: in an 8-byte
// aligned heap copy of their exact size, and at the very end of a readable
// run of pages followed by an inaccessible one, as a mapping of a file
// gives them, so that a read past the end faults even where the address
// sanitizer's redzones would not reach.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/frozen_keys.h"
#include "db/frozen_tokens.h"
#include "db/full_text_index.h"
#include "db/key_index.h"
#include "db/segment_tree.h"
#include "db/token_content.h"
#include "db/value_index.h"

namespace {

// A run of readable pages with an inaccessible page after it, kept across
// inputs and grown as they need.
class GuardedRegion {
 public:
  // Copies bytes so that they end where the readable pages end.
  std::string_view Place(std::string_view bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t need = (bytes.size() + page - 1) / page * page;
    if (need > readable_ || base_ == nullptr) {
      if (base_ != nullptr) munmap(base_, readable_ + page);
      readable_ = need == 0 ? page : need;
      void* p = mmap(nullptr, readable_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
      if (p == MAP_FAILED) std::abort();
      base_ = static_cast<char*>(p);
      if (mprotect(base_ + readable_, page, PROT_NONE) != 0) std::abort();
    }
    char* at = base_ + readable_ - bytes.size();
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return std::string_view(at, bytes.size());
  }

 private:
  char* base_ = nullptr;
  std::size_t readable_ = 0;
};

// Lookups for a layout: slices of the input (which hit the stored keys and
// tokens of a valid layout often enough), random bytes, and the fixed
// shapes the walks treat apart.
std::vector<std::string> Probes(std::string_view input, uint32_t seed) {
  std::vector<std::string> probes = {"", ".", "a", "a.", ".a", "a.b", "..", "*"};
  std::mt19937 rng(seed);
  for (int i = 0; i < 8 && !input.empty(); ++i) {
    const std::size_t at = rng() % input.size();
    probes.emplace_back(input.substr(at, rng() % 12));
  }
  static const char kBytes[] = {'.', 'a', 'b', 'e', 'i', 'k', '0', '1', '\0', '\xff'};
  for (int i = 0; i < 8; ++i) {
    std::string probe;
    for (uint32_t n = rng() % 6; n > 0; --n) probe.push_back(kBytes[rng() % sizeof(kBytes)]);
    probes.push_back(probe);
  }
  return probes;
}

std::vector<std::string_view> Lines(std::string_view text, std::size_t most) {
  std::vector<std::string_view> lines;
  while (lines.size() < most) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The key layout of one key a line, checked whole.
std::string BuildKeys(std::string_view text) {
  db::SegmentTree tree;
  uint64_t n = 0;
  for (std::string_view key : Lines(text, 200)) tree.Insert(key, db::IndexEntry{1, ++n});
  std::string bytes;
  db::FrozenKeysBuilder builder(&bytes, static_cast<std::size_t>(tree.Size()));
  std::vector<std::string> walked;
  tree.WalkPrefix("", [&](std::string_view key, const db::IndexEntry& entry) {
    builder.Add(key, entry);
    walked.emplace_back(key);
    return true;
  });
  if (!builder.Finish()) std::abort();
  std::unique_ptr<char[]> heap(new char[bytes.size()]);
  std::memcpy(heap.get(), bytes.data(), bytes.size());
  db::FrozenKeys keys;
  if (!db::FrozenKeys::Open(std::string_view(heap.get(), bytes.size()), &keys)) std::abort();
  if (keys.size() != walked.size()) std::abort();
  for (std::size_t i = 0; i < walked.size(); ++i) {
    std::size_t at = SIZE_MAX;
    if (keys.key(i) != walked[i] || !keys.Find(walked[i], &at) || at != i) std::abort();
    if (keys.SelectPrefix(walked[i]).first != i) std::abort();
  }
  // Writes over the base answer as the same writes to the tree: a stored
  // key replaced, one deleted, a new one.
  db::KeyIndex index(db::TreeLocking::kSelf, keys, nullptr);
  const std::string first = walked.empty() ? std::string("k") : walked.front();
  const std::string last = walked.empty() ? std::string("z") : walked.back();
  tree.Insert(first, db::IndexEntry{7, 7});
  tree.Delete(last);
  tree.Insert(first + ".new", db::IndexEntry{8, 8});
  index.Insert(first, db::IndexEntry{7, 7});
  index.Delete(last);
  index.Insert(first + ".new", db::IndexEntry{8, 8});
  if (index.Size() != tree.Size()) std::abort();
  using Visited = std::vector<std::pair<std::string, db::IndexEntry>>;
  Visited from_index, from_tree;
  auto into = [](Visited* v) {
    return [v](std::string_view key, const db::IndexEntry& entry) {
      v->emplace_back(key, entry);
      return true;
    };
  };
  std::vector<std::string> prefixes = {"", ".", first, first + ".", last};
  for (std::size_t i = 0; i < walked.size() && i < 8; ++i) {
    prefixes.push_back(walked[i].substr(0, walked[i].size() / 2));
  }
  for (const std::string& prefix : prefixes) {
    from_index.clear();
    from_tree.clear();
    index.WalkPrefix(prefix, into(&from_index));
    tree.WalkPrefix(prefix, into(&from_tree));
    if (from_index != from_tree) std::abort();
    from_index.clear();
    from_tree.clear();
    index.WalkKeysWithPrefix(prefix, into(&from_index));
    tree.WalkKeysWithPrefix(prefix, into(&from_tree));
    if (from_index != from_tree) std::abort();
    db::IndexEntry a, b;
    const bool in_index = index.Get(prefix, &a);
    if (in_index != tree.Get(prefix, &b) || (in_index && !(a == b))) std::abort();
  }
  // A batch of lookups answers as the lookups one by one.
  std::vector<db::IndexEntry> entries(prefixes.size());
  std::unique_ptr<bool[]> found(new bool[prefixes.size()]);
  index.GetBatch(prefixes.data(), prefixes.size(), entries.data(), found.get());
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    db::IndexEntry entry;
    const bool in_tree = tree.Get(prefixes[i], &entry);
    if (found[i] != in_tree || (in_tree && !(entries[i] == entry))) std::abort();
  }
  return bytes;
}

// The token layout of a key and its value a line (the first word and the
// rest), checked whole against the content it was written from.
std::string BuildTokens(std::string_view text) {
  db::FullTextIndex index;
  for (std::string_view line : Lines(text, 200)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    index.Add(line.substr(0, space), line.substr(space + 1));
  }
  const db::TokenContent content = db::TokenContent::Of(index);
  std::string bytes;
  db::FrozenTokens::Write(content, &bytes);
  db::Result<db::FrozenTokens> opened = db::FrozenTokens::Open(bytes);
  if (!opened.ok()) std::abort();
  const db::FrozenTokens& f = *opened;
  if (f.KeyCount() != content.keys.size() || f.TokenCount() != content.tokens.size()) std::abort();
  for (uint32_t k = 0; k < f.KeyCount(); ++k) {
    uint32_t number = UINT32_MAX;
    if (!f.FindKey(content.keys[k], &number) || number != k) std::abort();
  }
  std::vector<uint32_t> ids;
  for (uint32_t t = 0; t < f.TokenCount(); ++t) {
    uint32_t number = UINT32_MAX;
    if (!f.FindToken(content.tokens[t], &number) || number != t) std::abort();
    ids.clear();
    f.AppendKeys(t, &ids);
    const uint32_t* want = content.postings.data();
    if (!std::equal(ids.begin(), ids.end(), want + content.PostingBegin(t),
                    want + content.posting_ends[t])) {
      std::abort();
    }
  }
  // The patterns are read off the content before the index changes: its
  // views point into the index.
  std::vector<std::string> patterns = {"*", "fresh", "*res*", "f*", "?resh", "*?"};
  for (std::size_t t = 0; t < content.tokens.size() && t < 8; ++t) {
    const std::string token(content.tokens[t]);
    patterns.push_back(token);
    patterns.push_back(token.substr(0, token.size() / 2) + "*");
    if (token.size() > 4) patterns.push_back("*" + token.substr(1, 3) + "*");
  }
  // Changes over the base answer as the same changes to the index it was
  // built from: values taken out whole or in part, and others given.
  db::ValueIndex overlay(f);
  int changed = 0;
  for (std::string_view line : Lines(text, 200)) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    if (++changed > 6) break;
    const std::string_view key = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    const std::string_view out = changed % 2 == 0 ? value : value.substr(0, value.size() / 2);
    const std::string in = std::string(value.substr(value.size() / 2)) + " fresh";
    index.Remove(key, out);
    overlay.Remove(key, out);
    index.Add(key, in);
    overlay.Add(key, in);
  }
  if (overlay.TokenCount() != index.TokenCount()) std::abort();
  std::vector<std::string> from_overlay, from_index;
  for (const std::string& pattern : patterns) {
    overlay.Search(pattern, &from_overlay);
    index.Search(pattern, &from_index);
    std::sort(from_overlay.begin(), from_overlay.end());
    std::sort(from_index.begin(), from_index.end());
    if (from_overlay != from_index) std::abort();
  }
  return bytes;
}

void DriveKeys(std::string_view bytes, const std::vector<std::string>& probes) {
  db::FrozenKeys keys;
  if (!db::FrozenKeys::Open(bytes, &keys)) return;
  uint64_t sum = 0;
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys.key(i);
    const db::IndexEntry entry = keys.entry(i);
    sum += key.size() + static_cast<uint64_t>(entry.ValueOffset) + entry.CommitIndex;
    keys.Prefetch(i);
    if (i < 64) stored.emplace_back(key);
  }
  auto walk = [&](const db::FrozenKeys::Selection& sel) {
    for (std::size_t i = sel.first; i < keys.size() && sel.Holds(keys.key(i)); ++i) {
      sum += keys.entry(i).CommitIndex;
    }
  };
  for (const std::vector<std::string>* list : {&std::as_const(stored), &probes}) {
    for (const std::string& probe : *list) {
      std::size_t i = 0;
      if (keys.Find(probe, &i)) {
        if (i >= keys.size()) std::abort();
        sum += keys.key(i).size();
      }
      walk(keys.SelectSubtree(probe));
      walk(keys.SelectPrefix(probe));
    }
  }
  // The engine's index over the base, with writes over it: a stored key
  // replaced, one deleted, a new one; then lookups and walks that merge the
  // two.
  db::KeyIndex index(db::TreeLocking::kSelf, keys, nullptr);
  const std::string first = stored.empty() ? std::string("k") : stored.front();
  const std::string last = stored.empty() ? std::string("z") : stored.back();
  index.Insert(first, db::IndexEntry{7, 7});
  index.Delete(last);
  index.Insert(probes.back(), db::IndexEntry{8, 8});
  const db::VisitCallback visit = [&](std::string_view key, const db::IndexEntry& entry) {
    sum += key.size() + entry.CommitIndex;
    return true;
  };
  const db::AheadCallback ahead = [&](const db::IndexEntry& entry) { sum += entry.CommitIndex; };
  for (std::size_t p = 0; p < probes.size(); ++p) {
    db::IndexEntry entry;
    sum += index.Get(probes[p], &entry) + index.InsertAllocatesNothing(probes[p]);
    if (p % 2 == 0) index.WalkPrefix(probes[p], visit, p % 4 == 0 ? &ahead : nullptr);
    if (p % 2 == 1) index.WalkKeysWithPrefix(probes[p], visit);
  }
  std::vector<db::IndexEntry> entries(probes.size());
  std::unique_ptr<bool[]> found(new bool[probes.size()]);
  index.GetBatch(probes.data(), probes.size(), entries.data(), found.get());
  sum += static_cast<uint64_t>(index.Size()) + index.ApproximateMemoryUsage();
  // (Kept, so that the reads above are not optimized away.)
  if (sum == 0x5eed5eed5eed5eedULL) std::abort();
}

void DriveTokens(std::string_view bytes, const std::vector<std::string>& probes) {
  db::Result<db::FrozenTokens> opened = db::FrozenTokens::Open(bytes);
  if (!opened.ok()) return;
  const db::FrozenTokens& f = *opened;
  uint64_t sum = f.SizeBytes();
  const db::FrozenTokens::Parts parts = f.PartBytes();
  if (parts.keys + parts.tokens + parts.postings + parts.trigrams +
          db::FrozenTokens::kHeaderBytes !=
      f.SizeBytes()) {
    std::abort();
  }

  // Every key and token, in order and each on a fresh reader.
  db::FrozenTokens::Reader key_reader(f, db::FrozenTokens::Dictionary::kKeys);
  std::vector<std::string> keys;
  std::vector<uint32_t> numbers;
  for (uint32_t k = 0; k <= f.KeyCount(); ++k) {
    f.PrefetchKey(k, true);
    f.PrefetchKey(k, false);
    const std::string_view key = key_reader.At(k);
    sum += key.size() + key_reader.Extra();
    sum += db::FrozenTokens::Reader(f, db::FrozenTokens::Dictionary::kKeys).At(k).size();
    if (keys.size() < 32 && k < f.KeyCount()) keys.emplace_back(key);
    numbers.push_back(k);
  }
  // Out of order and repeated, for the key bytes' cursor.
  for (uint32_t k = f.KeyCount(); k-- > 0 && numbers.size() < 4096;) numbers.push_back(k);
  std::string key_bytes;
  std::vector<uint32_t> sizes;
  f.AppendKeyBytes(numbers.data(), numbers.size(), &key_bytes, &sizes);
  if (sizes.size() != numbers.size()) std::abort();

  db::FrozenTokens::Reader token_reader(f, db::FrozenTokens::Dictionary::kTokens);
  std::vector<std::string> tokens;
  std::vector<uint32_t> ids;
  for (uint32_t t = 0; t <= f.TokenCount(); ++t) {
    const std::string_view token = token_reader.At(t);
    sum += token.size() + token_reader.Extra() + token_reader.PostingList().size();
    if (tokens.size() < 32 && t < f.TokenCount()) tokens.emplace_back(token);
    sum += f.Token(t).size() + f.PostingCount(t) + f.Holds(t, t) + f.Holds(t, 0);
    const std::string_view list = f.Postings(t);
    sum += db::FrozenTokens::ListCount(list) + db::FrozenTokens::ListHolds(list, 1);
    ids.clear();
    f.AppendKeys(t, &ids);
    for (uint32_t id : ids) {
      if (id >= f.KeyCount()) std::abort();
    }
  }

  // Exact lookups, and patterns with and without a literal run of three.
  std::vector<std::string> patterns = {"*", "?*", "*?", "**", "a*", "*e", "*ens*", "id*", "*d1*"};
  for (const std::vector<std::string>* list :
       {&std::as_const(keys), &std::as_const(tokens), &probes}) {
    for (const std::string& s : *list) {
      uint32_t number;
      if (f.FindKey(s, &number) && number >= f.KeyCount()) std::abort();
      if (f.FindToken(s, &number) && number >= f.TokenCount()) std::abort();
    }
  }
  for (const std::string& token : tokens) {
    patterns.push_back("*" + token);
    patterns.push_back(token.substr(0, token.size() / 2) + "*");
    if (token.size() > 2) patterns.push_back("*" + token.substr(1, token.size() - 2) + "*");
    if (patterns.size() > 24) break;
  }
  std::vector<uint32_t> matched;
  for (const std::string& pattern : patterns) {
    f.MatchTokens(pattern, &matched);
    for (uint32_t t : matched) {
      if (t >= f.TokenCount()) std::abort();
    }
  }

  // The base with changes over it: a key of the base taken out and given
  // again, a new key, and searches of every kind.
  db::ValueIndex overlay(f);
  const std::string first_key = keys.empty() ? std::string("k") : keys.front();
  const std::string first_token = tokens.empty() ? std::string("t") : tokens.front();
  overlay.Remove(first_key, first_token);
  overlay.Add(first_key, first_token + " fresh");
  overlay.Add("new key", first_token + " other");
  overlay.Apply({{false, "new key", "other"}, {true, first_key, first_token}});
  std::vector<std::string> found;
  db::FullTextIndex::FoundKeys found_keys;
  // (A few of the patterns, each of the three search calls taking a third.)
  patterns.resize(std::min<std::size_t>(patterns.size(), 12));
  patterns.push_back(first_token);
  patterns.push_back("fresh");
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    if (p % 3 == 0) overlay.Search(patterns[p], &found);
    if (p % 3 == 1) overlay.SearchKeys(patterns[p], true, &found_keys);
    if (p % 3 == 2) overlay.SearchKeys(patterns[p], false, &found_keys);
  }
  sum += overlay.TokenCount() + overlay.ApproximateMemoryUsage();
  std::string saved;
  overlay.SaveTo(&saved);
  sum += saved.size();
  if (sum == 0x5eed5eed5eed5eedULL) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Byte 0: bit 0 picks the layout, bit 1 builds it, the rest seed the
  // random probes.
  const bool tokens = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string built;
  std::string_view layout = rest;
  if ((data[0] & 2) != 0 && !rest.empty()) {
    // Byte 1 holds how many damages of three bytes end the input: where
    // (16 bits, modulo the size) and the bits to flip there.
    const std::size_t damages = std::min<std::size_t>(rest[0] & 15, (rest.size() - 1) / 3);
    const std::string_view text = rest.substr(1, rest.size() - 1 - 3 * damages);
    built = tokens ? BuildTokens(text) : BuildKeys(text);
    for (std::size_t d = 0; d < damages && !built.empty(); ++d) {
      const auto* at = reinterpret_cast<const uint8_t*>(rest.data() + rest.size() - 3 * (d + 1));
      built[(at[0] | std::size_t{at[1]} << 8) % built.size()] ^= static_cast<char>(at[2]);
    }
    layout = built;
  }
  const std::vector<std::string> probes = Probes(layout, data[0] >> 2);

  // A heap copy of the exact size (the allocator aligns it to 16 bytes, and
  // the sanitizer's redzone starts right after its last byte).
  std::unique_ptr<char[]> heap(new char[layout.size()]);
  if (!layout.empty()) std::memcpy(heap.get(), layout.data(), layout.size());
  if (reinterpret_cast<uintptr_t>(heap.get()) % 8 != 0) std::abort();
  const std::string_view copy(heap.get(), layout.size());
  static GuardedRegion region;
  const std::string_view placed = region.Place(layout);
  for (std::string_view bytes : {copy, placed}) {
    if (tokens) {
      DriveTokens(bytes, probes);
    } else {
      DriveKeys(bytes, probes);
    }
  }
  return 0;
}
