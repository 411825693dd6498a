/*
 * Runs the console's query and count statements against a store and prints the answers as boxed
 * tables with the time taken. handleQuery and handleCount time the store call alone, pass rows or
 * count to a formatter that builds the whole output as one string, and write it once. Both return
 * an empty string on success and the printed message on failure. Column widths are settled before
 * the first line is built, since the rules and rows must agree on them.
 */
#include "example/cli/table.h"

#include <algorithm>

#include "example/cli/duration.h"
#include "example/cli/output.h"
#include "example/cli/text.h"
#include "util/utf8.h"

namespace cli {

namespace {

constexpr std::size_t kMinKeyWidth = 3;    // KEY
constexpr std::size_t kMinValueWidth = 5;  // VALUE
constexpr std::size_t kIndexWidth = 12;    // COMMIT_INDEX
constexpr std::size_t kMaxKeyWidth = 40;
constexpr std::size_t kMaxValueWidth = 60;
constexpr std::size_t kCountWidth = 5;  // COUNT

// Each cell is padded to its column width with one space on either side, which is the 2 that
// FormatSeparator adds to each width. The callers cut key and value to their widths beforehand.
void AppendRow(std::string_view key, std::size_t key_width, std::string_view value,
               std::size_t value_width, std::string_view index, std::string* out) {
  out->append("| ");
  out->append(PadRight(key, key_width));
  out->append(" | ");
  out->append(PadRight(value, value_width));
  out->append(" | ");
  out->append(PadRight(index, kIndexWidth));
  out->append(" |\n");
}

// Runs statement and measures the call alone on the monotonic clock.
db::Result<std::vector<db::QueryResult>> TimedQuery(ConsoleStore& store, std::string_view statement,
                                                    std::chrono::nanoseconds* elapsed) {
  const auto start = std::chrono::steady_clock::now();
  db::Result<std::vector<db::QueryResult>> rows = store.Query(statement);
  *elapsed = std::chrono::steady_clock::now() - start;
  return rows;
}

// The table of rows as given, for FormatTable.
std::string FormatRows(const std::vector<db::QueryResult>& rows, std::chrono::nanoseconds elapsed) {
  // The key column is sized by bytes and the value column by code points,
  // so keys with multi-byte characters get a wider column than they need.
  std::size_t key_width = kMinKeyWidth;
  std::size_t value_width = kMinValueWidth;
  for (const db::QueryResult& row : rows) {
    key_width = std::max(key_width, row.Key.size());
    // The cap applies to each value as it is measured: a value of 75 code points counts as 60,
    // while one of 3 leaves the minimum of 5 in place.
    value_width = std::max(value_width, std::min(db::CodePointCount(row.Value), kMaxValueWidth));
  }
  // Capped only after the loop, so a longest key of 52 bytes gives a column of 40.
  key_width = std::min(key_width, kMaxKeyWidth);

  const std::string rule = FormatSeparator(key_width, value_width, kIndexWidth);
  std::string out = rule;
  AppendRow("KEY", key_width, "VALUE", value_width, "COMMIT_INDEX", &out);
  out.append(rule);
  for (const db::QueryResult& row : rows) {
    // Keys and values can be longer than the capped columns, so they are cut here; uncut text
    // would push the bars out of line with the rules.
    AppendRow(CutToWidth(row.Key, key_width), key_width, CutToWidth(row.Value, value_width),
              value_width, std::to_string(row.CommitIndex), &out);
  }
  out.append(rule);
  out.append(ColourLine(
      kGreen, std::to_string(rows.size()) + " rows in set (" + FormatDuration(elapsed) + ")"));
  return out;
}

}  // namespace

std::string FormatSeparator(std::size_t k, std::size_t v, std::size_t i) {
  std::string rule = "+";
  // Widths 3, 5 and 12 give runs of 5, 7 and 14 dashes, a rule of 30 characters with its four plus
  // signs.
  rule.append(k + 2, '-');
  rule.push_back('+');
  rule.append(v + 2, '-');
  rule.push_back('+');
  rule.append(i + 2, '-');
  rule.push_back('+');
  return ColourLine(kYellow, rule);
}

std::string FormatTable(const std::vector<db::QueryResult>& rows,
                        std::chrono::nanoseconds elapsed) {
  if (EscapingControls()) {
    // Widths and cuts are taken on the escaped text, which is what the
    // terminal shows, so that the columns stay aligned.
    std::vector<db::QueryResult> shown;
    // The escaped rows are copies, so the caller's rows keep their stored bytes; the commit index
    // is carried over unchanged.
    shown.reserve(rows.size());
    for (const db::QueryResult& row : rows) {
      shown.push_back({EscapeControls(row.Key), EscapeControls(row.Value), row.CommitIndex});
    }
    return FormatRows(shown, elapsed);
  }
  return FormatRows(rows, elapsed);
}

std::string FormatCountBox(std::size_t count, std::chrono::nanoseconds elapsed) {
  // The seven dashes are kCountWidth plus the two spaces around the cell, so a change to that
  // width has to be made in this rule and the heading too.
  const std::string rule = ColourLine(kYellow, "+-------+");
  std::string out = rule;
  out.append(ColourLine(kYellow, "| COUNT |"));
  out.append(rule);
  out.append("| " + PadRight(std::to_string(count), kCountWidth) + " |\n");
  out.append(rule);
  out.append(ColourLine(kGreen, "1 row in set (" + FormatDuration(elapsed) + ")"));
  return out;
}

std::string handleQuery(ConsoleStore& store, std::string_view query) {
  // Left unset here because TimedQuery assigns it whether or not the query succeeds.
  std::chrono::nanoseconds elapsed;
  const db::Result<std::vector<db::QueryResult>> rows = TimedQuery(store, query, &elapsed);
  if (!rows.ok()) return Failure("Error executing query: " + rows.status().message());
  // An empty result gets a line of its own instead of a table with headings and no rows.
  if (rows->empty()) {
    WriteOut(ColourLine(kWhite, "Empty set (" + FormatDuration(elapsed) + ")"));
  } else {
    WriteOut(FormatTable(*rows, elapsed));
  }
  return "";
}

// For "count  x = 1 " the result is "x = 1". The offset is limited to the line's length because
// substr throws when it starts past the end; a line of five bytes or fewer gives empty conditions.
std::string_view CountConditions(std::string_view line) {
  // The command word is five bytes whatever its letter case.
  return db::TrimWhiteSpace(line.substr(std::min<std::size_t>(5, line.size())));
}

std::string handleCount(ConsoleStore& store, std::string_view line) {
  const std::string_view conditions = CountConditions(line);
  // Checked before the clock starts, so a bare "count" prints the usage line and never reaches the
  // store.
  if (conditions.empty()) return Failure("Usage: count <query_conditions>");
  const auto start = std::chrono::steady_clock::now();
  const db::Result<int64_t> count = store.Count(conditions);
  const std::chrono::nanoseconds elapsed = std::chrono::steady_clock::now() - start;
  if (!count.ok()) return Failure("Error: " + count.status().message());
  WriteOut(FormatCountBox(static_cast<std::size_t>(*count), elapsed));
  return "";
}

}  // namespace cli
