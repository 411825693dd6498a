#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "db/full_text_index.h"
#include "db/full_text_index_rep.h"

namespace db {

// The loader's state. The calling thread tokenizes each batch and, for a
// batch of Adds alone, interns its keys; the worker fills the token sets. A
// batch holding a Remove is applied whole by the worker (a Remove may free a
// key id that a later Add takes again), and the keys of the batches after it
// are interned only once it is done.
struct FullTextIndex::Loader::State {
  struct Batch {
    std::vector<Rep::Call> calls;
    std::vector<Rep::Hashed> tokens;
    bool whole = false;  // applied call by call on the worker
    std::function<void()> release;
  };
  static constexpr std::size_t kMaxQueued = 4;

  explicit State(Rep* r) : rep(r), lock(r->mu) {
    rep->ApplyPending();
    worker = std::thread([this] { Work(); });
  }

  void Apply(const std::vector<Change>& changes, std::function<void()> release) {
    std::unique_ptr<Batch> batch;
    {
      std::lock_guard<std::mutex> guard(mu);
      if (!spare.empty()) {
        batch = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!batch) batch = std::make_unique<Batch>();
    batch->calls.clear();
    batch->tokens.clear();
    bool removes = false;
    for (const Change& c : changes) {
      Rep::PrepareInto(c.add, c.key, c.value, &batch->calls, &batch->tokens);
      removes |= !c.add;
    }
    if (batch->calls.empty()) {
      std::lock_guard<std::mutex> guard(mu);
      spare.push_back(std::move(batch));
      release();
      return;
    }
    batch->whole = removes;
    batch->release = std::move(release);
    if (!removes) {
      {
        std::unique_lock<std::mutex> guard(mu);
        changed.wait(guard, [this] { return done >= whole_upto; });
      }
      rep->InternKeys(&batch->calls);
    }
    std::unique_lock<std::mutex> guard(mu);
    changed.wait(guard, [this] { return queue.size() < kMaxQueued; });
    queue.push_back(std::move(batch));
    ++pushed;
    if (removes) whole_upto = pushed;
    changed.notify_all();
  }

  void Finish() {
    if (!worker.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(mu);
      finishing = true;
    }
    changed.notify_all();
    worker.join();
    lock.unlock();
  }

  void Work() {
    for (;;) {
      std::unique_ptr<Batch> batch;
      {
        std::unique_lock<std::mutex> guard(mu);
        changed.wait(guard, [this] { return finishing || !queue.empty(); });
        if (queue.empty()) return;
        batch = std::move(queue.front());
        queue.pop_front();
      }
      changed.notify_all();
      if (batch->whole) {
        rep->RunCallsOf(batch->calls, batch->tokens);
      } else {
        rep->FillTokenSets(batch->calls, batch->tokens);
      }
      std::function<void()> release = std::move(batch->release);
      release();
      std::lock_guard<std::mutex> guard(mu);
      spare.push_back(std::move(batch));
      ++done;
      changed.notify_all();
    }
  }

  Rep* const rep;
  std::unique_lock<std::shared_mutex> lock;  // on rep->mu, the loader's whole life
  std::mutex mu;                             // guards the members below
  std::condition_variable changed;
  std::deque<std::unique_ptr<Batch>> queue;
  std::vector<std::unique_ptr<Batch>> spare;
  std::size_t pushed = 0;      // batches queued so far
  std::size_t done = 0;        // batches the worker has applied
  std::size_t whole_upto = 0;  // keys wait until done reaches it
  bool finishing = false;
  std::thread worker;
};

FullTextIndex::Loader::Loader(FullTextIndex* index)
    : state_(std::make_unique<State>(index->rep_.get())) {}

FullTextIndex::Loader::~Loader() { Finish(); }

void FullTextIndex::Loader::Apply(const std::vector<Change>& changes,
                                  std::function<void()> release) {
  state_->Apply(changes, std::move(release));
}

void FullTextIndex::Loader::Finish() { state_->Finish(); }

}  // namespace db
