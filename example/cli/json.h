// JSON text for the console's --json output: string literals that are
// valid JSON (and valid UTF-8) for any bytes, and the one-line objects the
// console prints.
//
// Escaping: '"' and '\' get a backslash; the control characters U+0000 to
// U+001F and U+007F are escaped (\b \f \n \r \t, else \u00XX in lower-case
// hex), and so are U+2028 and U+2029, which some JSON readers take for line
// ends. When the console escapes control characters (its output is a
// terminal: SetEscapeControls in output.h), the C1 controls U+0080 to U+009F
// are escaped as \u00XX too; a pipe gets them as they are. Other valid UTF-8
// is copied as it is. A byte that begins no valid
// UTF-8 sequence (util/utf8.h's one decoding rule) becomes \ufffd, one per
// byte: the output stays valid JSON, at the price of not telling such bytes
// apart from a real U+FFFD.
#ifndef QUILLON_EXAMPLE_CLI_JSON_H_
#define QUILLON_EXAMPLE_CLI_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "db/types.h"

namespace cli {

// Appends text as a JSON string literal, quotes included.
void AppendJsonString(std::string_view text, std::string* out);

// text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// {"key":...,"value":...,"commit_index":N} and a line feed.
std::string JsonRow(const db::QueryResult& row);

// {"<name>":"<text>"} and a line feed, e.g. {"error":"invalid query"}.
std::string JsonText(std::string_view name, std::string_view text);

// {"<name>":N} and a line feed, e.g. {"count":42}.
std::string JsonNumber(std::string_view name, uint64_t n);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_JSON_H_
