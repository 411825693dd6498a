// The console's store over a replica (replica/replica.h): the console with
// --etcd keeps options.data_dir in step with the writes an etcd cluster
// holds under options.etcd_prefix. add writes through etcd and returns once
// the local engine has applied the write, with etcd's revision of it as the
// commit index; seed writes the sample records through etcd too, from a few
// threads at once, so each gets a revision of its own; queries, count and
// the key count answer from the local engine.
//
// Built only with the replica library (the build option
// QUILLON_BUILD_REPLICA); without it, ReplicaSupported is false and the
// option parser refuses --etcd.
#ifndef QUILLON_EXAMPLE_CLI_REPLICA_STORE_H_
#define QUILLON_EXAMPLE_CLI_REPLICA_STORE_H_

#include <memory>
#include <string>

#include "db/status.h"
#include "example/cli/console_store.h"
#include "example/cli/options.h"

namespace cli {

// Whether this console was built with the replica library.
bool ReplicaSupported();

// Opens options.data_dir as a replica of options.etcd_prefix on
// options.etcd_endpoints (in JSON mode with the replay report as warning
// objects) and catches up with etcd: every write etcd acknowledged before
// the call is then in the local data. A replica that cannot catch up (etcd
// out of reach, a timeout) is still given, answering from its local data,
// with *behind set to the reason. Errors: the replica's open errors
// ("replica: no etcd endpoint", the local engine's), or "this console was
// built without replica support".
db::Result<std::unique_ptr<ConsoleStore>> OpenReplicaStore(const Options& options,
                                                           std::string* behind);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_REPLICA_STORE_H_
