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

// The walk's copy of a chunk's rows, then the rows its builder made.
struct ParallelRows::Chunk {
  struct Added {
    int64_t offset;
    uint64_t commit;
    uint32_t key_at;  // in keys; a chunk's keys stay far below 4 GiB
    uint32_t key_size;
  };
  static_assert(kChunkRows * 65536 < (uint64_t{1} << 32), "a chunk's keys fit 32-bit offsets");

  Chunk() {
    added.reserve(kChunkRows);
    keys.reserve(kChunkRows * 16);
  }

  std::vector<Added> added;
  std::string keys;  // the added rows' keys back to back
  std::vector<QueryResult> rows;
  ValueCache::BatchInsertion insertion;  // the chunk's insertions into the value cache
};

std::size_t ParallelRows::WorkerCount() {
  if (testing_hooks::query_workers >= 0) return static_cast<std::size_t>(testing_hooks::query_workers);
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
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for; the ones started do the work.
  } catch (const std::bad_alloc&) {
  }
  return filling_ != nullptr && !workers_.empty();
}

void ParallelRows::Add(std::string_view key, const IndexEntry& entry) {
  Chunk& c = *filling_;
  c.added.push_back(Chunk::Added{entry.ValueOffset, entry.CommitIndex,
                                 static_cast<uint32_t>(c.keys.size()),
                                 static_cast<uint32_t>(key.size())});
  c.keys.append(key);
  if (c.added.size() == kChunkRows) handOff();
}

void ParallelRows::handOff() {
  auto next = std::make_unique<Chunk>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    chunks_.push_back(std::move(filling_));
  }
  ready_.notify_one();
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
}

void ParallelRows::build(Chunk* c) {
  constexpr std::size_t kBatch = Storage::kMaxReadBatch;
  try {
    const std::size_t n = c->added.size();
    c->rows.reserve(n);
    for (std::size_t i = 0; i < std::min(kBatch, n); ++i) {
      storage_->PrefetchValue(c->added[i].offset);
    }
    int64_t offsets[kBatch];
    std::string_view keys[kBatch];
    std::string values[kBatch];
    bool read[kBatch];
    for (std::size_t begin = 0; begin < n; begin += kBatch) {
      const std::size_t m = std::min(kBatch, n - begin);
      // The next batch's records load while this one's are read.
      for (std::size_t i = begin + m; i < std::min(begin + m + kBatch, n); ++i) {
        storage_->PrefetchValue(c->added[i].offset);
      }
      for (std::size_t i = 0; i < m; ++i) {
        const Chunk::Added& a = c->added[begin + i];
        QueryResult& row = c->rows.emplace_back();
        row.Key.assign(c->keys, a.key_at, a.key_size);
        row.CommitIndex = a.commit;
        offsets[i] = a.offset;
        keys[i] = row.Key;  // rows holds its n rows without moving them
      }
      storage_->ReadValues(offsets, keys, m, values, read, &c->insertion);
      for (std::size_t i = 0; i < m; ++i) {
        if (read[i]) c->rows[begin + i].Value = std::move(values[i]);
      }
    }
  } catch (const std::bad_alloc&) {
    out_of_memory_.store(true, std::memory_order_relaxed);
  }
}

void ParallelRows::endWorkers(bool drop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    if (drop) dropped_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
}

void ParallelRows::Finish(std::vector<QueryResult>* rows, ValueCache::BatchInsertion* earlier) {
  if (!filling_->added.empty()) handOff();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  ready_.notify_all();
  // The calling thread builds its share instead of waiting.
  while (Chunk* c = take()) build(c);
  endWorkers(/*drop=*/false);

  ValueCache::BatchInsertion* last = earlier;
  for (auto c = chunks_.rbegin(); c != chunks_.rend(); ++c) {
    if ((*c)->insertion.pending()) {
      last = &(*c)->insertion;
      break;
    }
  }
  storage_->FinishBatchInsertion(last);
  if (out_of_memory_.load(std::memory_order_relaxed)) throw std::bad_alloc();

  std::size_t total = rows->size();
  for (const auto& c : chunks_) total += c->rows.size();
  rows->reserve(total);
  for (auto& c : chunks_) {
    rows->insert(rows->end(), std::make_move_iterator(c->rows.begin()),
                 std::make_move_iterator(c->rows.end()));
    c.reset();  // its rows are moved out; the strings' memory stays with them
  }
  chunks_.clear();
}

}  // namespace db
