// SegmentTree: the key index. Maps every live key to the IndexEntry of the
// log record holding its current value.
//
// Keys are cut at every "." into segments and stored as a path of nodes, so
// all keys under a dotted prefix form one subtree. Empty segments are
// ordinary segments: "" is the key with the single segment "", "a." differs
// from "a", and "a..b" has the segments "a", "", "b".
//
// Walk order is pre-order: a key before the keys beneath it, siblings in
// ascending byte order of their segments. That is byte order of whole keys
// only for keys without ".": "a", "a.z", "a!x", "a-c" is walk order although
// "a!x" < "a-c" < "a.z" byte-wise.
//
// Thread-safety: one reader-writer lock guards the whole tree. Insert,
// ReserveInsert, Delete and the bulk-load calls hold it exclusively, Get,
// GetBatch, Size and the walks hold it shared; a walk holds it while every
// callback runs, so a callback must not call back into the same tree.
// Which lock that is, the tree's owner chooses when it makes the tree:
//   TreeLocking::kSelf    the tree's own `mu`, taken inside every call (a
//                         walk or Size that meets a bulk load holds it
//                         exclusively for a moment first, before any
//                         callback, to end the load or make its held-back
//                         inserts);
//   TreeLocking::kCaller  the owner's: no call takes any lock, and the
//                         owner holds a lock of its own around every call
//                         by the rules above, so that a reader that holds
//                         that lock already pays for no second one. The
//                         owner also ends every bulk load (EndBulkLoad)
//                         before another thread may use the tree, since a
//                         reader could not end it. Calls that only read may
//                         run without the owner's lock on the one thread
//                         that alone makes changes (the owner's writer),
//                         since nothing changes the tree beneath them.
#ifndef QUILLON_DB_SEGMENT_TREE_H_
#define QUILLON_DB_SEGMENT_TREE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/biased_shared_mutex.h"
#include "db/types.h"

namespace db {

// Called once per visited key with the key (valid during the call only) and
// a copy of its entry; returns true to go on, false to end the whole walk.
using VisitCallback = std::function<bool(std::string_view key, const IndexEntry& entry)>;

// Optionally given to a walk: called with the entries of keys a few
// siblings before the walk visits them (not all of them, and some that a
// walk ended early never visits), so that the caller can start loading
// what it will read for them. It must not call back into the tree.
using AheadCallback = std::function<void(const IndexEntry& entry)>;

struct segmentNode;
class NodeArena;

// Where an insert of one key starts: a node of the key's path, and the
// offset in the key at which the segments below that node begin (kWhole
// when node is the key's own, as ReserveInserts gives it).
struct InsertPlace {
  static constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
  segmentNode* node = nullptr;
  std::size_t rest = 0;
};

// Who takes the tree's lock; see Thread-safety above.
enum class TreeLocking { kSelf, kCaller };

class SegmentTree {
 public:
  explicit SegmentTree(TreeLocking locking = TreeLocking::kSelf);
  ~SegmentTree();
  SegmentTree(const SegmentTree&) = delete;
  SegmentTree& operator=(const SegmentTree&) = delete;

  // Stores key with entry, replacing the entry of a stored key. Outside a
  // bulk load, after ReserveInsert(key) succeeded and with no other change
  // to the tree between the two, it allocates nothing and cannot fail;
  // otherwise it throws std::bad_alloc when memory runs out (the tree then
  // holds every key it held, and may hold key without its entry).
  void Insert(std::string_view key, const IndexEntry& entry);

  // Makes ready, under the exclusive lock, everything the next Insert of
  // key needs, so that a writer can take memory before a step that must not
  // be followed by a failure (the log write). Ends a bulk load first. False
  // when memory runs out; the tree's keys and entries are the same either
  // way (memory already set aside is kept for later inserts).
  bool ReserveInsert(std::string_view key);

  // Prepares the inserts of n keys at once, as a batched write needs them:
  // under one hold of the exclusive lock, each key's path is found, and
  // what of it is missing is made, its last node without an entry, the
  // lookups of a few keys at a time fetching their first hash slots and
  // nodes ahead of one another. A node without an entry is no key: Get,
  // the walks and Size see the tree's keys and entries as before the call,
  // until InsertBatch sets the entries (or DropReservations takes the
  // nodes back). stored[i] tells whether keys[i] held an entry before the
  // call, and current[i] is that entry (a zero entry when none). Ends a
  // bulk load first. False when memory runs out; then what the call made
  // is taken back, and the tree is as it was.
  //
  // When places is not null, places[i] is set to keys[i]'s node, so that
  // an InsertBatch given them looks nothing up and allocates nothing. They
  // stay valid while nothing is deleted from the tree (inserts,
  // reservations and bulk loads do not move nodes); the caller sees to
  // that, as a writer that holds its write lock across both calls does.
  // After a false return, places are unset.
  bool ReserveInserts(const std::string_view* keys, std::size_t n, bool* stored,
                      IndexEntry* current, InsertPlace* places = nullptr);

  // Insert of keys[i] with entries[i] for i in order, under one hold of the
  // exclusive lock, the lookups overlapping as in ReserveInserts. Returns
  // how many were made: fewer than n only when memory ran out for
  // keys[returned], which is then not stored (the tree holds every key it
  // held) and nothing after it is tried. Ends a bulk load first. With
  // places (from ReserveInserts for the same keys, still valid), each
  // insert starts where the reservation's lookup ended.
  std::size_t InsertBatch(const std::string_view* keys, const IndexEntry* entries, std::size_t n,
                          const InsertPlace* places = nullptr);

  // Takes back what a ReserveInserts of these keys made for the keys that
  // hold no entry: each such key's nodes that have neither an entry nor
  // children go, as a Delete prunes them. For a batch given up between the
  // two calls. Never fails; allocates nothing for keys of up to 32
  // segments.
  void DropReservations(const std::string_view* keys, std::size_t n);

  // A bulk load: many Inserts (and Deletes) in a row with no walk between
  // them, as when the tree is rebuilt from the log. Between BeginBulkLoad
  // and EndBulkLoad, a node with many children (more than 32) keeps them
  // only hashed, not in order, so an Insert costs about one hash probe per
  // segment instead of a search among sorted siblings; EndBulkLoad then
  // sorts the children of each such node once (those of a node with very
  // many children on several threads).
  //
  // Inserts may also be held back and made in small batches, so that the
  // cache misses of a batch overlap.
  //
  // Get, Delete and Size behave exactly as at any other time (Size, like
  // Delete, may take the exclusive lock for a moment to make held-back
  // inserts). A walk that starts during a bulk load ends it first (as
  // EndBulkLoad), so every walk sees ordered siblings; for speed, end the
  // load before the first walk. Both take the exclusive lock. Calling BeginBulkLoad during a bulk load,
  // or EndBulkLoad outside one, does nothing.
  void BeginBulkLoad();
  void EndBulkLoad();

  // True and a copy of the key's entry in *entry when key is stored; false
  // (and a zero entry) otherwise, also for an inner node without an entry.
  bool Get(std::string_view key, IndexEntry* entry) const;

  // Get for n keys at once, under one hold of the shared lock: found[i] and
  // entries[i] as Get(keys[i], &entries[i]) would give. The lookups of a
  // batch fetch their first hash slots and nodes ahead of one another, so
  // their cache misses overlap instead of following one another.
  void GetBatch(const std::string* keys, std::size_t n, IndexEntry* entries, bool* found) const;
  void GetBatch(const std::string_view* keys, std::size_t n, IndexEntry* entries,
                bool* found) const;

  // Removes key; false, changing nothing, when it was not stored. Nodes left
  // with neither an entry nor children are removed up to the root. Outside
  // a bulk load it cannot fail: it allocates nothing for a key of up to 32
  // segments, and manages without memory for a longer one.
  bool Delete(std::string_view key);

  // Visits, in walk order, every key of the subtree that prefix selects: the
  // non-empty segments of prefix are followed from the root by whole
  // segments ("a.b", "a.b.", ".a.b" and "a..b" all select the subtree a.b),
  // and a missing segment selects nothing. The empty prefix walks all keys.
  void WalkPrefix(std::string_view prefix, const VisitCallback& callback,
                  const AheadCallback* ahead = nullptr) const;

  // Visits, in walk order, exactly the stored keys that begin with the bytes
  // of prefix. Costs O(segments x log(fanout) + visited keys): the keys
  // before the first match are skipped by a search among sorted siblings,
  // not visited. This is the key-prefix walk of a `key like "p*"` query with
  // the keys that cannot match left out.
  void WalkKeysWithPrefix(std::string_view prefix, const VisitCallback& callback,
                          const AheadCallback* ahead = nullptr) const;

  // A walk in pieces. The walk of WalkPrefix(prefix) (subtree set) or of
  // WalkKeysWithPrefix(prefix) visits the node it starts at, then the
  // subtrees of some of that node's children in ascending order of their
  // segments. SpreadWalk appends to *segments up to n segments of those
  // children, ascending and spread evenly over them, and returns about how
  // many children the walk enters (0 when it enters none); WalkChildren
  // visits, in walk order, the keys of that walk in the subtrees of the
  // children whose segments lie in [from, *until) (no end when until is
  // null), after the start node's own key when with_self is set. So the
  // pieces cut at such segments visit, one after the other, the keys of the
  // whole walk; each piece takes the lock as a walk does, and the pieces
  // see one state of the tree only while no change comes between them (the
  // owner's lock held across them with TreeLocking::kCaller). Any number of
  // pieces may be walked on different threads at once.
  std::size_t SpreadWalk(std::string_view prefix, bool subtree, std::size_t n,
                         std::vector<std::string>* segments) const;
  void WalkChildren(std::string_view prefix, bool subtree, bool with_self, std::string_view from,
                    const std::string_view* until, const VisitCallback& callback,
                    const AheadCallback* ahead = nullptr) const;

  // Number of stored keys, read under the shared lock.
  int64_t Size() const;

  // Bytes of memory the tree's nodes and child tables use, approximately
  // (for benchmarks). Space freed by Delete and kept for reuse by later
  // inserts is not counted.
  std::size_t ApproximateMemoryUsage() const;

 private:
  // Walks, in walk order, node's own key when visit_self is set, then the
  // subtrees of those of its children whose segments begin with
  // child_prefix (all of them for the empty text). *path holds node's key on
  // entry and is the buffer the visited keys are spelled in. False when the
  // callback asked to stop. Runs on an explicit stack, so keys of any number
  // of segments are safe. Of node's children, only those whose segments
  // are at least from, and below *until when until is set, are walked.
  bool recursiveWalk(const segmentNode* node, bool visit_self, std::string_view child_prefix,
                     std::string* path, const VisitCallback& callback, const AheadCallback* ahead,
                     std::string_view from = std::string_view(),
                     const std::string_view* until = nullptr) const;
  // The node the walk of WalkPrefix(prefix) (subtree set) or of
  // WalkKeysWithPrefix(prefix) starts at, with its key in *path and the
  // text its children's segments must begin with in *child_prefix; null
  // when the walk visits nothing. The lock must be held.
  const segmentNode* walkStart(std::string_view prefix, bool subtree, std::string* path,
                               std::string_view* child_prefix) const;

  // Get's work; the lock must be held, shared or exclusive.
  bool getLocked(std::string_view key, IndexEntry* entry) const;
  template <typename Key>
  void getBatchOf(const Key* keys, std::size_t n, IndexEntry* entries, bool* found) const;

  // mu, held shared or exclusively; with TreeLocking::kCaller, a lock that
  // holds nothing, since the owner holds its own.
  std::shared_lock<BiasedSharedMutex> lockShared() const;
  std::unique_lock<BiasedSharedMutex> lockExclusive() const;

  // The shared lock of a walk, taken once no bulk load is running: one that
  // is, is ended first under the exclusive lock.
  std::shared_lock<BiasedSharedMutex> lockForWalk() const;
  // The shared lock, taken once no insert waits in pending_: waiting ones
  // are made first under the exclusive lock.
  std::shared_lock<BiasedSharedMutex> lockWithoutPending() const;
  // EndBulkLoad's work; the exclusive lock must be held.
  void endBulkLoadLocked() const;

  // Insert's work; the exclusive lock must be held.
  void insertLocked(std::string_view key, const IndexEntry& entry) const;
  // insertLocked from place on: the segments of key from place.rest on are
  // found or made below place.node.
  void insertAtLocked(std::string_view key, const InsertPlace& place,
                      const IndexEntry& entry) const;
  // ReserveInsert's work for one key, the exclusive lock held and no bulk
  // load running; *stored tells whether key holds an entry, *current is
  // that entry. KeepReserved must follow.
  // Ends a bulk load and drops unused reservations before new ones are
  // made; false when ending the load ran out of memory.
  bool startReservingLocked();
  bool reserveLocked(std::string_view key, bool* stored, IndexEntry* current);
  // Finds or makes the nodes of key's segments from place.rest on below
  // place.node and returns the last, adding no entry; the exclusive lock
  // must be held. Throws std::bad_alloc when memory runs out, leaving the
  // nodes made before.
  segmentNode* makePathLocked(std::string_view key, const InsertPlace& place) const;
  // Delete's work, the exclusive lock held, with entry set. With entry
  // clear, removes no entry: only key's nodes without entry and children
  // go (from the deepest node of its path that is there), when key holds
  // no entry. False when nothing was there to remove.
  bool removeLocked(std::string_view key, bool entry);
  // Makes the inserts waiting in pending_, in the order they came; the
  // exclusive lock must be held.
  void flushPendingLocked() const;
  // The entry of the newest waiting insert of key, or nullptr.
  const IndexEntry* findPending(std::string_view key) const;

  // During a bulk load, inserts wait here in small batches: each one's
  // first hash slot is fetched into the cache when it arrives, and the
  // batch is made once full, so that the cache misses of a batch overlap
  // instead of following one another. Get looks here first; everything
  // else makes the batch first. Mutable because the const readers that
  // must see a made batch (Size, the walks) make it.
  struct PendingInsert {
    std::string key;
    IndexEntry entry;
  };
  static constexpr std::size_t kPendingBatch = 16;
  mutable std::vector<PendingInsert> pending_;
  mutable std::size_t pending_count_ = 0;

  // The root; it never holds an entry and is never removed. Every other
  // node holds an entry or has children, but for the last nodes of keys
  // that a ReserveInserts prepared and no insert has stored yet.
  segmentNode* root = nullptr;
  mutable int64_t size = 0;
  // Set between BeginBulkLoad and EndBulkLoad. Mutable because a walk,
  // which is const, may end a bulk load.
  mutable bool bulk_loading_ = false;
  // Where the nodes live; also counts the bytes in use.
  std::unique_ptr<NodeArena> arena_;
  const TreeLocking locking_;
  mutable BiasedSharedMutex mu;  // taken with TreeLocking::kSelf only
};

std::unique_ptr<SegmentTree> NewSegmentTree(TreeLocking locking = TreeLocking::kSelf);

}  // namespace db

#endif  // QUILLON_DB_SEGMENT_TREE_H_
