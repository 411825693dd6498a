// GroupSync: lets many writers share the syncs of one log (group commit).
//
// A writer that needs its record on the device calls WaitDurable with the
// log offset just past its record, once the record's write has finished.
// When no sync is running it becomes the leader: it takes the end of the
// log's written prefix (every byte below it written), syncs, and publishes
// that end as durable. Writers that arrive meanwhile wait for that sync to
// end instead of issuing their own; one of those it did not cover (their
// record was written after it started) is then handed the lead, and its
// single sync covers all of them. So one sync serves
// every record written before it began, and a writer never returns before
// a sync that started after its write has finished.
//
// The writers one sync releases write their next records at once, just
// after the writers it did not cover have elected their leader; syncing
// then would cover only those, and the syncs would take turns between two
// halves of the writers. So a leader first waits, no longer than the last
// sync took, until as many writers wait as did when that sync ended, and
// the writer that completes the count syncs in the leader's place (which
// spares the wait for the leader to wake). Each sync settles exactly the
// waiters it covered, so the count a leader reads is never inflated by
// writers that are about to return.
//
// Each waiter sleeps on a word of its own. At the end of a sync its leader
// hands the lead to one waiter it did not cover, if any, and wakes the ones
// it covered as a tree: each woken writer wakes two more before it returns.
// Waking threads costs the waker far more than the woken, so waking all of
// them from one thread would make the last writer come back long after the
// first.
//
// A failed sync leaves the durable offset where it was, and its error is
// the result of every wait for a record below the end it was meant to
// cover, also of a wait that starts after it failed: once a sync failed,
// the platform may have dropped those bytes from its cache, so a later
// successful sync says nothing about them. Records written after the
// failure are synced by the next leader as usual.
//
// Thread-safe: any number of threads may wait at once. Offsets count from
// the start of one log file; a replaced log gets a GroupSync of its own.
#ifndef QUILLON_DB_GROUP_SYNC_H_
#define QUILLON_DB_GROUP_SYNC_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "db/status.h"

namespace db {

class GroupSync {
 public:
  // written_end gives the end of the log's prefix whose writes have all
  // finished; sync makes the file's written bytes durable. Both are called
  // by the leader only, one leader at a time, without this object's lock.
  // A leader waits at most max_gather for writers to join its sync.
  GroupSync(std::function<int64_t()> written_end, std::function<Status()> sync,
            std::chrono::steady_clock::duration max_gather = std::chrono::microseconds(100));
  GroupSync(const GroupSync&) = delete;
  GroupSync& operator=(const GroupSync&) = delete;

  // Returns once every byte below end is durable, leading a sync when none
  // is running. Gives OK, or the error of the sync that was to cover end
  // and failed. A caller passes an end only once its own writes below it
  // have finished, and never past the end of what has been reserved in
  // the log (a leader would sync again until that end is written).
  Status WaitDurable(int64_t end);

  // The offset below which every byte is known durable.
  int64_t DurableOffset() const;

 private:
  // A writer inside WaitDurable whose end was not durable when it came.
  // While unsettled it is linked in waiters_; the sync that settles it
  // (covers its end, or fails to) links it into the tree of writers woken
  // after that sync instead. It lives on its writer's stack, which returns
  // only once its waker has let go of it.
  struct Waiter {
    explicit Waiter(int64_t e) : end(e) {}
    const int64_t end;
    Waiter* next = nullptr;                 // in waiters_
    Waiter* after = nullptr;                // in the order a sync settled its waiters
    Waiter* wakes[2] = {nullptr, nullptr};  // the writers it wakes in turn
    bool failed = false;                    // settled by a failed sync
    std::atomic<uint32_t> state{0};         // one of the kWaiter* states
  };

  // Lets writers join the sync that the caller (the leader, mu_ held) is
  // about to run. Returns false, with mu_ held, when another writer took
  // that sync over.
  bool gather(std::unique_lock<std::mutex>& lock);
  // Runs one sync for self and settles every waiter it covered, self
  // included. Called with mu_ held and running_ set; returns with mu_
  // released and, unless a waiter was handed the lead, running_ cleared.
  void syncAndSettle(std::unique_lock<std::mutex>& lock, Waiter& self);
  // Sleeps until self is settled (returns true) or handed the lead
  // (returns false); then wakes the writers self is to wake.
  static bool awaitTurn(Waiter& self);
  // Gives w its final state and wakes it; w may be gone right after.
  static void wake(Waiter* w, uint32_t state);
  // The result of a settled waiter's wait; mu_ not held.
  Status resultOf(const Waiter& self);

  const std::function<int64_t()> written_end_;
  const std::function<Status()> sync_;
  const std::chrono::steady_clock::duration max_gather_;

  mutable std::mutex mu_;
  bool running_ = false;  // a leader is gathering or syncing
  uint64_t syncs_ended_ = 0;
  // Written under mu_, read without it by DurableOffset.
  std::atomic<int64_t> durable_{0};
  // The unsettled writers, and their count.
  Waiter* waiters_ = nullptr;
  int waiting_ = 0;
  // A leader gathers writers before its sync: it waits on gathered_ for
  // at most gather_bound_ (the last sync's duration, up to max_gather_) until
  // waiting_ reaches gather_target_ (the writers waiting when the last
  // sync ended, settled ones included); the writer that brings it there
  // clears gathering_ and syncs itself.
  std::condition_variable gathered_;
  bool gathering_ = false;
  int gather_target_ = 0;
  std::chrono::steady_clock::duration gather_bound_{0};
  // The bytes [failed_from_, failed_to_) were under a sync that failed
  // with failure_ (the union of all failed ranges, which only grows).
  int64_t failed_from_ = 0;
  int64_t failed_to_ = 0;
  Status failure_;
};

}  // namespace db

#endif  // QUILLON_DB_GROUP_SYNC_H_
