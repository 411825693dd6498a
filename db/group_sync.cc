#include "db/group_sync.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <utility>

namespace db {

namespace {

// A waiter's state. Its waker sets kWaiterWaking, wakes it, and only then
// sets the final state: the waiter leaves once it reads a final state, so
// the waker never touches a waiter that is gone.
constexpr uint32_t kWaiterAsleep = 0;
constexpr uint32_t kWaiterWaking = 1;
constexpr uint32_t kWaiterSettled = 2;  // final: its wait is over
constexpr uint32_t kWaiterLeads = 3;    // final: it is to lead the next sync

}  // namespace

GroupSync::GroupSync(std::function<int64_t()> written_end, std::function<Status()> sync,
                     std::chrono::steady_clock::duration max_gather)
    : written_end_(std::move(written_end)), sync_(std::move(sync)), max_gather_(max_gather) {}

Status GroupSync::WaitDurable(int64_t end) {
  std::unique_lock<std::mutex> lock(mu_);
  // A failed range is checked first: a later sync that succeeded does not
  // make the bytes of a failed one durable.
  if (end > failed_from_ && end <= failed_to_) return failure_;
  if (end <= durable_.load(std::memory_order_relaxed)) return Status::OK();
  Waiter self(end);
  self.next = waiters_;
  waiters_ = &self;
  ++waiting_;
  bool leads = !running_;
  bool gathered = false;
  if (gathering_ && waiting_ >= gather_target_) {
    // The last writer the leader waits for syncs in its place; the leader
    // then waits for this sync like any writer.
    gathering_ = false;
    gathered_.notify_all();
    leads = gathered = true;
  }
  running_ = true;
  for (;;) {
    if (leads && (gathered || gather(lock))) {
      syncAndSettle(lock, self);  // settles self: its record is below the end synced
      break;
    }
    lock.unlock();
    if (awaitTurn(self)) break;
    lock.lock();
    self.state.store(kWaiterAsleep, std::memory_order_relaxed);
    leads = true;
    gathered = false;
  }
  return resultOf(self);
}

bool GroupSync::gather(std::unique_lock<std::mutex>& lock) {
  // The writers the last sync settled are about to write their next
  // records; wait, no longer than that sync took, until they have. A lone
  // writer never waits.
  if (gather_target_ <= 1 || waiting_ >= gather_target_) return true;
  // A sync that ended since means this gathering was taken over, even when
  // another leader gathers again by now.
  const uint64_t seen = syncs_ended_;
  gathering_ = true;
  gathered_.wait_for(lock, gather_bound_, [&] { return !gathering_ || syncs_ended_ != seen; });
  if (!gathering_ || syncs_ended_ != seen) return false;
  gathering_ = false;
  return true;
}

void GroupSync::syncAndSettle(std::unique_lock<std::mutex>& lock, Waiter& self) {
  // The end is taken before the sync starts, so a sync only ever vouches
  // for bytes written before it began.
  lock.unlock();
  const auto started = std::chrono::steady_clock::now();
  const int64_t covered = written_end_();
  Status synced;
  try {
    synced = sync_();
  } catch (const std::bad_alloc&) {
    // The sync's error could not be told; it counts as failed, and the
    // waiters must be settled all the same.
    synced = Status::IOError("out of memory");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  lock.lock();
  ++syncs_ended_;
  int64_t durable = durable_.load(std::memory_order_relaxed);
  if (synced.ok()) {
    durable = std::max(durable, covered);
  } else if (covered > durable) {
    failed_from_ = failed_to_ > failed_from_ ? std::min(failed_from_, durable) : durable;
    failed_to_ = std::max(failed_to_, covered);
    failure_ = std::move(synced);
  }
  // The next leader gathers as many writers as wait now. The ones this
  // sync settles leave the count at once, so that it tells exactly how
  // many of them have come back with their next record.
  gather_target_ = waiting_;
  gather_bound_ = std::min(took, max_gather_);
  // The settled waiters form a tree in the order they are found, self at
  // its root: the i-th wakes the (2i+1)-th and (2i+2)-th.
  Waiter* last = &self;
  Waiter* parent = &self;
  int children = 0;
  for (Waiter** link = &waiters_; *link != nullptr;) {
    Waiter* w = *link;
    const bool failed = w->end > failed_from_ && w->end <= failed_to_;
    if (!failed && w->end > durable) {
      link = &w->next;
      continue;
    }
    *link = w->next;
    --waiting_;
    w->failed = failed;
    if (w == &self) continue;
    last->after = w;
    last = w;
    parent->wakes[children++] = w;
    if (children == 2) {
      parent = parent->after;
      children = 0;
    }
  }
  durable_.store(durable, std::memory_order_release);
  // A writer still waiting leads the next sync; it cannot be settled by
  // anyone else meanwhile, since running_ stays set until it syncs.
  Waiter* next_leader = waiters_;
  running_ = next_leader != nullptr;
  lock.unlock();
  if (next_leader != nullptr) wake(next_leader, kWaiterLeads);
  for (Waiter* w : self.wakes) {
    if (w != nullptr) wake(w, kWaiterSettled);
  }
}

bool GroupSync::awaitTurn(Waiter& self) {
  uint32_t state;
  while ((state = self.state.load(std::memory_order_acquire)) == kWaiterAsleep) {
    self.state.wait(kWaiterAsleep, std::memory_order_acquire);
  }
  // The waker is between its wake and the final state.
  while ((state = self.state.load(std::memory_order_acquire)) == kWaiterWaking) {
    std::this_thread::yield();
  }
  if (state == kWaiterLeads) return false;
  for (Waiter* w : self.wakes) {
    if (w != nullptr) wake(w, kWaiterSettled);
  }
  return true;
}

void GroupSync::wake(Waiter* w, uint32_t state) {
  w->state.store(kWaiterWaking, std::memory_order_relaxed);
  w->state.notify_one();
  w->state.store(state, std::memory_order_release);
}

Status GroupSync::resultOf(const Waiter& self) {
  if (!self.failed) return Status::OK();
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

int64_t GroupSync::DurableOffset() const { return durable_.load(std::memory_order_acquire); }

}  // namespace db
