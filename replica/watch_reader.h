// Reading one line of etcd's watch stream, as its JSON gateway sends it:
//   {"result":{"header":{...},"created":true,"events":[{"kv":{...}},...]}}
// or {"error":{"grpc_code":N,"message":"..."}}.
//
// A watch that starts far behind is answered with up to 1000 revisions in
// one line, each up to a transaction of --max-txn-ops puts: a million
// events, over a hundred megabytes, for a replica a million records behind.
// The line is read as a stream of tokens, with no tree of it in memory, and
// its events are handed on in pieces of at most eventsPerPiece; every piece
// but the last has Fragment set, since its last revision may go on in the
// next. (etcd can split its answers itself, but its splitting costs it time
// quadratic in the events per message.)
#ifndef QUILLON_REPLICA_WATCH_READER_H_
#define QUILLON_REPLICA_WATCH_READER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "replica/etcd_client.h"

namespace db::replica {

// What reading a line came to.
enum class LineOutcome {
  kRead,     // every piece was handed on
  kStopped,  // onMessage returned false
  kFailed,   // the line is not a watch message, or etcd reported an error; see *error
};

LineOutcome ReadWatchLine(std::string_view line, std::size_t eventsPerPiece,
                          const std::function<bool(WatchMessage&&)>& onMessage, std::string* error);

}  // namespace db::replica

#endif  // QUILLON_REPLICA_WATCH_READER_H_
