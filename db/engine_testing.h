// Test-only hooks into the engine. Not part of the embedding interface.
#ifndef QUILLON_DB_ENGINE_TESTING_H_
#define QUILLON_DB_ENGINE_TESTING_H_

#include <cstdint>
#include <functional>
#include <string>

namespace db::testing_hooks {

// Called at each step of the engine's replacements of files, so that crash
// tests can kill the process there:
//   Compact: "copied" (the live records it found at its start are in the
//     new log; writeMu is not held, so the hook may write), "caught-up"
//     (after each copy of records written meanwhile made without writeMu),
//     then as Restore;
//   Compact and Restore: "written" (new log complete and synced), "renamed"
//     (over the log), "dir-synced";
//   Snapshot: "snapshot-written" (temporary file complete and synced, not
//     yet under its name), "snapshot-renamed" (under its name, directory
//     not yet synced);
//   setting unreplayed bytes aside: "tail-copied" (temporary copy synced,
//     not yet under its name), "tail-set-aside" (copy in place, log not yet
//     cut);
//   writing an index checkpoint: "checkpoint-header" (the temporary file
//     holds its header only), "checkpoint-synced" (temporary file complete
//     and synced, not yet under its name), "checkpoint-renamed" (in place,
//     directory not yet synced).
// Empty by default.
extern std::function<void(const char* step)> switch_step;

// Called around every fdatasync of a log with the log's path, on the
// thread that syncs: "sync-begin" before the sync and "sync-end" once
// fdatasync has returned. For the sync that writers share, "sync-begin"
// comes while no append is writing or can start, just as the end of what
// the sync covers is taken, so the file's size then is exactly that end;
// "sync-lead" comes before it, once the thread has become the one that
// syncs for the others, while appends still run. Empty by default.
extern std::function<void(const char* step, const std::string& path)> log_sync;

// Called by Compact before it copies each record written while it ran
// (not for the live records it found at its start), on Compact's thread,
// writeMu held or not. Tests slow the copy with it to make writers outrun
// it. Empty by default; set it only while no Compact runs.
extern std::function<void()> catch_up_record;

// The log size in bytes from which a replay (at open and in Restore) feeds
// the value token index on a second thread; 4 MiB by default. Tests and
// fuzz targets lower it to run the two-thread replay on small logs, or
// raise it to keep large ones on one thread. Set it only while no engine
// is opening or restoring.
extern int64_t threaded_replay_threshold;

// The fewest records written since the last index checkpoint that start a
// new one in the background (besides outnumbering the records it covers);
// 65536 by default. Tests lower it to run background checkpoints on small
// histories. Set it only while no engine is open.
extern uint64_t checkpoint_min_records;

}  // namespace db::testing_hooks

#endif  // QUILLON_DB_ENGINE_TESTING_H_
