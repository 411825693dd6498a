#include "db/group_sync.h"

#include <algorithm>
#include <utility>

namespace db {

GroupSync::GroupSync(std::function<int64_t()> written_end, std::function<Status()> sync)
    : written_end_(std::move(written_end)), sync_(std::move(sync)) {}

Status GroupSync::WaitDurable(int64_t end) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // A failed range is checked first: a later sync that succeeded does not
    // make the bytes of a failed one durable.
    if (end > failed_from_ && end <= failed_to_) return failure_;
    if (end <= durable_) return Status::OK();
    if (running_) {
      synced_.wait(lock);
      continue;
    }
    // Lead one sync for everyone whose record is written by now. The end
    // is taken before the sync starts, so a sync only ever vouches for
    // bytes written before it began.
    running_ = true;
    lock.unlock();
    const int64_t covered = written_end_();
    Status synced = sync_();
    lock.lock();
    running_ = false;
    if (synced.ok()) {
      durable_ = std::max(durable_, covered);
    } else if (covered > durable_) {
      failed_from_ = failed_to_ > failed_from_ ? std::min(failed_from_, durable_) : durable_;
      failed_to_ = std::max(failed_to_, covered);
      failure_ = std::move(synced);
    }
    synced_.notify_all();
  }
}

int64_t GroupSync::DurableOffset() const {
  std::lock_guard<std::mutex> lock(mu_);
  return durable_;
}

}  // namespace db
