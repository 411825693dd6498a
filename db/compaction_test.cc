// Compact, Snapshot and Restore on real files, including processes killed at
// each step of the switch to a new log.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/engine.h"
#include "db/engine_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

using ::testing::IsEmpty;

std::unique_ptr<Engine> Open(const std::string& dir) {
  auto r = NewEngine(dir);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

std::vector<QueryResult> All(Engine& e) {
  auto rows = e.Query("CommitIndex >= 0");
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? *rows : std::vector<QueryResult>{};
}

std::vector<std::string> Keys(Engine& e, const std::string& sql) {
  std::vector<std::string> keys;
  auto rows = e.Query(sql);
  for (const QueryResult& r : rows.ok() ? *rows : std::vector<QueryResult>{}) keys.push_back(r.Key);
  return keys;
}

// A database whose log holds many dead records: overwrites and a delete.
void FillWithHistory(Engine& e) {
  for (uint64_t i = 1; i <= 50; ++i) {
    ASSERT_TRUE(e.Set("user:1", "role=guest;n=" + std::to_string(i), i).ok());
  }
  ASSERT_TRUE(e.Set("user:1", "role=admin", 60).ok());
  ASSERT_TRUE(e.Set("app.cfg", "mode=fast", 61).ok());
  ASSERT_TRUE(e.Set("gone", "soon", 62).ok());
  ASSERT_TRUE(*e.Delete("gone", 63));
}

std::uintmax_t LogSize(const std::string& dir) {
  return std::filesystem::file_size(dir + "/values.data");
}

TEST(CompactTest, KeepsLiveRecordsOnlyAndEverythingStillAnswers) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  FillWithHistory(*e);
  const auto before = All(*e);
  const auto size_before = LogSize(dir);
  ASSERT_TRUE(e->Compact().ok());
  EXPECT_EQ(All(*e), before);
  EXPECT_EQ(LogSize(dir), test::EncodeRecord(1, "app.cfg", "mode=fast", 61).size() +
                              test::EncodeRecord(1, "user:1", "role=admin", 60).size());
  EXPECT_LT(LogSize(dir), size_before);
  // The token index is rebuilt from live values only.
  EXPECT_EQ(Keys(*e, "value like \"*admin*\""), std::vector<std::string>{"user:1"});
  EXPECT_THAT(Keys(*e, "value like \"*guest*\""), IsEmpty());
  // Writes go on at the new end, and a reopen sees the same database.
  ASSERT_TRUE(e->Set("user:2", "role=admin", 70).ok());
  ASSERT_TRUE(e->Close().ok());
  auto reopened = Open(dir);
  EXPECT_EQ(Keys(*reopened, "value like \"*admin*\""),
            (std::vector<std::string>{"user:1", "user:2"}));
  EXPECT_EQ(reopened->GetLastCommitIndex(), 70u);
  EXPECT_FALSE(test::FileExists(dir + "/values.data.compact"));
}

TEST(SnapshotTest, BackupRestoresIntoAnotherEngine) {
  const std::string src_dir = test::NewTempDir();
  auto src = Open(src_dir);
  FillWithHistory(*src);
  const std::string backup = test::NewTempDir() + ".snapshot";
  ASSERT_TRUE(src->Snapshot(backup).ok());
  Status again = src->Snapshot(backup);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "snapshot " + backup + ": file exists");

  const std::string dst_dir = test::NewTempDir();
  auto dst = Open(dst_dir);
  ASSERT_TRUE(dst->Set("other", "will be replaced", 999).ok());
  ASSERT_TRUE(dst->Restore(backup).ok());
  EXPECT_EQ(All(*dst), All(*src));
  EXPECT_EQ(dst->GetLastCommitIndex(), 61u);  // the highest commit index the backup holds
  ASSERT_TRUE(dst->Close().ok());
  auto reopened = Open(dst_dir);
  EXPECT_EQ(All(*reopened), All(*src));
}

TEST(SnapshotTest, DamagedBackupIsRefusedAndChangesNothing) {
  const std::string dir = test::NewTempDir();
  auto e = Open(dir);
  ASSERT_TRUE(e->Set("keep", "me", 1).ok());
  const std::string backup = test::NewTempDir() + ".snapshot";
  test::WriteFile(backup, test::EncodeRecord(1, "a", "1", 1) +
                              test::EncodeRecord(1, "b", "2", 2).substr(0, 10));
  testing::internal::CaptureStdout();
  Status s = e->Restore(backup);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "restore " + backup + ": the log is damaged at offset 21");
  EXPECT_EQ(Keys(*e, "CommitIndex >= 0"), std::vector<std::string>{"keep"});
  EXPECT_FALSE(e->Restore(dir + "/missing").ok());
}

// Kills a child process at each step of Compact; the parent then reopens
// and must find the whole database, either in the old log or in the new.
TEST(CompactTest, KillAtEveryStepLosesNothing) {
  for (const char* step : {"written", "renamed", "dir-synced", "never"}) {
    SCOPED_TRACE(step);
    const std::string dir = test::NewTempDir();
    std::vector<QueryResult> expected;
    {
      auto e = Open(dir);
      FillWithHistory(*e);
      expected = All(*e);
      e->Close();
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string kill_at = step;
      testing_hooks::switch_step = [&kill_at](const char* at) {
        if (kill_at == at) raise(SIGKILL);
      };
      auto e = NewEngine(dir);
      if (!e.ok() || !(*e)->Compact().ok()) _exit(3);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (std::string(step) == "never") {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    testing::internal::CaptureStdout();
    auto e = Open(dir);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(All(*e), expected);
    // A later compaction clears any leftover and succeeds.
    ASSERT_TRUE(e->Compact().ok());
    EXPECT_EQ(All(*e), expected);
  }
}

}  // namespace
}  // namespace db
