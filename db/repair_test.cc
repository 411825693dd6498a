// Repair on real data directories: logs damaged on disk, reopened and
// written to, then repaired, and the records that come back checked one by
// one against what was written.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/engine.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<Engine> OpenQuietly(const std::string& dir, std::string* printed = nullptr) {
  testing::internal::CaptureStdout();
  auto r = NewEngine(dir);
  const std::string out = testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

RepairStats RepairQuietly(const std::string& dir) {
  testing::internal::CaptureStdout();
  Result<RepairStats> r = Repair(dir);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : RepairStats{-1, -1, -1};
}

void ExpectStats(const RepairStats& got, int64_t recovered, int64_t superseded,
                 int64_t unreadable) {
  EXPECT_EQ(got.Recovered, recovered);
  EXPECT_EQ(got.Superseded, superseded);
  EXPECT_EQ(got.UnreadableBytes, unreadable);
}

// Flips one bit of the byte at offset in the file.
void FlipBit(const std::string& path, int64_t offset) {
  std::string bytes = test::ReadFile(path);
  bytes[static_cast<std::size_t>(offset)] ^= 0x10;
  test::WriteFile(path, bytes);
}

struct Row {
  std::string value;
  uint64_t commit;
  bool operator==(const Row&) const = default;
};

// Every stored key with its value and commit index, read back fresh.
std::map<std::string, Row> Contents(const std::string& dir) {
  std::string printed;
  auto e = OpenQuietly(dir, &printed);
  EXPECT_EQ(printed, "") << "the log must replay whole";
  std::map<std::string, Row> rows;
  if (!e) return rows;
  auto all = e->Query("CommitIndex >= 0");
  EXPECT_TRUE(all.ok());
  for (const QueryResult& r : *all) rows[r.Key] = Row{r.Value, r.CommitIndex};
  e->Close();
  return rows;
}

std::string Key(int i) { return "k:" + std::to_string(1000 + i); }
std::string Value(int i) { return "value-" + std::to_string(i); }

// 1,000 records, a bit flipped in the tenth, a reopen that sees nine, and a
// write of a lost key: after the write cut the log, only Repair brings the
// other 989 hidden records back.
TEST(RepairTest, BitFlipInTenthOfThousandRecordsComesBackAndNewerWriteWins) {
  const std::string dir = test::NewTempDir();
  int64_t damaged_at = 0, damaged_len = 0;
  {
    auto e = OpenQuietly(dir);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(e->Set(Key(i), Value(i), 1 + i).ok());
    damaged_at = (*e->Get(Key(9)))->Entry.ValueOffset;
    damaged_len = (*e->Get(Key(10)))->Entry.ValueOffset - damaged_at;
    e->Close();
  }
  FlipBit(dir + "/values.data", damaged_at + damaged_len - 1);
  {
    std::string printed;
    auto e = OpenQuietly(dir, &printed);
    EXPECT_EQ(printed, "CRC Mismatch at " + std::to_string(damaged_at) + "\n");
    EXPECT_EQ(e->KeyCount(), 9);
    EXPECT_TRUE(e->ReplayStoppedAtDamage());
    ASSERT_TRUE(e->Set(Key(500), "newer", 5000).ok());
    e->Close();
  }
  const std::string aside = dir + "/values.data.unreplayed-" + std::to_string(damaged_at);
  ASSERT_TRUE(test::FileExists(aside));

  ExpectStats(RepairQuietly(dir), 989, 1, damaged_len);

  std::map<std::string, Row> want;
  for (int i = 0; i < 1000; ++i) {
    if (i != 9) want[Key(i)] = Row{Value(i), static_cast<uint64_t>(1 + i)};
  }
  want[Key(500)] = Row{"newer", 5000};
  EXPECT_EQ(Contents(dir), want);

  // A second run finds everything it could recover already written since.
  const auto log_size = fs::file_size(dir + "/values.data");
  ExpectStats(RepairQuietly(dir), 0, 990, damaged_len);
  EXPECT_EQ(fs::file_size(dir + "/values.data"), log_size);
  EXPECT_EQ(Contents(dir), want);
  EXPECT_TRUE(test::FileExists(aside));
}

// Without a write since the damaged open the tail is still in values.data;
// Repair sets it aside itself, and the log then replays whole.
TEST(RepairTest, DamageWithoutAWriteSinceTheOpenIsSetAsideAndRecovered) {
  const std::string dir = test::NewTempDir();
  std::string log;
  int64_t damaged_at = 0;
  for (int i = 0; i < 20; ++i) {
    if (i == 5) damaged_at = static_cast<int64_t>(log.size());
    log += test::EncodeRecord(1, Key(i), Value(i), 1 + i);
  }
  const auto damaged_len = static_cast<int64_t>(test::EncodeRecord(1, Key(5), Value(5), 6).size());
  test::WriteFile(dir + "/values.data", log);
  FlipBit(dir + "/values.data", damaged_at + 4);  // the type byte

  ExpectStats(RepairQuietly(dir), 14, 0, damaged_len);
  const std::string aside = dir + "/values.data.unreplayed-" + std::to_string(damaged_at);
  EXPECT_EQ(fs::file_size(aside), log.size() - static_cast<std::size_t>(damaged_at));
  const std::map<std::string, Row> rows = Contents(dir);
  EXPECT_EQ(rows.size(), 19u);
  EXPECT_EQ(rows.count(Key(5)), 0u);
  EXPECT_EQ(rows.at(Key(19)), (Row{Value(19), 20}));
}

// Two damaged opens, each followed by writes, leave two files. A record is
// superseded by a later record of its key in values.data past its file's
// cut, or in the later file; the other records of both files come back,
// deletes included.
TEST(RepairTest, TwoCutsRecoverFromBothFilesAndLaterRecordsWin) {
  const std::string dir = test::NewTempDir();
  const std::string path = dir + "/values.data";
  const std::string a = test::EncodeRecord(1, "a", "a1", 1);
  const std::string b = test::EncodeRecord(1, "b", "b2", 2);
  test::WriteFile(
      path, a + b + test::EncodeRecord(1, "c", "c3", 3) + test::EncodeRecord(1, "d", "d4", 4) +
                test::EncodeRecord(1, "g", "g5", 5) + test::EncodeRecord(1, "h", "h6", 6));
  FlipBit(path, static_cast<int64_t>(a.size()) + HeaderSize);  // b's key
  const std::string e_rec = test::EncodeRecord(1, "e", "e11", 11);
  const auto second_cut =
      static_cast<int64_t>(a.size() + test::EncodeRecord(1, "c", "c-new", 10).size());
  {
    auto e = OpenQuietly(dir);
    ASSERT_EQ(e->KeyCount(), 1);
    ASSERT_TRUE(e->Set("c", "c-new", 10).ok());  // cuts the log after a
    ASSERT_TRUE(e->Set("e", "e11", 11).ok());
    ASSERT_TRUE(e->Set("g", "g-later", 12).ok());
    ASSERT_TRUE(e->Set("x", "x13", 13).ok());
    ASSERT_TRUE(*e->Delete("x", 14));
    e->Close();
  }
  FlipBit(path, second_cut + HeaderSize);  // e's key
  {
    auto e = OpenQuietly(dir);
    ASSERT_EQ(e->KeyCount(), 2);
    ASSERT_TRUE(e->Set("d", "d-new", 20).ok());  // cuts the log at e
    e->Close();
  }
  ASSERT_TRUE(test::FileExists(path + ".unreplayed-" + std::to_string(a.size())));
  ASSERT_TRUE(test::FileExists(path + ".unreplayed-" + std::to_string(second_cut)));

  // First file: b unreadable; c, d (written since) and g (in the later
  // file) superseded; h back. Second file: e unreadable; g, x and x's
  // delete back.
  ExpectStats(RepairQuietly(dir), 4, 3, static_cast<int64_t>(b.size() + e_rec.size()));
  const std::map<std::string, Row> want = {{"a", {"a1", 1}},
                                           {"c", {"c-new", 10}},
                                           {"d", {"d-new", 20}},
                                           {"g", {"g-later", 12}},
                                           {"h", {"h6", 6}}};
  EXPECT_EQ(Contents(dir), want);
  ExpectStats(RepairQuietly(dir), 0, 7, static_cast<int64_t>(b.size() + e_rec.size()));
  EXPECT_EQ(Contents(dir), want);
}

// Repair orders a copy's records against the log by offset: every record at
// or past the copy's cut came later. A log that gets shorter than the cut
// again, written anew by Compact or cut lower down by a later damage, no
// longer holds for that, and the copy is marked stale; its records count as
// superseded, so that no older value comes back over a newer one, and no
// record of another file whose key a stale copy holds is written back.
TEST(RepairTest, CopiesTheLogNoLongerOrdersAreStaleAndNeverComeBack) {
  const std::string a = test::EncodeRecord(1, "a", "a1", 1);
  const std::string pad = test::EncodeRecord(1, "pad", "p", 2);
  const std::string c = test::EncodeRecord(1, "c", "c3", 3);
  const std::string b1 = test::EncodeRecord(1, "b", "b1", 4);
  struct Case {
    const char* name;
    // Runs on the directory whose log was cut at c (a and pad replayed, the
    // copy holding c, damaged, and b1).
    std::function<void(const std::string& dir)> then;
    RepairStats want_stats;
    std::map<std::string, Row> want_rows;
  };
  const Case cases[] = {
      {"Compact after the cut",
       [](const std::string& dir) {
         auto e = OpenQuietly(dir);
         ASSERT_TRUE(e->Compact().ok());
         e->Close();
       },
       RepairStats{0, 1, static_cast<int64_t>(c.size())},
       {{"a", {"a1", 1}}, {"b", {"b2", 5}}, {"pad", {"p", 2}}}},
      {"a later cut lower down",
       [&](const std::string& dir) {
         {
           auto e = OpenQuietly(dir);
           ASSERT_TRUE(e->Set("d", "d6", 6).ok());
           e->Close();
         }
         // Damage in pad: the next write sets pad, b2 and d6 aside at its
         // offset, below the first cut.
         FlipBit(dir + "/values.data", static_cast<int64_t>(a.size()) + HeaderSize);
         auto e = OpenQuietly(dir);
         ASSERT_TRUE(e->Set("y", "y7", 7).ok());
         e->Close();
       },
       // The lower copy gives d6 back. b1 stays out, its copy being stale,
       // and so does b2: with a stale copy holding b, offsets no longer
       // tell which of them came later.
       RepairStats{1, 2, static_cast<int64_t>(c.size() + pad.size())},
       {{"a", {"a1", 1}}, {"d", {"d6", 6}}, {"y", {"y7", 7}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = test::NewTempDir();
    const std::string path = dir + "/values.data";
    test::WriteFile(path, a + pad + c + b1);
    FlipBit(path, static_cast<int64_t>(a.size() + pad.size()) + HeaderSize);  // c's key
    {
      auto e = OpenQuietly(dir);
      ASSERT_EQ(e->KeyCount(), 2);
      ASSERT_TRUE(e->Set("b", "b2", 5).ok());  // cuts the log at c
      e->Close();
    }
    k.then(dir);
    const std::string cut = path + ".unreplayed-" + std::to_string(a.size() + pad.size());
    EXPECT_FALSE(test::FileExists(cut));
    EXPECT_TRUE(test::FileExists(cut + ".stale"));
    ExpectStats(RepairQuietly(dir), k.want_stats.Recovered, k.want_stats.Superseded,
                k.want_stats.UnreadableBytes);
    EXPECT_EQ(Contents(dir), k.want_rows);
    const std::string repaired = test::ReadFile(path);
    ExpectStats(RepairQuietly(dir), 0, k.want_stats.Recovered + k.want_stats.Superseded,
                k.want_stats.UnreadableBytes);
    EXPECT_TRUE(test::ReadFile(path) == repaired) << "a second run appended records";
  }
}

// Garbage between records is stepped over byte by byte up to the next
// record whose checksum holds; records of unknown types are passed over
// whole without being counted; a delete of a key that is no longer stored
// is still written, so that a second run finds it superseded.
TEST(RepairTest, GarbageBetweenRecordsIsSkippedToTheNextIntactRecord) {
  const std::string dir = test::NewTempDir();
  const std::string path = dir + "/values.data";
  test::WriteFile(path, test::EncodeRecord(1, "a", "a1", 1) + "garbage" +
                            test::EncodeRecord(1, "b", "b2", 2) + std::string(HeaderSize, '\0') +
                            test::EncodeRecord(3, "marker", "", 0) +
                            test::EncodeRecord(2, "a", "", 3) + test::EncodeRecord(2, "zz", "", 4) +
                            test::EncodeRecord(1, "c", "c5", 5) + "\x01\x02\x03\x04\x05");
  const int64_t unreadable = 7 + HeaderSize + 5;

  ExpectStats(RepairQuietly(dir), 4, 0, unreadable);
  const std::map<std::string, Row> want = {{"b", {"b2", 2}}, {"c", {"c5", 5}}};
  EXPECT_EQ(Contents(dir), want);

  const auto log_size = fs::file_size(path);
  ExpectStats(RepairQuietly(dir), 0, 4, unreadable);
  EXPECT_EQ(fs::file_size(path), log_size);
  EXPECT_EQ(Contents(dir), want);
}

// Without damage there is nothing to bring back, and files that only look
// like unreplayed ones (partial copies ending in .tmp, other suffixes) are
// not read.
TEST(RepairTest, DirectoryWithoutDamageRecoversNothing) {
  const std::string intact =
      test::EncodeRecord(1, "a", "a1", 1) + test::EncodeRecord(1, "b", "b2", 2);
  const struct {
    const char* name;
    std::string log;
  } cases[] = {{"new directory", ""}, {"intact log", intact}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::NewTempDir();
    if (!c.log.empty()) test::WriteFile(dir + "/values.data", c.log);
    const std::string stray = test::EncodeRecord(1, "stray", "s", 9);
    test::WriteFile(dir + "/values.data.unreplayed-0.tmp", stray);
    test::WriteFile(dir + "/values.data.unreplayed-0.x", stray);
    test::WriteFile(dir + "/values.data.unreplayed-", stray);

    ExpectStats(RepairQuietly(dir), 0, 0, 0);
    EXPECT_EQ(test::ReadFile(dir + "/values.data"), c.log);
    auto e = OpenQuietly(dir);
    EXPECT_FALSE(e->ReplayStoppedAtDamage());
    EXPECT_EQ(e->KeyCount(), c.log.empty() ? 0 : 2);
    e->Close();
  }
}

TEST(RepairTest, DirectoryThatCannotBeOpenedIsAnError) {
  const std::string file = test::NewTempDir();
  test::WriteFile(file, "not a directory");
  Result<RepairStats> r = Repair(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "mkdir " + file + ": not a directory");
}

}  // namespace
}  // namespace db
