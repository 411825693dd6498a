#include "db/segment_tree.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "db/segment_node.h"

namespace db {

namespace {

// How many siblings before its visit a walk hands a key's entry to its
// AheadCallback: close enough that the sibling's node, prefetched earlier,
// is cached, far enough that what the caller loads arrives in time.
constexpr std::size_t kAheadDistance = 4;

// A key's first segment, looked up among the root's children: for a flat
// key it is the whole key, and the root's table is where a large tree's
// lookups miss the cache.
std::string_view FirstSegment(std::string_view key) { return key.substr(0, key.find('.')); }

// Cuts a text at every "."; n dots give n + 1 parts, empty parts included.
class SegmentSplitter {
 public:
  explicit SegmentSplitter(std::string_view text) : rest_(text) {}

  bool Next(std::string_view* part) {
    if (done_) return false;
    const std::size_t dot = rest_.find('.');
    if (dot == std::string_view::npos) {
      *part = rest_;
      done_ = true;
    } else {
      *part = rest_.substr(0, dot);
      rest_.remove_prefix(dot + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// One frame of a walk per node whose children are being walked; path_size
// is the length of that node's key in the walk's path.
struct Frame {
  const segmentNode* node = nullptr;
  ChildCursor cursor;
  std::size_t path_size = 0;
};

// The frames of a walk: the first kInline in place, so that a walk of keys
// with few segments (nearly every walk) allocates nothing; deeper ones
// spill to the heap.
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  Frame& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void push_back(const Frame& frame) {
    if (size_ < kInline) {
      inline_[size_] = frame;
    } else {
      spill_.push_back(frame);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 8;
  Frame inline_[kInline];
  std::vector<Frame> spill_;
  std::size_t size_ = 0;
};

}  // namespace

SegmentTree::SegmentTree(TreeLocking locking)
    : arena_(std::make_unique<NodeArena>()), locking_(locking) {
  root = NewNode(std::string_view(), arena_.get());
}

SegmentTree::~SegmentTree() {
  // Nodes and small arrays live in the arena and need no destructor, so the
  // teardown releases the hashed tables and then the arena: no node is
  // read, where visiting each would miss the cache once per key.
  static_assert(std::is_trivially_destructible_v<segmentNode>);
  ForgetAllTables(arena_.get());
}

void SegmentTree::Insert(std::string_view key, const IndexEntry& entry) {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  if (!bulk_loading_) {
    insertLocked(key, entry);
    return;
  }
  if (pending_.size() < kPendingBatch) pending_.resize(kPendingBatch);
  PendingInsert& waiting = pending_[pending_count_++];
  waiting.key.assign(key);
  waiting.entry = entry;
  PrefetchChild(root, FirstSegment(key));
  if (pending_count_ == kPendingBatch) flushPendingLocked();
}

void SegmentTree::insertLocked(std::string_view key, const IndexEntry& entry) const {
  insertAtLocked(key, InsertPlace{root, 0}, entry);
}

void SegmentTree::insertAtLocked(std::string_view key, const InsertPlace& place,
                                 const IndexEntry& entry) const {
  segmentNode* node = makePathLocked(key, place);
  if (!node->has_leaf()) {
    node->set_has_leaf(true);
    ++size;
  }
  node->leaf = entry;
}

segmentNode* SegmentTree::makePathLocked(std::string_view key, const InsertPlace& place) const {
  segmentNode* node = place.node;
  if (place.rest != InsertPlace::kWhole) {
    SegmentSplitter parts(key.substr(place.rest));
    std::string_view part;
    bool added = false;
    while (parts.Next(&part)) {
      // Below a node just made there is nothing to look up.
      if (added) {
        segmentNode* child = NewNode(part, arena_.get());
        AddChild(node, child, arena_.get());
        node = child;
      } else {
        node = FindOrAddChild(node, part, arena_.get(), &added);
      }
    }
  }
  return node;
}

bool SegmentTree::startReservingLocked() {
  // A reservation looks its keys up, which needs the inserts a bulk load
  // holds back applied, so the load ends first; what an earlier
  // reservation kept and did not use is dropped.
  if (bulk_loading_) {
    try {
      endBulkLoadLocked();
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  arena_->DropSpares();
  return true;
}

bool SegmentTree::ReserveInsert(std::string_view key) {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  if (!startReservingLocked()) return false;
  bool stored = false;
  IndexEntry current;
  const bool reserved = reserveLocked(key, &stored, &current);
  arena_->KeepReserved();
  return reserved;
}

bool SegmentTree::reserveLocked(std::string_view key, bool* stored, IndexEntry* current) {
  segmentNode* node = root;
  SegmentSplitter parts(key);
  std::string_view part;
  bool missing = false;
  while (!missing && parts.Next(&part)) {
    segmentNode* child = FindChild(node, part);
    if (child == nullptr) {
      missing = true;
    } else {
      node = child;
    }
  }
  *stored = !missing && node->has_leaf();
  *current = *stored ? node->leaf : IndexEntry();
  if (!missing) return true;  // only the entry changes
  // part is the first missing segment: node gains one child, and every
  // segment from part on gets a new node.
  bool reserved = ReserveChild(node, arena_.get());
  do {
    reserved = reserved && arena_->Reserve(NodeBytes(part.size()));
  } while (reserved && parts.Next(&part));
  return reserved;
}

namespace {

// Keys a batched lookup fetches ahead of one another: enough that their
// cache misses overlap, few enough that the first fetched are still cached
// when their turn comes.
constexpr std::size_t kLookupGroup = 16;

}  // namespace

bool SegmentTree::ReserveInserts(const std::string_view* keys, std::size_t n, bool* stored,
                                 IndexEntry* current, InsertPlace* places) {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  if (!startReservingLocked()) return false;
  // Each key's path is made now, its last node without an entry, so that
  // the inserts have only entries to set: one probe per new segment finds
  // and adds it, where setting memory aside and adding later would probe
  // twice. A node without an entry is no key to any reader.
  std::size_t made = 0;
  try {
    for (std::size_t begin = 0; begin < n; begin += kLookupGroup) {
      const std::size_t end = std::min(n, begin + kLookupGroup);
      for (std::size_t i = begin; i < end; ++i) PrefetchChild(root, FirstSegment(keys[i]));
      for (std::size_t i = begin; i < end; ++i) PrefetchChildNode(root, FirstSegment(keys[i]));
      for (; made < end; ++made) {
        segmentNode* node = makePathLocked(keys[made], InsertPlace{root, 0});
        stored[made] = node->has_leaf();
        current[made] = stored[made] ? node->leaf : IndexEntry();
        if (places != nullptr) places[made] = InsertPlace{node, InsertPlace::kWhole};
      }
    }
  } catch (const std::bad_alloc&) {
    // keys[made] may have part of its path; it goes with the others.
    for (std::size_t i = std::min(n, made + 1); i-- > 0;) removeLocked(keys[i], /*entry=*/false);
    return false;
  }
  return true;
}

void SegmentTree::DropReservations(const std::string_view* keys, std::size_t n) {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  // No held-back insert of a bulk load is made first, which could fail: a
  // node pruned beneath one is made again with it.
  for (std::size_t i = n; i-- > 0;) removeLocked(keys[i], /*entry=*/false);
}

std::size_t SegmentTree::InsertBatch(const std::string_view* keys, const IndexEntry* entries,
                                     std::size_t n, const InsertPlace* places) {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  std::size_t done = 0;
  try {
    endBulkLoadLocked();
    if (places != nullptr) {
      // The reservation found or made every key's node; what is left is
      // its entry (or, for a place higher up the path, the probe among the
      // children of its node). Both are fetched a few keys ahead, as the
      // lookups were: the reservation's fetches are mostly out of the
      // cache again by now.
      for (std::size_t begin = 0; begin < n; begin += kLookupGroup) {
        const std::size_t end = std::min(n, begin + kLookupGroup);
        for (std::size_t i = begin; i < end; ++i) {
          const InsertPlace& place = places[i];
          if (place.rest == InsertPlace::kWhole) {
            __builtin_prefetch(place.node);
          } else {
            PrefetchChild(place.node, FirstSegment(keys[i].substr(place.rest)));
          }
        }
        for (; done < end; ++done) insertAtLocked(keys[done], places[done], entries[done]);
      }
      return done;
    }
    for (std::size_t begin = 0; begin < n; begin += kLookupGroup) {
      const std::size_t end = std::min(n, begin + kLookupGroup);
      for (std::size_t i = begin; i < end; ++i) PrefetchChild(root, FirstSegment(keys[i]));
      for (std::size_t i = begin; i < end; ++i) PrefetchChildNode(root, FirstSegment(keys[i]));
      for (; done < end; ++done) insertLocked(keys[done], entries[done]);
    }
  } catch (const std::bad_alloc&) {
    // keys[done] may now be stored without an entry, as after a failed
    // Insert; it is not counted.
  }
  return done;
}

void SegmentTree::flushPendingLocked() const {
  const std::size_t count = pending_count_;
  std::size_t done = 0;
  try {
    for (; done < count; ++done) insertLocked(pending_[done].key, pending_[done].entry);
  } catch (...) {
    // The insert that ran out of memory is given up, as a lone Insert
    // would be; those after it still wait.
    std::rotate(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done + 1),
                pending_.begin() + static_cast<std::ptrdiff_t>(count));
    pending_count_ = count - done - 1;
    throw;
  }
  pending_count_ = 0;
}

const IndexEntry* SegmentTree::findPending(std::string_view key) const {
  for (std::size_t i = pending_count_; i > 0; --i) {
    if (pending_[i - 1].key == key) return &pending_[i - 1].entry;
  }
  return nullptr;
}

std::shared_lock<BiasedSharedMutex> SegmentTree::lockShared() const {
  if (locking_ == TreeLocking::kCaller) return {};
  return std::shared_lock<BiasedSharedMutex>(mu);
}

std::unique_lock<BiasedSharedMutex> SegmentTree::lockExclusive() const {
  if (locking_ == TreeLocking::kCaller) return {};
  return std::unique_lock<BiasedSharedMutex>(mu);
}

std::shared_lock<BiasedSharedMutex> SegmentTree::lockWithoutPending() const {
  if (locking_ == TreeLocking::kCaller) {
    // Inserts wait only during a bulk load, when the owner lets no other
    // thread use the tree.
    if (pending_count_ > 0) flushPendingLocked();
    return {};
  }
  std::shared_lock<BiasedSharedMutex> lock(mu);
  while (pending_count_ > 0) {
    lock.unlock();
    {
      std::unique_lock<BiasedSharedMutex> exclusive(mu);
      flushPendingLocked();
    }
    lock.lock();
  }
  return lock;
}

void SegmentTree::BeginBulkLoad() {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  bulk_loading_ = true;
  arena_->SetDeferOrder(true);
}

void SegmentTree::EndBulkLoad() {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  endBulkLoadLocked();
}

void SegmentTree::endBulkLoadLocked() const {
  if (!bulk_loading_) return;
  flushPendingLocked();
  OrderDeferredTables(arena_.get());
  arena_->SetDeferOrder(false);
  bulk_loading_ = false;
}

std::shared_lock<BiasedSharedMutex> SegmentTree::lockForWalk() const {
  if (locking_ == TreeLocking::kCaller) {
    endBulkLoadLocked();  // as above
    return {};
  }
  std::shared_lock<BiasedSharedMutex> lock(mu);
  // Another thread may begin a new load between the two locks; hence the
  // loop.
  while (bulk_loading_) {
    lock.unlock();
    {
      std::unique_lock<BiasedSharedMutex> exclusive(mu);
      endBulkLoadLocked();
    }
    lock.lock();
  }
  return lock;
}

bool SegmentTree::Get(std::string_view key, IndexEntry* entry) const {
  std::shared_lock<BiasedSharedMutex> lock = lockShared();
  return getLocked(key, entry);
}

bool SegmentTree::getLocked(std::string_view key, IndexEntry* entry) const {
  if (const IndexEntry* waiting = findPending(key)) {
    *entry = *waiting;
    return true;
  }
  const segmentNode* node = root;
  SegmentSplitter parts(key);
  std::string_view part;
  while (node != nullptr && parts.Next(&part)) node = FindChild(node, part);
  if (node == nullptr || !node->has_leaf()) {
    *entry = IndexEntry();
    return false;
  }
  *entry = node->leaf;
  return true;
}

void SegmentTree::GetBatch(const std::string* keys, std::size_t n, IndexEntry* entries,
                           bool* found) const {
  getBatchOf(keys, n, entries, found);
}

void SegmentTree::GetBatch(const std::string_view* keys, std::size_t n, IndexEntry* entries,
                           bool* found) const {
  getBatchOf(keys, n, entries, found);
}

template <typename Key>
void SegmentTree::getBatchOf(const Key* keys, std::size_t n, IndexEntry* entries,
                             bool* found) const {
  constexpr std::size_t kGroup = 16;
  std::shared_lock<BiasedSharedMutex> lock = lockShared();
  for (std::size_t begin = 0; begin < n; begin += kGroup) {
    const std::size_t end = std::min(n, begin + kGroup);
    for (std::size_t i = begin; i < end; ++i) PrefetchChild(root, FirstSegment(keys[i]));
    for (std::size_t i = begin; i < end; ++i) PrefetchChildNode(root, FirstSegment(keys[i]));
    for (std::size_t i = begin; i < end; ++i) found[i] = getLocked(keys[i], &entries[i]);
  }
}

bool SegmentTree::Delete(std::string_view key) {
  std::unique_lock<BiasedSharedMutex> lock = lockExclusive();
  flushPendingLocked();
  return removeLocked(key, /*entry=*/true);
}

bool SegmentTree::removeLocked(std::string_view key, bool entry) {
  // The path from the root: its first kKept levels in place, so that a
  // delete of an ordinary key allocates nothing, deeper ones in deeper.
  // Should memory for those run out, a deep node's parent is found again
  // from the root instead: slower, but the delete still cannot fail.
  constexpr std::size_t kKept = 32;
  segmentNode* kept[kKept];
  std::vector<segmentNode*> deeper;
  bool deeper_kept = true;
  std::size_t depth = 0;  // segments of key
  segmentNode* node = root;
  SegmentSplitter parts(key);
  std::string_view part;
  while (parts.Next(&part)) {
    if (depth < kKept) {
      kept[depth] = node;
    } else if (deeper_kept) {
      try {
        deeper.push_back(node);
      } catch (const std::bad_alloc&) {
        deeper_kept = false;
      }
    }
    segmentNode* child = FindChild(node, part);
    if (child == nullptr) {
      if (entry) return false;
      break;  // what a reservation made of the path is pruned from here
    }
    node = child;
    ++depth;
  }
  if (node->has_leaf() != entry) return false;
  if (entry) {
    node->set_has_leaf(false);
    node->leaf = IndexEntry();
    --size;
  }
  // The parent of the node at level (1-based): the node reached by the
  // first level - 1 segments.
  auto parent_at = [&](std::size_t level) {
    if (level - 1 < kKept) return kept[level - 1];
    if (deeper_kept) return deeper[level - 1 - kKept];
    segmentNode* at = root;
    SegmentSplitter again(key);
    std::string_view piece;
    for (std::size_t i = 0; i + 1 < level && again.Next(&piece); ++i) at = FindChild(at, piece);
    return at;
  };
  // Nodes left with neither entry nor children go, deepest first; the root
  // stays.
  for (std::size_t level = depth; level >= 1; --level) {
    if (node->has_leaf() || node->HasChildren()) break;
    segmentNode* parent = parent_at(level);
    RemoveChild(parent, node, arena_.get());
    FreeNode(node, arena_.get());
    node = parent;
  }
  return true;
}

const segmentNode* SegmentTree::walkStart(std::string_view prefix, bool subtree, std::string* path,
                                          std::string_view* child_prefix) const {
  const segmentNode* node = root;
  if (subtree) {
    // The non-empty segments of prefix, followed from the root.
    SegmentSplitter parts(prefix);
    std::string_view part;
    while (!prefix.empty() && parts.Next(&part)) {
      if (part.empty()) continue;
      const segmentNode* child = FindChild(node, part);
      if (child == nullptr) return nullptr;
      if (node != root) path->push_back('.');
      path->append(part);
      node = child;
    }
    *child_prefix = std::string_view();
    return node;
  }
  // Every piece before the last "." must be a whole segment of a matching
  // key, empty pieces included; the last piece only has to begin a segment.
  std::string_view rest = prefix;
  for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    const std::string_view piece = rest.substr(0, dot);
    const segmentNode* child = FindChild(node, piece);
    if (child == nullptr) return nullptr;
    if (node != root) path->push_back('.');
    path->append(piece);
    node = child;
    rest.remove_prefix(dot + 1);
  }
  *child_prefix = rest;
  return node;
}

void SegmentTree::WalkPrefix(std::string_view prefix, const VisitCallback& callback,
                             const AheadCallback* ahead) const {
  std::shared_lock<BiasedSharedMutex> lock = lockForWalk();
  std::string path;
  std::string_view child_prefix;
  const segmentNode* node = walkStart(prefix, /*subtree=*/true, &path, &child_prefix);
  if (node == nullptr) return;
  recursiveWalk(node, /*visit_self=*/true, child_prefix, &path, callback, ahead);
}

void SegmentTree::WalkKeysWithPrefix(std::string_view prefix, const VisitCallback& callback,
                                     const AheadCallback* ahead) const {
  std::shared_lock<BiasedSharedMutex> lock = lockForWalk();
  std::string path;
  std::string_view child_prefix;
  const segmentNode* node = walkStart(prefix, /*subtree=*/false, &path, &child_prefix);
  if (node == nullptr) return;
  // The node reached spells a key shorter than prefix: only its children's
  // subtrees can match.
  recursiveWalk(node, /*visit_self=*/false, child_prefix, &path, callback, ahead);
}

std::size_t SegmentTree::SpreadWalk(std::string_view prefix, bool subtree, std::size_t n,
                                    std::vector<std::string>* segments) const {
  std::shared_lock<BiasedSharedMutex> lock = lockForWalk();
  std::string path;
  std::string_view child_prefix;
  const segmentNode* node = walkStart(prefix, subtree, &path, &child_prefix);
  if (node == nullptr) return 0;
  const ChildCursor begin = ChildCursor::LowerBound(node, child_prefix);
  // The children that begin with child_prefix end before the first segment
  // above all of them: child_prefix with its last byte below 0xff raised
  // and what follows it dropped.
  std::string above(child_prefix);
  while (!above.empty() && static_cast<unsigned char>(above.back()) == 0xff) above.pop_back();
  if (above.empty() && !child_prefix.empty()) return 0;  // too rare to spread
  ChildCursor end;
  if (!above.empty()) {
    above.back() = static_cast<char>(static_cast<unsigned char>(above.back()) + 1);
    end = ChildCursor::LowerBound(node, above);
  }
  std::vector<const segmentNode*> picks;
  const std::size_t children = begin.Spread(above.empty() ? nullptr : &end, n, &picks);
  for (const segmentNode* child : picks) segments->emplace_back(child->segment());
  return children;
}

void SegmentTree::WalkChildren(std::string_view prefix, bool subtree, bool with_self,
                               std::string_view from, const std::string_view* until,
                               const VisitCallback& callback, const AheadCallback* ahead) const {
  std::shared_lock<BiasedSharedMutex> lock = lockForWalk();
  std::string path;
  std::string_view child_prefix;
  const segmentNode* node = walkStart(prefix, subtree, &path, &child_prefix);
  if (node == nullptr) return;
  recursiveWalk(node, subtree && with_self, child_prefix, &path, callback, ahead, from, until);
}

bool SegmentTree::recursiveWalk(const segmentNode* node, bool visit_self,
                                std::string_view child_prefix, std::string* path,
                                const VisitCallback& callback, const AheadCallback* ahead,
                                std::string_view from, const std::string_view* until) const {
  if (visit_self && node->has_leaf()) {
    const IndexEntry entry = node->leaf;
    if (!callback(*path, entry)) return false;
  }
  // Every top-level child is tested against child_prefix; one of up to 16
  // bytes is compared as the KeyOf of a segment's first bytes, without a
  // call per child.
  const bool short_prefix = child_prefix.size() <= 16;
  const SegmentKey prefix_key = short_prefix ? KeyOf(child_prefix) : SegmentKey{};
  // The end of a piece is compared as a key too: only segments whose first
  // 16 bytes equal its own need their bytes compared.
  const SegmentKey until_key = until != nullptr ? KeyOf(*until) : SegmentKey{};
  auto below_until = [&](std::string_view segment) {
    const SegmentKey key = KeyOf(segment);
    if (key != until_key) return key < until_key;
    return segment < *until;
  };
  auto in_run = [&](std::string_view segment) {
    if (until != nullptr && !below_until(segment)) return false;
    if (segment.size() < child_prefix.size()) return false;
    if (short_prefix) return KeyOf(segment.substr(0, child_prefix.size())) == prefix_key;
    return segment.starts_with(child_prefix);
  };
  FrameStack stack;
  stack.push_back(
      {node, ChildCursor::LowerBound(node, std::max(child_prefix, from)), path->size()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const segmentNode* child = top.cursor.Current();
    // Children are sorted, so those beginning with child_prefix (and below
    // until) are one run starting at the lower bound.
    if (child == nullptr || (stack.size() == 1 && !in_run(child->segment()))) {
      stack.pop_back();
      continue;
    }
    top.cursor.Next();
    top.cursor.PrefetchAhead();
    if (ahead != nullptr) {
      // A node nearer than the one just prefetched is cached by now.
      const segmentNode* near = top.cursor.Ahead(kAheadDistance);
      if (near != nullptr && near->has_leaf()) (*ahead)(near->leaf);
    }
    // A child of the root spells its key with its segment alone, which is
    // handed on as it stands (most keys have no "."); path is spelled only
    // for children that have children of their own.
    std::string_view key;
    if (top.node == root) {
      key = child->segment();
      if (child->HasChildren()) path->assign(key);
    } else {
      path->resize(top.path_size);
      path->push_back('.');
      path->append(child->segment());
      key = *path;
    }
    if (child->has_leaf()) {
      const IndexEntry entry = child->leaf;
      if (!callback(key, entry)) return false;
    }
    if (child->HasChildren()) {
      stack.push_back({child, ChildCursor::First(child), path->size()});
    }
  }
  return true;
}

int64_t SegmentTree::Size() const {
  std::shared_lock<BiasedSharedMutex> lock = lockWithoutPending();
  return size;
}

std::size_t SegmentTree::ApproximateMemoryUsage() const {
  std::shared_lock<BiasedSharedMutex> lock = lockWithoutPending();
  return sizeof(*this) + sizeof(NodeArena) + arena_->BytesInUse();
}

std::unique_ptr<SegmentTree> NewSegmentTree(TreeLocking locking) {
  return std::make_unique<SegmentTree>(locking);
}

}  // namespace db
