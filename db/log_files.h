// The files the engine keeps beside its log, and the file-system steps that
// put them in place.
//
// Beside `values.data` live:
//   values.data.unreplayed-<offset>[.N]  bytes a replay could not read, set
//                                        aside before the log was cut there
//   values.data.unreplayed-<offset>.tmp  such a copy still being written
//   values.data.compact, .restore        a new log being built by Compact
//                                        or Restore
//   values.data.index                    an index checkpoint (with
//                                        IndexCheckpoint); .index.tmp while
//                                        it is being written
// A copy under its final name is always whole: it is written under a
// temporary name, synced, and only then moved into place. Temporaries and
// the scratch of Compact and Restore never hold the only copy of anything,
// so an open removes what an interrupted run left of them.
//
// When `values.data` is a symbolic link, the log is the link's target: new
// logs are built beside the target and renamed over it, so the link stays.
//
// Plain functions on paths; they keep no state. Two engines never share a
// directory, so nothing here guards against a concurrent writer of the same
// names.
#ifndef QUILLON_DB_LOG_FILES_H_
#define QUILLON_DB_LOG_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "db/status.h"

namespace db {

// Suffixes of the scratch files that Compact and Restore build beside the log.
inline constexpr const char kCompactSuffix[] = ".compact";
inline constexpr const char kRestoreSuffix[] = ".restore";
// The suffix of a file still being written, moved into place once synced.
inline constexpr const char kTempSuffix[] = ".tmp";
// The suffix of the index checkpoint beside the log (db/index_checkpoint.h),
// written under that name with kTempSuffix first.
inline constexpr const char kCheckpointSuffix[] = ".index";

// The file the log really is: the target of `log` when it is a symbolic
// link (followed to the end, made absolute), else `log` itself. Errors as
// "resolve <log>: <reason>".
Result<std::string> ResolveLog(const std::string& log);

// Moves the finished file `from` to `to` (in the same directory) without
// ever replacing a file named `to`. Returns 0 or the errno of the failure,
// EEXIST when `to` is taken. The move is not yet durable: the caller syncs
// the directory.
int MoveNoReplace(const std::string& from, const std::string& to);

// Removes path; a missing file is fine. Errors: "remove <path>: <reason>".
Status RemoveIfPresent(const std::string& path);

// The directory part of path: "." when it has none, "/" for a file in the
// root.
std::string ParentDirectory(const std::string& path);

// Removes what an interrupted run left beside the log `<dir>/values.data`
// (and beside its target when it is a link): the scratch logs of Compact
// and Restore, an index checkpoint still being written and the unfinished
// copies of unreplayed bytes. Finished
// copies are kept. Must run before the log is written, while no other
// engine can use dir. Errors: the platform's, "remove <path>: <reason>".
Status RemoveScratchFiles(const std::string& dir);

// Whether path names one of the files of the engine whose log is
// `<dir>/values.data`, or would name one of them once created: the log,
// its target, and any name beginning with the log's or the target's name
// in their directories. Names are compared after the parent directories
// are resolved, so another spelling of the same directory is seen through.
// A path whose parent cannot be resolved names no such file.
bool IsEngineFile(const std::string& dir, const std::string& path);

// Which copies of unreplayed bytes Repair may still merge by their offsets.
// The copy "<log>.unreplayed-<N>[.<k>]" holds what the log held from N on
// when it was cut there, and Repair takes every record the log now holds at
// N or later as written after it. That holds only while the log never gets
// shorter than N again: an open whose replay stops below N (damage lower
// down, or a log that lost its end on a record boundary), or a Compact or
// Restore that writes the log anew, breaks it. Before new records can land
// there, those mark the copies it breaks by adding kStaleSuffix to their
// names; Repair counts a stale copy's records as superseded and writes back
// no record of a key a stale copy holds, so that no older value can come
// back over a newer one. The bytes stay on disk.
inline constexpr const char kStaleSuffix[] = ".stale";

// Marks the copies beside log whose cut offset is above cut (every copy
// when cut is negative) as stale, and syncs the directory when it renamed
// any. Errors: the platform's, with the copies renamed so far staying so.
Status MarkUnreplayedStale(const std::string& log, int64_t cut);

// Reads "<N>[.<k>]" after the ".unreplayed-" of a copy's name: false for
// any other shape (".tmp" and ".stale" names included).
bool ParseUnreplayedSuffix(std::string_view rest, int64_t* cut, int64_t* copy);

}  // namespace db

#endif  // QUILLON_DB_LOG_FILES_H_
