// The built console's --stats, --compact, --backup and --restore, run as a
// separate process on real data directories: the result lines, the exit
// statuses and what each leaves on disk.
#include <filesystem>
#include <string>
#include <vector>

#include "db/types.h"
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

// A log of 4 records of which one is live: a=longer (26 bytes as a record).
// The other three are an older a, and b written and deleted.
const std::string kLog = EncodeRecord(db::RecordTypePut, "a", "xy", 5) +
                         EncodeRecord(db::RecordTypePut, "b", "z", 6) +
                         EncodeRecord(db::RecordTypePut, "a", "longer", 7) +
                         EncodeRecord(db::RecordTypeDelete, "b", "", 8);

// Puts the log under cli_data, the directory the console uses when a test passes no --data-dir.
std::string WorkWithLog() {
  const std::string work = NewWorkDir();
  WriteFile(work + "/cli_data/values.data", kLog);
  return work;
}

// Spells the escape sequences out instead of calling the console's own colour functions, so a
// wrong colour there cannot also slip into the expected text.
std::string Green(const std::string& text) { return "\033[32m" + text + "\033[0m\n"; }

// Runs the same two queries three times: without the option as the reference, with it while no
// checkpoint exists, and with it once the previous run has left one. The output must not depend on
// which way the index was built.
TEST(MaintenanceTest, IndexCheckpointIsWrittenAtExitAndOpenedFromAfter) {
  const std::string work = WorkWithLog();
  const std::string checkpoint = work + "/cli_data/values.data.index";
  const std::string query = "key like \"*\"\nvalue like \"long*\"\n";
  const ConsoleRun plain = RunConsole(work, {"--json"}, query);
  EXPECT_FALSE(std::filesystem::exists(checkpoint)) << "only written with the option";
  const ConsoleRun first = RunConsole(work, {"--json", "--index-checkpoint"}, query);
  EXPECT_TRUE(std::filesystem::exists(checkpoint));
  const ConsoleRun second = RunConsole(work, {"--json", "--index-checkpoint"}, query);
  EXPECT_EQ(first.out, plain.out);
  EXPECT_EQ(second.out, plain.out);
  EXPECT_EQ(second.status, 0);
  // The log has one live key, so the console does not seed it, and queries alone leave it byte for
  // byte the same.
  EXPECT_EQ(ReadFile(work + "/cli_data/values.data"), kLog);
}

TEST(MaintenanceTest, StatsGivesTheFiguresOfTheLog) {
  const std::string work = WorkWithLog();
  const std::string log_bytes = std::to_string(kLog.size());
  const ConsoleRun text = RunConsole(work, {"--stats"}, "");
  EXPECT_EQ(text.status, 0);
  // The last commit index is 8, that of the delete record, although the one live record has index
  // 7: deletes count as commits too.
  EXPECT_EQ(text.out, Green("cli_data: 1 keys, " + log_bytes + " log bytes, 26 live bytes, " +
                            "last commit index 8, value index on"));
  EXPECT_EQ(text.err, "");
  const ConsoleRun json = RunConsole(work, {"--json", "--stats"}, "");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"keys\":1,\"log_bytes\":" + log_bytes +
                          ",\"live_bytes\":26,\"last_commit_index\":8,\"value_index\":true}\n");
  EXPECT_EQ(ReadFile(work + "/cli_data/values.data"), kLog) << "--stats writes nothing";

  // A damaged record ends what the engine counts, and its report comes first.
  std::string damaged = kLog;
  // Flips one bit in the last byte, which belongs to the delete of b, so the checksum of that
  // record no longer matches.
  damaged[kLog.size() - 1] ^= 0x01;
  WriteFile(work + "/cli_data/values.data", damaged);
  const ConsoleRun cut = RunConsole(work, {"--json", "--stats"}, "");
  const std::string before_delete = std::to_string(kLog.size() - 20);
  // The delete record takes 20 bytes, so reading stops 20 bytes before the end. Without the
  // delete, b is live again: two keys, 26 + 21 = 47 live bytes, and 7 as the last index read.
  EXPECT_EQ(cut.out, "{\"warning\":\"CRC Mismatch at " + before_delete +
                         "\"}\n{\"keys\":2,\"log_bytes\":" + before_delete +
                         ",\"live_bytes\":47,\"last_commit_index\":7,\"value_index\":true}\n");
}

TEST(MaintenanceTest, CompactKeepsExactlyTheLiveBytes) {
  const std::string work = WorkWithLog();
  const ConsoleRun compacted = RunConsole(work, {"--compact"}, "");
  EXPECT_EQ(compacted.status, 0);
  EXPECT_EQ(compacted.out,
            Green("Compacted cli_data: 1 keys, " + std::to_string(kLog.size()) + " -> 26 bytes"));
  // The kept record still has its own commit index, 7; compaction does not number records anew.
  EXPECT_EQ(ReadFile(work + "/cli_data/values.data"),
            EncodeRecord(db::RecordTypePut, "a", "longer", 7));
  const ConsoleRun again = RunConsole(work, {"--compact", "--json"}, "");
  // Compacting a log that holds nothing but live records must leave its size alone.
  EXPECT_EQ(again.out, "{\"keys\":1,\"bytes_before\":26,\"bytes_after\":26}\n");

  // The new log cannot be written past a file size limit (which leaves
  // room for the console's own output, a file too): the old one stays.
  const std::string limited = NewWorkDir();
  const std::string value(300, 'v');
  // Both records have the same key, so one is live. Its value of 300 bytes alone exceeds the limit
  // of 200 passed to RunConsole below, so writing the new log must fail, while the short error
  // message still fits.
  const std::string big = EncodeRecord(db::RecordTypePut, "a", value, 1) +
                          EncodeRecord(db::RecordTypePut, "a", value, 2);
  WriteFile(limited + "/cli_data/values.data", big);
  const ConsoleRun failed = RunConsole(limited, {"--compact", "--no-color"}, "", 200);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out,
            "Error compacting cli_data: write cli_data/values.data.compact: file too large\n");
  // The failed write hit the separate values.data.compact file, so the log in use must be
  // untouched.
  EXPECT_EQ(ReadFile(limited + "/cli_data/values.data"), big);
}

TEST(MaintenanceTest, BackupThenRestoreBringsTheRecordsBack) {
  const std::string work = WorkWithLog();
  const ConsoleRun backup = RunConsole(work, {"--backup", "b.snap"}, "");
  EXPECT_EQ(backup.status, 0);
  EXPECT_EQ(backup.out, Green("Backed up cli_data to b.snap: 1 keys, 61 bytes"));  // 26 + marker
  // The live record takes 26 bytes and the end marker the other 35.
  EXPECT_EQ(std::filesystem::file_size(work + "/b.snap"), 61u);
  EXPECT_EQ(ReadFile(work + "/cli_data/values.data"), kLog) << "a backup changes nothing";

  // Adds a key and overwrites another after the backup, so the restore has to remove c as well as
  // bring back the old a. A restore that merged the two would report two keys.
  ASSERT_EQ(RunConsole(work, {"-c", "add c 3", "-c", "add a other"}, "").status, 0);
  const ConsoleRun restore = RunConsole(work, {"--restore=b.snap", "--json"}, "");
  EXPECT_EQ(restore.status, 0);
  // The figure is 26, not 61, because the end marker does not become part of the log.
  EXPECT_EQ(restore.out, "{\"keys\":1,\"path\":\"b.snap\",\"bytes\":26}\n");
  EXPECT_EQ(ReadFile(work + "/cli_data/values.data"),
            EncodeRecord(db::RecordTypePut, "a", "longer", 7));

  // A backup refuses a path that already exists instead of overwriting the earlier snapshot.
  const ConsoleRun exists = RunConsole(work, {"--backup", "b.snap", "--no-color"}, "");
  EXPECT_EQ(exists.status, 1);
  EXPECT_EQ(exists.out, "Error backing up cli_data to b.snap: snapshot b.snap: file exists\n");
}

TEST(MaintenanceTest, RestoreRefusesWhatIsNoWholeSnapshot) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // The paths are relative to the work directory in which the console runs. The plain log holds
  // whole records and still fails, since only the end marker shows that a snapshot is complete.
  const Case cases[] = {
      {"a plain log", "plain.log", "restore plain.log: not a complete snapshot (no end marker)"},
      {"a cut snapshot", "cut.snap", "restore cut.snap: not a complete snapshot (no end marker)"},
      {"an empty file", "empty", "restore empty: not a complete snapshot (no end marker)"},
      {"a directory", "dir", "restore dir: not a regular file"},
      {"a missing file", "missing", "open missing: no such file or directory"},
  };
  const std::string source = WorkWithLog();
  // Has to succeed before anything else, because the cut snapshot is made from this file.
  ASSERT_EQ(RunConsole(source, {"--backup", "whole.snap"}, "").status, 0);
  const std::string whole = ReadFile(source + "/whole.snap");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and log, so one case cannot affect the next.
    const std::string work = WorkWithLog();
    WriteFile(work + "/plain.log", kLog);
    // One byte short is enough to spoil the end marker.
    WriteFile(work + "/cut.snap", whole.substr(0, whole.size() - 1));
    WriteFile(work + "/empty", "");
    std::filesystem::create_directory(work + "/dir");
    const ConsoleRun text = RunConsole(work, {"--restore", c.path}, "");
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out,
              "\033[31mError restoring cli_data from " + c.path + ": " + c.error + "\033[0m\n");
    const ConsoleRun json = RunConsole(work, {"--restore", c.path, "--json"}, "");
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, "{\"error\":\"" + c.error + "\"}\n");
    // Checked after both attempts: a refused restore must leave the current log as it was.
    EXPECT_EQ(ReadFile(work + "/cli_data/values.data"), kLog);
  }
}

TEST(MaintenanceTest, DatabaseThatCannotBeOpenedFailsEachOperation) {
  const std::string work = NewWorkDir();
  // A regular file stands where the data directory should be, so the engine cannot create the
  // directory and the open fails before any operation starts.
  WriteFile(work + "/file", "");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--stats"}, "Error reading statistics of file: mkdir file: not a directory\n"},
      {{"--compact"}, "Error compacting file: mkdir file: not a directory\n"},
      {{"--backup", "b"}, "Error backing up file to b: mkdir file: not a directory\n"},
      {{"--restore", "r"}, "Error restoring file from r: mkdir file: not a directory\n"},
  };
  // The engine's message is the same in the four cases; the words before it must name the
  // operation that was asked for.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--no-color", "--data-dir", "file"});
    const ConsoleRun run = RunConsole(work, args, "");
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_EQ(run.out, c.out);
  }
}

}  // namespace
}  // namespace cli
