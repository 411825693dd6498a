#include "db/parallel_rows.h"

#include <sched.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "db/value_log.h"

namespace db {

namespace testing_hooks {
int query_workers = -1;
}  // namespace testing_hooks

static_assert(ParallelRows::kChunkRows * 65536 < (uint64_t{1} << 32),
              "a chunk's keys fit 32-bit offsets");

// The walk's copy of a chunk's rows, then the rows its builder made.
struct ParallelRows::Chunk {
  Input in;
  std::vector<QueryResult> rows;
  ValueCache::BatchInsertion insertion;  // the chunk's insertions into the value cache
};

void ReadWalkedRows(
    Storage* storage, const WalkedRow* rows, std::size_t n, std::string_view keys,
    ValueCache::BatchInsertion* insertion,
    const std::function<void(std::size_t begin, std::size_t m, const std::string_view* keys,
                             std::string* values, const bool* read)>& take) {
  constexpr std::size_t kBatch = Storage::kMaxReadBatch;
  for (std::size_t i = 0; i < std::min(kBatch, n); ++i) storage->PrefetchValue(rows[i].offset);
  int64_t offsets[kBatch];
  std::string_view row_keys[kBatch];
  std::string values[kBatch];
  bool read[kBatch];
  for (std::size_t begin = 0; begin < n; begin += kBatch) {
    const std::size_t m = std::min(kBatch, n - begin);
    // The next batch's records load while this one's are read.
    for (std::size_t i = begin + m; i < std::min(begin + m + kBatch, n); ++i) {
      storage->PrefetchValue(rows[i].offset);
    }
    for (std::size_t i = 0; i < m; ++i) {
      const WalkedRow& r = rows[begin + i];
      offsets[i] = r.offset;
      row_keys[i] = keys.substr(r.key_at, r.key_size);
    }
    storage->ReadValues(offsets, row_keys, m, values, read, insertion);
    take(begin, m, row_keys, values, read);
  }
}

std::size_t ParallelRows::WorkerCount() {
  if (testing_hooks::query_workers >= 0)
    return static_cast<std::size_t>(testing_hooks::query_workers);
  // The processors this process may run on, which a pinned process has
  // fewer of than the machine.
  std::size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const auto allowed = static_cast<std::size_t>(CPU_COUNT(&set));
    if (allowed > 0 && (cpus == 0 || allowed < cpus)) cpus = allowed;
  }
  if (cpus <= 1) return 0;
  return std::min(cpus - 1, kMaxWorkers);
}

ParallelRows::ParallelRows(Storage* storage) : storage_(storage) {}

ParallelRows::~ParallelRows() { endWorkers(/*drop=*/true); }

bool ParallelRows::Start(std::size_t workers) {
  try {
    filling_ = std::make_unique<Chunk>();
    filling_->in.added.reserve(kChunkRows);
    filling_->in.keys.reserve(kChunkRows * 16);
    workers_.reserve(workers);
  } catch (const std::bad_alloc&) {
    return false;
  }
  max_workers_ = workers;
  return addWorker();
}

bool ParallelRows::addWorker() {
  if (workers_.size() == max_workers_) return false;
  try {
    workers_.emplace_back([this] { work(); });  // the room is reserved
    return true;
  } catch (const std::system_error&) {
    // No more threads to be had; the ones started do the work.
    max_workers_ = workers_.size();
    return false;
  }
}

void ParallelRows::Add(std::string_view key, const IndexEntry& entry) {
  Input& in = filling_->in;
  in.added.push_back(WalkedRow{entry.ValueOffset, entry.CommitIndex,
                               static_cast<uint32_t>(in.keys.size()),
                               static_cast<uint32_t>(key.size())});
  in.keys.append(key);
  if (in.added.size() == kChunkRows) handOff();
}

void ParallelRows::handOff() {
  auto next = std::make_unique<Chunk>();
  bool behind;
  {
    std::lock_guard<std::mutex> lock(mu_);
    behind = next_ < chunks_.size();
    chunks_.push_back(std::move(filling_));
    if (!spare_.empty()) {
      next->in = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  ready_.notify_one();
  // Workers start one at a time, while those started cannot keep up with
  // the walk, so that a result of a few chunks starts few threads.
  if (behind) addWorker();
  if (next->in.added.capacity() == 0) {
    next->in.added.reserve(kChunkRows);
    next->in.keys.reserve(kChunkRows * 16);
  }
  filling_ = std::move(next);
}

ParallelRows::Chunk* ParallelRows::take() {
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait(lock, [this] { return next_ < chunks_.size() || ended_; });
  if (dropped_ || next_ == chunks_.size()) return nullptr;
  return chunks_[next_++].get();
}

void ParallelRows::work() {
  while (Chunk* c = take()) build(c);
  {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return faulting_ || released_; });
    if (!faulting_) return;
  }
  fault_in_.Run();
  {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return placing_ || released_; });
    if (!placing_) return;
  }
  place();
}

void ParallelRows::place() {
  for (std::size_t i; (i = place_next_.fetch_add(1, std::memory_order_relaxed)) < chunks_.size();) {
    std::vector<QueryResult>& built = chunks_[i]->rows;
    std::move(built.begin(), built.end(), place_at_ + place_base_[i]);
    chunks_[i].reset();
  }
}

void ParallelRows::build(Chunk* c) {
  const Input& in = c->in;
  try {
    c->rows.reserve(in.added.size());
    ReadWalkedRows(storage_, in.added.data(), in.added.size(), in.keys, &c->insertion,
                   [&](std::size_t begin, std::size_t m, const std::string_view* keys,
                       std::string* values, const bool* read) {
                     for (std::size_t i = 0; i < m; ++i) {
                       QueryResult& row = c->rows.emplace_back();
                       row.Key.assign(keys[i]);
                       if (read[i]) row.Value = std::move(values[i]);
                       row.CommitIndex = in.added[begin + i].commit;
                     }
                   });
  } catch (const std::bad_alloc&) {
    out_of_memory_.store(true, std::memory_order_relaxed);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++done_;
    c->in.added.clear();
    c->in.keys.clear();
    try {
      spare_.push_back(std::move(c->in));
    } catch (const std::bad_alloc&) {
      // Without room in spare_ the input is freed with its chunk.
    }
  }
  built_.notify_one();
}

void ParallelRows::endWorkers(bool drop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    released_ = true;
    if (drop) dropped_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void ParallelRows::Finish(std::vector<QueryResult>* rows, ValueCache::BatchInsertion* earlier) {
  if (!filling_->in.added.empty()) handOff();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  ready_.notify_all();
  // The calling thread builds its share instead of waiting.
  while (Chunk* c = take()) build(c);
  {
    std::unique_lock<std::mutex> lock(mu_);
    built_.wait(lock, [this] { return done_ == chunks_.size(); });
  }

  storage_->FinishBatchInsertion(LastPendingInsertion(chunks_, earlier));
  if (out_of_memory_.load(std::memory_order_relaxed)) throw std::bad_alloc();

  // The chunks' rows go to their places in the result on every thread:
  // the result's new memory is faulted in by the workers while this thread
  // makes the rows empty, then each chunk's rows are moved into theirs.
  std::vector<std::size_t> base(chunks_.size());
  std::size_t total = rows->size();
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    base[i] = total;
    total += chunks_[i]->rows.size();
  }
  rows->reserve(total);
  // The pages of the rows to come, where they lie wholly within the
  // result's storage.
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault_in_.Set(rows->data() + rows->size(), rows->data() + total);
    faulting_ = true;
  }
  ready_.notify_all();
  // Made empty here, as a vector grows, while the workers fault in the
  // memory from its end.
  rows->resize(total);
  {
    std::lock_guard<std::mutex> lock(mu_);
    place_at_ = rows->data();
    place_base_ = std::move(base);
    placing_ = true;
  }
  ready_.notify_all();
  place();
  endWorkers(/*drop=*/false);
  chunks_.clear();
}

}  // namespace db
