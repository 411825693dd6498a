/*
 * Carries out console commands on a ConsoleStore and prints their outcome as JSON lines through
 * WriteOut. A failed command goes to JsonFailure, whose return value becomes the command's own
 * result, so a message must not be empty: empty text stands for success. Replay lines that arrive
 * while OpenEngineForJson opens an engine become warning objects through a reporter set in the
 * engine's config.
 */
#include "example/cli/json_mode.h"

#include <atomic>
#include <cstdio>

#include "example/cli/json.h"
#include "example/cli/monitor.h"
#include "example/cli/output.h"
#include "example/cli/table.h"

namespace cli {

namespace {

// Prints message as an error object and gives it back.
std::string JsonFailure(const std::string& message) {
  WriteOut(JsonText("error", message));
  return message;
}

}  // namespace

// Unlike the reporter in OpenEngineForJson, this one has no switch: it wraps whatever line the
// engine hands it, at any time.
db::EngineOption ReportAsWarnings() {
  return [](db::EngineConfig& c) {
    c.ReplayReporter = [](std::string_view line) { WriteOut(JsonText("warning", line)); };
  };
}

db::Result<std::unique_ptr<db::Engine>> OpenEngineForJson(const std::string& dir,
                                                          std::vector<db::EngineOption> opts) {
  // Only the open's report becomes warning objects; a later replay (a
  // restore's) prints its lines as they are, as the engine does by default.
  auto opening = std::make_shared<std::atomic<bool>>(true);
  // The reporter can be called after this function has returned, so it shares ownership of the
  // flag instead of referring to a local.
  opts.push_back([opening](db::EngineConfig& c) {
    c.ReplayReporter = [opening](std::string_view line) {
      if (opening->load()) {
        WriteOut(JsonText("warning", line));
      } else {
        // A string_view need not end in a zero byte, so its length is passed as the precision.
        std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
      }
    };
  });
  db::Result<std::unique_ptr<db::Engine>> opened = db::NewEngine(dir, std::move(opts));
  // Cleared only once NewEngine has returned, whether or not it succeeded, so that lines reported
  // during the open are still wrapped.
  opening->store(false);
  return opened;
}

std::string JsonQuery(ConsoleStore& store, std::string_view query) {
  const db::Result<std::vector<db::QueryResult>> rows = store.Query(query);
  if (!rows.ok()) return JsonFailure(rows.status().message());
  std::string out;
  for (const db::QueryResult& row : *rows) out.append(JsonRow(row));
  WriteOut(out);
  return "";
}

std::string JsonCount(ConsoleStore& store, std::string_view line) {
  const std::string_view conditions = CountConditions(line);
  if (conditions.empty()) return JsonFailure("usage: count <query_conditions>");
  const db::Result<int64_t> count = store.Count(conditions);
  if (!count.ok()) return JsonFailure(count.status().message());
  WriteOut(JsonNumber("count", static_cast<uint64_t>(*count)));
  return "";
}

std::string JsonAdd(ConsoleStore& store, const std::vector<std::string_view>& parts) {
  const AddOutcome added = AddRecord(store, parts);
  if (added.usage_error) return JsonFailure("usage: add <key> <value>");
  if (!added.status.ok()) return JsonFailure(added.status.message());
  WriteOut("{\"affected\":1,\"commit_index\":" + std::to_string(added.commit_index) + "}\n");
  return "";
}

// If 3 of 1000 writes fail, this prints the error line and then {"seeded":997}; the count is
// printed even when it is 0.
std::string JsonSeed(ConsoleStore& store) {
  const SeedOutcome seeded = SeedRecords(store);
  std::string error;
  if (seeded.failures > 0) {
    error = JsonFailure(std::to_string(seeded.failures) + " of " + std::to_string(kSeedCount) +
                        " sample records failed: " + seeded.first_error);
  }
  WriteOut(JsonNumber("seeded", static_cast<uint64_t>(kSeedCount - seeded.failures)));
  return error;
}

void JsonHelp() { WriteOut(JsonText("help", HelpText())); }

}  // namespace cli
