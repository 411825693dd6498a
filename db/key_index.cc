#include "db/key_index.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace db {

namespace {

// A walk hands the entries of the base's keys this many ahead of the one it
// visits to the AheadCallback.
constexpr std::size_t kBaseAhead = 8;

// A number no other KeyIndex of the process has, ever.
uint64_t NewId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

KeyIndex::KeyIndex(TreeLocking locking)
    : delta_(NewSegmentTree(locking)), own_lock_(false), locking_(locking), id_(NewId()) {}

KeyIndex::KeyIndex(TreeLocking locking, const FrozenKeys& base, std::shared_ptr<const void> mapping)
    : base_(base),
      mapping_(std::move(mapping)),
      own_lock_(locking == TreeLocking::kSelf && !base.empty()),
      locking_(locking),
      id_(NewId()) {
  delta_ = NewSegmentTree(own_lock_ ? TreeLocking::kCaller : locking);
  if (!base_.empty()) {
    void* bits = std::calloc((base_.size() + 63) / 64, sizeof(uint64_t));
    if (bits == nullptr) throw std::bad_alloc();
    replaced_.reset(static_cast<uint64_t*>(bits));
  }
}

KeyIndex::~KeyIndex() = default;

FrozenKeys::Selection KeyIndex::selectRun(std::string_view prefix, bool subtree) const {
  constexpr std::size_t kMaxKeptPrefix = 256;  // longer prefixes are searched anew
  struct Last {
    uint64_t index = 0;  // no index has id 0
    bool subtree = false;
    std::string prefix;
    FrozenKeys::Selection run;
  };
  thread_local Last last;
  if (last.index == id_ && last.subtree == subtree && last.prefix == prefix) return last.run;
  FrozenKeys::Selection run = subtree ? base_.SelectSubtree(prefix) : base_.SelectPrefix(prefix);
  if (prefix.size() <= kMaxKeptPrefix) {
    last.index = 0;  // unset until the copy below is whole
    last.prefix.assign(prefix);
    last.subtree = subtree;
    last.run = run;
    last.index = id_;
  }
  return run;
}

std::unique_ptr<KeyIndex> NewKeyIndex(TreeLocking locking) {
  return std::make_unique<KeyIndex>(locking);
}

std::shared_lock<BiasedSharedMutex> KeyIndex::lockShared() const {
  if (!own_lock_) return {};
  return std::shared_lock<BiasedSharedMutex>(mu_);
}

std::unique_lock<BiasedSharedMutex> KeyIndex::lockExclusive() const {
  if (!own_lock_) return {};
  return std::unique_lock<BiasedSharedMutex>(mu_);
}

std::shared_lock<BiasedSharedMutex> KeyIndex::lockForWalk() const {
  if (!own_lock_) return {};  // the delta's walk ends a load itself
  std::shared_lock<BiasedSharedMutex> lock(mu_);
  while (bulk_loading_) {
    lock.unlock();
    {
      std::unique_lock<BiasedSharedMutex> exclusive(mu_);
      if (bulk_loading_) delta_->EndBulkLoad();
      bulk_loading_ = false;
    }
    lock.lock();
  }
  return lock;
}

bool KeyIndex::findInBase(std::string_view key, std::size_t* i) const {
  return !base_.empty() && base_.Find(key, i) && !replaced(*i);
}

void KeyIndex::markReplaced(std::size_t i) {
  replaced_[i / 64] |= uint64_t{1} << (i % 64);
  ++replaced_count_;
}

void KeyIndex::replaceInBase(std::string_view key) {
  std::size_t i;
  if (findInBase(key, &i)) markReplaced(i);
}

void KeyIndex::Insert(std::string_view key, const IndexEntry& entry) {
  if (base_.empty()) return delta_->Insert(key, entry);
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  delta_->Insert(key, entry);
  // Only once the delta holds the key, so that a failed insert hides
  // nothing.
  replaceInBase(key);
}

bool KeyIndex::ReserveInsert(std::string_view key) {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  bulk_loading_ = false;
  return delta_->ReserveInsert(key);
}

bool KeyIndex::ReserveInserts(const std::string_view* keys, std::size_t n, bool* stored,
                              IndexEntry* current, InsertPlace* places) {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  bulk_loading_ = false;
  if (!delta_->ReserveInserts(keys, n, stored, current, places)) return false;
  if (base_.empty()) return true;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at;
    if (!stored[i] && findInBase(keys[i], &at)) {
      stored[i] = true;
      current[i] = base_.entry(at);
    }
  }
  return true;
}

std::size_t KeyIndex::InsertBatch(const std::string_view* keys, const IndexEntry* entries,
                                  std::size_t n, const InsertPlace* places) {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  bulk_loading_ = false;
  const std::size_t done = delta_->InsertBatch(keys, entries, n, places);
  if (!base_.empty()) {
    for (std::size_t i = 0; i < done; ++i) replaceInBase(keys[i]);
  }
  return done;
}

void KeyIndex::DropReservations(const std::string_view* keys, std::size_t n) {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  delta_->DropReservations(keys, n);
}

void KeyIndex::BeginBulkLoad() {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  delta_->BeginBulkLoad();
  bulk_loading_ = true;
}

void KeyIndex::EndBulkLoad() {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  delta_->EndBulkLoad();
  bulk_loading_ = false;
}

bool KeyIndex::getMerged(std::string_view key, IndexEntry* entry) const {
  std::shared_lock<BiasedSharedMutex> lock = lockShared();
  if (delta_->Get(key, entry)) return true;
  std::size_t i;
  if (!findInBase(key, &i)) return false;
  *entry = base_.entry(i);
  return true;
}

template <typename Key>
void KeyIndex::getBatchOf(const Key* keys, std::size_t n, IndexEntry* entries, bool* found) const {
  std::shared_lock<BiasedSharedMutex> lock = lockShared();
  delta_->GetBatch(keys, n, entries, found);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t at;
    if (!found[i] && findInBase(keys[i], &at)) {
      found[i] = true;
      entries[i] = base_.entry(at);
    }
  }
}

void KeyIndex::GetBatch(const std::string* keys, std::size_t n, IndexEntry* entries,
                        bool* found) const {
  getBatchOf(keys, n, entries, found);
}

void KeyIndex::GetBatch(const std::string_view* keys, std::size_t n, IndexEntry* entries,
                        bool* found) const {
  getBatchOf(keys, n, entries, found);
}

bool KeyIndex::Delete(std::string_view key) {
  if (base_.empty()) return delta_->Delete(key);
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  // A key the delta holds has its base entry replaced already.
  if (delta_->Delete(key)) return true;
  std::size_t i;
  if (!findInBase(key, &i)) return false;
  markReplaced(i);
  return true;
}

template <typename DeltaWalk>
void KeyIndex::mergedWalk(const FrozenKeys::Selection& run, std::size_t first, std::size_t last,
                          const DeltaWalk& walk_delta, const VisitCallback& callback,
                          const AheadCallback* ahead) const {
  // The base's entries [next, last) are left to visit; last comes down to
  // the first entry that run does not select once that is met.
  std::size_t next = first;
  std::size_t hinted = next;  // the base entries before it went to ahead
  bool stopped = false;
  // Visits the base's live keys from next on that come before *before in
  // walk order (all of them when before is null); false when the callback
  // asked to stop. A key the delta holds too is replaced in the base.
  auto visit_base = [&](const std::string_view* before) {
    for (; next < last; ++next) {
      if (replaced(next)) continue;
      const std::string_view key = base_.key(next);
      if (!run.Holds(key)) {
        last = next;
        break;
      }
      if (before != nullptr && CompareWalkOrder(key, *before) >= 0) return true;
      if (ahead != nullptr) {
        for (const std::size_t upto = std::min(last, next + kBaseAhead); hinted < upto; ++hinted) {
          if (hinted <= next || (!replaced(hinted) && run.Holds(base_.key(hinted)))) {
            (*ahead)(base_.entry(hinted));
          }
        }
      }
      if (!callback(key, base_.entry(next))) return false;
    }
    return true;
  };
  // The delta's callback holds one pointer, so that the std::function made
  // of it keeps it in place instead of on the heap: a page of rows then
  // allocates nothing here.
  struct Merge {
    decltype(visit_base)* base;
    const VisitCallback* callback;
    bool* stopped;
  } merge{&visit_base, &callback, &stopped};
  walk_delta([m = &merge](std::string_view key, const IndexEntry& entry) {
    *m->stopped = !(*m->base)(&key) || !(*m->callback)(key, entry);
    return !*m->stopped;
  });
  if (!stopped) visit_base(nullptr);
}

void KeyIndex::WalkPrefix(std::string_view prefix, const VisitCallback& callback,
                          const AheadCallback* ahead) const {
  if (base_.empty()) return delta_->WalkPrefix(prefix, callback, ahead);
  std::shared_lock<BiasedSharedMutex> lock = lockForWalk();
  const FrozenKeys::Selection run = selectRun(prefix, /*subtree=*/true);
  mergedWalk(
      run, run.first, base_.size(),
      [&](const VisitCallback& merged) { delta_->WalkPrefix(prefix, merged, ahead); }, callback,
      ahead);
}

void KeyIndex::WalkKeysWithPrefix(std::string_view prefix, const VisitCallback& callback,
                                  const AheadCallback* ahead) const {
  if (base_.empty()) return delta_->WalkKeysWithPrefix(prefix, callback, ahead);
  std::shared_lock<BiasedSharedMutex> lock = lockForWalk();
  const FrozenKeys::Selection run = selectRun(prefix, /*subtree=*/false);
  mergedWalk(
      run, run.first, base_.size(),
      [&](const VisitCallback& merged) { delta_->WalkKeysWithPrefix(prefix, merged, ahead); },
      callback, ahead);
}

bool KeyIndex::CutWalk(std::string_view prefix, bool subtree, std::size_t min_keys,
                       std::size_t max_pieces, WalkCuts* cuts) const {
  if (locking_ != TreeLocking::kCaller || max_pieces < 2) return false;
  cuts->prefix.assign(prefix);
  cuts->subtree = subtree;
  cuts->segments.clear();
  cuts->base_at.clear();
  // The key of the node the walk starts at, and whether that is the root,
  // whose children's keys are their segments alone.
  std::string head;
  bool at_root;
  if (subtree) {
    cuts->run = selectRun(prefix, subtree);  // its stem is that key
    head = cuts->run.stem;
    at_root = head.empty();
  } else {
    const std::size_t dot = prefix.rfind('.');
    at_root = dot == std::string_view::npos;
    if (!at_root) head.assign(prefix.substr(0, dot));
    cuts->run = selectRun(prefix, subtree);
  }
  const std::size_t delta_children =
      delta_->SpreadWalk(prefix, subtree, max_pieces - 1, &cuts->segments);
  const std::size_t base_end = base_.empty() ? 0 : base_.End(cuts->run);
  const std::size_t base_keys = base_end - std::min(base_end, cuts->run.first);
  if (delta_children + base_keys < min_keys) return false;
  if (base_keys > delta_children) {
    // The base holds most of the walk: it is cut where its run is, evenly.
    // A cut at the run's first child would leave the first piece empty.
    cuts->segments.clear();
    const std::size_t skip = at_root ? 0 : head.size() + 1;
    std::string_view first_child;
    for (std::size_t i = 0; i < max_pieces; ++i) {
      const std::string_view key = base_.key(cuts->run.first + i * base_keys / max_pieces);
      if (key.size() < skip) continue;  // the start node's own key
      const std::string_view rest = key.substr(skip);
      const std::string_view segment = rest.substr(0, rest.find('.'));
      if (i == 0) {
        first_child = segment;
      } else if (segment > first_child) {
        cuts->segments.emplace_back(segment);
      }
    }
  }
  std::sort(cuts->segments.begin(), cuts->segments.end());
  cuts->segments.erase(std::unique(cuts->segments.begin(), cuts->segments.end()),
                       cuts->segments.end());
  if (cuts->segments.empty()) return false;
  cuts->base_at.push_back(cuts->run.first);
  if (!base_.empty()) {
    std::string child_key = head;
    if (!at_root) child_key.push_back('.');
    const std::size_t child_at = child_key.size();
    for (const std::string& segment : cuts->segments) {
      child_key.resize(child_at);
      child_key.append(segment);
      cuts->base_at.push_back(std::max(base_.LowerBound(child_key), cuts->base_at.back()));
    }
  } else {
    cuts->base_at.resize(cuts->pieces(), 0);
  }
  cuts->base_at.push_back(std::max(base_end, cuts->base_at.back()));
  return true;
}

void KeyIndex::WalkPiece(const WalkCuts& cuts, std::size_t piece,
                         const VisitCallback& callback) const {
  const bool first = piece == 0;
  const std::string_view from = first ? std::string_view() : cuts.segments[piece - 1];
  std::string_view until_segment;
  const std::string_view* until = nullptr;
  if (piece < cuts.segments.size()) {
    until_segment = cuts.segments[piece];
    until = &until_segment;
  }
  auto walk_delta = [&](const VisitCallback& visit) {
    delta_->WalkChildren(cuts.prefix, cuts.subtree, first, from, until, visit);
  };
  if (base_.empty()) return walk_delta(callback);
  mergedWalk(cuts.run, cuts.base_at[piece], cuts.base_at[piece + 1], walk_delta, callback, nullptr);
}

template <typename Read>
auto KeyIndex::readMakingPending(const Read& read) const {
  std::shared_lock<BiasedSharedMutex> lock = lockShared();
  if (own_lock_ && bulk_loading_) {
    // The delta makes its held-back inserts first, a change.
    lock.unlock();
    std::unique_lock<BiasedSharedMutex> exclusive = lockExclusive();
    return read();
  }
  return read();
}

int64_t KeyIndex::Size() const {
  return readMakingPending(
      [this] { return static_cast<int64_t>(base_.size() - replaced_count_) + delta_->Size(); });
}

std::size_t KeyIndex::ApproximateMemoryUsage() const {
  return readMakingPending([this] {
    return delta_->ApproximateMemoryUsage() + (base_.size() + 63) / 64 * sizeof(uint64_t);
  });
}

bool KeyIndex::InsertAllocatesNothing(std::string_view key) const {
  std::shared_lock<BiasedSharedMutex> lock = lockShared();
  IndexEntry entry;
  return delta_->Get(key, &entry);
}

}  // namespace db
