// Reading query statements.
//
// A statement is free text in which only three kinds of pieces count:
//   LIMIT clauses      whitespace, LIMIT in any case, whitespace, digits
//   OFFSET clauses     likewise with OFFSET
//   conditions         (key|value|CommitIndex) \s* (=|like|>=|<=|>|<) \s*
//                      ("[^"]*" | \d+)
// Everything else (SELECT, WHERE, AND, OR, commas...) is ignored. Reading
// follows three regular expressions with leftmost-first semantics exactly;
// this is a hand-written scanner for speed, checked against a regex engine in
// the tests. Here \s is tab, LF, FF, CR or blank (not VT), \d an ASCII digit;
// LIMIT/OFFSET letters match under Unicode case folding (so U+017F, the long
// s, matches the s of OFFSET); a quoted operand takes any bytes but '"',
// invalid UTF-8 included.
//
// Steps: trim Unicode White_Space at both ends; take the first LIMIT clause's
// number and remove every LIMIT clause; the same for OFFSET on what is left;
// then find the conditions left to right without overlap.
#ifndef QUILLON_DB_STATEMENT_H_
#define QUILLON_DB_STATEMENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace db {

enum class Field : uint8_t { kKey, kValue, kCommitIndex };
enum class Op : uint8_t { kEq, kLike, kGe, kLe, kGt, kLt };

// One condition. The views point into the owning Statement's text.
struct Condition {
  Field field;
  Op op;
  std::string_view valRaw;   // the operand as written, quotes included
  std::string_view operand;  // extractString(valRaw): what key and value tests compare
  uint64_t num = 0;          // valRaw as a number, clamped to 2^64-1; 0 when quoted
};

struct Statement {
  int64_t limit = -1;  // first LIMIT number, clamped to 2^63-1; -1 without one
  int64_t offset = 0;  // first OFFSET number, clamped to 2^63-1; 0 without one
  std::vector<Condition> matches;  // in statement order
  std::string text;                // backing storage of the views in matches

  Statement() = default;
  // Copies and moves keep the condition views pointing into this->text.
  Statement(const Statement& other);
  Statement& operator=(const Statement& other);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
};

// Reads sql. A statement without conditions comes back with `matches` empty;
// the caller refuses it with "invalid query". Never fails; takes time linear
// in sql's length, holds no state, and may be called from any thread.
Statement ParseStatement(std::string_view sql);

// The same into *st, which is overwritten whole; the buffers st already
// holds are reused, so that reading statement after statement into one
// Statement allocates nothing once they are large enough.
void ParseStatement(std::string_view sql, Statement* st);

// ParseStatement's shortcut for the point read `key = "k"`: sql, trimmed,
// is `key`, white space, `=`, white space, a quoted literal in which no
// white space is followed by an l or an o of either case, and after it only
// LIMIT and OFFSET clauses (their words in ASCII letters), each led by white
// space. Then *st becomes what the general reading gives, read in one pass
// over the text, and the result is true; for any other sql it is false and
// *st is left as it was.
bool ParsePointRead(std::string_view sql, Statement* st);

// ParseStatement without that shortcut: the reading of every other
// statement. Both give the same Statement for every sql; this one is for
// holding the two against each other.
void ParseStatementGeneral(std::string_view sql, Statement* st);

// text without White_Space at both ends, then without every leading and
// trailing double quote.
std::string_view extractString(std::string_view text);

// The condition tests. Each decides the conditions of its own field and holds
// for a condition of any other field, and so do the combinations that test
// nothing: key with any operator but like (key "=" is answered by a key
// lookup instead, never as a test), value with >, <, >= or <=, and
// CommitIndex with like. Texts compare byte for byte; like is WildcardMatch
// with the operand as pattern; CommitIndex compares against num, unsigned.
bool TestValue(const Condition& c, std::string_view value);        // field value
bool TestKey(const Condition& c, std::string_view key);            // field key (like)
bool TestCommitIndex(const Condition& c, uint64_t commitIndex);    // field CommitIndex

}  // namespace db

#endif  // QUILLON_DB_STATEMENT_H_
