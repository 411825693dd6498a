// BackgroundQueue: runs tasks one after another, in the order pushed, on a
// thread of its own, so that a producer can hand over the tail of its work
// and go on with the next piece while the tail runs.
//
// At most `capacity` tasks are pushed and not yet finished at once, and
// the bytes their pushers said they hold (Push's bytes) stay within
// `byte_budget`, but for a single task, which may hold more: Push waits for
// room, which bounds what the tasks hold. A deep queue with a budget in
// bytes lets the producer run ahead while the thread works through a slow
// task, and the thread go on while the producer has one. Drain waits until
// every task pushed before it has finished; what those tasks wrote is then
// visible to the caller of Drain. Push neither allocates nor throws: the
// thread is started by the first Push, and when it cannot be started that
// task and every later one run on the pushing thread instead (after the
// tasks queued before it), with the same result and without the overlap.
// A task must not throw.
//
// Thread safety: Push is the producer's and must not run on two threads at
// once; Drain and Idle may be called from any thread at any time. The
// destructor runs the tasks still queued and ends the thread; no call may
// run meanwhile.
#ifndef QUILLON_UTIL_BACKGROUND_QUEUE_H_
#define QUILLON_UTIL_BACKGROUND_QUEUE_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace db {

class BackgroundQueue {
 public:
  using Task = std::function<void()>;

  // capacity is at least 1. Throws std::bad_alloc when its slots cannot be
  // allocated.
  explicit BackgroundQueue(std::size_t capacity, std::size_t byte_budget = SIZE_MAX)
      : slots_(capacity == 0 ? 1 : capacity),
        slot_bytes_(slots_.size(), 0),
        byte_budget_(byte_budget) {}

  ~BackgroundQueue() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // bytes: what task holds, counted against the byte budget until it has
  // finished.
  void Push(Task task, std::size_t bytes = 0) noexcept {
    if (!inline_ && !thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (...) {  // std::system_error, or std::bad_alloc for its state
        inline_ = true;
      }
    }
    if (inline_) {
      Drain();
      task();
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this, bytes] {
      return pushed_ - finished_ < slots_.size() &&
             (pushed_ == finished_ || bytes <= byte_budget_ - std::min(byte_budget_, held_bytes_));
    });
    slots_[pushed_ % slots_.size()] = std::move(task);
    slot_bytes_[pushed_ % slots_.size()] = bytes;
    held_bytes_ += bytes;
    ++pushed_;
    pushed_seen_.store(pushed_, std::memory_order_release);
    lock.unlock();
    changed_.notify_all();
  }

  // True when every task pushed so far has finished; one pair of atomic
  // loads, for callers that drain on every call.
  bool Idle() const noexcept {
    const uint64_t finished = finished_seen_.load(std::memory_order_acquire);
    return finished == pushed_seen_.load(std::memory_order_acquire);
  }

  void Drain() noexcept {
    if (Idle()) return;
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t target = pushed_;
    changed_.wait(lock, [this, target] { return finished_ >= target; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || finished_ != pushed_; });
      if (finished_ == pushed_) return;  // stopping, with nothing left
      Task task = std::move(slots_[finished_ % slots_.size()]);
      lock.unlock();
      task();
      task = nullptr;  // what it held goes before the slot is handed back
      lock.lock();
      held_bytes_ -= slot_bytes_[finished_ % slots_.size()];
      ++finished_;
      finished_seen_.store(finished_, std::memory_order_release);
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  // One condition for both directions: a producer waiting for room, a
  // drainer waiting for an end, the thread waiting for work.
  std::condition_variable changed_;
  std::vector<Task> slots_;  // a ring: task k in slots_[k % size]
  // The bytes each unfinished task holds, beside its slot, and their sum;
  // guarded by mu_.
  std::vector<std::size_t> slot_bytes_;
  std::size_t held_bytes_ = 0;
  const std::size_t byte_budget_;
  // Tasks pushed and finished, counted from the first; guarded by mu_, and
  // published in the *_seen_ copies for Idle.
  uint64_t pushed_ = 0;
  uint64_t finished_ = 0;
  std::atomic<uint64_t> pushed_seen_{0};
  std::atomic<uint64_t> finished_seen_{0};
  bool stopping_ = false;
  bool inline_ = false;  // the thread could not be started; the producer's alone
  std::thread thread_;
};

}  // namespace db

#endif  // QUILLON_UTIL_BACKGROUND_QUEUE_H_
