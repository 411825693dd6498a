// Test-only hooks into the engine. Not part of the embedding interface.
#ifndef QUILLON_DB_ENGINE_TESTING_H_
#define QUILLON_DB_ENGINE_TESTING_H_

#include <cstdint>
#include <functional>

namespace db::testing_hooks {

// Called by Compact and Restore after each step of the switch to a new log:
// "written" (new file complete and synced), "renamed" (over values.data),
// "dir-synced". Crash tests kill the process there. Empty by default.
extern std::function<void(const char* step)> switch_step;

// The log size in bytes from which a replay (at open and in Restore) feeds
// the value token index on a second thread; 4 MiB by default. Tests and
// fuzz targets lower it to run the two-thread replay on small logs, or
// raise it to keep large ones on one thread. Set it only while no engine
// is opening or restoring.
extern int64_t threaded_replay_threshold;

}  // namespace db::testing_hooks

#endif  // QUILLON_DB_ENGINE_TESTING_H_
