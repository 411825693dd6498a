// Test-only hooks into the engine. Not part of the embedding interface.
#ifndef QUILLON_DB_ENGINE_TESTING_H_
#define QUILLON_DB_ENGINE_TESTING_H_

#include <functional>

namespace db::testing_hooks {

// Called by Compact and Restore after each step of the switch to a new log:
// "written" (new file complete and synced), "renamed" (over values.data),
// "dir-synced". Crash tests kill the process there. Empty by default.
extern std::function<void(const char* step)> switch_step;

}  // namespace db::testing_hooks

#endif  // QUILLON_DB_ENGINE_TESTING_H_
