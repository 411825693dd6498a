// Statement reading: the scanner against a regex engine doing the same work
// (the three patterns precompiled once), against the bare cost of the
// result's two allocations, and with its point-read shortcut against the
// general reading, on the same statements in the same run. The
// regex side is built only when the engine is installed.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/statement.h"
#include "util/utf8.h"

#ifdef QUILLON_BENCH_HAVE_RE2
#include <re2/re2.h>
#endif

namespace {

const char* const kStatements[] = {
    R"(key = "user:500000")",
    R"(key like "user:*" LIMIT 10)",
    "SELECT * FROM t WHERE CommitIndex>=10 AND CommitIndex < 20 OFFSET 5 LIMIT 7",
};

void BM_ParseStatement(benchmark::State& state) {
  const std::string sql = kStatements[state.range(0)];
  for (auto _ : state) {
    db::Statement st = db::ParseStatement(sql);
    benchmark::DoNotOptimize(st.matches.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(sql);
}
BENCHMARK(BM_ParseStatement)->DenseRange(0, 2);

// The same statements into one reused Statement, as Query reads them, with
// the point-read shortcut (0) and through the general reading alone (1).
void BM_ParseStatementReused(benchmark::State& state) {
  const std::string sql = kStatements[state.range(0)];
  const bool general = state.range(1) != 0;
  db::Statement st;
  for (auto _ : state) {
    if (general) {
      db::ParseStatementGeneral(sql, &st);
    } else {
      db::ParseStatement(sql, &st);
    }
    benchmark::DoNotOptimize(st.matches.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(sql + (general ? " (general)" : ""));
}
BENCHMARK(BM_ParseStatementReused)->ArgsProduct({{0, 1, 2}, {0, 1}});

// The floor under any reader with this result type: copying the statement
// into the result and making room for its conditions.
void BM_CopyAndReserve(benchmark::State& state) {
  const std::string sql = kStatements[state.range(0)];
  for (auto _ : state) {
    db::Statement st;
    st.text.assign(sql);
    st.matches.reserve(4);
    benchmark::DoNotOptimize(st.matches.data());
    benchmark::DoNotOptimize(st.text.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(sql);
}
BENCHMARK(BM_CopyAndReserve)->DenseRange(0, 2);

#ifdef QUILLON_BENCH_HAVE_RE2
struct RegexCondition {
  re2::StringPiece field, op, valRaw;
};

struct RegexStatement {
  int64_t limit = -1;
  int64_t offset = 0;
  std::string text;
  std::vector<RegexCondition> matches;
};

// The same reading done with the regex engine: trim, first LIMIT and remove
// all, first OFFSET and remove all, then every condition.
RegexStatement RegexParse(std::string_view sql) {
  static const RE2 re_limit("(?i)\\s+LIMIT\\s+(\\d+)");
  static const RE2 re_offset("(?i)\\s+OFFSET\\s+(\\d+)");
  static const RE2 re("(key|value|CommitIndex)\\s*(=|like|>=|<=|>|<)\\s*(\"[^\"]*\"|\\d+)", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }());
  RegexStatement st;
  st.text = std::string(db::TrimWhiteSpace(sql));
  int64_t n;
  if (RE2::PartialMatch(st.text, re_limit, &n)) {
    st.limit = n;
    RE2::GlobalReplace(&st.text, re_limit, "");
  }
  if (RE2::PartialMatch(st.text, re_offset, &n)) {
    st.offset = n;
    RE2::GlobalReplace(&st.text, re_offset, "");
  }
  re2::StringPiece input(st.text);
  RegexCondition c;
  while (RE2::FindAndConsume(&input, re, &c.field, &c.op, &c.valRaw)) st.matches.push_back(c);
  return st;
}

void BM_RegexParse(benchmark::State& state) {
  const std::string sql = kStatements[state.range(0)];
  RegexParse(sql);  // compile the patterns outside the timing
  for (auto _ : state) {
    RegexStatement st = RegexParse(sql);
    benchmark::DoNotOptimize(st.matches.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(sql);
}
BENCHMARK(BM_RegexParse)->DenseRange(0, 2);
#endif

}  // namespace

BENCHMARK_MAIN();
