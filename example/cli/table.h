// What the console prints for a query: a bordered table of the rows (key,
// value, commit index) or, for "count", a one-cell box with the number of
// rows, each followed by the time the engine's Query took.
//
// Column widths, fixed per table: the key column is as wide as the longest
// key in bytes, the value column as the longest value in code points, the
// commit index column 12; at least as wide as KEY and VALUE and at most 40
// and 60. A key or value with more code points than its column is cut to
// the column's width in bytes less three, followed by "...". Fill counts
// code points, and a number wider than its column is printed whole.
//
// When the console escapes control characters (a terminal: see
// SetEscapeControls in output.h), keys and values are escaped first and
// everything above applies to the escaped text.
#ifndef QUILLON_EXAMPLE_CLI_TABLE_H_
#define QUILLON_EXAMPLE_CLI_TABLE_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"
#include "db/types.h"
#include "example/cli/console_store.h"

namespace cli {

// One yellow rule line "+---+---+---+" with k, v and i + 2 dashes.
std::string FormatSeparator(std::size_t k, std::size_t v, std::size_t i);

// The whole table for rows, which must not be empty, and the closing green
// "<n> rows in set (<elapsed>)" line.
std::string FormatTable(const std::vector<db::QueryResult>& rows, std::chrono::nanoseconds elapsed);

// The yellow count box with count in it and the green "1 row in set" line.
std::string FormatCountBox(std::size_t count, std::chrono::nanoseconds elapsed);

// Runs query (a whole console line) through store.Query and prints the
// table, the white "Empty set" line when no row comes back, or the red
// "Error executing query" line with the engine's message. Gives the text of
// the red line (without colour), or the empty text when the query ran.
std::string handleQuery(ConsoleStore& store, std::string_view query);

// The conditions of a count line: line (a trimmed console line beginning
// with the five bytes of the word count in any letter case) without its
// first five bytes, trimmed.
std::string_view CountConditions(std::string_view line);

// Counts the rows of the conditions of line with store.Count, which reads
// no value that no condition needs, and prints the count box, the red usage
// line when no conditions follow, or the red "Error" line with the engine's
// message. Gives the text of the red line, or the empty text.
std::string handleCount(ConsoleStore& store, std::string_view line);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_TABLE_H_
