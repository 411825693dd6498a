// Statement reading and execution on a small fixed database: every statement
// reads the same with and without the point-read shortcut, and gives either
// "invalid query" (and then has no conditions) or rows that are stored
// records satisfying every condition it holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "db/engine.h"
#include "db/statement.h"
#include "fuzz/scratch_dir.h"
#include "util/wildcard.h"

namespace {

// Built once in LLVMFuzzerInitialize and only queried after that, so every input runs against the
// same records.
std::unique_ptr<db::Engine> g_engine;
// Key to value and commit index: a mirror of what Store wrote, against which returned rows are
// checked.
std::map<std::string, std::pair<std::string, uint64_t>> g_stored;

// Writes to the engine first and aborts if that fails, so the mirror never holds a record the
// engine refused.
void Store(const std::string& key, const std::string& value, uint64_t commit) {
  if (!g_engine->Set(key, value, commit).ok()) std::abort();
  g_stored[key] = {value, commit};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto opened = db::NewEngine(fuzz::MakeScratchDir("quillon-statement-fuzz"));
  if (!opened.ok()) std::abort();
  g_engine = std::move(*opened);
  // Closed before the directory is removed (handlers run last first).
  std::atexit([] { g_engine.reset(); });
  Store("config:4", "setting=4;enabled=true", 5);
  Store("log:3", "level=ERROR;msg=Something happened at 3", 4);
  Store("product:7", "title=Item7;price=120;desc=Great Widget", 8);
  Store("user:1", "name=User1;role=admin;active=true", 2);
  Store("user:10", "name=User10;role=guest;active=true", 11);
  Store("user:2", "name=User2;role=admin;active=true", 3);
  Store("app.user.1", "x y z", 12);
  Store("a..b", "", 0);
  // The empty key together with the largest uint64_t, so that both edges are among the stored
  // records.
  Store("", "empty key", 18446744073709551615ull);
  // The bytes \xff and \xfe occur in no valid UTF-8, so matching also meets text that does not
  // decode.
  Store("h\xc3\xa9llo.w\xff", "caf\xc3\xa9 \xfe", 9);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  const db::Statement st = db::ParseStatement(sql);
  // The point-read shortcut reads what it takes as the general reading does.
  db::Statement general;
  db::ParseStatementGeneral(sql, &general);
  if (st.limit != general.limit || st.offset != general.offset || st.text != general.text ||
      st.matches.size() != general.matches.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < st.matches.size(); ++i) {
    const db::Condition& a = st.matches[i];
    const db::Condition& b = general.matches[i];
    // Each valRaw is a view into its own statement's text, so the last comparison is of offsets;
    // the addresses themselves differ.
    if (a.field != b.field || a.op != b.op || a.valRaw != b.valRaw || a.operand != b.operand ||
        a.num != b.num ||
        a.valRaw.data() - st.text.data() != b.valRaw.data() - general.text.data()) {
      std::abort();
    }
  }
  auto rows = g_engine->Query(sql);
  if (!rows.ok()) {
    // A refused statement must carry exactly this message, and the parser must have left it no
    // conditions.
    if (rows.status().message() != "invalid query" || !st.matches.empty()) std::abort();
    return 0;
  }
  if (st.matches.empty()) std::abort();
  // The first equality on the key, if there is one; it picks a single record and changes which
  // checks apply below.
  const db::Condition* eq = nullptr;
  for (const db::Condition& c : st.matches) {
    if (c.field == db::Field::kKey && c.op == db::Op::kEq) {
      eq = &c;
      break;
    }
  }
  if (eq != nullptr && rows->size() > 1) std::abort();
  // A negative limit sets no bound here. Statements with a key equality are left out and held only
  // to the one-row check above.
  if (eq == nullptr && st.limit >= 0 && rows->size() > static_cast<uint64_t>(st.limit)) {
    std::abort();
  }
  std::map<std::string, int> seen;
  for (const db::QueryResult& row : *rows) {
    auto it = g_stored.find(row.Key);
    if (it == g_stored.end() || it->second.first != row.Value ||
        it->second.second != row.CommitIndex) {
      std::abort();
    }
    // operator[] starts a new key at 0, so only a key's second row aborts.
    if (seen[row.Key]++ > 0) std::abort();
    if (eq != nullptr && row.Key != eq->operand) std::abort();
    for (const db::Condition& c : st.matches) {
      bool holds = true;
      if (c.field == db::Field::kKey) {
        // With a key equality, the operand was compared above and other key conditions are not
        // tested; without one, LIKE is the only key operator tested.
        holds = eq != nullptr || c.op != db::Op::kLike || db::WildcardMatch(row.Key, c.operand);
      } else if (c.field == db::Field::kValue) {
        holds = db::TestValue(c, row.Value);
      } else {
        holds = db::TestCommitIndex(c, row.CommitIndex);
      }
      if (!holds) std::abort();
    }
  }
  return 0;
}
