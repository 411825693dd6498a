#include "db/execution.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/full_text_index.h"
#include "db/key_index.h"
#include "db/parallel_rows.h"
#include "db/statement.h"
#include "db/value_index.h"
#include "util/utf8.h"
#include "db/value_log.h"
#include "util/wildcard.h"

namespace db {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
// Rows reserved ahead of a result; beyond this the vector grows as usual,
// so that a huge LIMIT never reserves memory it may not use.
constexpr int64_t kMaxReservedRows = 1 << 16;

bool IsKeyEquality(const Condition& c) { return c.field == Field::kKey && c.op == Op::kEq; }
bool IsValueLike(const Condition& c) { return c.field == Field::kValue && c.op == Op::kLike; }

// The first `key =` condition of st, or null.
const Condition* FindKeyEquality(const Statement& st) {
  for (const Condition& c : st.matches) {
    if (IsKeyEquality(c)) return &c;
  }
  return nullptr;
}

// Statements holding a `key =` condition: one lookup, one value read (by
// read(offset, key, &value), false when unreadable), then every value and
// CommitIndex condition against that row. True when the row holds; *value
// and *entry are then its own. Key conditions beside the first `key =` are
// ignored, and LIMIT and OFFSET do not apply.
template <typename Read>
bool LookUpKey(const QuerySources& src, const Statement& st, const Condition& eq,
               const Read& read, std::string* value, IndexEntry* entry) {
  const std::string_view targetKey = eq.operand;
  if (!src.index->Get(targetKey, entry)) return false;
  if (!read(entry->ValueOffset, targetKey, value)) return false;
  for (const Condition& c : st.matches) {
    bool holds = true;
    if (c.field == Field::kValue) {
      holds = TestValue(c, *value);
    } else if (c.field == Field::kCommitIndex) {
      holds = TestCommitIndex(c, entry->CommitIndex);
    }
    if (!holds) return false;
  }
  return true;
}

// A `value like` pattern narrows through the token index when, without its
// leading and trailing stars, it is a non-empty run of token characters:
// then every value it matches as a whole holds a token it matches too.
bool PatternNarrows(std::string_view pattern) {
  std::size_t b = 0, e = pattern.size();
  while (b < e && pattern[b] == '*') ++b;
  while (e > b && pattern[e - 1] == '*') --e;
  if (b == e) return false;
  for (std::size_t i = b; i < e; ++i) {
    if (!IsTokenChar(static_cast<unsigned char>(pattern[i]))) return false;
  }
  return true;
}

// Keeps, in order, the keys of *a that b holds too (both sorted).
void IntersectInPlace(std::vector<std::string_view>* a, const std::vector<std::string_view>& b) {
  std::size_t kept = 0;
  auto in_b = b.begin();
  for (std::string_view key : *a) {
    in_b = std::lower_bound(in_b, b.end(), key);
    if (in_b == b.end()) break;
    if (*in_b == key) (*a)[kept++] = key;
  }
  a->resize(kept);
}

// For a pattern made of one literal run between stars ("*admin*", one or
// more stars at each end, no "?" and only ASCII in the run), the run: such
// a pattern matches a value without "*" exactly when the value's bytes hold
// the run. (Without a "*" in the text the match is an ordinary glob; ASCII
// bytes decode to themselves and no other byte decodes to ASCII, so a run
// of code points is a run of bytes.) Empty for every other pattern.
std::string_view ContainedRun(std::string_view pattern) {
  std::size_t b = 0, e = pattern.size();
  while (b < e && pattern[b] == '*') ++b;
  while (e > b && pattern[e - 1] == '*') --e;
  if (b == 0 || e == pattern.size() || b == e) return {};
  for (std::size_t i = b; i < e; ++i) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (c >= 0x80 || c == '*' || c == '?') return {};
  }
  return pattern.substr(b, e - b);
}

// The subtree a key-prefix walk starts at: the pieces of prefix before its
// last ".", up to the first empty piece, joined again by ".".
std::string StartText(std::string_view prefix) {
  const std::size_t last_dot = prefix.rfind('.');
  if (last_dot == std::string_view::npos) return std::string();
  const std::string_view head = prefix.substr(0, last_dot);
  std::string start;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = head.find('.', pos);
    const std::string_view piece =
        head.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (piece.empty()) break;
    if (!start.empty()) start.push_back('.');
    start.append(piece);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return start;
}

// Byte-prefix filtering of keys agrees with WildcardMatch(key, prefix + "*")
// exactly when prefix decodes without any U+FFFD: every other code point has
// one encoding, so equal code points mean equal bytes.
bool PrefixIsExactBytes(std::string_view prefix) {
  for (std::size_t i = 0; i < prefix.size();) {
    char32_t cp;
    i += DecodeUtf8(prefix, i, &cp);
    if (cp == kReplacementChar) return false;
  }
  return true;
}

// Copies n bytes from src to dst; a key of 8 to 16 bytes, as most are,
// with two loads and stores that overlap in the middle instead of a call.
inline void CopyBytes(char* dst, const char* src, std::size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, src, sizeof(head));
    std::memcpy(&tail, src + n - 8, sizeof(tail));
    std::memcpy(dst, &head, sizeof(head));
    std::memcpy(dst + n - 8, &tail, sizeof(tail));
    return;
  }
  std::memcpy(dst, src, n);
}

// What becomes of the rows that pass the row test.
enum class RowUse {
  kKeep,   // kept for Finish, values read through the value cache
  kCount,  // counted; a value that no condition needs is never read, and
           // one that a condition tests is read through the cache
  kVisit,  // handed to a visitor past OFFSET, values read around the cache
};

// Collects the rows of the keys a key source offers; see the plan in the
// header. Returns false to stop the source.
class RowCollector {
 public:
  // visit is needed for RowUse::kVisit only.
  RowCollector(const Statement& st, Storage* storage, RowUse use,
               const std::function<bool(const RowView&)>* visit = nullptr)
      : st_(st), storage_(storage), count_only_(use == RowUse::kCount),
        visit_(use == RowUse::kVisit ? visit : nullptr) {
    // Rows whose test needs no value are decided as they come, and their
    // values read a batch at a time: the records of a batch are fetched
    // from memory side by side, and Query's cache work takes each shard's
    // lock once per batch.
    batched_ = !count_only_;
    for (const Condition& c : st.matches) {
      if (c.field == Field::kValue) batched_ = false;
    }
    if (st.limit > 0) {
      needed_ = st.offset > kMaxInt64 - st.limit ? kMaxInt64 : st.offset + st.limit;
      Expect(needed_);
    }
    for (std::size_t at = 0; at < st.matches.size() && at < kMaxRuns; ++at) {
      if (IsValueLike(st.matches[at])) runs_[at] = ContainedRun(st.matches[at].operand);
    }
  }

  // Makes room for up to n rows (fewer when a LIMIT stops the source
  // sooner), so that a result of known size is not grown step by step.
  void Expect(int64_t n) {
    if (count_only_) return;
    if (needed_ > 0 && needed_ < n) n = needed_;
    rows_.reserve(static_cast<std::size_t>(std::min<int64_t>(n, kMaxReservedRows)));
  }

  // Offers one key of the source: tests it at once when its values are
  // read in batches (see Batched), else as Visit. Returns false to stop the
  // source; Flush must follow the last Offer.
  bool Offer(std::string_view key, const IndexEntry& entry) {
    if (!batched_) return Visit(key, entry);
    if (stopped_) return false;
    for (const Condition& c : st_.matches) {
      const bool holds = c.field == Field::kKey ? keyHolds(c, key)
                                                : TestCommitIndex(c, entry.CommitIndex);
      if (!holds) return true;
    }
    ++collected_;
    if (parallel_ != nullptr) {
      parallel_->Add(key, entry);  // read and built by the workers
      return needed_ == 0 || collected_ < needed_;
    }
    // A visitor never sees the rows before OFFSET, so their values are
    // not read; Query reads them, as it always did, and drops them last.
    if (visit_ == nullptr || collected_ > st_.offset) {
      storage_->PrefetchValue(entry.ValueOffset);
      if (visit_ != nullptr) {
        if (key_used_ + key.size() > kKeyBytes) flush();
        if (key.size() > kKeyBytes) {
          visitRow(key, entry);  // too long to hold back
        } else {
          CopyBytes(key_bytes_ + key_used_, key.data(), key.size());
          pending_[pending_count_++] = Pending{entry.ValueOffset, entry.CommitIndex, key_used_, key.size()};
          key_used_ += key.size();
        }
      } else {
        QueryResult& row = rows_.emplace_back();
        row.Key.assign(key);
        row.CommitIndex = entry.CommitIndex;
        pending_[pending_count_++] = Pending{entry.ValueOffset, entry.CommitIndex, rows_.size() - 1, 0};
      }
      if (pending_count_ == (visit_ != nullptr ? kVisitBatch : kCachedBatch)) flush();
      if (collected_ == static_cast<int64_t>(ParallelRows::kFromRows) && visit_ == nullptr) {
        goParallel();
      }
    }
    return !stopped_ && (needed_ == 0 || collected_ < needed_);
  }

  // Reads the values of the rows Offer holds back and hands them on, and
  // ends the statement's batch insertion into the value cache.
  void Flush() {
    if (pending_count_ > 0) flush();
    if (parallel_ != nullptr) {
      parallel_->Finish(&rows_, &insertion_);
    } else {
      storage_->FinishBatchInsertion(&insertion_);
    }
  }

  // True when rows are decided without their values, which are then read a
  // batch at a time, so a source needs to prefetch none of them.
  bool Batched() const { return batched_; }

  bool Visit(std::string_view key, const IndexEntry& entry) {
    bool valLoaded = false;
    std::string valStr;
    for (std::size_t at = 0; at < st_.matches.size(); ++at) {
      const Condition& c = st_.matches[at];
      bool holds = true;
      switch (c.field) {
        case Field::kKey:
          holds = keyHolds(c, key);
          break;
        case Field::kValue:
          if (!valLoaded) {
            if (!readValue(entry, key, &valStr)) {
              holds = false;
              break;
            }
            valLoaded = true;
          }
          holds = valueHolds(at, readsAround() ? scratch_ : valStr);
          break;
        case Field::kCommitIndex:
          holds = TestCommitIndex(c, entry.CommitIndex);
          break;
      }
      if (!holds) return true;
    }
    ++collected_;
    if (visit_ != nullptr) {
      if (collected_ > st_.offset) {
        // A row without value conditions is visited even when its value
        // cannot be read; it then shows an empty value, as in Query.
        if (!valLoaded && !readValue(entry, key, &valStr)) scratch_.clear();
        if (!(*visit_)(RowView{key, scratch_, entry.CommitIndex})) return false;
      }
    } else if (!count_only_) {
      if (!valLoaded) {
        // A row without value conditions is collected even when its value
        // cannot be read; it then shows an empty value.
        readValue(entry, key, &valStr);
      }
      QueryResult& row = rows_.emplace_back();
      row.Key.assign(key);
      row.Value = std::move(valStr);
      row.CommitIndex = entry.CommitIndex;
    }
    return needed_ == 0 || collected_ < needed_;
  }

  // True when only the number of rows is wanted, so the order in which
  // the source offers keys cannot change the answer.
  bool CountsOnly() const { return count_only_; }

  // True when some row this collector may keep reads its value.
  bool ReadsValues() const {
    if (!count_only_) return true;
    for (const Condition& c : st_.matches) {
      if (c.field == Field::kValue) return true;
    }
    return false;
  }

  // The source offers only keys that begin with the first prefix_len bytes
  // of c's pattern, a prefix without wildcards followed by one "*".
  void WalkedPrefixOf(const Condition* c, std::size_t prefix_len) {
    walked_ = c;
    walked_prefix_ = prefix_len;
  }

  // The number of rows left after OFFSET and LIMIT.
  int64_t Count() const {
    int64_t n = collected_ > st_.offset ? collected_ - st_.offset : 0;
    if (st_.limit >= 0 && st_.limit < n) n = st_.limit;
    return n;
  }

  // The collected rows after OFFSET and LIMIT.
  std::vector<QueryResult> Finish() && {
    if (st_.offset > 0) {
      if (static_cast<uint64_t>(st_.offset) >= rows_.size()) return {};
      rows_.erase(rows_.begin(), rows_.begin() + st_.offset);
    }
    if (st_.limit >= 0 && static_cast<uint64_t>(st_.limit) < rows_.size()) {
      rows_.resize(static_cast<std::size_t>(st_.limit));
    }
    return std::move(rows_);
  }

 private:
  const Statement& st_;
  Storage* storage_;
  const bool count_only_;
  const Condition* walked_ = nullptr;
  std::size_t walked_prefix_ = 0;
  int64_t needed_ = 0;  // 0: no early stop
  int64_t collected_ = 0;
  std::vector<QueryResult> rows_;
  const std::function<bool(const RowView&)>* visit_;
  // A visited row's value, or the records of a batch of visited rows
  // (Storage::ReadValuesUncached), its capacity kept from row to row.
  std::string scratch_;
  // The statement's insertions into the value cache: a walk over a full
  // cache replaces the entries it made itself, not those point reads use.
  ValueCache::BatchInsertion insertion_;
  // Builds Query's rows once there are many (see goParallel); null before.
  std::unique_ptr<ParallelRows> parallel_;
  // By condition, for the first kMaxRuns: the run of a value "like"
  // pattern that is one run between stars (ContainedRun), else empty.
  static constexpr std::size_t kMaxRuns = 8;
  std::string_view runs_[kMaxRuns];

  // Rows held back for one batched read of their values: for a visitor,
  // the key's place in key_bytes_; for Query, the row's index in rows_.
  // (Plain fields: an array of them is left unset until used.)
  struct Pending {
    int64_t offset;
    uint64_t commit;
    std::size_t at;
    std::size_t key_size;
  };
  // A visitor's batch only has to cover the memory latency of its reads;
  // Query's batch is larger, so that each shard of the value cache gets
  // several of its rows per lock.
  static constexpr std::size_t kVisitBatch = Storage::kMaxUncachedBatch;
  static constexpr std::size_t kCachedBatch = Storage::kMaxReadBatch;
  bool batched_ = false;
  bool stopped_ = false;  // the visitor asked to stop
  // Held in place, so that a short walk (a LIMIT 10 page) allocates
  // nothing for them.
  static constexpr std::size_t kKeyBytes = 2048;
  Pending pending_[kCachedBatch];
  std::size_t pending_count_ = 0;
  char key_bytes_[kKeyBytes];
  std::size_t key_used_ = 0;

  // A key the prefix walk offered matches its own condition unless a "*"
  // follows the prefix, which the matcher may pair with the pattern's final
  // star.
  bool keyHolds(const Condition& c, std::string_view key) const {
    return (&c == walked_ && (key.size() <= walked_prefix_ || key[walked_prefix_] != '*')) ||
           TestKey(c, key);
  }

  // Reads key's value around the cache and hands the row to the visitor,
  // unless it asked to stop already.
  void visitRow(std::string_view key, const IndexEntry& entry) {
    if (stopped_) return;
    // A row whose value cannot be read shows an empty value, as in Query.
    if (!storage_->ReadValueUncached(entry.ValueOffset, key, &scratch_).ok()) scratch_.clear();
    if (!(*visit_)(RowView{key, scratch_, entry.CommitIndex})) stopped_ = true;
  }

  // Hands the rows still to come to worker threads when the walk may offer
  // many more, and threads can be had; the rows so far stay as they are.
  // Kept out of Offer's body, which runs once per row.
  [[gnu::noinline]] void goParallel() {
    if (needed_ > 0 && needed_ - collected_ < static_cast<int64_t>(ParallelRows::kChunkRows)) {
      return;
    }
    if (pending_count_ > 0) flush();
    const std::size_t workers = ParallelRows::WorkerCount();
    if (workers == 0) return;
    auto parallel = std::make_unique<ParallelRows>(storage_);
    if (parallel->Start(workers)) parallel_ = std::move(parallel);
  }

  void flush() {
    if (visit_ != nullptr) {
      int64_t offsets[kVisitBatch] = {};  // zeroed only to quiet g++'s -Wmaybe-uninitialized
      std::string_view keys[kVisitBatch];
      std::string_view values[kVisitBatch];
      bool read[kVisitBatch];
      const std::size_t n = pending_count_;
      for (std::size_t i = 0; i < n; ++i) {
        offsets[i] = pending_[i].offset;
        keys[i] = std::string_view(key_bytes_ + pending_[i].at, pending_[i].key_size);
      }
      storage_->ReadValuesUncached(offsets, keys, n, &scratch_, values, read);
      // A row whose value cannot be read shows an empty value, as in Query.
      for (std::size_t i = 0; i < n && !stopped_; ++i) {
        const RowView row{keys[i], read[i] ? values[i] : std::string_view(), pending_[i].commit};
        if (!(*visit_)(row)) stopped_ = true;
      }
      key_used_ = 0;
    } else {
      int64_t offsets[kCachedBatch];
      std::string_view keys[kCachedBatch];
      std::string values[kCachedBatch];
      bool read[kCachedBatch];
      const std::size_t n = pending_count_;
      for (std::size_t i = 0; i < n; ++i) {
        offsets[i] = pending_[i].offset;
        keys[i] = rows_[pending_[i].at].Key;
      }
      storage_->ReadValues(offsets, keys, n, values, read, &insertion_);
      // A row whose value cannot be read is kept with an empty value.
      for (std::size_t i = 0; i < n; ++i) {
        if (read[i]) rows_[pending_[i].at].Value = std::move(values[i]);
      }
    }
    pending_count_ = 0;
  }

  // The test of value condition at (of st_.matches) on value: a search for
  // the run of a "*run*" pattern where that gives the matcher's answer.
  bool valueHolds(std::size_t at, std::string_view value) const {
    const std::string_view run = at < kMaxRuns ? runs_[at] : std::string_view();
    if (!run.empty() && value.find('*') == std::string_view::npos) {
      return value.find(run) != std::string_view::npos;
    }
    return TestValue(st_.matches[at], value);
  }

  // A visitor (Scan) reads values into scratch_ around the value cache;
  // Query and Count read them through it, by the cache's rules.
  bool readsAround() const { return visit_ != nullptr; }

  // Reads the value of key's record: into *value through the value cache,
  // or, when reading around it, into scratch_. False when unreadable.
  bool readValue(const IndexEntry& entry, std::string_view key, std::string* value) {
    if (readsAround()) return storage_->ReadValueUncached(entry.ValueOffset, key, &scratch_).ok();
    Result<std::string> read = storage_->ReadValue(entry.ValueOffset, key, &insertion_);
    if (!read.ok()) return false;
    *value = std::move(*read);
    return true;
  }
};

// Runs the plan of the header, from step 3 on, into collector (a
// statement without a `key =` condition).
void RunSources(const QuerySources& src, const Statement& st, RowCollector& collector);

void Run(const QuerySources& src, const Statement& st, RowCollector& collector) {
  RunSources(src, st, collector);
  collector.Flush();
}

void RunSources(const QuerySources& src, const Statement& st, RowCollector& collector) {
  auto visit = [&collector](std::string_view key, const IndexEntry& entry) {
    return collector.Offer(key, entry);
  };
  // A walk whose rows read values starts loading their records a few keys
  // early, so that value reads do not wait for memory one after another.
  const AheadCallback prefetch = [storage = src.storage](const IndexEntry& entry) {
    storage->PrefetchValue(entry.ValueOffset);
  };
  const AheadCallback* ahead =
      collector.ReadsValues() && !collector.Batched() ? &prefetch : nullptr;

  if (src.ftIndex != nullptr && src.ftIndexComplete) {
    std::size_t narrowing = 0;
    for (const Condition& c : st.matches) {
      if (IsValueLike(c) && PatternNarrows(c.operand)) ++narrowing;
    }
    if (narrowing > 0) {
      // A count takes its candidates in any order (the number of rows
      // does not depend on it), unless two searches must be intersected.
      const bool sorted = !collector.CountsOnly() || narrowing > 1;
      FullTextIndex::FoundKeys found;
      FullTextIndex::FoundKeys more;
      bool first = true;
      for (const Condition& c : st.matches) {
        if (!IsValueLike(c) || !PatternNarrows(c.operand)) continue;
        if (!src.ftIndex->SearchKeys(c.operand, sorted, first ? &found : &more)) return;
        if (!first) IntersectInPlace(&found.keys, more.keys);
        first = false;
      }
      const std::vector<std::string_view>& candidates = found.keys;
      collector.Expect(static_cast<int64_t>(candidates.size()));
      // Candidates are in byte order of whole keys; keys no longer stored
      // are passed over. No index lock is held while a row is tested.
      // Candidates are looked up a batch at a time, so that the lookups'
      // cache misses overlap, and the records of the found ones are
      // prefetched before the first of them is tested. A lookup made for a
      // candidate that is never tested changes nothing.
      constexpr std::size_t kBatch = 64;
      IndexEntry entries[kBatch];
      bool found_at[kBatch];
      for (std::size_t begin = 0; begin < candidates.size(); begin += kBatch) {
        const std::size_t n = std::min(kBatch, candidates.size() - begin);
        src.index->GetBatch(&candidates[begin], n, entries, found_at);
        for (std::size_t i = 0; i < n; ++i) {
          if (found_at[i]) src.storage->PrefetchValue(entries[i].ValueOffset);
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (found_at[i] && !visit(candidates[begin + i], entries[i])) return;
        }
      }
      return;
    }
  } else if (src.ftIndex == nullptr) {
    for (const Condition& c : st.matches) {
      if (IsValueLike(c)) return;
    }
  }

  for (const Condition& c : st.matches) {
    if (c.field != Field::kKey || c.op != Op::kLike) continue;
    const std::string_view pattern = c.operand;
    if (pattern.empty() || pattern.back() != '*') continue;
    const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    if (prefix.find_first_of("*?") != std::string_view::npos) continue;
    // Keys that do not begin with prefix fail this condition in the row
    // test, so leaving them out changes no result; it lets the walk seek
    // straight to the first key it needs.
    if (PrefixIsExactBytes(prefix)) {
      collector.WalkedPrefixOf(&c, prefix.size());
      src.index->WalkKeysWithPrefix(prefix, visit, ahead);
    } else {
      src.index->WalkPrefix(StartText(prefix), visit, ahead);
    }
    return;
  }

  src.index->WalkPrefix("", visit, ahead);
  return;
}

// The statement read from sql. A thread that runs the same text again, as
// a program repeating one query does, reuses the statement it read last;
// reading is a pure function of the text, so this changes no answer.
const Statement& ReadStatement(std::string_view sql) {
  constexpr std::size_t kMaxKeptText = 1024;  // longer texts are read anew
  struct Last {
    std::string sql;
    Statement st;
    bool valid = false;
  };
  thread_local Last last;
  if (last.valid && last.sql == sql) return last.st;
  last.valid = false;
  ParseStatement(sql, &last.st);
  if (sql.size() <= kMaxKeptText) {
    last.sql.assign(sql);
    last.valid = true;
  }
  return last.st;
}

// The value read of a `key =` lookup for Query and Count: through the value
// cache, as every value read of theirs.
auto CachedReader(const QuerySources& src) {
  return [&src](int64_t offset, std::string_view key, std::string* out) {
    Result<std::string> got = src.storage->ReadValue(offset, key);
    if (got.ok()) *out = std::move(*got);
    return got.ok();
  };
}

}  // namespace

Result<std::vector<QueryResult>> ExecuteQuery(const QuerySources& src, std::string_view sql) {
  const Statement& st = ReadStatement(sql);
  if (st.matches.empty()) return Status::InvalidArgument("invalid query");
  if (const Condition* eq = FindKeyEquality(st)) {
    std::vector<QueryResult> rows;
    std::string value;
    IndexEntry entry;
    const auto read = CachedReader(src);
    if (LookUpKey(src, st, *eq, read, &value, &entry)) {
      rows.reserve(1);
      rows.push_back(QueryResult{std::string(eq->operand), std::move(value), entry.CommitIndex});
    }
    return rows;
  }
  RowCollector collector(st, src.storage, RowUse::kKeep);
  Run(src, st, collector);
  return std::move(collector).Finish();
}

Result<int64_t> CountQuery(const QuerySources& src, std::string_view sql) {
  const Statement& st = ReadStatement(sql);
  if (st.matches.empty()) return Status::InvalidArgument("invalid query");
  if (const Condition* eq = FindKeyEquality(st)) {
    std::string value;
    IndexEntry entry;
    const auto read = CachedReader(src);
    return int64_t{LookUpKey(src, st, *eq, read, &value, &entry) ? 1 : 0};
  }
  RowCollector collector(st, src.storage, RowUse::kCount);
  Run(src, st, collector);
  return collector.Count();
}

Status ScanQuery(const QuerySources& src, std::string_view sql,
                 const std::function<bool(const RowView&)>& visit) {
  // A copy: the visitor may run other statements on this thread, which
  // replace the one ReadStatement keeps.
  const Statement st = ReadStatement(sql);
  if (st.matches.empty()) return Status::InvalidArgument("invalid query");
  if (const Condition* eq = FindKeyEquality(st)) {
    std::string value;
    IndexEntry entry;
    const auto read = [&src](int64_t offset, std::string_view key, std::string* out) {
      return src.storage->ReadValueUncached(offset, key, out).ok();
    };
    if (LookUpKey(src, st, *eq, read, &value, &entry)) {
      if (src.releaseBeforeVisit) src.releaseBeforeVisit();
      visit(RowView{eq->operand, value, entry.CommitIndex});
    }
    return Status::OK();
  }
  RowCollector collector(st, src.storage, RowUse::kVisit, &visit);
  Run(src, st, collector);
  return Status::OK();
}

}  // namespace db
