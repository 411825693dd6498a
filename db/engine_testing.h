// Test-only hooks into the engine. Not part of the embedding interface.
#ifndef QUILLON_DB_ENGINE_TESTING_H_
#define QUILLON_DB_ENGINE_TESTING_H_

#include <functional>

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

}  // namespace db::testing_hooks

#endif  // QUILLON_DB_ENGINE_TESTING_H_
