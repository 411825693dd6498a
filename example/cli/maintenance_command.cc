/*
 * Runs one operation on a data directory and prints its outcome as a coloured line or a JSON
 * object. RunMaintenance opens the engine, passes it to Carry, closes it and only then prints, so
 * a failed open and a failed operation share one error branch. Carry builds the success line for
 * the chosen operation, using Moved for backup and restore, while FailureLead supplies the words
 * in front of the engine's message. The colour switch has to be set before Carry runs, because its
 * lines are built with any colour already in them.
 */
#include "example/cli/maintenance_command.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "db/engine.h"
#include "example/cli/json.h"
#include "example/cli/json_mode.h"
#include "example/cli/output.h"

namespace cli {

namespace {

// The size of the file at path; 0 when it cannot be looked at (the
// operation that wrote it has succeeded, so the figure is only shown).
int64_t FileBytes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The key count and a byte figure of a backup or restore.
std::string Moved(const std::string& what, const std::string& path, int64_t keys, int64_t bytes,
                  bool json) {
  // The path goes through AppendJsonString because it may hold quotes or backslashes. The JSON
  // text brings its own line feed, while ColourLine adds one to the plain text.
  if (json) {
    std::string out = "{\"keys\":" + std::to_string(keys) + ",\"path\":";
    AppendJsonString(path, &out);
    out += ",\"bytes\":" + std::to_string(bytes) + "}\n";
    return out;
  }
  return ColourLine(
      kGreen, what + ": " + std::to_string(keys) + " keys, " + std::to_string(bytes) + " bytes");
}

// Carries out the operation on an open engine; gives its result line, or
// the engine's error.
db::Result<std::string> Carry(db::Engine& engine, const Options& options) {
  const std::string& dir = options.data_dir;
  const std::string& path = options.maintenance_path;
  const bool json = options.json;
  switch (options.maintenance) {
    case Maintenance::kStats: {
      const db::Result<db::EngineStats> stats = engine.Stats();
      // Returning the bare status makes it the error of the result, so the engine's message
      // reaches RunMaintenance unchanged.
      if (!stats.ok()) return stats.status();
      if (json) {
        return "{\"keys\":" + std::to_string(stats->Keys) +
               ",\"log_bytes\":" + std::to_string(stats->LogBytes) +
               ",\"live_bytes\":" + std::to_string(stats->LiveBytes) +
               ",\"last_commit_index\":" + std::to_string(stats->LastCommitIndex) +
               ",\"value_index\":" + (stats->ValueIndex ? "true" : "false") + "}\n";
      }
      return ColourLine(kGreen, dir + ": " + std::to_string(stats->Keys) + " keys, " +
                                    std::to_string(stats->LogBytes) + " log bytes, " +
                                    std::to_string(stats->LiveBytes) + " live bytes, " +
                                    "last commit index " + std::to_string(stats->LastCommitIndex) +
                                    ", value index " + (stats->ValueIndex ? "on" : "off"));
    }
    case Maintenance::kCompact: {
      // The old log size has to be read first, since the compaction replaces the log it describes.
      const db::Result<db::EngineStats> before = engine.Stats();
      if (!before.ok()) return before.status();
      if (db::Status s = engine.Compact(); !s.ok()) return s;
      const db::Result<db::EngineStats> after = engine.Stats();
      if (!after.ok()) return after.status();
      if (json) {
        return "{\"keys\":" + std::to_string(after->Keys) +
               ",\"bytes_before\":" + std::to_string(before->LogBytes) +
               ",\"bytes_after\":" + std::to_string(after->LogBytes) + "}\n";
      }
      return ColourLine(kGreen, "Compacted " + dir + ": " + std::to_string(after->Keys) +
                                    " keys, " + std::to_string(before->LogBytes) + " -> " +
                                    std::to_string(after->LogBytes) + " bytes");
    }
    case Maintenance::kBackup: {
      const int64_t keys = engine.KeyCount();
      if (db::Status s = engine.Snapshot(path); !s.ok()) return s;
      // FileBytes runs after the snapshot has succeeded, so it measures the finished file.
      return Moved("Backed up " + dir + " to " + path, path, keys, FileBytes(path), json);
    }
    case Maintenance::kRestore: {
      if (db::Status s = engine.Restore(path); !s.ok()) return s;
      const db::Result<db::EngineStats> after = engine.Stats();
      if (!after.ok()) return after.status();
      // The bytes are those of the log after the restore, not of the snapshot, which is larger by
      // its end marker.
      return Moved("Restored " + dir + " from " + path, path, after->Keys, after->LogBytes, json);
    }
    case Maintenance::kNone:
      // Listing kNone instead of using a default label lets a compiler that warns about unhandled
      // enumerators point here when an operation is added.
      break;
  }
  return db::Status::Error("no maintenance operation");
}

// "Error compacting cli_data" and the like, for the red line.
std::string FailureLead(const Options& options) {
  // Works from the options alone, so it can also name the operation when the engine never opened.
  const std::string& dir = options.data_dir;
  switch (options.maintenance) {
    case Maintenance::kStats:
      return "Error reading statistics of " + dir;
    case Maintenance::kCompact:
      return "Error compacting " + dir;
    case Maintenance::kBackup:
      return "Error backing up " + dir + " to " + options.maintenance_path;
    case Maintenance::kRestore:
      return "Error restoring " + dir + " from " + options.maintenance_path;
    case Maintenance::kNone:
      break;
  }
  return "Error";
}

}  // namespace

int RunMaintenance(const Options& options) {
  const bool json = options.json;
  // JSON output turns colour off even when the options ask for it, since escape sequences would
  // not be valid JSON.
  SetColourEnabled(options.colour && !json);
  db::Result<std::unique_ptr<db::Engine>> opened =
      json ? OpenEngineForJson(options.data_dir, EngineOptionsFor(options))
           : db::NewEngine(options.data_dir, EngineOptionsFor(options));
  // Starts as an error that both branches below replace, with either the result of Carry or the
  // reason the open failed.
  db::Result<std::string> line = db::Status::Error("not run");
  if (opened.ok()) {
    // The first star reaches the unique_ptr inside the result and the second the engine it owns,
    // so Carry only borrows the engine.
    line = Carry(**opened, options);
    // Compact and Restore sync what they write; a failed close loses
    // nothing and leaves the result as it is.
    (void)(*opened)->Close();
  } else {
    line = opened.status();
  }
  if (!line.ok()) {
    WriteOut(json ? JsonText("error", line.status().message())
                  : ColourLine(kRed, FailureLead(options) + ": " + line.status().message()));
    return 1;
  }
  WriteOut(*line);
  return 0;
}

}  // namespace cli
