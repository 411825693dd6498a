// A Replica: a local Quillon engine that follows the writes an etcd cluster
// holds under one key prefix.
//
//   db::ReplicaOptions options;
//   options.Endpoints = {"http://10.0.0.1:2379", "http://10.0.0.2:2379"};
//   options.Prefix = "users/";
//   auto opened = db::NewReplica("data", options);
//   db::Replica& replica = **opened;
//   auto revision = replica.Set("user:1", "name=Ann");   // through etcd
//   auto rows = replica.Query(R"(key like "user:*")");   // local
//
// etcd holds the authoritative, ordered sequence of writes; each replica
// applies it to its own data directory, an ordinary one that NewEngine could
// open as well. The etcd key Prefix + K is the local key K; each etcd put
// becomes a put record whose commit index is the put's revision, each etcd
// delete a delete record with the delete's revision. The etcd key equal to
// Prefix itself is the replicas' barrier (see CatchUp) and is never applied.
//
// At open the local log is replayed and a watch of the prefix resumes from
// the local engine's last commit index. When etcd has compacted that
// revision away, the replica resynchronises: it reads the whole prefix at one
// revision into a new log beside its own and switches to it atomically, then
// watches from the next revision. While etcd cannot be reached, reads go on
// from the local data; LastAppliedRevision and SinceLastEvent tell how far
// behind it may be.
//
// Thread-safety: every method may be called from several threads at once,
// Close included; destroying the replica closes it.
#ifndef QUILLON_REPLICA_REPLICA_H_
#define QUILLON_REPLICA_REPLICA_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"

namespace db {

struct ReplicaOptions {
  // etcd client URLs, e.g. "http://127.0.0.1:2379"; at least one.
  std::vector<std::string> Endpoints;
  // The etcd key prefix that holds this database; must not be empty.
  std::string Prefix;
  // Bound of each call to etcd, its retries over the endpoints included.
  std::chrono::milliseconds RequestTimeout{10000};
  // How long Set, Delete, CatchUp and WaitFor wait for the local engine to
  // apply a revision.
  std::chrono::milliseconds WaitTimeout{30000};
  // Options of the local engine.
  std::vector<EngineOption> EngineOptions;
};

class Replica {
 public:
  Replica() = default;
  virtual ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  // Writes value under key through etcd and waits until the local engine has
  // applied it, so that this replica reads its own write; gives the write's
  // etcd revision, which is its commit index on every replica. Errors, with
  // nothing sent: "replica set: empty key", "key too large" (over 65535
  // bytes), "etcd put <key>: key and value of N bytes exceed etcd's request
  // limit of M bytes"; then etcd's ("etcd put <key>: no etcd endpoint
  // answered within T ms (last error: ...)", or etcd's own answer), and
  // "wait for revision R: not applied within T ms (last applied A)" when the
  // write reached etcd but not yet this replica.
  virtual Result<uint64_t> Set(std::string_view key, std::string_view value) = 0;

  // Deletes key through etcd and waits as Set does. When etcd did not hold
  // the key, nothing is written and the revision given is that of a barrier
  // (see CatchUp), after which the local engine does not hold it either.
  virtual Result<uint64_t> Delete(std::string_view key) = 0;

  // Writes the barrier key through etcd and waits until it is applied: every
  // write that etcd acknowledged before the call is then visible here. Gives
  // the barrier's revision. Errors as for Set.
  virtual Result<uint64_t> CatchUp() = 0;

  // Answer from the local engine, as Engine's calls of the same names.
  virtual Result<std::vector<QueryResult>> Query(std::string_view sql) = 0;
  virtual Result<int64_t> Count(std::string_view sql) = 0;
  virtual Result<std::optional<GetResult>> Get(std::string_view key) = 0;
  virtual int64_t KeyCount() const = 0;

  // Waits until the local engine has applied at least revision, which should
  // be one of this prefix's writes (as Set, Delete and CatchUp give them).
  // Errors: "wait for revision R: not applied within T ms (last applied A)",
  // "replica is closed".
  virtual Status WaitFor(uint64_t revision) = 0;

  // The highest etcd revision of this prefix applied locally (after an open
  // without etcd: the local engine's last commit index).
  virtual uint64_t LastAppliedRevision() const = 0;
  // Time since the watch last gave a message (or since the open, before the
  // first one).
  virtual std::chrono::milliseconds SinceLastEvent() const = 0;
  // Whether a watch stream to etcd is open now.
  virtual bool Connected() const = 0;
  // The last error of the watch (empty when it is connected).
  virtual std::string LastWatchError() const = 0;

  // Stops following etcd and closes the local engine. Calls after it fail
  // with "replica is closed" (LastAppliedRevision and the figures keep their
  // last values).
  virtual Status Close() = 0;
};

// Opens (creating it when missing) the local data directory as NewEngine
// does, and starts following etcd in a thread of its own; it returns
// without waiting for etcd (CatchUp does). Errors: "replica: no etcd
// endpoint", "replica: the etcd prefix must not be empty", and NewEngine's.
Result<std::unique_ptr<Replica>> NewReplica(std::string_view dataDir, ReplicaOptions options);

}  // namespace db

#endif  // QUILLON_REPLICA_REPLICA_H_
