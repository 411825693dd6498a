// Engine behaviour through the public interface: opening and replay, Set,
// the commit index, options, and the errors an embedder sees.
#include "db/engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/engine_testing.h"
#include "db/striped_lock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An embedder's object holds no engine state: the locks, indexes and log
// live behind the interface.
static_assert(sizeof(Engine) <= 64);

// Records a test failure and returns null when the open fails. A function that returns a value
// cannot use ASSERT_, so callers that want to stop at a failed open check the pointer themselves.
std::unique_ptr<Engine> Open(const std::string& dir, std::vector<EngineOption> opts = {}) {
  auto r = NewEngine(dir, std::move(opts));
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

// Opens dir and returns what the open printed on standard output.
std::string OpenCapturing(const std::string& dir, std::unique_ptr<Engine>* engine) {
  // The new engine is opened before the assignment destroys the one *engine held. A caller that
  // reuses the pointer for the same directory must therefore close the old engine first, or the
  // open finds the directory still in use.
  testing::internal::CaptureStdout();
  *engine = Open(dir);
  return testing::internal::GetCapturedStdout();
}

// Gives the keys in the order the query returned them, so comparisons with a list also check the
// order. A failed query is recorded as a test failure and yields an empty list.
std::vector<std::string> Keys(Engine& e, const std::string& sql) {
  auto rows = e.Query(sql);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
  std::vector<std::string> keys;
  if (rows.ok()) {
    for (const QueryResult& r : *rows) keys.push_back(r.Key);
  }
  return keys;
}

// Finds key through a `key =` condition, which is a single index lookup instead of a walk. The key
// is placed between the quotes as it stands, so it must not hold a quote itself. A failed query
// and an absent key both give nullopt.
std::optional<QueryResult> Lookup(Engine& e, const std::string& key) {
  auto rows = e.Query("key = \"" + key + "\"");
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return rows->front();
}

// Without the value index a `value like` condition finds no rows, unless a `key =` condition in
// the same statement picks the row first.
const EngineOption kNoValueIndex = [](EngineConfig& c) { c.EnableValueIndex = false; };

// The open has to create the missing parents too, since "a", "a/b" and "a/b/c" are all absent
// below the temporary directory.
TEST(EngineOpenTest, NewDirectoryIsCreatedWithAnEmptyLog) {
  const std::string dir = test::NewTempDir() + "/a/b/c";
  auto e = Open(dir);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(std::filesystem::file_size(dir + "/values.data"), 0u);
  EXPECT_EQ(e->KeyCount(), 0);
  EXPECT_EQ(e->GetLastCommitIndex(), 0u);
}

// Three records but two keys: the replay must let offset order decide, so the second "k" replaces
// the first and keeps its own commit index 2, while the engine's index is 3 from "other".
TEST(EngineOpenTest, ReopenResolvesEachKeyToItsLastWrite) {
  const std::string dir = test::NewTempDir();
  {
    auto e = Open(dir);
    ASSERT_TRUE(e->Set("k", "a", 1).ok());
    ASSERT_TRUE(e->Set("k", "b", 2).ok());
    ASSERT_TRUE(e->Set("other", "x", 3).ok());
    ASSERT_TRUE(e->Close().ok());
  }
  auto e = Open(dir);
  EXPECT_EQ(e->KeyCount(), 2);
  EXPECT_EQ(e->GetLastCommitIndex(), 3u);
  auto row = Lookup(*e, "k");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Value, "b");
  EXPECT_EQ(row->CommitIndex, 2u);
}

TEST(EngineOpenTest, ReplayAppliesPutDeleteAndIgnoresOtherTypes) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::string> keys;  // full walk after the replay
    // The highest commit index among the puts and deletes, not the last one read: 7, 3, 5 gives 7.
    // A skipped record adds nothing, so the type 3 record's 99 leaves the answer at 2.
    uint64_t last_commit;
  };
  using test::EncodeRecord;
  const std::vector<Case> cases = {
      {"commit indexes need not rise",
       {EncodeRecord(1, "a", "1", 7), EncodeRecord(1, "b", "2", 3), EncodeRecord(1, "c", "3", 5)},
       {"a", "b", "c"}, 7},
      {"delete removes, a later put brings back",
       {EncodeRecord(1, "k", "v1", 1), EncodeRecord(2, "k", "", 2), EncodeRecord(1, "j", "x", 3)},
       {"j"}, 3},
      {"put after delete",
       {EncodeRecord(1, "k", "v1", 1), EncodeRecord(2, "k", "", 2), EncodeRecord(1, "k", "v2", 3)},
       {"k"}, 3},
      {"delete of an unknown key still raises the commit index",
       {EncodeRecord(1, "a", "1", 1), EncodeRecord(2, "zz", "", 9)}, {"a"}, 9},
      {"type 3 is skipped and replay goes on",
       {EncodeRecord(1, "a", "1", 1), EncodeRecord(3, "t", "x", 99), EncodeRecord(1, "b", "2", 2)},
       {"a", "b"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::NewTempDir();
    // The records are joined without separators, as the replay finds the next record from the
    // lengths of the one before. The file must be in place before the open, which is when it is
    // replayed.
    std::string log;
    for (const std::string& r : c.records) log += r;
    test::WriteFile(dir + "/values.data", log);
    std::unique_ptr<Engine> e;
    // Nothing may be printed for these logs: a record of an unknown type, or a delete of a key
    // that is not there, is not damage.
    EXPECT_EQ(OpenCapturing(dir, &e), "");
    // This condition holds for any row and names neither key nor value, so the query falls through
    // to the walk over the whole key index and returns keys in its order.
    EXPECT_EQ(Keys(*e, "CommitIndex >= 0"), c.keys);
    EXPECT_EQ(e->GetLastCommitIndex(), c.last_commit);
  }
}

TEST(EngineOpenTest, DamageIsReportedAndEndsTheReplay) {
  const std::string dir = test::NewTempDir();
  // With a one-byte key and a two-byte value each record takes 22 bytes, 19 of them header, so the
  // three start at 0, 22 and 44. The flipped byte at 42 is 22 + 19 + 1, the first value byte of
  // "b".
  std::string log = test::EncodeRecord(1, "a", "xy", 5) + test::EncodeRecord(1, "b", "yz", 6) +
                    test::EncodeRecord(1, "c", "zz", 7);
  log[22 + 20] ^= 0x01;  // a value byte of the second record
  test::WriteFile(dir + "/values.data", log);
  std::unique_ptr<Engine> e;
  EXPECT_EQ(OpenCapturing(dir, &e), "CRC Mismatch at 22\n");
  // Record "c" at 44 is intact, yet it lies behind the damage and is not applied. The commit index
  // stays at 5 for the same reason, not 7.
  EXPECT_EQ(Keys(*e, "CommitIndex >= 0"), std::vector<std::string>{"a"});
  EXPECT_EQ(e->GetLastCommitIndex(), 5u);
  // The next write lands at the damaged record's offset.
  ASSERT_TRUE(e->Set("d", "new", 8).ok());
  // Closing gives up the directory, which the next open needs because it runs before the old
  // engine is destroyed.
  ASSERT_TRUE(e->Close().ok());
  // The record for "d" is 23 bytes and ends at 45, in the middle of what used to be "c". Silence
  // here shows that no old bytes were left behind it for the replay to trip over.
  EXPECT_EQ(OpenCapturing(dir, &e), "");
  EXPECT_EQ(Keys(*e, "CommitIndex >= 0"), (std::vector<std::string>{"a", "d"}));
}

// A reporter of the caller's takes every damage line of every replay (the
// open's, Restore's and Repair's), and nothing reaches standard output.
TEST(EngineOpenTest, ReplayReporterTakesTheDamageLinesInsteadOfStandardOutput) {
  const std::string good = test::EncodeRecord(1, "a", "xy", 5);  // 22 bytes
  std::string flipped = test::EncodeRecord(1, "b", "yz", 6);
  // Byte 20 is the first value byte, after 19 header bytes and the one-byte key. The cut cases end
  // before a checksum can be compared: 10 bytes stop inside the header, and 21 are one short of
  // the whole record.
  flipped[20] ^= 0x01;
  const struct {
    const char* name;
    std::string log;
    std::string line;
  } cases[] = {
      {"checksum", good + flipped, "CRC Mismatch at 22"},
      {"cut header", good + flipped.substr(0, 10), "Storage Scan Error at 22: unexpected EOF"},
      {"cut body", good + flipped.substr(0, 21),
       "Storage Scan Data Error at 22: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::NewTempDir();
    test::WriteFile(dir + "/values.data", c.log);
    // The same damaged bytes serve as the backup for RestoreLog below, so the open and the restore
    // must report the same line.
    test::WriteFile(dir + ".log", c.log);
    std::vector<std::string> lines;
    // The reporter keeps a reference to lines, so lines has to outlive every engine opened with
    // this option; it is declared before them and shared by the open, the restore and the repair.
    const EngineOption report = [&lines](EngineConfig& config) {
      config.ReplayReporter = [&lines](std::string_view line) { lines.emplace_back(line); };
    };
    // The capture spans the open, the restore and the repair, and is read once at the end, so a
    // line printed by any of the three fails the case.
    testing::internal::CaptureStdout();
    {
      auto e = Open(dir, {report});
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
      EXPECT_EQ(Keys(*e, "CommitIndex >= 0"), std::vector<std::string>{"a"});
      // The restore is refused, but it has replayed the backup up to the damage by then, which
      // adds the second line.
      EXPECT_FALSE(e->RestoreLog(dir + ".log").ok());
      EXPECT_EQ(lines, (std::vector<std::string>{c.line, c.line}));
      ASSERT_TRUE(e->Close().ok());
    }
    // Restore set the damaged bytes aside; a second directory still has them.
    const std::string other = test::NewTempDir();
    test::WriteFile(other + "/values.data", c.log);
    // Emptied so that the comparison after Repair sees that replay's line alone.
    lines.clear();
    ASSERT_TRUE(Repair(other, {report}).ok());
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// 65535 bytes is the longest key accepted. One byte more must be refused before anything is
// appended or indexed, so the file size, the key count and the commit index 4 are all compared
// with their earlier values; index 10 must leave no trace.
TEST(EngineSetTest, OversizedKeyIsRefusedAndChangesNothing) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("a", "1", 4).ok());
  const auto size_before = std::filesystem::file_size(dir + "/values.data");
  Status s = e->Set(std::string(65536, 'k'), "v", 10);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "key too large");
  EXPECT_EQ(std::filesystem::file_size(dir + "/values.data"), size_before);
  EXPECT_EQ(e->KeyCount(), 1);
  EXPECT_EQ(e->GetLastCommitIndex(), 4u);
  EXPECT_TRUE(e->Set(std::string(65535, 'k'), "v", 11).ok());
}

// The engine's index is a maximum: after 0, 50 and 20 it is 50. A row still carries the index of
// its own write, so "c" shows 20.
TEST(EngineSetTest, CommitIndexIsOnlyRaised) {
  auto e = Open(test::NewTempDir());
  ASSERT_TRUE(e->Set("a", "1", 0).ok());
  EXPECT_EQ(e->GetLastCommitIndex(), 0u);
  EXPECT_EQ(e->KeyCount(), 1);
  ASSERT_TRUE(e->Set("b", "1", 50).ok());
  ASSERT_TRUE(e->Set("c", "1", 20).ok());
  EXPECT_EQ(e->GetLastCommitIndex(), 50u);
  EXPECT_EQ(Lookup(*e, "c")->CommitIndex, 20u);
}

TEST(EngineConfigTest, OptionsRunInOrder) {
  const EngineOption on = [](EngineConfig& c) { c.EnableValueIndex = true; };
  struct Case {
    std::vector<EngineOption> opts;
    bool value_index;
  };
  // No options means the index is on. With two options the later one wins, since each changes the
  // same config in turn.
  const std::vector<Case> cases = {
      {{}, true}, {{kNoValueIndex}, false}, {{kNoValueIndex, on}, true}, {{on, kNoValueIndex}, false}};
  for (const Case& c : cases) {
    auto e = Open(test::NewTempDir(), c.opts);
    ASSERT_TRUE(e->Set("user:1", "role=admin", 3).ok());
    // This query has no `key =` condition, so it depends on the token index and comes back empty
    // without one.
    EXPECT_EQ(Keys(*e, "value like \"*admin*\"").size(), c.value_index ? 1u : 0u);
    // Everything else works the same either way.
    EXPECT_EQ(e->KeyCount(), 1);
    EXPECT_EQ(e->GetLastCommitIndex(), 3u);
    // With `key =` the row is found by its key and the pattern is tested against the stored value
    // directly, so the answer is the same with the index on or off.
    EXPECT_EQ(Keys(*e, "key = \"user:1\" value like \"*admin*\""),
              std::vector<std::string>{"user:1"});
  }
}

TEST(EngineOpenTest, PlatformErrorsNameTheOperationAndPath) {
  const std::string base = test::NewTempDir();
  std::filesystem::create_directories(base);
  test::WriteFile(base + "/file", "x");
  {
    // The path exists but is a plain file, so the error must say so instead of treating an
    // existing path as a directory already made.
    auto r = NewEngine(base + "/file");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "mkdir " + base + "/file: not a directory");
  }
  {
    // The error names the file in the way, not the directory below it.
    auto r = NewEngine(base + "/file/sub");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "mkdir " + base + "/file: not a directory");
  }
  {
    // A directory where the log should be: the open fails, the data
    // directory stays.
    std::filesystem::create_directories(base + "/d/values.data");
    auto r = NewEngine(base + "/d");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "open " + base + "/d/values.data: is a directory");
  }
}

TEST(EngineCloseTest, SecondCloseFails) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  // Unlike the other calls, a second Close answers with a platform-style error on the log's path
  // and not with "engine is closed".
  EXPECT_TRUE(e->Close().ok());
  Status s = e->Close();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "close " + dir + "/values.data: bad file descriptor");
}

TEST(EngineCloseTest, CallsAfterCloseSayTheEngineIsClosed) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("user:1", "role=admin", 4).ok());
  ASSERT_TRUE(e->Set("user:2", "role=guest", 9).ok());
  ASSERT_TRUE(e->Close().ok());
  // Read after Close and compared again at the end, to show that none of the refused calls changed
  // the log.
  const std::string log = test::ReadFile(dir + "/values.data");

  const std::string snapshot = test::NewTempDir();
  // The calls run here, one after another, while the list is built; the loop below looks at the
  // statuses they left.
  const std::vector<std::pair<const char*, Status>> calls = {
      {"Set", e->Set("user:3", "x", 10)},
      {"Delete", e->Delete("user:1", 11).status()},
      {"Get", e->Get("user:1").status()},
      {"Query", e->Query("key like \"user:*\"").status()},
      {"Count", e->Count("key like \"user:*\"").status()},
      {"Sync", e->Sync()},
      {"Compact", e->Compact()},
      {"Snapshot", e->Snapshot(snapshot)},
      {"Restore", e->Restore(dir + "/values.data")},
  };
  for (const auto& [name, status] : calls) {
    EXPECT_EQ(status.message(), "engine is closed") << name;
  }
  // It returns no status, so all that can be checked is that calling it on a closed engine does no
  // harm to what follows.
  e->DebugClearAuxiliary();
  // The figures kept in memory stay readable.
  EXPECT_EQ(e->KeyCount(), 2);
  EXPECT_EQ(e->GetLastCommitIndex(), 9u);
  EXPECT_EQ(test::ReadFile(dir + "/values.data"), log);
  EXPECT_FALSE(test::FileExists(snapshot));
}

// Writers, readers and a compactor run while another thread closes the
// engine. Every call either works or says the engine is closed, none reads
// a closed file, every call begun after Close returned fails, and after a
// reopen the log holds exactly the writes that were acknowledged.
TEST(EngineCloseTest, ConcurrentCallsFinishOrSayTheEngineIsClosed) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  // The value starts with its own key, so a reader can tell a value that belongs to another
  // record. The trailing word takes five forms for the token index: key "w0:7" at index 12 gives
  // "w0:7=12 word2".
  auto value_of = [](const std::string& key, uint64_t ci) {
    return key + "=" + std::to_string(ci) + " word" + std::to_string(ci % 5);
  };
  std::atomic<bool> closed{false};  // Close has returned
  std::mutex problems_mu;
  std::vector<std::string> problems;
  auto problem = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(problems_mu);
    problems.push_back(text);
  };
  // Whether the thread goes on; begun_after_close is read before the call.
  auto check = [&](const char* call, const Status& s, bool begun_after_close) {
    // A call begun before Close returned may overlap it, so both outcomes are accepted. Once the
    // flag was seen set, success is a problem. The result is false in either closing case, which
    // is how the threads' endless loops end.
    if (s.ok() && begun_after_close) problem(std::string(call) + " worked after Close");
    if (!s.ok() && s.message() != "engine is closed") problem(std::string(call) + ": " + s.message());
    return s.ok() && !begun_after_close;
  };
  std::atomic<int> calls{0};
  constexpr int kWriters = 2;
  // Each map is touched by its own writer alone until the threads are joined, so it needs no
  // mutex. The writers' keys differ in prefix, so the last acknowledged write of a key is known
  // without ordering the two threads.
  std::map<std::string, std::string> written[kWriters];  // each writer's own keys
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(static_cast<uint64_t>(w) + 1);
      for (uint64_t ci = 1;; ++ci, ++calls) {
        // With 40 keys per writer most writes replace an older one, which leaves superseded
        // records for the compactor to drop.
        const std::string key = "w" + std::to_string(w) + ":" + std::to_string(rng() % 40);
        const bool after = closed.load();
        if (rng() % 8 == 0) {
          if (!check("Delete", e->Delete(key, ci).status(), after)) return;
          // The map changes after the engine has acknowledged the call, here and for Set, so a
          // write refused by Close is not expected after the reopen.
          written[w].erase(key);
        } else {
          if (!check("Set", e->Set(key, value_of(key, ci), ci), after)) return;
          written[w][key] = value_of(key, ci);
        }
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(static_cast<uint64_t>(r) + 100);
      for (;; ++calls) {
        const std::string key =
            "w" + std::to_string(rng() % kWriters) + ":" + std::to_string(rng() % 40);
        const bool after = closed.load();
        auto got = e->Get(key);
        if (!check("Get", got.status(), after)) return;
        // rfind with position 0 tests the start of the value only. The "=" matters: without it a
        // value of "w1:40" would pass for key "w1:4".
        if (got->has_value() && (*got)->Value.rfind(key + "=", 0) != 0) {
          problem("Get " + key + " read " + (*got)->Value);
        }
        // The pattern is a plain run of letters and a digit between stars, so it can narrow
        // through the token index, and the rows found there are then checked against the log being
        // compacted.
        auto rows = e->Query("key like \"w*\" value like \"*word" + std::to_string(rng() % 5) +
                             "*\" LIMIT 20");
        if (!check("Query", rows.status(), after)) return;
        for (const QueryResult& row : *rows) {
          if (row.Value.rfind(row.Key + "=", 0) != 0) {
            problem("Query " + row.Key + " read " + row.Value);
          }
        }
        if (!check("Count", e->Count("key like \"w1:*\"").status(), after)) return;
      }
    });
  }
  threads.emplace_back([&] {
    for (;; ++calls) {
      const bool after = closed.load();
      // Sync is skipped when Compact ends the loop. The flag read before Compact serves for both
      // calls; if Close returns between them, the stale false merely accepts either answer from
      // Sync.
      if (!check("Compact", e->Compact(), after) || !check("Sync", e->Sync(), after)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  while (calls.load() < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(e->Close().ok());
  // Set after Close has returned, so a thread that reads true knows its next call begins on a
  // closed engine. Setting it earlier would report valid calls as problems.
  closed = true;
  // The joins must come before problems and written are read here without a lock.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(problems, std::vector<std::string>{});

  // Nothing was written after Close: the log holds what was acknowledged.
  e.reset();
  auto reopened = Open(dir);
  ASSERT_NE(reopened, nullptr);
  std::size_t keys = 0;
  for (const auto& mine : written) {
    keys += mine.size();
    for (const auto& [key, value] : mine) {
      auto got = reopened->Get(key);
      ASSERT_TRUE(got.ok() && got->has_value()) << key;
      EXPECT_EQ((*got)->Value, value);
    }
  }
  // The loop above finds lost writes; the count finds the opposite, a deleted or unacknowledged
  // key that came back.
  EXPECT_EQ(reopened->KeyCount(), static_cast<int64_t>(keys));
}

// Runs body with the process's file size limit set to limit bytes, writes
// past it failing with EFBIG instead of a signal.
template <typename Body>
void WithFileSizeLimit(rlim_t limit, Body body) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; when it is ignored, the write returns EFBIG to
  // the caller.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // The soft limit alone is lowered, because a process may raise it again up to the hard limit. It
  // applies to the whole process, so body should do no other large writes.
  lim.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  // The limit and the handler are put back by plain calls after body, so body has to return
  // normally.
  body();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
}

TEST(EngineSetTest, FailedWriteLeavesBothIndexesInStep) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("user:1", "role=admin", 1).ok());
  const auto size = std::filesystem::file_size(dir + "/values.data");
  // The new record needs far more than the 10 bytes left, so the append may get partway into the
  // file before it fails.
  WithFileSizeLimit(size + 10, [&] {
    Status s = e->Set("user:1", "role=guest;with=a-much-longer-value", 2);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "write " + dir + "/values.data: file too large");
  });
  // The stored row is still found through its old tokens, and not through
  // the new ones that never reached the log.
  EXPECT_EQ(Keys(*e, "value like \"*admin*\""), std::vector<std::string>{"user:1"});
  EXPECT_THAT(Keys(*e, "value like \"*guest*\""), IsEmpty());
  EXPECT_EQ(e->GetLastCommitIndex(), 1u);
  // Space is back: the next record lands where the replay finds it.
  ASSERT_TRUE(e->Set("user:2", "role=guest", 3).ok());
  ASSERT_TRUE(e->Close().ok());
  std::unique_ptr<Engine> reopened;
  // No damage line means that nothing of the failed append remained between the first record and
  // the one for "user:2".
  EXPECT_EQ(OpenCapturing(dir, &reopened), "");
  EXPECT_EQ(Keys(*reopened, "value like \"*guest*\""), std::vector<std::string>{"user:2"});
  EXPECT_EQ(Lookup(*reopened, "user:1")->Value, "role=admin");
}

}  // namespace
}  // namespace db

namespace db {
namespace {

// Each kind of failure, made for real, carries its code beside its message.
TEST(EngineStatusCodeTest, RealFailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    // Makes the failure on an open engine over dir, which holds "k" at
    // offset 0 with commit index 1.
    std::function<Status(const std::string& dir, Engine& e)> fail;
    StatusCode code;
    std::string message;  // "<dir>" stands for the data directory
  };
  const std::vector<Case> cases = {
      {"query without conditions", [](const std::string&, Engine& e) {
         // LIMIT is not a condition, so the statement has nothing to match and is refused.
         return e.Query("LIMIT 5").status();
       },
       StatusCode::kInvalidArgument, "invalid query"},
      {"oversized key", [](const std::string&, Engine& e) {
         return e.Set(std::string(65536, 'k'), "v", 2);
       },
       StatusCode::kInvalidArgument, "key too large"},
      {"call after Close", [](const std::string&, Engine& e) {
         EXPECT_TRUE(e.Close().ok());
         return e.Set("k", "v", 2);
       },
       StatusCode::kInvalidArgument, "engine is closed"},
      {"restore from a directory", [](const std::string& dir, Engine& e) {
         return e.Restore(dir);
       },
       StatusCode::kInvalidArgument, "restore <dir>: not a regular file"},
      {"restore from a missing file", [](const std::string& dir, Engine& e) {
         return e.Restore(dir + "/no-such-backup");
       },
       StatusCode::kNotFound, "open <dir>/no-such-backup: no such file or directory"},
      {"flipped bit in a stored value", [](const std::string& dir, Engine& e) {
         const int fd = ::open((dir + "/values.data").c_str(), O_RDWR);
         const char flipped = 'v' ^ 1;
         // Skipping the header and the one-byte key "k" lands on the first value byte, turning 'v'
         // into 'w' while the record's stored checksum stays as it was.
         EXPECT_EQ(::pwrite(fd, &flipped, 1, HeaderSize + 1), 1);
         ::close(fd);
         // The Get has to read the changed bytes from the file, not a value still held in memory.
         e.DebugClearAuxiliary();
         return e.Get("k").status();
       },
       StatusCode::kCorruption, "data corruption detected at offset 0"},
      {"restore from a cut snapshot", [](const std::string& dir, Engine& e) {
         const std::string backup = dir + ".backup";
         EXPECT_TRUE(e.Snapshot(backup).ok());
         // Losing a single byte is enough, as the end marker is what closes a snapshot.
         std::filesystem::resize_file(backup, std::filesystem::file_size(backup) - 1);
         return e.Restore(backup);
       },
       StatusCode::kCorruption, "restore <dir>.backup: not a complete snapshot (no end marker)"},
      {"write past the file size limit", [](const std::string& dir, Engine& e) {
         Status s;
         // The record takes 19 + 1 + 100 = 120 bytes and just 10 are allowed. The status travels
         // out through s because the helper returns nothing.
         WithFileSizeLimit(std::filesystem::file_size(dir + "/values.data") + 10,
                           [&] { s = e.Set("k", std::string(100, 'v'), 2); });
         return s;
       },
       StatusCode::kIOError, "write <dir>/values.data: file too large"},
      {"directory held by another engine", [](const std::string& dir, Engine&) {
         // The engine passed in is still open on dir, which is what makes this second open fail.
         return NewEngine(dir).status();
       },
       StatusCode::kBusy, "lock <dir>/LOCK: the data directory is in use by another engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, since some failures leave the engine closed or its log damaged.
    const std::string dir = test::NewTempDir();
    auto e = Open(dir);
    ASSERT_TRUE(e->Set("k", "value", 1).ok());
    const Status s = c.fail(dir, *e);
    std::string message = c.message;
    // Replaces the first "<dir>", five characters long; messages without it are compared as
    // written.
    if (const auto at = message.find("<dir>"); at != std::string::npos) message.replace(at, 5, dir);
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.message(), message);
  }
}

TEST(EngineGetDeleteTest, GetGivesValueAndEntryOrNotFound) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("a.b", "v1", 7).ok());
  auto got = e->Get("a.b");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Value, "v1");
  EXPECT_EQ((*got)->Entry, (IndexEntry{0, 7}));
  // Near misses of "a.b": its parent, a child below it, the empty key and its last piece. Each
  // gives an ok status with no value, so absence is not an error.
  for (const char* absent : {"a", "a.b.c", "", "b"}) {
    auto none = e->Get(absent);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << absent;
  }
  // A damaged record is an error, not "not found".
  e->DebugClearAuxiliary();
  std::string log = test::ReadFile(dir + "/values.data");
  // The last byte of the file is the last value byte, so the lengths stay right and the checksum
  // alone can show the damage.
  log[log.size() - 1] ^= 0x20;
  test::WriteFile(dir + "/values.data", log);
  auto damaged = e->Get("a.b");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.status().message(), "data corruption detected at offset 0");
}

TEST(EngineGetDeleteTest, DeleteRemovesKeyAndTokensAndSurvivesReopen) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("user:1", "role=admin", 1).ok());
  ASSERT_TRUE(e->Set("user:2", "role=admin", 2).ok());
  const auto size = std::filesystem::file_size(dir + "/values.data");

  auto absent = e->Delete("user:9", 3);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(*absent);
  EXPECT_EQ(std::filesystem::file_size(dir + "/values.data"), size);  // nothing written

  auto removed = e->Delete("user:1", 5);
  ASSERT_TRUE(removed.ok());
  // The flag tells whether the key was there. This delete is logged and raises the commit index to
  // 5, whereas the one for the absent "user:9" left the file's size alone.
  EXPECT_TRUE(*removed);
  EXPECT_EQ(e->KeyCount(), 1);
  EXPECT_EQ(e->GetLastCommitIndex(), 5u);
  EXPECT_EQ(Keys(*e, "value like \"*admin*\""), std::vector<std::string>{"user:2"});
  EXPECT_FALSE(e->Get("user:1")->has_value());
  ASSERT_TRUE(e->Close().ok());

  std::unique_ptr<Engine> reopened;
  EXPECT_EQ(OpenCapturing(dir, &reopened), "");
  // The put of "user:1" is still in the log, so the key stays away only because the replay also
  // applies the delete record after it.
  EXPECT_EQ(Keys(*reopened, "CommitIndex >= 0"), std::vector<std::string>{"user:2"});
  EXPECT_EQ(reopened->GetLastCommitIndex(), 5u);
}

TEST(EngineConfigTest, SyncedWritesWork) {
  const EngineOption sync = [](EngineConfig& c) { c.SyncWrites = true; };
  auto e = Open(test::NewTempDir(), {sync});
  EXPECT_TRUE(e->Set("k", "v", 1).ok());
  EXPECT_TRUE(*e->Delete("k", 2));
  EXPECT_TRUE(e->Sync().ok());
}

// A writer that waits for the device holds nothing that the next writer's
// index update or a reader needs: while one sync is held up, another
// thread's write becomes visible at once and reads answer at once.
TEST(EngineConfigTest, ConcurrentWritesAndReadsGoOnWhileAWriterWaitsForTheDevice) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir, {[](EngineConfig& c) { c.SyncWrites = true; }});
  ASSERT_TRUE(e->Set("before", "v", 1).ok());
  constexpr auto kSlowSync = std::chrono::milliseconds(800);
  // The sync's end is held up, where the sync holds no lock of the log.
  std::atomic<bool> armed{true};
  std::atomic<bool> in_sync{false};
  const std::string log = dir + "/values.data";
  testing_hooks::log_sync = [&](const char* step, const std::string& path) {
    // The order of the tests matters: armed is cleared only by a sync-end of this log, so other
    // steps do not use it up. The first such sync sleeps and later ones, including the one for
    // "next", pass straight through.
    if (path != log || std::string_view(step) != "sync-end" || !armed.exchange(false)) return;
    in_sync = true;
    std::this_thread::sleep_for(kSlowSync);
  };
  using Clock = std::chrono::steady_clock;
  std::thread slow([&] { EXPECT_TRUE(e->Set("slow", "1", 2).ok()); });
  while (!in_sync) std::this_thread::yield();
  const auto start = Clock::now();
  // This Set may itself wait for a sync, so the test does not time its return; it polls with Get
  // for the moment the write becomes visible.
  std::thread next([&] { EXPECT_TRUE(e->Set("next", "2", 3).ok()); });
  bool visible = false;
  // Bounded by the length of the held sync, so a write that stays hidden ends the loop and fails
  // the check on visible.
  while (!visible && Clock::now() - start < kSlowSync) {
    auto got = e->Get("next");
    ASSERT_TRUE(got.ok());
    visible = got->has_value();
  }
  const auto waited = Clock::now() - start;
  next.join();
  slow.join();
  // The hook refers to locals of this test, so it is removed before they go, and after the joins
  // so that no writer is calling it.
  testing_hooks::log_sync = nullptr;
  EXPECT_TRUE(visible);
  // A limit of 200 ms out of 800 leaves room for a slow machine, yet fails if the write had to
  // wait for the held sync.
  EXPECT_LT(waited, kSlowSync / 4);
}

TEST(EngineLocksTest, EachKeyHasOneStripe) {
  auto e = Open(test::NewTempDir());
  // Two separate strings with equal text must give the same mutex, by address; otherwise two
  // writers of one key would not exclude each other.
  EXPECT_EQ(&e->Locks().GetLock("user:1"), &e->Locks().GetLock(std::string("user:") + "1"));
  std::set<const std::shared_mutex*> stripes;
  for (int i = 0; i < 5000; ++i) stripes.insert(&e->Locks().GetLock(std::string("k").append(std::to_string(i))));
  EXPECT_GT(stripes.size(), 900u);  // the hash spreads keys over the stripes
}

}  // namespace
}  // namespace db
