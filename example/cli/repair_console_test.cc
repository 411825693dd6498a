// The built console's --repair, run as a separate process on data
// directories damaged on disk, and the console's refusal to seed sample
// records over a damaged log.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "db/engine.h"
#include "example/cli/console_run_test_util.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace cli {
namespace {

using db::test::EncodeRecord;
using db::test::ReadFile;
using db::test::WriteFile;
using test::ConsoleRun;
using test::NewWorkDir;
using test::RunConsole;

std::unique_ptr<db::Engine> OpenQuietly(const std::string& dir) {
  testing::internal::CaptureStdout();
  auto r = db::NewEngine(dir);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

std::string Key(int i) { return "k:" + std::to_string(1000 + i); }
std::string Value(int i) { return "value-" + std::to_string(i); }

// 1,000 records, a bit flipped in the tenth, a reopen and a write of a lost
// key; then `quillon --repair` twice.
TEST(RepairConsoleTest, RepairBringsBackTheRecordsAfterAFlippedBitOnce) {
  const std::string work = NewWorkDir();
  const std::string dir = work + "/cli_data";
  int64_t damaged_at = 0, damaged_len = 0;
  {
    auto e = OpenQuietly(dir);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(e->Set(Key(i), Value(i), 1 + i).ok());
    damaged_at = (*e->Get(Key(9)))->Entry.ValueOffset;
    damaged_len = (*e->Get(Key(10)))->Entry.ValueOffset - damaged_at;
    e->Close();
  }
  std::string log = ReadFile(dir + "/values.data");
  log[static_cast<std::size_t>(damaged_at + damaged_len - 1)] ^= 0x04;
  WriteFile(dir + "/values.data", log);
  {
    auto e = OpenQuietly(dir);
    ASSERT_EQ(e->KeyCount(), 9);
    ASSERT_TRUE(e->Set(Key(500), "newer", 5000).ok());
    e->Close();
  }

  const ConsoleRun first = RunConsole(work, {"--repair"}, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "\033[32mRepaired cli_data: 989 records recovered, 1 superseded, " +
                           std::to_string(damaged_len) + " unreadable bytes\033[0m\n");
  EXPECT_EQ(first.err, "");

  auto e = OpenQuietly(dir);
  EXPECT_EQ(e->KeyCount(), 999);
  for (int i = 0; i < 1000; ++i) {
    auto got = e->Get(Key(i));
    ASSERT_TRUE(got.ok());
    if (i == 9) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value()) << Key(i);
    EXPECT_EQ((*got)->Value, i == 500 ? "newer" : Value(i)) << Key(i);
    EXPECT_EQ((*got)->Entry.CommitIndex, i == 500 ? 5000u : 1u + i) << Key(i);
  }
  e->Close();

  const auto log_size = std::filesystem::file_size(dir + "/values.data");
  const ConsoleRun second = RunConsole(work, {"--repair", "--json"}, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "{\"recovered\":0,\"superseded\":990,\"unreadable_bytes\":" +
                            std::to_string(damaged_len) + "}\n");
  EXPECT_EQ(std::filesystem::file_size(dir + "/values.data"), log_size);
}

// A log whose first record is damaged replays to no key. The console then
// suggests --repair instead of seeding, in text and JSON alike, and leaves
// the log as it is; after the repair it starts as usual. A log cut inside
// its first record (a console killed while seeding) has nothing to bring
// back: the repair sets the cut bytes aside and the next start seeds.
TEST(RepairConsoleTest, DamagedLogWithoutKeysIsNotSeededButRepaired) {
  const std::string intact =
      EncodeRecord(db::RecordTypePut, "a", "xy", 5) + EncodeRecord(db::RecordTypePut, "b", "z", 6);
  std::string flipped = intact;
  flipped[20] ^= 0x01;
  const struct {
    const char* name;
    std::string log;
    std::string repaired;
    std::string next_start;
  } cases[] = {
      {"first record damaged", flipped,
       "Repaired cli_data: 1 records recovered, 0 superseded, 22 unreadable bytes\n",
       "[+] Database loaded. Ready for queries.\n"},
      {"first record cut short", intact.substr(0, 10),
       "Repaired cli_data: 0 records recovered, 0 superseded, 10 unreadable bytes\n",
       "[!] Database appears empty. Seeding 1000 records...\n"},
  };
  const std::string hint =
      "[!] Database log is damaged and no record could be read; not seeding. Run: quillon "
      "--repair --data-dir cli_data\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = NewWorkDir();
    const std::string path = work + "/cli_data/values.data";
    WriteFile(path, c.log);

    const ConsoleRun text = RunConsole(work, {"--no-color"}, "exit\n");
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find(hint), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Seeding"), std::string::npos) << text.out;
    const ConsoleRun json = RunConsole(work, {"--json"}, "");
    EXPECT_NE(json.out.find("{\"warning\":\"" + hint.substr(4, hint.size() - 5) + "\"}\n"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(json.out.find("seeded"), std::string::npos) << json.out;
    EXPECT_EQ(ReadFile(path), c.log);

    const ConsoleRun repaired = RunConsole(work, {"--repair", "--no-color"}, "");
    EXPECT_EQ(repaired.status, 0);
    EXPECT_NE(repaired.out.find(c.repaired), std::string::npos) << repaired.out;
    const ConsoleRun next = RunConsole(work, {"--no-color"}, "exit\n");
    EXPECT_NE(next.out.find(c.next_start), std::string::npos) << next.out;
  }
}

TEST(RepairConsoleTest, FailedRepairPrintsTheErrorWithStatusOne) {
  const std::string work = NewWorkDir();
  WriteFile(work + "/file", "");
  const ConsoleRun text = RunConsole(work, {"--repair", "--data-dir", "file"}, "");
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "\033[31mError repairing file: mkdir file: not a directory\033[0m\n");
  const ConsoleRun json = RunConsole(work, {"--repair", "--json", "--data-dir", "file"}, "");
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "{\"error\":\"mkdir file: not a directory\"}\n");
}

}  // namespace
}  // namespace cli
