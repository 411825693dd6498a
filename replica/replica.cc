#include "replica/replica.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "replica/etcd_client.h"

namespace db {

Replica::~Replica() = default;

namespace {

using Clock = std::chrono::steady_clock;
using replica::EtcdClient;

constexpr std::size_t kMaxKeySize = 65535;  // the engine's key limit
// Keys per page of a resynchronising range read: the first page is small,
// the next ones hold about kResyncPageBytes of keys and values, as many as
// the pages so far had per key, up to kResyncMostKeys. etcd walks its index
// from a page's first key to the end of the range for every page, so small
// pages cost it time quadratic in the keys: 1,000 keys a page is 1,000 walks
// of 500,000 keys on average for a million.
constexpr int64_t kResyncFirstKeys = 100;
constexpr int64_t kResyncMostKeys = 50000;
constexpr std::size_t kResyncPageBytes = 8 << 20;
// The scratch directory a resynchronisation builds its log in, inside the
// data directory; removed at open when a run was cut short.
constexpr char kResyncDir[] = "replica-resync";
// A key written and deleted first in a resynchronised log, so that its
// delete record carries the read's revision as the log's last commit index.
constexpr char kResyncMark[] = "replica-resync-mark";

constexpr std::chrono::milliseconds kFirstPause{25};
constexpr std::chrono::milliseconds kLongestPause{1000};

class ReplicaImpl final : public Replica {
 public:
  ReplicaImpl(std::string dataDir, ReplicaOptions options, std::unique_ptr<Engine> engine)
      : dataDir_(std::move(dataDir)),
        options_(std::move(options)),
        rangeEnd_(replica::PrefixRangeEnd(options_.Prefix)),
        client_(options_.Endpoints, options_.RequestTimeout),
        engine_(std::move(engine)),
        lastEvent_(Clock::now()) {
    applied_ = engine_->GetLastCommitIndex();
    watcher_ = std::thread([this] { follow(); });
  }

  ~ReplicaImpl() override { (void)Close(); }

  Result<uint64_t> Set(std::string_view key, std::string_view value) override {
    if (closed_.load()) return Closed();
    if (key.empty()) return Status::InvalidArgument("replica set: empty key");
    if (key.size() > kMaxKeySize) return Status::InvalidArgument("key too large");
    Result<uint64_t> revision = client_.Put(options_.Prefix + std::string(key), value);
    if (!revision.ok()) return revision;
    if (Status s = WaitFor(*revision); !s.ok()) return s;
    return revision;
  }

  Result<uint64_t> Delete(std::string_view key) override {
    if (closed_.load()) return Closed();
    if (key.empty()) return Status::InvalidArgument("replica delete: empty key");
    if (key.size() > kMaxKeySize) return Status::InvalidArgument("key too large");
    Result<replica::DeleteOutcome> outcome = client_.Delete(options_.Prefix + std::string(key));
    if (!outcome.ok()) return outcome.status();
    // Nothing deleted makes no event; a barrier shows when this replica has
    // applied whatever deleted the key before.
    if (outcome->Deleted == 0) return CatchUp();
    if (Status s = WaitFor(outcome->Revision); !s.ok()) return s;
    return outcome->Revision;
  }

  Result<uint64_t> CatchUp() override {
    if (closed_.load()) return Closed();
    Result<uint64_t> revision = client_.Put(options_.Prefix, "");
    if (!revision.ok()) return revision;
    if (Status s = WaitFor(*revision); !s.ok()) return s;
    return revision;
  }

  Result<std::vector<QueryResult>> Query(std::string_view sql) override {
    if (closed_.load()) return Closed();
    return engine_->Query(sql);
  }
  Result<int64_t> Count(std::string_view sql) override {
    if (closed_.load()) return Closed();
    return engine_->Count(sql);
  }
  Result<std::optional<GetResult>> Get(std::string_view key) override {
    if (closed_.load()) return Closed();
    return engine_->Get(key);
  }
  int64_t KeyCount() const override { return engine_->KeyCount(); }

  Status WaitFor(uint64_t revision) override {
    std::unique_lock<std::mutex> lock(mu_);
    const bool reached = appliedCv_.wait_for(
        lock, options_.WaitTimeout, [&] { return applied_ >= revision || closed_.load(); });
    if (applied_ >= revision) return Status::OK();
    if (closed_.load()) return Closed();
    (void)reached;
    return Status::IOError("wait for revision " + std::to_string(revision) +
                           ": not applied within " + std::to_string(options_.WaitTimeout.count()) +
                           " ms (last applied " + std::to_string(applied_) + ")");
  }

  uint64_t LastAppliedRevision() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return applied_;
  }
  std::chrono::milliseconds SinceLastEvent() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastEvent_);
  }
  bool Connected() const override { return connected_.load(); }
  std::string LastWatchError() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return watchError_;
  }

  Status Close() override {
    std::lock_guard<std::mutex> close_lock(closeMu_);
    if (closed_.exchange(true)) return Closed();
    {
      std::lock_guard<std::mutex> lock(mu_);
      appliedCv_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
    return engine_->Close();
  }

 private:
  static Status Closed() { return Status::InvalidArgument("replica is closed"); }

  // The watcher thread: watches from the revision after the last applied one,
  // reconnecting with backoff, and resynchronises when that revision is gone.
  void follow() {
    // Records up to the local last commit index may be watched again (the
    // last revision is watched again in case a crash kept part of it), so
    // those are applied only where the local entry is older.
    uint64_t watch_from = std::max<uint64_t>(engine_->GetLastCommitIndex(), 1);
    uint64_t recheck_up_to = engine_->GetLastCommitIndex();
    std::chrono::milliseconds pause = kFirstPause;
    while (!closed_.load()) {
      bool compacted = false;
      bool apply_failed = false;
      // The last revision of a message marked Fragment, whose events may go
      // on in the next message; 0 when the last message ended etcd's answer.
      uint64_t partial = 0;
      Status s = client_.Watch(
          options_.Prefix, rangeEnd_, watch_from,
          [&](replica::WatchMessage&& message) {
            touch();
            if (message.Canceled) {
              compacted = message.CompactRevision > 0;
              if (!compacted) setWatchError("etcd watch: canceled");
              return false;
            }
            if (message.Created) {
              connected_.store(true);
              pause = kFirstPause;
              setWatchError("");
            }
            if (message.Events.empty()) return true;
            if (Status applied = apply(message.Events, recheck_up_to, message.Fragment);
                !applied.ok()) {
              setWatchError(applied.message());
              apply_failed = true;
              return false;
            }
            // A revision cut between two messages is watched again from its
            // start after a reconnection; its puts applied already are skipped.
            const uint64_t last = message.Events.back().Revision;
            partial = message.Fragment ? last : 0;
            watch_from = message.Fragment ? last : last + 1;
            return true;
          },
          closed_);
      connected_.store(false);
      recheck_up_to = std::max(recheck_up_to, partial);
      if (closed_.load()) break;
      if (compacted) {
        Result<uint64_t> revision = resync();
        if (revision.ok()) {
          watch_from = *revision + 1;
          recheck_up_to = 0;
          continue;
        }
        setWatchError(revision.status().message());
      } else if (!s.ok()) {
        setWatchError(s.message());
      }
      // A failed apply leaves the engine's last commit index where the
      // records stopped; those since are watched again.
      if (apply_failed) {
        recheck_up_to = std::max(recheck_up_to, engine_->GetLastCommitIndex());
        watch_from = std::min(watch_from, std::max<uint64_t>(engine_->GetLastCommitIndex(), 1));
      }
      sleepUnlessClosed(pause);
      pause = std::min(pause * 2, kLongestPause);
    }
  }

  // Writes one watch message's events to the local engine as one batch. The
  // last revision of a message marked Fragment may go on in the next one, so
  // it is not yet counted as applied.
  Status apply(const std::vector<replica::WatchEvent>& events, uint64_t recheck_up_to,
               bool fragment) {
    WriteBatch batch;
    for (const replica::WatchEvent& event : events) {
      if (event.Key.size() <= options_.Prefix.size()) continue;  // the barrier
      std::string_view key = std::string_view(event.Key).substr(options_.Prefix.size());
      // A key the engine cannot hold would stop the replica for good;
      // such a key is left out.
      if (key.size() > kMaxKeySize) continue;
      if (event.Revision <= recheck_up_to && !event.Delete) {
        Result<std::optional<GetResult>> local = engine_->Get(key);
        if (local.ok() && local->has_value() && (*local)->Entry.CommitIndex >= event.Revision) {
          continue;
        }
      }
      if (event.Delete) {
        batch.Delete(key, event.Revision);
      } else {
        batch.Set(key, event.Value, event.Revision);
      }
    }
    if (Status s = engine_->Write(batch); !s.ok()) return s;
    advance(fragment ? events.back().Revision - 1 : events.back().Revision);
    return Status::OK();
  }

  // Reads the prefix at one revision into a fresh log and switches the local
  // engine to it; gives that revision.
  Result<uint64_t> resync() {
    const std::filesystem::path scratch = std::filesystem::path(dataDir_) / kResyncDir;
    for (;;) {
      if (closed_.load()) return Closed();
      std::error_code ec;
      std::filesystem::remove_all(scratch, ec);
      Result<std::unique_ptr<Engine>> opened =
          NewEngine(scratch.string(), {[](EngineConfig& c) { c.EnableValueIndex = false; }});
      if (!opened.ok()) return opened.status();
      Engine& fresh = **opened;
      std::string from = options_.Prefix;
      uint64_t revision = 0;
      bool compacted = false;
      int64_t page_keys = kResyncFirstKeys;
      std::size_t keys_read = 0, bytes_read = 0;
      for (;;) {
        Result<replica::RangePage> page = client_.Range(from, rangeEnd_, revision, page_keys);
        if (!page.ok()) return page.status();
        if (page->Compacted) {
          compacted = true;  // compacted again meanwhile: read anew
          break;
        }
        touch();
        WriteBatch batch;
        if (revision == 0) {
          revision = page->Revision;
          batch.Set(kResyncMark, "", revision);
          batch.Delete(kResyncMark, revision);
        }
        for (const replica::KeyValue& kv : page->Kvs) {
          ++keys_read;
          bytes_read += kv.Key.size() + kv.Value.size();
          if (kv.Key.size() <= options_.Prefix.size()) continue;
          std::string_view key = std::string_view(kv.Key).substr(options_.Prefix.size());
          if (key.size() > kMaxKeySize) continue;
          batch.Set(key, kv.Value, kv.ModRevision);
        }
        if (Status s = fresh.Write(batch); !s.ok()) return s;
        if (!page->More || page->Kvs.empty()) break;
        from = page->Kvs.back().Key + '\0';
        const std::size_t per_key = std::max<std::size_t>(1, bytes_read / keys_read);
        page_keys = static_cast<int64_t>(
            std::clamp<std::size_t>(kResyncPageBytes / per_key, 1, kResyncMostKeys));
      }
      if (compacted) continue;
      if (Status s = fresh.Close(); !s.ok()) return s;
      if (Status s = engine_->RestoreLog((scratch / "values.data").string()); !s.ok()) return s;
      std::filesystem::remove_all(scratch, ec);
      {
        std::lock_guard<std::mutex> lock(mu_);
        applied_ = revision;  // may go back when etcd was reset; the log now says so
        appliedCv_.notify_all();
      }
      return revision;
    }
  }

  void advance(uint64_t revision) {
    std::lock_guard<std::mutex> lock(mu_);
    if (revision > applied_) applied_ = revision;
    appliedCv_.notify_all();
  }

  void touch() {
    std::lock_guard<std::mutex> lock(mu_);
    lastEvent_ = Clock::now();
  }

  void setWatchError(std::string error) {
    std::lock_guard<std::mutex> lock(mu_);
    watchError_ = std::move(error);
  }

  void sleepUnlessClosed(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mu_);
    appliedCv_.wait_for(lock, pause, [&] { return closed_.load(); });
  }

  const std::string dataDir_;
  const ReplicaOptions options_;
  const std::string rangeEnd_;
  EtcdClient client_;
  std::unique_ptr<Engine> engine_;

  mutable std::mutex mu_;  // guards the fields below it, and is appliedCv_'s
  std::condition_variable appliedCv_;
  uint64_t applied_ = 0;
  Clock::time_point lastEvent_;
  std::string watchError_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> connected_{false};
  std::mutex closeMu_;  // one Close at a time
  std::thread watcher_;
};

}  // namespace

Result<std::unique_ptr<Replica>> NewReplica(std::string_view dataDir, ReplicaOptions options) {
  if (options.Endpoints.empty()) return Status::InvalidArgument("replica: no etcd endpoint");
  if (options.Prefix.empty()) {
    return Status::InvalidArgument("replica: the etcd prefix must not be empty");
  }
  Result<std::unique_ptr<Engine>> engine = NewEngine(dataDir, options.EngineOptions);
  if (!engine.ok()) return engine.status();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(dataDir) / kResyncDir, ec);
  try {
    return std::unique_ptr<Replica>(
        new ReplicaImpl(std::string(dataDir), std::move(options), std::move(*engine)));
  } catch (const std::exception& e) {
    return Status::IOError(std::string("replica: ") + e.what());
  }
}

}  // namespace db
