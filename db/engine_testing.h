// Test-only hooks into the engine. Not part of the embedding interface.
#ifndef QUILLON_DB_ENGINE_TESTING_H_
#define QUILLON_DB_ENGINE_TESTING_H_

#include <cstdint>
#include <functional>
#include <string>

namespace db::testing_hooks {

// Called at each step of the engine's replacements of files, so that crash
// tests can kill the process there:
//   Compact and Restore: "written" (new log complete and synced), "renamed"
//     (over the log), "dir-synced";
//   Snapshot: "snapshot-written" (temporary file complete and synced, not
//     yet under its name), "snapshot-renamed" (under its name, directory
//     not yet synced);
//   setting unreplayed bytes aside: "tail-copied" (temporary copy synced,
//     not yet under its name), "tail-set-aside" (copy in place, log not yet
//     cut).
// Empty by default.
extern std::function<void(const char* step)> switch_step;

// Called around every fdatasync of a log with the log's path: "sync-begin"
// before the sync (for a shared sync of writers, before the end of the
// written bytes it covers is taken) and "sync-end" once fdatasync has
// returned, on the thread that syncs. Empty by default.
extern std::function<void(const char* step, const std::string& path)> log_sync;

// The log size in bytes from which a replay (at open and in Restore) feeds
// the value token index on a second thread; 4 MiB by default. Tests and
// fuzz targets lower it to run the two-thread replay on small logs, or
// raise it to keep large ones on one thread. Set it only while no engine
// is opening or restoring.
extern int64_t threaded_replay_threshold;

}  // namespace db::testing_hooks

#endif  // QUILLON_DB_ENGINE_TESTING_H_
