// EtcdClient: the few calls of etcd's v3 key-value API a replica makes, over
// its JSON gateway (HTTP POST with base64 keys and values, libcurl).
//
// Every call tries the endpoints in turn, starting with the last one that
// answered, until one answers or the call's deadline passes; a whole round of
// failed endpoints is followed by a pause that doubles from 25 ms up to 1 s.
// Transport errors and etcd's "unavailable" answers (no leader, leader
// changed, request timed out) are retried so; every other answer of etcd is
// final. A put that timed out may still have been committed, so a retried
// put can reach etcd twice, as two revisions of the same key and value.
//
// Thread-safety: every method may be called from several threads at once;
// each call uses its own connection (kept in a pool for reuse).
#ifndef QUILLON_REPLICA_ETCD_CLIENT_H_
#define QUILLON_REPLICA_ETCD_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/status.h"

namespace db::replica {

// The bytes etcd accepts in one request by default (its --max-request-bytes).
inline constexpr std::size_t kEtcdMaxRequestBytes = 1572864;
// Room left in a request for what etcd adds around a put's key and value.
inline constexpr std::size_t kEtcdRequestOverhead = 512;

struct KeyValue {
  std::string Key;
  std::string Value;
  uint64_t ModRevision = 0;
};

// One page of a range read, at one revision of the store.
struct RangePage {
  std::vector<KeyValue> Kvs;
  bool More = false;       // keys past the page's last one are in the range
  uint64_t Revision = 0;   // the store revision the page was read at
  bool Compacted = false;  // the asked revision has been compacted away
};

struct DeleteOutcome {
  uint64_t Revision = 0;  // the delete's revision, or the store's when nothing was deleted
  int64_t Deleted = 0;
};

struct WatchEvent {
  bool Delete = false;
  std::string Key;
  std::string Value;      // empty for a delete
  uint64_t Revision = 0;  // the key's mod_revision: the revision of the event
};

// One message of a watch stream.
struct WatchMessage {
  std::vector<WatchEvent> Events;  // in revision order
  uint64_t HeaderRevision = 0;
  bool Created = false;
  bool Canceled = false;
  uint64_t CompactRevision = 0;  // set when canceled because the start was compacted
  // More of the same answer of etcd follows in the next message: the events
  // of the last revision here may go on there.
  bool Fragment = false;
};

// The smallest key after every key that begins with prefix, as etcd's
// range_end; "\0" (every key) for an empty prefix or one of 0xFF bytes only.
std::string PrefixRangeEnd(std::string_view prefix);

class EtcdClient {
 public:
  // endpoints: client URLs such as "http://127.0.0.1:2379". requestTimeout
  // bounds each call, retries included.
  EtcdClient(std::vector<std::string> endpoints, std::chrono::milliseconds requestTimeout);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // Stores value under key; gives the put's revision. Refuses, without
  // sending, a key and value that together exceed what etcd takes in one
  // request: "etcd put <key>: key and value of N bytes exceed etcd's request
  // limit of M bytes".
  Result<uint64_t> Put(std::string_view key, std::string_view value);

  // Stores every pair of kvs (their ModRevision is ignored) in one
  // transaction, so that they share one revision, which it gives. etcd
  // refuses more puts per transaction than its --max-txn-ops (128 by
  // default) and requests over its --max-request-bytes.
  Result<uint64_t> PutAll(const std::vector<KeyValue>& kvs);

  // Deletes key.
  Result<DeleteOutcome> Delete(std::string_view key);

  // Reads at most limit keys of [key, rangeEnd) at revision (0: the current
  // one), in key order.
  Result<RangePage> Range(std::string_view key, std::string_view rangeEnd, uint64_t revision,
                          int64_t limit);

  // Compacts etcd's history before revision, waiting for the compaction to
  // reach the disk (which, for a history of millions of revisions, takes
  // seconds: one attempt may take the whole request timeout). A history
  // compacted at or past revision already is success.
  Status Compact(uint64_t revision);

  // Watches [key, rangeEnd) from startRevision on one endpoint, handing each
  // message to onMessage, until onMessage returns false (then OK), stop turns
  // true (OK; noticed within about a second), or the stream ends or fails
  // (an error naming the endpoint). The caller reconnects; the endpoint
  // tried first is the next after the one that failed. A message of more
  // than 4096 events is handed on in pieces of that many (see
  // WatchMessage::Fragment and watch_reader.h).
  Status Watch(std::string_view key, std::string_view rangeEnd, uint64_t startRevision,
               const std::function<bool(WatchMessage&&)>& onMessage, const std::atomic<bool>& stop);

  const std::vector<std::string>& Endpoints() const { return endpoints_; }

 private:
  struct Answer;
  // POSTs body to path with retries as described at the top; op names the
  // call in errors. attemptTimeout bounds each attempt (0: the default).
  Result<std::string> call(std::string_view op, const std::string& path, const std::string& body,
                           std::chrono::milliseconds attemptTimeout = {});
  Answer attempt(const std::string& url, const std::string& body,
                 std::chrono::milliseconds timeout);
  void* takeHandle();
  void returnHandle(void* handle);

  const std::vector<std::string> endpoints_;
  const std::chrono::milliseconds requestTimeout_;
  std::atomic<std::size_t> preferred_{0};
  std::mutex poolMu_;
  std::vector<void*> pool_;  // idle curl handles, guarded by poolMu_
};

}  // namespace db::replica

#endif  // QUILLON_REPLICA_ETCD_CLIENT_H_
