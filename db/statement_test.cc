#include "db/statement.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "util/utf8.h"
#include "gtest/gtest.h"

namespace db {
namespace {

constexpr int64_t kMaxInt64 = INT64_MAX;
constexpr uint64_t kMaxUint64 = UINT64_MAX;

std::string FieldText(Field f) {
  switch (f) {
    case Field::kKey: return "key";
    case Field::kValue: return "value";
    case Field::kCommitIndex: return "CommitIndex";
  }
  return "?";
}

std::string OpText(Op op) {
  switch (op) {
    case Op::kEq: return "=";
    case Op::kLike: return "like";
    case Op::kGe: return ">=";
    case Op::kLe: return "<=";
    case Op::kGt: return ">";
    case Op::kLt: return "<";
  }
  return "?";
}

// A condition as three texts, the way a regex engine hands out its groups.
struct RawCondition {
  std::string field, op, valRaw;
  friend bool operator==(const RawCondition&, const RawCondition&) = default;
};

std::ostream& operator<<(std::ostream& os, const RawCondition& c) {
  return os << "{" << c.field << " " << c.op << " " << c.valRaw << "}";
}

std::vector<RawCondition> RawConditions(const Statement& st) {
  std::vector<RawCondition> out;
  for (const Condition& c : st.matches) {
    out.push_back({FieldText(c.field), OpText(c.op), std::string(c.valRaw)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Statements read by hand.

struct StatementCase {
  std::string sql;
  int64_t limit;
  int64_t offset;
  std::vector<RawCondition> conditions;  // empty: the statement is refused
};

TEST(ParseStatementTest, ReadsLimitOffsetAndConditions) {
  const std::vector<StatementCase> cases = {
      {R"(key like "log:*" OFFSET 10 LIMIT 5)", 5, 10, {{"key", "like", R"("log:*")"}}},
      {R"(key like "product:*" LIMIT 5)", 5, 0, {{"key", "like", R"("product:*")"}}},
      {R"(key like "user:*"LIMIT 5)", -1, 0, {{"key", "like", R"("user:*")"}}},
      {R"(value like "*ERROR*" limit 3 LIMIT 7)", 3, 0, {{"value", "like", R"("*ERROR*")"}}},
      {R"(key like "user:*" LIMIT 99999999999999999999)", kMaxInt64, 0,
       {{"key", "like", R"("user:*")"}}},
      {"SELECT * FROM t WHERE CommitIndex>=10 AND CommitIndex < 20", -1, 0,
       {{"CommitIndex", ">=", "10"}, {"CommitIndex", "<", "20"}}},
      {R"(value = "x LIMIT 2")", 2, 0, {{"value", "=", R"("x")"}}},
      {"monkey = 5", -1, 0, {{"key", "=", "5"}}},
      {"LIMIT 1", -1, 0, {}},
      {R"(KEY = "user:10")", -1, 0, {}},
      {R"(key LIKE "user:*")", -1, 0, {}},
      {"CommitIndex > -1", -1, 0, {}},
      {"", -1, 0, {}},
      {" \t\n\v\f\r\u3000 ", -1, 0, {}},
      // Clause numbers: leading zeros, the exact signed bound, one above it.
      {"key=1 LIMIT 0007 OFFSET 000", 7, 0, {{"key", "=", "1"}}},
      {"key=1 LIMIT 9223372036854775807", kMaxInt64, 0, {{"key", "=", "1"}}},
      {"key=1 OFFSET 9223372036854775808", -1, kMaxInt64, {{"key", "=", "1"}}},
      // Clauses that are none: no white space on one side, no plain digits.
      {"key=1 LIMIT -5 LIMIT five LIMIT5", -1, 0, {{"key", "=", "1"}}},
      {"key=1 LIMIT 5.5", 5, 0, {{"key", "=", "1"}}},
      // Vertical tab is white space for trimming but not around a clause.
      {"key=1\vLIMIT 5", -1, 0, {{"key", "=", "1"}}},
      {"key=1 \vLIMIT 5", -1, 0, {{"key", "=", "1"}}},
      {"key=1\t\f\r\nLIMIT\t\n3", 3, 0, {{"key", "=", "1"}}},
      // The long s folds with s; dotless and dotted i do not fold with i.
      {"key=1 OFF\u017FET 4 offset 9", -1, 4, {{"key", "=", "1"}}},
      {"key=1 L\u0131MIT 4", -1, 0, {{"key", "=", "1"}}},
      {"key=1 L\u0130MIT 4", -1, 0, {{"key", "=", "1"}}},
      // Removing a LIMIT clause can join an OFFSET clause together.
      {"key=1 OFF LIMIT 2SET 3", 2, 3, {{"key", "=", "1"}}},
      // ... and a condition.
      {"ke LIMIT 1y=5", 1, 0, {{"key", "=", "5"}}},
      // Operators: longest first, a lone first character only before an operand.
      {"CommitIndex<=3 CommitIndex>4 CommitIndex=>5 CommitIndex >= \"x\"", -1, 0,
       {{"CommitIndex", "<=", "3"}, {"CommitIndex", ">", "4"}, {"CommitIndex", ">=", R"("x")"}}},
      {"keylike\"a b\"valuelike007", -1, 0,
       {{"key", "like", R"("a b")"}, {"value", "like", "007"}}},
      // An unclosed quote is no operand; the search goes on behind the field word.
      {"key = \"abc", -1, 0, {}},
      {"key = \"abc key = 5", -1, 0, {{"key", "=", "5"}}},
      // Matches do not overlap: the operand's quotes are used up.
      {R"(key="key=" key="" x")", -1, 0, {{"key", "=", R"("key=")"}, {"key", "=", R"("")"}}},
      {"value = \"\xff\xfe\"", -1, 0, {{"value", "=", "\"\xff\xfe\""}}},
  };
  for (const StatementCase& tc : cases) {
    SCOPED_TRACE(tc.sql);
    const Statement st = ParseStatement(tc.sql);
    EXPECT_EQ(st.limit, tc.limit);
    EXPECT_EQ(st.offset, tc.offset);
    EXPECT_EQ(RawConditions(st), tc.conditions);
  }
}

TEST(ParseStatementTest, OperandAndNumber) {
  struct Case {
    std::string sql;
    std::string operand;
    uint64_t num;
  };
  const std::vector<Case> cases = {
      {R"(key = "user:10")", "user:10", 0},
      {"key = 007", "007", 7},
      {R"(CommitIndex = "11")", "11", 0},
      {R"(value = "  two  blanks ")", "  two  blanks ", 0},
      {R"(value = "")", "", 0},
      {"CommitIndex > 18446744073709551615", "18446744073709551615", kMaxUint64},
      {"CommitIndex > 18446744073709551616", "18446744073709551616", kMaxUint64},
      {"CommitIndex > 000000000000000000000000000042", "000000000000000000000000000042", 42},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.sql);
    const Statement st = ParseStatement(tc.sql);
    ASSERT_EQ(st.matches.size(), 1u);
    EXPECT_EQ(st.matches[0].operand, tc.operand);
    EXPECT_EQ(st.matches[0].operand, extractString(st.matches[0].valRaw));
    EXPECT_EQ(st.matches[0].num, tc.num);
  }
}

// The views must follow the text into copies and moves, short texts (kept
// inside the string object) as well as long ones.
TEST(ParseStatementTest, CopiesAndMovesKeepConditionsValid) {
  for (const std::string& sql : {std::string("key=\"a\""),
                                "value = \"" + std::string(100, 'x') + "\" CommitIndex<3"}) {
    SCOPED_TRACE(sql);
    auto check = [&](const Statement& st) {
      ASSERT_FALSE(st.matches.empty());
      for (const Condition& c : st.matches) {
        EXPECT_GE(c.valRaw.data(), st.text.data());
        EXPECT_LE(c.valRaw.data() + c.valRaw.size(), st.text.data() + st.text.size());
        EXPECT_EQ(c.operand, extractString(c.valRaw));
      }
    };
    Statement original = ParseStatement(sql);
    const std::vector<RawCondition> want = RawConditions(original);
    Statement copy(original);
    check(copy);
    Statement assigned;
    assigned = copy;
    check(assigned);
    Statement moved(std::move(copy));
    check(moved);
    Statement move_assigned;
    move_assigned = std::move(moved);
    check(move_assigned);
    original = Statement();  // the copies must not depend on the original
    EXPECT_EQ(RawConditions(assigned), want);
    EXPECT_EQ(RawConditions(move_assigned), want);
  }
}

TEST(ExtractStringTest, TrimsWhiteSpaceThenEveryQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("user:10")", "user:10"},
      {"007", "007"},
      {R"("")", ""},
      {R"(" a b ")", " a b "},
      {"\t \"x\" \u00a0", "x"},
      {R"(""x"")", "x"},
      {R"(""")", ""},
      {R"(" "x" ")", " \"x\" "},
      {"\" x\"\u3000", " x"},
      {"\"\v\"", "\v"},
      {"", ""},
      {"\xff\"", "\xff"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(extractString(in), want) << in;
  }
}

// ---------------------------------------------------------------------------
// Condition tests.

Condition MakeCondition(Field f, Op op, std::string_view valRaw) {
  // valRaw outlives the returned condition in the tests below.
  Condition c;
  c.field = f;
  c.op = op;
  c.valRaw = valRaw;
  c.operand = extractString(valRaw);
  c.num = 0;
  if (!valRaw.empty() && valRaw[0] != '"') c.num = std::stoull(std::string(valRaw));
  return c;
}

TEST(ConditionTest, Table) {
  struct Case {
    Field field;
    Op op;
    std::string valRaw;
    std::string key, value;
    uint64_t commit_index;
    bool want;
  };
  const std::string v = "name=User10;role=guest";
  const std::vector<Case> cases = {
      // Key: like is the only test.
      {Field::kKey, Op::kLike, R"("user:*")", "user:10", v, 0, true},
      {Field::kKey, Op::kLike, R"("user:?")", "user:10", v, 0, false},
      {Field::kKey, Op::kLike, R"("USER:*")", "user:10", v, 0, false},
      {Field::kKey, Op::kGt, R"("z")", "a", v, 0, true},
      {Field::kKey, Op::kLt, R"("a")", "z", v, 0, true},
      {Field::kKey, Op::kGe, "1", "z", v, 0, true},
      {Field::kKey, Op::kLe, "1", "z", v, 0, true},
      // Value: equality and like, byte for byte.
      {Field::kValue, Op::kEq, R"("name=User10;role=guest")", "k", v, 0, true},
      {Field::kValue, Op::kEq, R"("name=User10;role=guest ")", "k", v, 0, false},
      {Field::kValue, Op::kEq, R"("name=User10")", "k", v, 0, false},
      {Field::kValue, Op::kEq, "10", "k", "10", 0, true},
      {Field::kValue, Op::kEq, "010", "k", "10", 0, false},
      {Field::kValue, Op::kLike, R"("*guest*")", "k", v, 0, true},
      {Field::kValue, Op::kLike, R"("*admin*")", "k", v, 0, false},
      {Field::kValue, Op::kGt, R"("z")", "k", v, 0, true},
      {Field::kValue, Op::kLt, R"("a")", "k", v, 0, true},
      {Field::kValue, Op::kGe, R"("z")", "k", v, 0, true},
      {Field::kValue, Op::kLe, R"("a")", "k", v, 0, true},
      // CommitIndex against num, unsigned; a quoted operand counts as 0.
      {Field::kCommitIndex, Op::kLt, "11", "k", v, 10, true},
      {Field::kCommitIndex, Op::kLt, "11", "k", v, 11, false},
      {Field::kCommitIndex, Op::kLe, "11", "k", v, 11, true},
      {Field::kCommitIndex, Op::kLe, "11", "k", v, 12, false},
      {Field::kCommitIndex, Op::kEq, "11", "k", v, 11, true},
      {Field::kCommitIndex, Op::kEq, "11", "k", v, 12, false},
      {Field::kCommitIndex, Op::kEq, R"("11")", "k", v, 11, false},
      {Field::kCommitIndex, Op::kEq, R"("11")", "k", v, 0, true},
      {Field::kCommitIndex, Op::kGe, "11", "k", v, 11, true},
      {Field::kCommitIndex, Op::kGe, "11", "k", v, 10, false},
      {Field::kCommitIndex, Op::kGt, "11", "k", v, 12, true},
      {Field::kCommitIndex, Op::kGt, "11", "k", v, 11, false},
      {Field::kCommitIndex, Op::kGt, "18446744073709551614", "k", v, kMaxUint64, true},
      {Field::kCommitIndex, Op::kLike, "11", "k", v, 3, true},
  };
  for (const Case& tc : cases) {
    const Condition c = MakeCondition(tc.field, tc.op, tc.valRaw);
    SCOPED_TRACE(FieldText(tc.field) + " " + OpText(tc.op) + " " + tc.valRaw);
    // Each test decides its own field and lets the others through, so the
    // conjunction of all three is the row's verdict for this condition.
    const bool got = TestKey(c, tc.key) && TestValue(c, tc.value) &&
                     TestCommitIndex(c, tc.commit_index);
    EXPECT_EQ(got, tc.want);
  }
}

TEST(ConditionTest, KeyEqualityIsNoTest) {
  const Condition c = MakeCondition(Field::kKey, Op::kEq, R"("user:10")");
  EXPECT_TRUE(TestKey(c, "other"));
}

// ---------------------------------------------------------------------------
// Differential reading against a regex engine.

struct OracleStatement {
  int64_t limit = -1;
  int64_t offset = 0;
  std::string text;  // what the clause removals left
  std::vector<RawCondition> conditions;
};

std::string WithoutLeadingZeros(const std::string& digits) {
  const std::size_t nz = digits.find_first_not_of('0');
  return nz == std::string::npos ? "0" : digits.substr(nz);
}

int64_t OracleSigned(const std::string& digits) {
  const std::string d = WithoutLeadingZeros(digits);
  const std::string max = "9223372036854775807";
  if (d.size() > max.size() || (d.size() == max.size() && d > max)) return kMaxInt64;
  return std::stoll(d);
}

uint64_t OracleUnsigned(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  const std::string d = WithoutLeadingZeros(text);
  const std::string max = "18446744073709551615";
  if (d.size() > max.size() || (d.size() == max.size() && d > max)) return kMaxUint64;
  return std::stoull(d);
}

OracleStatement Oracle(std::string_view sql) {
  // The clause patterns run in UTF-8 mode for Unicode case folding; the
  // condition pattern in Latin-1 mode so that [^"] takes any byte.
  static const RE2 re_limit("(?i)\\s+LIMIT\\s+(\\d+)");
  static const RE2 re_offset("(?i)\\s+OFFSET\\s+(\\d+)");
  static const RE2 re(
      "(key|value|CommitIndex)\\s*(=|like|>=|<=|>|<)\\s*(\"[^\"]*\"|\\d+)",
      [] {
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        return o;
      }());
  OracleStatement out;
  out.text = std::string(TrimWhiteSpace(sql));
  std::string number;
  if (RE2::PartialMatch(out.text, re_limit, &number)) {
    out.limit = OracleSigned(number);
    RE2::GlobalReplace(&out.text, re_limit, "");
  }
  if (RE2::PartialMatch(out.text, re_offset, &number)) {
    out.offset = OracleSigned(number);
    RE2::GlobalReplace(&out.text, re_offset, "");
  }
  re2::StringPiece input(out.text);
  RawCondition c;
  while (RE2::FindAndConsume(&input, re, &c.field, &c.op, &c.valRaw)) {
    out.conditions.push_back(c);
  }
  return out;
}

void ExpectSameAsOracle(const std::string& sql) {
  const OracleStatement want = Oracle(sql);
  const Statement got = ParseStatement(sql);
  ASSERT_EQ(got.limit, want.limit) << testing::PrintToString(sql);
  ASSERT_EQ(got.offset, want.offset) << testing::PrintToString(sql);
  ASSERT_EQ(got.text, want.text) << testing::PrintToString(sql);
  ASSERT_EQ(RawConditions(got), want.conditions) << testing::PrintToString(sql);
  for (const Condition& c : got.matches) {
    ASSERT_EQ(c.operand, extractString(c.valRaw)) << testing::PrintToString(sql);
    ASSERT_EQ(c.num, OracleUnsigned(std::string(c.valRaw))) << testing::PrintToString(sql);
  }
}

// Pieces that random statements are glued from: the words and operators of
// the language, near misses, white space of every kind, folding letters and
// invalid bytes.
const std::vector<std::string> kFieldWords = {"key",  "value", "CommitIndex", "KEY",
                                              "Value", "monkey", "commitindex"};
const std::vector<std::string> kOperators = {"=", "like", ">=", "<=", ">", "<", "LIKE", "=>", "-"};
const std::vector<std::string> kOperands = {"\"", "\"x\"", "\"a b\"", "\"*\"",
                                            "\"x LIMIT 2\"", "\"\xff\"", "\"\""};
const std::vector<std::string> kOtherPieces = {
    " ", " ", " ", "\t", "\n", "\r", "\f", "\v", "\u0085", "\u00a0", "\u3000", "\u2000",
    "LIMIT", "limit", "OFFSET", "offset", "OFF\u017FET", "of\u017Fet", "L\u0131MIT",
    "L\u0130MIT", "\u212A", "\u017F", "S", "s", "L", "I", "M", "T", "O", "F", "E",
    "\xc5", "\xbf", "\xff", "\x80", "\xe0\x80", "\xc0\x80", "\xed\xa0\x80", "\xe3\x80",
    "SELECT", "*", ".", ",", "AND", "0", "5", "42", "007", std::string(1, '\0'),
};

template <typename T>
const T& Pick(std::mt19937_64& rng, const std::vector<T>& v) {
  return v[rng() % v.size()];
}

std::string RandomCaseWord(std::mt19937_64& rng, const std::string& word) {
  std::string out;
  for (char ch : word) {
    if (ch == 'S' && rng() % 5 == 0) {
      out += "\u017F";
    } else {
      out += (rng() % 2) ? ch : static_cast<char>(ch | 0x20);
    }
  }
  return out;
}

std::string RandomDigits(std::mt19937_64& rng) {
  static const std::vector<std::string> edges = {
      "9223372036854775807", "9223372036854775808", "18446744073709551615",
      "18446744073709551616", "99999999999999999999999", "0000"};
  if (rng() % 6 == 0) return edges[rng() % edges.size()];
  std::string out;
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) out += static_cast<char>('0' + rng() % 10);
  return out;
}

std::string RandomSpace(std::mt19937_64& rng) {
  static const std::vector<std::string> spaces = {" ", "\t", "\n", "\r", "\f",
                                                   "\v", "\u0085", "\u00a0", "\u3000"};
  std::string out;
  const int n = static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) out += spaces[rng() % spaces.size()];
  return out;
}

std::string RandomStatement(std::mt19937_64& rng) {
  std::string sql;
  const int n = static_cast<int>(rng() % 24);
  for (int i = 0; i < n; ++i) {
    switch (rng() % 12) {
      case 0:
      case 1:  // a clause, well formed or nearly
        sql += RandomSpace(rng) + RandomCaseWord(rng, rng() % 2 ? "LIMIT" : "OFFSET") +
               RandomSpace(rng) + RandomDigits(rng);
        break;
      case 10:
      case 11:  // a condition, well formed or nearly
        sql += (rng() % 3 ? kFieldWords[rng() % 3] : Pick(rng, kFieldWords)) + RandomSpace(rng) +
               (rng() % 3 ? kOperators[rng() % 6] : Pick(rng, kOperators)) + RandomSpace(rng) +
               (rng() % 2 ? RandomDigits(rng) : Pick(rng, kOperands));
        break;
      case 2:
        sql += RandomDigits(rng);
        break;
      case 3:
        sql += Pick(rng, kFieldWords);
        break;
      case 4:
        sql += Pick(rng, kOperators);
        break;
      case 5:
        sql += Pick(rng, kOperands);
        break;
      default:
        sql += Pick(rng, kOtherPieces);
        break;
    }
  }
  return sql;
}

TEST(ParseStatementTest, AgreesWithRegexEngineOnRandomStatements) {
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    ExpectSameAsOracle(RandomStatement(rng));
    if (HasFatalFailure()) return;
  }
}

TEST(ParseStatementTest, AgreesWithRegexEngineOnSmallAlphabet) {
  // Dense strings over a few bytes reach the corner cases (clauses cut by
  // other clauses, words run together) far more often than the pieces do.
  const std::vector<std::string> alphabet = {" ", "\v", "l", "I", "M", "T", "o", "F", "\u017F",
                                             "e", "1", "k", "y", "=", "\"", ">", "\xff"};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string sql;
    const int n = static_cast<int>(rng() % 30);
    for (int j = 0; j < n; ++j) {
      const std::size_t k = rng() % (alphabet.size() + 3);
      if (k < alphabet.size()) {
        sql += alphabet[k];
      } else {
        static const std::vector<std::string> words = {"LIMIT", "OFFSET", "key"};
        sql += words[k - alphabet.size()];
      }
    }
    ExpectSameAsOracle(sql);
    if (HasFatalFailure()) return;
  }
}

// Everything a reading gives, so that two readings compare in one step.
std::string Describe(const Statement& st) {
  std::string out = "limit " + std::to_string(st.limit) + " offset " + std::to_string(st.offset) +
                    " text [" + st.text + "]";
  // Where in the statement's own text a view stands, or "outside".
  auto at = [&st](std::string_view view) {
    const char* const begin = st.text.data();
    if (view.data() < begin || view.data() + view.size() > begin + st.text.size()) {
      return std::string("outside");
    }
    return std::to_string(view.data() - st.text.data());
  };
  for (const Condition& c : st.matches) {
    out += " {" + FieldText(c.field) + " " + OpText(c.op) + " [" + std::string(c.valRaw) + "]@" +
           at(c.valRaw) + " [" + std::string(c.operand) + "]@" + at(c.operand) + " " +
           std::to_string(c.num) + "}";
  }
  return out;
}

// The point-read shortcut takes exactly the plain `key = "k"` statements
// it claims, reads each as the general reading does, and leaves every other
// statement, right or wrong, to that reading.
TEST(ParsePointReadTest, TakesThePlainFormAndReadsItAsTheGeneralReading) {
  struct Case {
    std::string sql;
    bool taken;
  };
  const std::vector<Case> cases = {
      {R"(key = "user:10")", true},
      {R"(key="user:10")", true},
      {"key \t\n\f\r= \t\"user:10\"", true},
      {"  key = \"user:10\" \v", true},
      {"\u3000key = \"user:10\"\u00a0\u0085", true},
      {R"(key = "")", true},
      {R"(key = "app.user.1")", true},
      {R"(key = "a..b.")", true},
      {R"(key = "two words")", true},
      {"key = \"tab\there\"", true},
      {"key = \"\xff\xfe\xc5\xbf\"", true},
      {R"(key = "*?")", true},
      {R"(key = "user:10" LIMIT 0)", true},
      {R"(key = "user:10" OFFSET 1)", true},
      {"key = \"user:10\" limit 5 OFFSET 2\tLiMiT 7 offset\n9", true},
      {R"(key = "user:10" OFFSET 3 LIMIT 4)", true},
      {R"(key = "user:10" LIMIT 0007 OFFSET 000)", true},
      {R"(key = "user:10" LIMIT 99999999999999999999)", true},
      {R"(key = "user:10" OFFSET 9223372036854775808)", true},
      // Clauses inside the literal, which the general reading removes.
      {R"(key = "x LIMIT 2")", false},
      {R"(key = "x offset 2 y")", false},
      {R"(key = "a LIMIT")", false},
      {R"(key = "a l")", false},
      {"key = \"a\nOFF\"", false},
      // Trailing text that is no clause, or a clause the shortcut does not read.
      {R"(key = "user:10"LIMIT 5)", false},
      {R"(key = "user:10" LIMIT5)", false},
      {R"(key = "user:10" LIMIT 5x)", false},
      {R"(key = "user:10" LIMIT 5.5)", false},
      {R"(key = "user:10" LIMIT -5)", false},
      {R"(key = "user:10" LIMIT 1 LIMIT)", false},
      {R"(key = "user:10" LIMIT 1 2)", false},
      {"key = \"user:10\" OFF\u017FET 4", false},
      {"key = \"user:10\" \vLIMIT 5", false},
      {R"(key = "user:10" value = "x")", false},
      {R"(key = "user:10" AND key = "user:2")", false},
      {R"(key = "a"b")", false},
      {R"(key = "a"")", false},
      {R"(key = "user:10" x)", false},
      // Other shapes of a `key =` condition, and statements without one.
      {"key = 10", false},
      {R"(monkey = "x")", false},
      {R"(SELECT * WHERE key = "x")", false},
      {R"(key = "unclosed)", false},
      {R"(key == "x")", false},
      {R"(keys = "x")", false},
      {R"(KEY = "x")", false},
      {R"(key like "x")", false},
      {"key = x", false},
      {"key =", false},
      {"key", false},
      {"", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.sql));
    Statement general;
    ParseStatementGeneral(tc.sql, &general);
    Statement shortcut;
    shortcut.limit = 123;  // left alone when the shortcut declines
    EXPECT_EQ(ParsePointRead(tc.sql, &shortcut), tc.taken);
    if (tc.taken) {
      EXPECT_EQ(Describe(shortcut), Describe(general));
    } else {
      EXPECT_EQ(shortcut.limit, 123);
    }
    EXPECT_EQ(Describe(ParseStatement(tc.sql)), Describe(general));
    ExpectSameAsOracle(tc.sql);
  }
}

// Random statements near the point-read form: every one the shortcut takes
// reads as the general reading does, and enough are taken that the check
// means something.
TEST(ParsePointReadTest, AgreesWithTheGeneralReadingOnRandomPointReads) {
  const std::vector<std::string> literal_bytes = {"a", "l", "L", "o", "O", " ", "\t", "\n", "\v",
                                                  ".", "\"", "*", "1", "\xc5\xbf", "\xff", "k",
                                                  " LIMIT 1", "\toffset 22"};
  const std::vector<std::string> tails = {" LIMIT 1", " limit 0", " OFFSET 2", "\tOffSet\t10",
                                          " LIMIT", " 5", "LIMIT 3", " OFF\u017FET 1", " x",
                                          " value = \"a\"", "\"", " LIMIT 1x", "\v"};
  std::mt19937_64 rng(13);
  int taken = 0;
  constexpr int kStatements = 20000;
  for (int i = 0; i < kStatements; ++i) {
    std::string sql = rng() % 8 == 0 ? RandomSpace(rng) : "";
    sql += rng() % 10 == 0 ? "ke" : "key";
    sql += RandomSpace(rng) + (rng() % 12 == 0 ? "==" : "=") + RandomSpace(rng) + "\"";
    const int n = static_cast<int>(rng() % 8);
    for (int j = 0; j < n; ++j) sql += Pick(rng, literal_bytes);
    if (rng() % 12 != 0) sql += "\"";
    const int clauses = static_cast<int>(rng() % 4);
    for (int j = 0; j < clauses; ++j) {
      sql += rng() % 3 ? Pick(rng, tails) : RandomSpace(rng) + " LIMIT " + RandomDigits(rng);
    }
    if (rng() % 8 == 0) sql += RandomSpace(rng);

    Statement general;
    ParseStatementGeneral(sql, &general);
    Statement shortcut;
    if (ParsePointRead(sql, &shortcut)) {
      ++taken;
      ASSERT_EQ(Describe(shortcut), Describe(general)) << testing::PrintToString(sql);
    }
    ASSERT_EQ(Describe(ParseStatement(sql)), Describe(general)) << testing::PrintToString(sql);
  }
  EXPECT_GT(taken, kStatements / 20);
}

// Statements built to make a careless scanner quadratic. Each must be read
// in a moment and agree with the regex engine.
TEST(ParseStatementTest, HostileStatementsStayLinear) {
  std::vector<std::string> statements;
  std::string many_conditions;
  for (int i = 0; i < 60000; ++i) many_conditions += "key = \"k" + std::to_string(i) + "\" ";
  statements.push_back(many_conditions);
  std::string unclosed;
  while (unclosed.size() < (1u << 18)) unclosed += "key=\"a ";  // each quote closes the last
  statements.push_back(unclosed);
  const std::string one_quote = "key=\"" + std::string(1u << 18, 'x');
  statements.push_back(one_quote + std::string(1u << 18, ' ') + "key");
  std::string clauses;
  while (clauses.size() < (1u << 18)) clauses += " LIMIT  OFFSET \t limit x";
  statements.push_back(clauses);
  statements.push_back(std::string(1u << 18, ' ') + "x" + std::string(1u << 18, ' ') + "LIMIT");
  std::string many_clauses;
  for (int i = 0; i < 20000; ++i) many_clauses += " LIMIT 1 OFFSET 2 key=3";
  statements.push_back(many_clauses);
  for (const std::string& sql : statements) {
    const auto start = std::chrono::steady_clock::now();
    const Statement st = ParseStatement(sql);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(1)) << sql.substr(0, 40);
    // The regex engine is slow on the longest one under sanitizers; its
    // conditions are checked directly instead.
    if (&sql != &statements[0]) ExpectSameAsOracle(sql);
  }
  const Statement st = ParseStatement(many_conditions);
  ASSERT_EQ(st.matches.size(), 60000u);
  EXPECT_EQ(st.matches.front().operand, "k0");
  EXPECT_EQ(st.matches.back().operand, "k59999");
  EXPECT_EQ(ParseStatement(many_clauses).matches.size(), 20000u);
}

}  // namespace
}  // namespace db
