// Pipeline: a bounded chain of stages that batches pass through in order,
// each stage on a thread of its own, so that a long job takes the time of
// its slowest stage rather than the sum of them all.
//
// One producer Pushes batches, handing over their ownership. Every stage
// sees every batch, in the order pushed; stage k + 1 takes a batch only once
// stage k is done with it. A batch past the last stage becomes a spare that
// the producer takes back with TakeSpare, so that its buffers are reused
// instead of allocated again. At most max_in_flight batches are between
// Push and the end of the chain at once: Push waits for room, which bounds
// the memory the chain holds.
//
// Stopping: a stage returns false to take no more batches (a consumer that
// has seen enough). A stage that throws stops the chain the same way, and
// its exception is rethrown on the producer's thread by the next Push or by
// Finish, once. After a stop no stage starts another batch; the batches not
// yet through are dropped to the spares, and Push takes none.
//
// When a thread cannot be started, the chain runs inline: Push runs every
// stage on the batch in turn on the producer's thread (exceptions then leave
// Push directly). The result is the same; only the overlap is lost.
//
// Thread safety: Push, TakeSpare and Finish are the producer's and must not
// run at the same time as one another (they may run on different threads
// one after another). Each stage function runs on one thread only, never on
// two batches at once, so a stage's own state needs no lock; what stage k
// wrote into a batch is visible to stage k + 1 and, once spare, to the
// producer. State shared by different stages, other than the batch, is the
// caller's to guard, except for the order that AwaitStage gives.
#ifndef QUILLON_UTIL_PIPELINE_H_
#define QUILLON_UTIL_PIPELINE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace db {

template <typename Batch>
class Pipeline {
 public:
  // Works on one batch; returns false to stop the chain after it.
  using Stage = std::function<bool(Batch&)>;

  // Starts a thread for each stage (or none, see above). max_in_flight is
  // at least 1.
  Pipeline(std::vector<Stage> stages, std::size_t max_in_flight)
      : stages_(std::move(stages)),
        max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight),
        queues_(stages_.size()),
        finished_(stages_.size(), 0) {
    try {
      for (std::size_t k = 0; k < stages_.size(); ++k) threads_.emplace_back([this, k] { Run(k); });
    } catch (const std::system_error&) {
      StopAndJoin();
      threads_.clear();
      stopped_ = false;
    }
  }

  // Stops the chain and waits for its threads; batches not through are
  // dropped. An exception not yet handed over is dropped with them.
  ~Pipeline() { StopAndJoin(); }

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Hands batch to the first stage, waiting while max_in_flight batches are
  // in the chain. Returns false (dropping batch) once the chain has
  // stopped; rethrows a stage's exception first.
  bool Push(std::unique_ptr<Batch> batch) {
    if (threads_.empty()) return RunInline(std::move(batch));
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return stopped_ || in_flight_ < max_in_flight_; });
    if (stopped_) {
      spares_.push_back(std::move(batch));
      if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
      return false;
    }
    queues_[0].push_back(std::move(batch));
    ++in_flight_;
    changed_.notify_all();
    return true;
  }

  // A batch that has been through the chain (or was dropped), or null.
  std::unique_ptr<Batch> TakeSpare() {
    std::lock_guard<std::mutex> lock(mu_);
    if (spares_.empty()) return nullptr;
    std::unique_ptr<Batch> batch = std::move(spares_.back());
    spares_.pop_back();
    return batch;
  }

  // Waits until every batch pushed has been through every stage, and ends
  // the threads. Returns false when the chain stopped first; rethrows a
  // stage's exception that Push did not.
  bool Finish() {
    for (std::size_t k = 0; k < threads_.size(); ++k) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = k + 1;  // stage k gets nothing more once its queue is empty
      }
      changed_.notify_all();
      if (threads_[k].joinable()) threads_[k].join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return !stopped_;
  }

  // For a stage: waits until stage has finished batches batches (counted
  // from the first pushed), or the chain stopped; returns whether it has.
  // A stage may wait this way only for batches it has passed on already.
  bool AwaitStage(std::size_t stage, uint64_t batches) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return stopped_ || finished_[stage] >= batches; });
    return finished_[stage] >= batches;
  }

  // Whether the stages have threads of their own (false: they run inline).
  bool threaded() const { return !threads_.empty(); }

 private:
  bool RunInline(std::unique_ptr<Batch> batch) {
    if (stopped_) {
      spares_.push_back(std::move(batch));
      return false;
    }
    bool go_on = true;
    for (std::size_t k = 0; k < stages_.size() && go_on; ++k) {
      try {
        go_on = stages_[k](*batch);
      } catch (...) {
        stopped_ = true;
        spares_.push_back(std::move(batch));
        throw;
      }
      ++finished_[k];
    }
    stopped_ = !go_on;
    spares_.push_back(std::move(batch));
    return go_on;
  }

  void Run(std::size_t k) {
    for (;;) {
      std::unique_ptr<Batch> batch;
      {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [&] { return stopped_ || !queues_[k].empty() || closed_ > k; });
        if (stopped_ || queues_[k].empty()) return;
        batch = std::move(queues_[k].front());
        queues_[k].pop_front();
      }
      bool go_on = false;
      std::exception_ptr error;
      try {
        go_on = stages_[k](*batch);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (error) {
        if (!error_) error_ = error;
      } else {
        ++finished_[k];
      }
      if (!go_on) StopLocked();
      if (stopped_ || k + 1 == stages_.size()) {
        spares_.push_back(std::move(batch));
        --in_flight_;
      } else {
        queues_[k + 1].push_back(std::move(batch));
      }
      changed_.notify_all();
      if (stopped_) return;
    }
  }

  // Drops every queued batch to the spares, so that a producer waiting for
  // room goes on (and is refused).
  void StopLocked() {
    stopped_ = true;
    for (auto& queue : queues_) {
      for (auto& batch : queue) spares_.push_back(std::move(batch));
      in_flight_ -= queue.size();
      queue.clear();
    }
  }

  void StopAndJoin() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      StopLocked();
    }
    changed_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<Stage> stages_;
  const std::size_t max_in_flight_;
  std::mutex mu_;  // guards the members below but threads_
  // One condition for every wait: batches are large and few, so waking the
  // few threads of a chain on each change costs nothing that counts.
  std::condition_variable changed_;
  std::vector<std::deque<std::unique_ptr<Batch>>> queues_;  // [k]: waiting for stage k
  std::vector<uint64_t> finished_;                          // [k]: batches stage k is done with
  std::vector<std::unique_ptr<Batch>> spares_;
  std::size_t in_flight_ = 0;  // pushed and not yet past the last stage
  std::size_t closed_ = 0;     // stages below it take no more batches
  bool stopped_ = false;
  std::exception_ptr error_;          // of the first stage that threw, until handed over
  std::vector<std::thread> threads_;  // last: started once the members above exist
};

}  // namespace db

#endif  // QUILLON_UTIL_PIPELINE_H_
