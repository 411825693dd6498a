// End-to-end runs of the built quillon console: each test starts the real
// program in a fresh directory with a script on standard input and compares
// everything it writes, byte for byte, with elapsed times masked after their
// form has been checked.
// g++ 12 reports a false maybe-uninitialized inside std::function when
// <regex> is built with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "db/engine.h"
#include "example/cli/console_run_test_util.h"
#include "example/cli/monitor.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace cli {
namespace {

using db::test::EncodeRecord;
using db::test::ReadFile;
using db::test::WriteFile;
using test::ConsoleRun;
using test::MaskTimes;
using test::NewWorkDir;
using test::RunConsole;

// The expected bytes are spelled out here, colour codes included, so a change in the console's
// colours or fixed lines shows up as a mismatch. Each coloured piece ends with the reset in R, and
// the line break comes after that reset.
const std::string R = "\033[0m";
const std::string Red = "\033[31m";
const std::string G = "\033[32m";
const std::string Y = "\033[33m";
const std::string W = "\033[37m";
// Begins with a line break and ends without one. Input comes from a file and is not echoed, so the
// next command's output follows "> " directly in the expected text.
const std::string kPrompt = "\n\033[34mquillon\033[0m> ";
const std::string kLoaded = G + "[+] Database loaded. Ready for queries." + R + "\n";
const std::string kEmpty = Y + "[!] Database appears empty. Seeding 1000 records..." + R + "\n";
// Holds the placeholder <T>, so it matches only output that has been through MaskTimes.
const std::string kSeeding = "Seeding 1000 records...\nSeeded 1000 records in <T>\n";
const std::string kBye = G + "Bye!" + R + "\n";
// The wording for a failed query. A failed count prints the shorter "Error: invalid query", so
// this constant does not fit there.
const std::string kInvalid = Red + "Error executing query: invalid query" + R + "\n";

// A fresh working directory whose log holds one put record per (key,
// value, commit index).
struct Put {
  std::string key;
  std::string value;
  uint64_t commit_index;
};
// Writes the log before any console runs, so that the first start replays these records in the
// given order and, finding keys, skips the seeding.
std::string NewLogDir(const std::vector<Put>& puts) {
  const std::string dir = NewWorkDir();
  std::string log;
  for (const Put& p : puts) log += EncodeRecord(db::RecordTypePut, p.key, p.value, p.commit_index);
  WriteFile(dir + "/cli_data/values.data", log);
  return dir;
}

struct LogRecord {
  uint8_t type;
  std::string key;
  std::string value;
  uint64_t commit_index;
};

// Decodes a whole log, checking every record's checksum and that nothing
// follows the last record.
std::vector<LogRecord> ParseLog(const std::string& bytes) {
  std::vector<LogRecord> records;
  // Reads a little-endian number from its highest byte down: the bytes 2C 01 give 1, then 1 << 8 |
  // 0x2C = 300. Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended
  // and overwrite the upper bits.
  auto le = [&bytes](std::size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The header is 19 bytes: checksum 4, type 1, key length 2, value length 4, commit index 8.
    // EXPECT_LE only records the failure, so the separate break is what keeps the reads below
    // inside the buffer.
    EXPECT_LE(at + 19, bytes.size()) << "cut header at " << at;
    if (at + 19 > bytes.size()) break;
    const std::size_t k = le(at + 5, 2), v = le(at + 7, 4);
    EXPECT_LE(at + 19 + k + v, bytes.size()) << "cut body at " << at;
    if (at + 19 + k + v > bytes.size()) break;
    // The checksum covers everything after its own four bytes: the other 15 header bytes, then key
    // and value.
    const uLong crc =
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data() + at + 4),
              static_cast<uInt>(15 + k + v));
    EXPECT_EQ(crc, le(at, 4)) << "checksum of the record at " << at;
    records.push_back({static_cast<uint8_t>(bytes[at + 4]), bytes.substr(at + 19, k),
                       bytes.substr(at + 19 + k, v), le(at + 11, 8)});
    // Lands exactly on the next record or on the end of the log. Stray bytes after the last record
    // therefore enter the loop again and fail one of the checks above.
    at += 19 + k + v;
  }
  return records;
}

// A started console on a database that holds records: banner, loaded line,
// first prompt.
std::string LoadedStart() { return WelcomeText() + kLoaded + kPrompt; }

// Gives the keys n:1 to n:<n>, each with its own number as commit index, so a table row for n:2
// must show 2.
std::vector<Put> Numbered(int n) {
  std::vector<Put> puts;
  for (int i = 1; i <= n; ++i) puts.push_back({"n:" + std::to_string(i), "v", uint64_t(i)});
  return puts;
}

// The table of one row whose cells fit under the column names, with the
// line that follows it.
std::string OneRowTable(const std::string& row) {
  // The rule is as wide as the column names plus a space on each side: 5, 7 and 14 dashes. A key
  // over 3 or a value over 5 characters widens its column, so such rows need a rule of their own.
  const std::string rule = Y + "+-----+-------+--------------+" + R + "\n";
  // The table's closing line says "1 rows" even for a single row, while the count box says "1
  // row".
  return rule + "| KEY | VALUE | COMMIT_INDEX |\n" + rule + row + "\n" + rule + G +
         "1 rows in set (<T>)" + R + "\n";
}

// The box a count prints, n padded to the box's width, with the line that
// follows it.
std::string CountBox(const std::string& n) {
  // The box has room for five characters, the length of COUNT, and the caller does the padding: 42
  // is passed as "42   ".
  const std::string rule = Y + "+-------+" + R + "\n";
  return rule + Y + "| COUNT |" + R + "\n" + rule + "| " + n + " |\n" + rule + G +
         "1 row in set (<T>)" + R + "\n";
}

TEST(ConsoleStartTest, FirstStartSeedsSecondStartOnlyLoads) {
  const std::string dir = NewWorkDir();
  // Empty input ends the run at the first prompt with status 0 and without "Bye!", which only the
  // exit and quit commands print.
  const ConsoleRun first = RunConsole(dir, {}, "");
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(MaskTimes(first.out), WelcomeText() + kEmpty + kSeeding + kPrompt);

  const std::string log = ReadFile(dir + "/cli_data/values.data");
  const std::vector<LogRecord> records = ParseLog(log);
  ASSERT_EQ(records.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const LogRecord& r = records[i];
    const std::string n = std::to_string(i);
    EXPECT_EQ(r.type, db::RecordTypePut);
    // Sample i is stored with commit index i + 1, so the indexes run from 1 to 1000 in log order.
    EXPECT_EQ(r.commit_index, uint64_t(i) + 1);
    // The test does not fix which kind of record stands at which position; the part before the
    // colon selects the pattern for the value. A key without a colon yields itself as prefix and
    // fails the next comparison.
    const std::string prefix = r.key.substr(0, r.key.find(':'));
    EXPECT_EQ(r.key, prefix + ":" + n);
    std::regex value;
    if (prefix == "user") {
      value = "name=User" + n + ";role=(admin|editor|viewer|guest);active=true";
    } else if (prefix == "product") {
      value = "title=Item" + n +
              ";price=(0|[1-9][0-9]{0,2});desc=(Great|Awesome|Standard|Basic|"
              "Premium) (Widget|Tool|Gadget|Device)";
    } else if (prefix == "log") {
      value = "level=(INFO|WARN|ERROR|DEBUG);msg=Something happened at " + n;
    } else {
      // An unknown prefix stops the test here, before the value is matched against a pattern that
      // was never set.
      ASSERT_EQ(prefix, "config");
      value = "setting=" + n + ";enabled=(true|false)";
    }
    EXPECT_TRUE(std::regex_match(r.value, value)) << r.key << " " << r.value;
  }

  const ConsoleRun second = RunConsole(dir, {}, "exit\n");
  EXPECT_EQ(second.status, 0);
  // Compared without masking, since a start that does not seed and then exits prints no elapsed
  // time.
  EXPECT_EQ(second.out, LoadedStart() + kBye);
  EXPECT_EQ(ReadFile(dir + "/cli_data/values.data"), log) << "a second start writes nothing";
}

TEST(ConsoleStartTest, LogWhoseKeysWereAllDeletedIsSeeded) {
  const std::string dir = NewWorkDir();
  // The log has two records but no live key, which shows that emptiness is judged by the keys and
  // not by the size of the file.
  WriteFile(dir + "/cli_data/values.data", EncodeRecord(db::RecordTypePut, "a", "x", 5) +
                                               EncodeRecord(db::RecordTypeDelete, "a", "", 6));
  const ConsoleRun run = RunConsole(dir, {}, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(MaskTimes(run.out), WelcomeText() + kEmpty + kSeeding + kPrompt);
  // Seeding appends to the old log: 2 records and 1000 samples make 1002.
  EXPECT_EQ(ParseLog(ReadFile(dir + "/cli_data/values.data")).size(), 1002u);
}

TEST(ConsoleStartTest, FailedSeedingWritesAreCountedInOneLine) {
  const std::string dir = NewWorkDir();
  // The samples cannot fit into 20000 bytes, as 1000 headers alone take 19000 and the shortest
  // key, such as log:0, adds 5 more each. The single batch therefore fails, and Seed goes on to
  // write record by record until the limit is reached.
  const ConsoleRun run = RunConsole(dir, {}, "count key like \"*\"\n", 20000);
  EXPECT_EQ(run.status, 0);
  // Kept in a named string because the match results in m point into it and are read until the end
  // of the test.
  const std::string masked = MaskTimes(run.out);
  std::smatch m;
  // Everything before the red line, the count and first error, everything
  // up to the count box's number, the number.
  static const std::regex kShape(
      R"(([\s\S]*)\x1b\[31mError seeding data: ([0-9]+) of 1000 records failed: ([^\n]+))"
      R"(\x1b\[0m\n([\s\S]*)\n\| ([0-9]+) +\|\n[\s\S]*)");
  ASSERT_TRUE(std::regex_match(masked, m, kShape)) << masked;
  EXPECT_EQ(m[1].str(), WelcomeText() + kEmpty + "Seeding 1000 records...\n");
  // The "Seeded 1000 records" line is expected even after failures; only the red line before it
  // tells how many were lost.
  EXPECT_EQ(m[4].str(), "Seeded 1000 records in <T>\n" + kPrompt + Y + "+-------+" + R + "\n" + Y +
                            "| COUNT |" + R + "\n" + Y + "+-------+" + R);
  const int failed = std::stoi(m[2].str());
  // Comes from the count command in the same run, so it is independent of the failure total that
  // seeding reports.
  const int stored = std::stoi(m[5].str());
  EXPECT_GT(failed, 0);
  EXPECT_GT(stored, 0) << "the records that fitted were stored";
  EXPECT_EQ(failed + stored, 1000) << "every failure was counted, and seeding went on";
  // Looks for a word of the system's "File too large" error, which shows that the size limit
  // caused the failure and not something else.
  EXPECT_NE(m[3].str().find("large"), std::string::npos) << m[3].str();
}

TEST(ConsoleStartTest, DataDirectoryThatIsAFileEndsWithStatusOne) {
  const std::string dir = NewWorkDir();
  WriteFile(dir + "/cli_data", "not a directory");
  const ConsoleRun run = RunConsole(dir, {}, "help\n");
  EXPECT_EQ(run.status, 1);
  // The whole output is this one line: no banner, no prompt, and the help command in the script is
  // not run.
  EXPECT_EQ(run.out, Red + "Error initializing DB: mkdir cli_data: not a directory" + R + "\n");
}

// Another engine (this test's) holds cli_data: the console is refused, says
// so, ends with status 1 and leaves the log as it was, unseeded.
TEST(ConsoleStartTest, DataDirectoryHeldByAnotherEngineEndsWithStatusOne) {
  const std::string dir = NewWorkDir();
  // The holder lives in the test's process and the console in another, so the refusal has to work
  // across processes.
  auto holder = db::NewEngine(dir + "/cli_data");
  ASSERT_TRUE(holder.ok()) << holder.status().message();
  ASSERT_TRUE((*holder)->Set("mine", "kept", 1).ok());
  const std::string log = ReadFile(dir + "/cli_data/values.data");
  const std::string reason = "lock cli_data/LOCK: the data directory is in use by another engine";

  const ConsoleRun run = RunConsole(dir, {}, "help\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, Red + "Error initializing DB: " + reason + R + "\n");
  const ConsoleRun json = RunConsole(dir, {"--json"}, "count key like \"*\"\n");
  EXPECT_EQ(json.status, 1);
  // With --json the error is one JSON line without colours and without the "Error initializing
  // DB:" prefix.
  EXPECT_EQ(json.out, "{\"error\":\"" + reason + "\"}\n");
  EXPECT_EQ(ReadFile(dir + "/cli_data/values.data"), log);

  // Once the holder is closed the console opens the same directory.
  ASSERT_TRUE((*holder)->Close().ok());
  const ConsoleRun after = RunConsole(dir, {"--json"}, "key = \"mine\"\n");
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, "{\"key\":\"mine\",\"value\":\"kept\",\"commit_index\":1}\n");
}

TEST(ConsoleStartTest, ReplayDamageIsReportedBeforeTheBanner) {
  // 19 header bytes, 1 of key and 2 of value, so the damaged record starts at 22, the offset in
  // the messages below.
  const std::string good = EncodeRecord(db::RecordTypePut, "a", "xy", 5);  // 22 bytes
  std::string flipped = EncodeRecord(db::RecordTypePut, "b", "z", 6);
  // Byte 19 is the key and byte 20 the value, so this changes the value while the lengths stay
  // valid and only the checksum can reveal it.
  flipped[20] ^= 0x01;
  // An undamaged record behind the damage. The count must still be 1, which proves that replay
  // stops there instead of skipping ahead.
  const std::string intact_after = EncodeRecord(db::RecordTypePut, "c", "w", 7);
  struct Case {
    const char* name;
    std::string log;
    std::string message;
  };
  // Where the cut falls decides the message. After exactly 19 bytes nothing of the body is left,
  // giving "EOF"; after 21 bytes two of its three bytes are there, giving "unexpected EOF". A
  // header cut at 10 bytes has a message of its own.
  const Case cases[] = {
      {"checksum", good + flipped + intact_after, "CRC Mismatch at 22\n"},
      {"cut header", good + flipped.substr(0, 10), "Storage Scan Error at 22: unexpected EOF\n"},
      {"header without body", good + EncodeRecord(db::RecordTypePut, "b", "z", 6).substr(0, 19),
       "Storage Scan Data Error at 22: EOF\n"},
      {"cut body", good + EncodeRecord(db::RecordTypePut, "b", "zz", 6).substr(0, 21),
       "Storage Scan Data Error at 22: unexpected EOF\n"},
  };
  for (const Case& c : cases) {
    const std::string dir = NewWorkDir();
    WriteFile(dir + "/cli_data/values.data", c.log);
    // Only the record before the damage is replayed.
    const ConsoleRun run = RunConsole(dir, {}, "count key like \"*\"\n");
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(MaskTimes(run.out), c.message + LoadedStart() + CountBox("1    ") + kPrompt)
        << c.name;
  }
}

TEST(ConsoleCommandTest, HelpAndCaseInsensitiveCommandWords) {
  const std::string dir = NewLogDir(Numbered(1));
  const ConsoleRun run =
      RunConsole(dir, {}, "help\nHELP me please\nSEED\n  Ex\xC4\xB0T  now\nhelp\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(MaskTimes(run.out), LoadedStart() + HelpText() + kPrompt + HelpText() + kPrompt +
                                    kSeeding + kPrompt + kBye);
  // The seed command works on a database that already has keys: 1 record and 1000 samples.
  EXPECT_EQ(ParseLog(ReadFile(dir + "/cli_data/values.data")).size(), 1001u);
}

TEST(ConsoleCommandTest, QuitAndEndOfInputAndBlankLines) {
  struct Case {
    std::string input;
    std::string after_start;
  };
  // A last line without a line break still runs, as QUIT shows. Each blank line just brings a new
  // prompt, and Unicode spaces count as blank too.
  const Case cases[] = {
      {"quit\nhelp\n", kBye},
      {"QUIT", kBye},
      {"", ""},
      {"\n   \t\n\xC2\xA0\xE3\x80\x80\n", kPrompt + kPrompt + kPrompt},  // NBSP, ideographic space
  };
  for (const Case& c : cases) {
    const std::string dir = NewLogDir(Numbered(1));
    const ConsoleRun run = RunConsole(dir, {}, c.input);
    EXPECT_EQ(run.status, 0) << c.input;
    EXPECT_EQ(run.out, LoadedStart() + c.after_start) << c.input;
  }
}

TEST(ConsoleCommandTest, AddStoresJoinedWordsWithTimestampIndex) {
  const std::string dir = NewLogDir(Numbered(1));
  const ConsoleRun run = RunConsole(dir, {},
                                    "add onlykey\n"
                                    "ADD\n"
                                    "add k  one \t two   three\n"
                                    "add \"Quoted\" v\n"
                                    "key = \"k\"\n");
  EXPECT_EQ(run.status, 0);
  const std::string usage = Red + "Usage: add <key> <value>" + R + "\n";
  const std::string ok = G + "Query OK, 1 row affected (<T>)" + R + "\n";
  // Nanoseconds since 1970 have 19 digits from 2001 until 2286, so the pattern finds the timestamp
  // and no small index.
  const std::regex nanos("\\| ([0-9]{19}) \\|");
  std::smatch stamp;
  std::string masked = MaskTimes(run.out);
  ASSERT_TRUE(std::regex_search(masked, stamp, nanos)) << masked;
  // Copied out before masked is assigned again, because stamp points into the old text.
  const std::string stamp_digits = stamp[1].str();
  masked = std::regex_replace(masked, nanos, "| <NS> |");
  // The value column grows to the 13 characters of "one two three", making 15 dashes. The index
  // column is expected to keep its 14 even though the 19 digits are longer.
  const std::string rule = Y + "+-----+---------------+--------------+" + R + "\n";
  EXPECT_EQ(masked, LoadedStart() + usage + kPrompt + usage + kPrompt + ok + kPrompt + ok +
                        kPrompt + rule + "| KEY | VALUE         | COMMIT_INDEX |\n" + rule +
                        "| k   | one two three | <NS> |\n" + rule + G + "1 rows in set (<T>)" + R +
                        "\n" + kPrompt);

  const std::vector<LogRecord> records = ParseLog(ReadFile(dir + "/cli_data/values.data"));
  // The first record and the two valid adds; the lines that printed the usage stored nothing.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].key, "k");
  EXPECT_EQ(records[1].value, "one two three");
  EXPECT_EQ(std::to_string(records[1].commit_index), stamp_digits);
  // add takes quotes literally as part of the key, unlike a query, where they delimit the string.
  EXPECT_EQ(records[2].key, "\"Quoted\"");
  EXPECT_EQ(records[2].value, "v");
  // Equality is allowed, since two adds may read the same clock value.
  EXPECT_LE(records[1].commit_index, records[2].commit_index);
  EXPECT_EQ(std::to_string(records[2].commit_index).size(), 19u);
}

TEST(ConsoleQueryTest, TablesOfTheReferenceRows) {
  const std::string dir = NewLogDir({{"user:1", "name=User1;role=admin;active=true", 2},
                                     {"product:20", "title=Item20;price=415;desc=Basic Tool", 21},
                                     {"x", "y", 3}});
  // Walks visit keys without "." in byte order, so product:20 comes first.
  const ConsoleRun run = RunConsole(dir, {}, "key like \"*:*\"\nkey = \"x\"\n");
  EXPECT_EQ(run.status, 0);
  // Widths follow the longest cell: product:20 has 10 characters and its value 38, so the rules
  // are 12 and 40 dashes. The key x has no colon and stays out of the first table.
  const std::string rule =
      Y + "+------------+----------------------------------------+--------------+" + R + "\n";
  EXPECT_EQ(MaskTimes(run.out),
            LoadedStart() + rule +
                "| KEY        | VALUE                                  | COMMIT_INDEX |\n" + rule +
                "| product:20 | title=Item20;price=415;desc=Basic Tool | 21           |\n"
                "| user:1     | name=User1;role=admin;active=true      | 2            |\n" +
                rule + G + "2 rows in set (<T>)" + R + "\n" + kPrompt +
                OneRowTable("| x   | y     | 3            |") + kPrompt);
}

// Through a pipe a value's escape sequences reach the reader as stored; only
// a terminal gets them escaped.
TEST(ConsoleQueryTest, PipedTableKeepsControlBytes) {
  const std::string value = "\x1b]0;pwned\x07\x1b[2J\tend";  // 18 bytes
  const std::string dir = NewLogDir({{"k", value, 4}});
  const ConsoleRun run = RunConsole(dir, {}, "key = \"k\"\n");
  EXPECT_EQ(run.status, 0);
  // The value column is 18 wide plus two spaces, so control bytes count towards the width like any
  // other character.
  const std::string rule = Y + "+-----+--------------------+--------------+" + R + "\n";
  EXPECT_EQ(MaskTimes(run.out), LoadedStart() + rule +
                                    "| KEY | VALUE              | COMMIT_INDEX |\n" + rule +
                                    "| k   | " + value + " | 4            |\n" + rule + G +
                                    "1 rows in set (<T>)" + R + "\n" + kPrompt);
}

TEST(ConsoleQueryTest, EmptySetErrorsAndCommandLookalikes) {
  const std::string dir = NewLogDir(Numbered(3));
  // A command word must match as a whole: helpme and exit2 are taken as queries and rejected, and
  // exit2 does not end the run. The countx line also goes to the query path, where its key
  // condition still finds n:2.
  const ConsoleRun run = RunConsole(dir, {},
                                    "key = \"nope\"\n"
                                    "select everything\n"
                                    "helpme\n"
                                    "countx key = \"n:2\"\n"
                                    "exit2\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(MaskTimes(run.out), LoadedStart() + W + "Empty set (<T>)" + R + "\n" + kPrompt +
                                    kInvalid + kPrompt + kInvalid + kPrompt +
                                    OneRowTable("| n:2 | v     | 2            |") + kPrompt +
                                    kInvalid + kPrompt);
}

TEST(ConsoleQueryTest, CountBoxUsageAndErrors) {
  const std::string dir = NewLogDir(Numbered(42));
  // LIMIT caps the count, turning 42 into 5. Blank arguments give the usage line, LIMIT without a
  // condition is an invalid query, and a key that is not there counts as 0 in a normal box.
  const ConsoleRun run = RunConsole(dir, {},
                                    "count key like \"n:*\"\n"
                                    "COUNT   key like \"n:*\" LIMIT 5  \n"
                                    "count\n"
                                    "count \t \n"
                                    "count LIMIT 5\n"
                                    "count key = \"missing\"\n");
  EXPECT_EQ(run.status, 0);
  const std::string usage = Red + "Usage: count <query_conditions>" + R + "\n";
  EXPECT_EQ(MaskTimes(run.out), LoadedStart() + CountBox("42   ") + kPrompt + CountBox("5    ") +
                                    kPrompt + usage + kPrompt + usage + kPrompt + Red +
                                    "Error: invalid query" + R + "\n" + kPrompt +
                                    CountBox("0    ") + kPrompt);
}

TEST(ConsoleInputTest, CrLfLinesAreReadWithoutTheCarriageReturn) {
  const std::string dir = NewLogDir(Numbered(1));
  const ConsoleRun run = RunConsole(dir, {}, "add k v\r\nkey = \"n:1\"\r\nexit\r\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(MaskTimes(run.out), LoadedStart() + G + "Query OK, 1 row affected (<T>)" + R + "\n" +
                                    kPrompt + OneRowTable("| n:1 | v     | 1            |") +
                                    kPrompt + kBye);
  // The value stored is "v", without the carriage return.
  EXPECT_EQ(ParseLog(ReadFile(dir + "/cli_data/values.data")).back().value, "v");
}

TEST(ConsoleInputTest, OverLongLineEndsTheRunLikeEndOfInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string after_start;
  };
  // The longest line that runs has 65535 bytes. One byte more, even a carriage return, ends the
  // run at the prompt with status 0, no message and no "Bye!", and the exit line behind it is not
  // reached.
  const Case cases[] = {
      {"65535 bytes run", "help\n" + std::string(65535, 'x') + "\nexit\n",
       HelpText() + kPrompt + kInvalid + kPrompt + kBye},
      {"65536 bytes end the run", "help\n" + std::string(65536, 'x') + "\nexit\n",
       HelpText() + kPrompt},
      {"a carriage return counts", "help\n" + std::string(65535, 'x') + "\r\nexit\n",
       HelpText() + kPrompt},
      {"last line of 65536 bytes", "help\n" + std::string(65536, 'x'), HelpText() + kPrompt},
  };
  for (const Case& c : cases) {
    const std::string dir = NewLogDir(Numbered(1));
    const ConsoleRun run = RunConsole(dir, {}, c.input);
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, LoadedStart() + c.after_start) << c.name;
  }
}

}  // namespace
}  // namespace cli
