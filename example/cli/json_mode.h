// The console's commands in --json mode: the same work as in text mode,
// printed as one JSON object per line on standard output (json.h), without
// colours, banner, prompt, tables or elapsed times:
//   query         one {"key":...,"value":...,"commit_index":N} per row, in
//                 the engine's order; nothing when no row comes back
//   count         {"count":N}
//   add           {"affected":1,"commit_index":N}
//   seed          {"seeded":N}, N the records stored, after an
//                 {"error":"..."} line when some writes failed
//   help          {"help":"<the command list, as text>"}
//   exit, quit    nothing
//   any failure   {"error":"<message>"}: the engine's message ("invalid
//                 query") or a usage text ("usage: add <key> <value>")
// What the engine reports while it replays a damaged log comes first, as
// {"warning":"<line>"}.
#ifndef QUILLON_EXAMPLE_CLI_JSON_MODE_H_
#define QUILLON_EXAMPLE_CLI_JSON_MODE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"
#include "db/status.h"
#include "example/cli/console_store.h"

namespace cli {

// The option that prints each line of the engine's replay report as a
// warning object, at once.
db::EngineOption ReportAsWarnings();

// NewEngine on dir with the open's replay report printed as warning objects
// instead of plain text.
db::Result<std::unique_ptr<db::Engine>> OpenEngineForJson(const std::string& dir,
                                                          std::vector<db::EngineOption> opts = {});

// Each prints its command's objects and gives the message of the error
// object it printed, or the empty text when the command succeeded.
std::string JsonQuery(ConsoleStore& store, std::string_view query);
std::string JsonCount(ConsoleStore& store, std::string_view line);  // line: the whole count line
std::string JsonAdd(ConsoleStore& store, const std::vector<std::string_view>& parts);
std::string JsonSeed(ConsoleStore& store);
void JsonHelp();

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_JSON_MODE_H_
