#include "db/group_sync.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace db {

namespace {

// The longest a leader waits for writers to join its sync.
constexpr std::chrono::microseconds kMaxGather{100};

}  // namespace

GroupSync::GroupSync(std::function<int64_t()> written_end, std::function<Status()> sync)
    : written_end_(std::move(written_end)), sync_(std::move(sync)) {}

Status GroupSync::WaitDurable(int64_t end) {
  std::unique_lock<std::mutex> lock(mu_);
  if (end > failed_from_ && end <= failed_to_) return failure_;
  if (end <= durable_.load(std::memory_order_relaxed)) return Status::OK();
  const int waiting = waiting_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (gathering_ && waiting >= gather_target_) gathered_.notify_one();
  Status result = waitLocked(lock, end);
  waiting_.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

Status GroupSync::waitLocked(std::unique_lock<std::mutex>& lock, int64_t end) {
  for (;;) {
    // A failed range is checked first: a later sync that succeeded does not
    // make the bytes of a failed one durable.
    if (end > failed_from_ && end <= failed_to_) return failure_;
    if (end <= durable_.load(std::memory_order_relaxed)) return Status::OK();
    if (running_) {
      // Wait for the sync to end without the lock: the writers a sync
      // releases all wake at once, and those it covered return without
      // queueing on mu_ one after another. Only after a failure must the
      // failed ranges be read under the lock.
      const uint32_t seen = syncs_ended_.load(std::memory_order_relaxed);
      lock.unlock();
      syncs_ended_.wait(seen, std::memory_order_acquire);
      if (!failed_.load(std::memory_order_acquire) &&
          end <= durable_.load(std::memory_order_acquire)) {
        return Status::OK();
      }
      lock.lock();
      continue;
    }
    running_ = true;
    // The writers the last sync released are about to write their next
    // records; syncing before they have would cover only the writers that
    // missed the last sync, and the syncs would take turns between two
    // halves of the writers. So the leader first waits, for no longer than
    // the last sync took, until as many writers wait as did when it ended.
    // A lone writer never waits.
    if (gather_target_ > 1 && waiting_.load(std::memory_order_relaxed) < gather_target_) {
      gathering_ = true;
      gathered_.wait_for(lock, gather_bound_, [this] {
        return waiting_.load(std::memory_order_relaxed) >= gather_target_;
      });
      gathering_ = false;
    }
    // Lead one sync for everyone whose record is written by now. The end
    // is taken before the sync starts, so a sync only ever vouches for
    // bytes written before it began.
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    const int64_t covered = written_end_();
    Status synced = sync_();
    const auto took = std::chrono::steady_clock::now() - started;
    lock.lock();
    running_ = false;
    const int64_t durable = durable_.load(std::memory_order_relaxed);
    if (synced.ok()) {
      durable_.store(std::max(durable, covered), std::memory_order_relaxed);
    } else if (covered > durable) {
      failed_from_ = failed_to_ > failed_from_ ? std::min(failed_from_, durable) : durable;
      failed_to_ = std::max(failed_to_, covered);
      failure_ = std::move(synced);
      failed_.store(true, std::memory_order_relaxed);
    }
    gather_target_ = waiting_.load(std::memory_order_relaxed);
    gather_bound_ = std::min<std::chrono::steady_clock::duration>(took, kMaxGather);
    // Publishes the new durable end and failure to the waiters above.
    syncs_ended_.fetch_add(1, std::memory_order_release);
    syncs_ended_.notify_all();
  }
}

int64_t GroupSync::DurableOffset() const {
  return durable_.load(std::memory_order_acquire);
}

}  // namespace db
