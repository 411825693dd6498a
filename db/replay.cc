#include "db/replay.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/full_text_index.h"
#include "db/segment_tree.h"
#include "db/value_log.h"

namespace db {

namespace {

// Applies token index calls off the replaying thread, in the order they were
// made: a worker of its own tokenizes them and interns their keys, and the
// token index's loader fills the token sets on another. Calls are packed
// into batches so the hand-over costs little per record; at most kMaxQueued
// batches wait, so memory stays bounded.
class TokenFeeder {
 public:
  explicit TokenFeeder(FullTextIndex* ftIndex) : loader_(ftIndex), worker_([this] { Work(); }) {}

  ~TokenFeeder() { Finish(); }

  void Add(std::string_view key, std::string_view value) { Push(true, key, value); }
  void Remove(std::string_view key, std::string_view value) { Push(false, key, value); }

  // Waits until every call has been applied.
  void Finish() {
    if (!worker_.joinable()) return;
    Flush();
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    ready_.notify_one();
    worker_.join();
    loader_.Finish();
  }

 private:
  // A batch of 256 KiB holds a few thousand sample records, enough that the
  // hand-over costs nothing per record, while the batches in flight (queued,
  // spare and in use, up to 2 * kMaxQueued + 2 of them) stay a few MiB of the
  // open's peak memory. (The loader holds up to a few more until it has
  // applied them.)
  static constexpr std::size_t kBatchBytes = 256 << 10;
  static constexpr std::size_t kMaxQueued = 8;

  // Where a call's key and value stand in the batch's bytes. A record longer
  // than a batch makes a batch of its own, so the offsets are 64-bit.
  struct Op {
    bool add;
    uint32_t key_len;
    uint64_t key_at;
    uint64_t value_len;
  };
  struct Batch {
    std::string bytes;
    std::vector<Op> ops;
  };

  void Push(bool add, std::string_view key, std::string_view value) {
    const std::size_t key_at = filling_.bytes.size();
    filling_.bytes.append(key);
    filling_.bytes.append(value);
    filling_.ops.push_back(Op{add, static_cast<uint32_t>(key.size()), key_at, value.size()});
    if (filling_.bytes.size() >= kBatchBytes) Flush();
  }

  void Flush() {
    if (filling_.ops.empty()) return;
    Batch next;
    {
      std::unique_lock<std::mutex> lock(mu_);
      room_.wait(lock, [this] { return queued_.size() < kMaxQueued; });
      queued_.push_back(std::make_unique<Batch>(std::move(filling_)));
      if (!spare_.empty()) {
        next = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    ready_.notify_one();
    next.bytes.clear();
    next.ops.clear();
    filling_ = std::move(next);
  }

  void Work() {
    for (;;) {
      std::unique_ptr<Batch> batch;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [this] { return done_ || !queued_.empty(); });
        if (queued_.empty()) return;
        batch = std::move(queued_.front());
        queued_.pop_front();
      }
      room_.notify_one();
      const std::string_view bytes = batch->bytes;
      changes_.clear();
      for (const Op& op : batch->ops) {
        changes_.push_back(FullTextIndex::Change{op.add, bytes.substr(op.key_at, op.key_len),
                                                 bytes.substr(op.key_at + op.key_len, op.value_len)});
      }
      // The batch's bytes stay until the loader has read them; then it
      // comes back as a spare.
      Batch* const held = batch.release();
      loader_.Apply(changes_, [this, held] {
        std::unique_ptr<Batch> back(held);
        std::lock_guard<std::mutex> lock(mu_);
        if (spare_.size() < kMaxQueued) spare_.push_back(std::move(*back));
      });
    }
  }

  Batch filling_;  // touched by the replaying thread only
  std::vector<FullTextIndex::Change> changes_;  // touched by the worker only
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::unique_ptr<Batch>> queued_;
  std::vector<Batch> spare_;
  bool done_ = false;
  FullTextIndex::Loader loader_;  // after mu_ and spare_, which its calls use
  std::thread worker_;  // last: starts once the members above exist
};

// Calls remove(value) with key's current value, when the key is stored and
// its value can be read; otherwise does nothing.
template <typename Remove>
bool ForCurrentValue(const SegmentTree& index, Storage& log, std::string_view key,
                     const Remove& remove) {
  IndexEntry entry;
  if (!index.Get(key, &entry)) return false;
  Result<std::string> value = log.ReadValue(entry.ValueOffset, key);
  if (!value.ok()) return false;
  remove(*value);
  return true;
}

}  // namespace

bool RemoveCurrentTokens(const SegmentTree& index, Storage& log, FullTextIndex* ftIndex,
                         std::string_view key) {
  if (ftIndex == nullptr) return false;
  return ForCurrentValue(index, log, key,
                         [&](std::string_view value) { ftIndex->Remove(key, value); });
}

Result<int64_t> ReplayLog(Storage& log, SegmentTree& index, FullTextIndex* ftIndex,
                          uint64_t* lastCommitIndex, bool large_log, uint64_t* records,
                          int64_t start) {
  // The key index sorts each wide node once at the end instead of keeping
  // siblings ordered through a million inserts.
  index.BeginBulkLoad();
  std::unique_ptr<TokenFeeder> feeder;
  if (ftIndex != nullptr && large_log) feeder = std::make_unique<TokenFeeder>(ftIndex);
  uint64_t scanned = 0;
  Result<int64_t> end = log.Scan([&](const Record& rec) {
    ++scanned;
    if (rec.Type == RecordTypePut) {
      index.Insert(rec.Key, IndexEntry{rec.Offset, rec.CommitIndex});
      if (feeder) {
        feeder->Add(rec.Key, rec.Value);
      } else if (ftIndex != nullptr) {
        ftIndex->Add(rec.Key, rec.Value);
      }
    } else if (rec.Type == RecordTypeDelete) {
      if (feeder) {
        // The value to take out is the one the key index points at now, in
        // log order; it is read here, before later records move the key.
        ForCurrentValue(index, log, rec.Key,
                        [&](std::string_view value) { feeder->Remove(rec.Key, value); });
      } else {
        RemoveCurrentTokens(index, log, ftIndex, rec.Key);
      }
      index.Delete(rec.Key);
    } else {
      return;  // unknown types are carried in the log and otherwise ignored
    }
    if (rec.CommitIndex > *lastCommitIndex) *lastCommitIndex = rec.CommitIndex;
  }, start);
  // The key index's final sort runs while the feeder works through what is
  // left of the token index calls: they touch different indexes.
  index.EndBulkLoad();
  if (feeder) feeder->Finish();
  if (records != nullptr) *records = scanned;
  return end;
}

}  // namespace db
