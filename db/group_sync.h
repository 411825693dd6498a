// GroupSync: lets many writers share the syncs of one log (group commit).
//
// A writer that needs its record on the device calls WaitDurable with the
// log offset just past its record, once the record's write has finished.
// When no sync is running it becomes the leader: it takes the end of the
// log's written prefix (every byte below it written), syncs, and publishes
// that end as durable. Writers that arrive meanwhile wait for that sync to
// end instead of issuing their own; those it did not cover (their record
// was written after it started) then elect the next leader among
// themselves, whose single sync covers all of them. So one sync serves
// every record written before it began, and a writer never returns before
// a sync that started after its write has finished. A leader first waits,
// for a bounded time, until as many writers wait as when the last sync
// ended, so that writers that sync just released share the next one.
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
  GroupSync(std::function<int64_t()> written_end, std::function<Status()> sync);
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
  // The loop of a waiting writer: waits for a sync that covers end, or
  // leads one. Called with mu_ held; returns with it held.
  Status waitLocked(std::unique_lock<std::mutex>& lock, int64_t end);

  const std::function<int64_t()> written_end_;
  const std::function<Status()> sync_;

  mutable std::mutex mu_;
  bool running_ = false;  // a leader is syncing
  // Raised, and waited on, whenever a sync ends; the waiters of a sync
  // wait on it without mu_.
  std::atomic<uint32_t> syncs_ended_{0};
  // Written under mu_, read without it by waiters that a sync woke.
  std::atomic<int64_t> durable_{0};
  std::atomic<bool> failed_{false};  // some sync has failed
  // Writers inside WaitDurable whose end was not durable when they came.
  std::atomic<int> waiting_{0};
  // A leader gathers writers before its sync: it waits on gathered_ for
  // at most gather_bound_ (the last sync's duration, capped) until
  // waiting_ reaches gather_target_ (the writers waiting when the last
  // sync ended, the leader among them).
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
