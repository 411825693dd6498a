// KeyIndex: the engine's key index. Maps every live key to the IndexEntry of
// the log record holding its current value, as a SegmentTree does, with the
// same calls and answers, but made of two parts:
//
//   a base, FrozenKeys over a read-only mapping of an index checkpoint
//     (empty when the index was built by a replay of the whole log), used
//     in place and never changed;
//   a delta, a SegmentTree of the keys written since the base was taken,
//     beside a bitmap of the base's entries that a later write replaced or
//     deleted (set once, never cleared: such a key lives on in the delta or
//     not at all).
//
// A lookup asks the delta first, then the base for a key not replaced. A
// walk merges the two in walk order, the base's run found by binary search;
// a key in both is the delta's. With an empty base every call is the
// delta's own, at its own cost.
//
// The index holds the base's mapping until it is destroyed, so a later
// checkpoint renamed over the file leaves it readable (the old file's
// blocks stay on disk meanwhile).
//
// Thread-safety and TreeLocking as for SegmentTree (db/segment_tree.h): the
// same calls take the same lock, shared or exclusive. With TreeLocking::kSelf
// and a base, the lock is the KeyIndex's own, and a Size or a walk that meets
// a bulk load takes it exclusively for a moment first.
#ifndef QUILLON_DB_KEY_INDEX_H_
#define QUILLON_DB_KEY_INDEX_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/biased_shared_mutex.h"
#include "db/frozen_keys.h"
#include "db/segment_tree.h"
#include "db/types.h"

namespace db {

class KeyIndex {
 public:
  // An index with an empty base.
  explicit KeyIndex(TreeLocking locking = TreeLocking::kSelf);
  // An index over base, whose bytes mapping keeps alive (held until the
  // index is destroyed). Throws std::bad_alloc when memory runs out.
  KeyIndex(TreeLocking locking, const FrozenKeys& base, std::shared_ptr<const void> mapping);
  ~KeyIndex();
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  // The calls of SegmentTree, with its semantics and failures; see there.
  void Insert(std::string_view key, const IndexEntry& entry);
  bool ReserveInsert(std::string_view key);
  bool ReserveInserts(const std::string_view* keys, std::size_t n, bool* stored,
                      IndexEntry* current, InsertPlace* places = nullptr);
  std::size_t InsertBatch(const std::string_view* keys, const IndexEntry* entries, std::size_t n,
                          const InsertPlace* places = nullptr);
  void DropReservations(const std::string_view* keys, std::size_t n);
  void BeginBulkLoad();
  void EndBulkLoad();
  bool Get(std::string_view key, IndexEntry* entry) const {
    // Without a base, every call is the delta's: the reads of an engine
    // opened without a checkpoint pay for no second step.
    if (base_.empty()) return delta_->Get(key, entry);
    return getMerged(key, entry);
  }
  void GetBatch(const std::string* keys, std::size_t n, IndexEntry* entries, bool* found) const;
  void GetBatch(const std::string_view* keys, std::size_t n, IndexEntry* entries,
                bool* found) const;
  bool Delete(std::string_view key);
  void WalkPrefix(std::string_view prefix, const VisitCallback& callback,
                  const AheadCallback* ahead = nullptr) const;
  void WalkKeysWithPrefix(std::string_view prefix, const VisitCallback& callback,
                          const AheadCallback* ahead = nullptr) const;

  // A long walk in pieces that several threads may walk at once: the walk
  // of WalkPrefix(prefix) (subtree set) or of WalkKeysWithPrefix(prefix),
  // cut where it enters the subtrees of the children of the node it starts
  // at (SegmentTree::SpreadWalk), the base's run cut at the same places.
  // Only for TreeLocking::kCaller: the owner holds its lock across CutWalk
  // and every piece's walk, so that all pieces see one state.
  struct WalkCuts {
    std::string prefix;
    bool subtree = false;
    // Piece i + 1 begins at the subtree of the child with segments[i].
    std::vector<std::string> segments;
    // The base's run and the entries of piece i, [base_at[i], base_at[i + 1]).
    FrozenKeys::Selection run;
    std::vector<std::size_t> base_at;
    std::size_t pieces() const { return segments.size() + 1; }
  };
  // Cuts the walk into at most max_pieces pieces of about equal size.
  // False, leaving *cuts unusable, when the walk visits fewer than about
  // min_keys keys, when it cannot be cut (all of its keys lie beneath one
  // child), or without kCaller. Throws std::bad_alloc when memory runs out.
  bool CutWalk(std::string_view prefix, bool subtree, std::size_t min_keys, std::size_t max_pieces,
               WalkCuts* cuts) const;
  // Visits the keys of piece number piece of cuts, in walk order. The
  // pieces in order visit the keys of the whole walk.
  void WalkPiece(const WalkCuts& cuts, std::size_t piece, const VisitCallback& callback) const;

  int64_t Size() const;
  // The delta's memory and the bitmap's; the base's pages belong to the
  // page cache and are not counted.
  std::size_t ApproximateMemoryUsage() const;

  // Whether an Insert of key only replaces an entry of the delta, and so
  // allocates nothing and cannot fail: true for a key written since the
  // base was taken, false for one the base alone holds (its Insert makes it
  // a delta key). Takes the shared lock as Get does.
  bool InsertAllocatesNothing(std::string_view key) const;

  // Keys of the base, replaced or not (for tests and figures).
  std::size_t BaseSize() const { return base_.size(); }

 private:
  struct FreeDeleter {
    void operator()(uint64_t* p) const { std::free(p); }
  };

  bool getMerged(std::string_view key, IndexEntry* entry) const;
  // The base's run that a walk of prefix selects (FrozenKeys::SelectSubtree
  // with subtree set, else SelectPrefix). The base never changes, so the
  // run depends on prefix alone: a thread that walks the same prefix again,
  // as a program paging through one prefix does, reuses the run it found
  // last instead of searching the base again.
  FrozenKeys::Selection selectRun(std::string_view prefix, bool subtree) const;
  bool replaced(std::size_t i) const { return (replaced_[i / 64] >> (i % 64)) & 1; }
  // The base's entry number of key when the base holds it unreplaced.
  bool findInBase(std::string_view key, std::size_t* i) const;
  // Marks base entry i, unreplaced so far, replaced.
  void markReplaced(std::size_t i);
  // Marks key's base entry replaced, if the base holds it unreplaced.
  void replaceInBase(std::string_view key);
  template <typename Key>
  void getBatchOf(const Key* keys, std::size_t n, IndexEntry* entries, bool* found) const;
  // The merged walk of the base's entries that run selects and a delta
  // walk, which walk_delta runs with the callback it is given.
  // Only the base's entries [first, last) are visited.
  template <typename DeltaWalk>
  void mergedWalk(const FrozenKeys::Selection& run, std::size_t first, std::size_t last,
                  const DeltaWalk& walk_delta, const VisitCallback& callback,
                  const AheadCallback* ahead) const;

  // The KeyIndex's own lock, taken only with kSelf over a base (the delta
  // then takes none); otherwise locks that hold nothing.
  std::shared_lock<BiasedSharedMutex> lockShared() const;
  std::unique_lock<BiasedSharedMutex> lockExclusive() const;
  // Runs read, a call of the delta's that makes the inserts a bulk load
  // held back, under the shared lock, or the exclusive one during a load.
  template <typename Read>
  auto readMakingPending(const Read& read) const;
  // The shared lock, once no bulk load runs: one that does is ended first.
  std::shared_lock<BiasedSharedMutex> lockForWalk() const;

  std::unique_ptr<SegmentTree> delta_;
  FrozenKeys base_;  // set at construction only, so read without a lock
  std::shared_ptr<const void> mapping_;
  // One bit per base entry, set once a write replaced or deleted its key.
  // Zeroed by calloc, so that its pages cost memory only once written.
  std::unique_ptr<uint64_t[], FreeDeleter> replaced_;
  std::size_t replaced_count_ = 0;
  const bool own_lock_;
  const TreeLocking locking_;
  const uint64_t id_;  // tells this index's runs apart in selectRun's memory
  // Set between BeginBulkLoad and EndBulkLoad (or a call that ends the
  // load); read under own_lock_ only. Mutable because a walk may end it.
  mutable bool bulk_loading_ = false;
  mutable BiasedSharedMutex mu_;
};

std::unique_ptr<KeyIndex> NewKeyIndex(TreeLocking locking = TreeLocking::kSelf);

}  // namespace db

#endif  // QUILLON_DB_KEY_INDEX_H_
