// Replay of damaged logs, swept over every possible damage of a real log:
// the log is written by the engine itself, then cut at every byte offset of
// its last records, or has each of its bits flipped in turn, and each copy
// is opened by a fresh engine. What the replay must hand on, print and do
// with the next write follows from the record layout alone, which this file
// decodes on its own.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db/engine.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

namespace fs = std::filesystem;

struct Write {
  std::string key;
  std::string value;
  uint64_t ci;
};

// Where one record sits in the log.
struct Span {
  int64_t offset;
  int64_t length;
};

uint64_t Fixed(const std::string& b, std::size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

// The records of an intact log, from their length fields.
std::vector<Span> Spans(const std::string& log) {
  std::vector<Span> spans;
  for (std::size_t pos = 0; pos + HeaderSize <= log.size();) {
    const int64_t len = HeaderSize + Fixed(log, pos + 5, 2) + Fixed(log, pos + 7, 4);
    spans.push_back({static_cast<int64_t>(pos), len});
    pos += static_cast<std::size_t>(len);
  }
  return spans;
}

std::string Flipped(std::string bytes, std::size_t bit) {
  bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
  return bytes;
}

// Writes the log through the engine and gives its bytes.
std::string WriteLog(const std::vector<Write>& writes) {
  const std::string dir = test::NewTempDir();
  auto e = NewEngine(dir);
  EXPECT_TRUE(e.ok());
  for (const Write& w : writes) EXPECT_TRUE((*e)->Set(w.key, w.value, w.ci).ok());
  (*e)->Close();
  return test::ReadFile(dir + "/values.data");
}

// Some keys under dotted prefixes, some overwritten, values of varied
// length (some empty).
std::vector<Write> SampleWrites(int n) {
  std::vector<Write> writes;
  for (int i = 0; i < n; ++i) {
    std::string key = i % 3 == 0 ? "grp." + std::to_string(i % 7) + ".k" + std::to_string(i)
                                 : "k" + std::to_string(i % 5 == 4 ? i - 1 : i);
    std::string value = i % 11 == 0 ? "" : "v" + std::to_string(i) + std::string(i % 23, 'x');
    writes.push_back({std::move(key), std::move(value), static_cast<uint64_t>(1000 + i)});
  }
  return writes;
}

// The engine opened on a copy of the log bytes, with what its open printed.
struct Opened {
  std::string dir;
  std::unique_ptr<Engine> engine;
  std::string printed;
};

Opened OpenCopy(const std::string& bytes) {
  Opened o;
  o.dir = test::NewTempDir();
  test::WriteFile(o.dir + "/values.data", bytes);
  testing::internal::CaptureStdout();
  auto e = NewEngine(o.dir);
  o.printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(e.ok());
  if (e.ok()) o.engine = std::move(*e);
  return o;
}

// Checks that the engine holds exactly the first `intact` writes: every key
// with its last value and commit index, no other key, and the same rows
// through a full walk.
void ExpectHolds(Engine& e, const std::vector<Write>& writes, std::size_t intact,
                 const std::string& where) {
  std::map<std::string, const Write*> want;
  for (std::size_t i = 0; i < intact; ++i) want[writes[i].key] = &writes[i];
  std::set<std::string> all_keys;
  for (const Write& w : writes) all_keys.insert(w.key);
  for (const std::string& key : all_keys) {
    auto got = e.Get(key);
    ASSERT_TRUE(got.ok()) << where << " " << key << ": " << got.status().message();
    auto it = want.find(key);
    if (it == want.end()) {
      EXPECT_FALSE(got->has_value()) << where << ": " << key << " is from a cut record";
      continue;
    }
    ASSERT_TRUE(got->has_value()) << where << ": " << key << " is missing";
    EXPECT_EQ((*got)->Value, it->second->value) << where << " " << key;
    EXPECT_EQ((*got)->Entry.CommitIndex, it->second->ci) << where << " " << key;
  }
  auto rows = e.Query("key like \"*\"");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), want.size()) << where;
  EXPECT_EQ(e.KeyCount(), static_cast<int64_t>(want.size())) << where;
}

class TornTailSweepTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    writes_ = new std::vector<Write>(SampleWrites(300));
    log_ = new std::string(WriteLog(*writes_));
  }
  static void TearDownTestSuite() {
    delete writes_;
    delete log_;
  }
  static std::vector<Write>* writes_;
  static std::string* log_;
};

std::vector<Write>* TornTailSweepTest::writes_ = nullptr;
std::string* TornTailSweepTest::log_ = nullptr;

// Every cut inside the last three records (and at their boundaries): the
// replay hands on the records before the cut record, prints the one message
// for how the cut fell, the next write lands where the cut record began,
// the cut bytes are set aside unchanged, and a second open replays
// everything, old and new, silently.
TEST_F(TornTailSweepTest, EveryCutOffsetOfTheLastRecords) {
  const std::vector<Span> spans = Spans(*log_);
  ASSERT_EQ(spans.size(), writes_->size());
  const std::size_t first = spans.size() - 3;
  int swept = 0;
  for (int64_t cut = spans[first].offset; cut <= static_cast<int64_t>(log_->size()); ++cut) {
    // The record the cut falls into, or spans.size() when it falls at the end.
    std::size_t r = first;
    while (r < spans.size() && spans[r].offset + spans[r].length <= cut) ++r;
    const bool boundary = r == spans.size() || spans[r].offset == cut;
    const int64_t stop = r == spans.size() ? cut : spans[r].offset;
    const int64_t into = cut - stop;
    const std::string where = "cut at " + std::to_string(cut);
    std::string message;
    if (!boundary) {
      const std::string at = std::to_string(stop);
      if (into < static_cast<int64_t>(HeaderSize)) {
        message = "Storage Scan Error at " + at + ": unexpected EOF\n";
      } else if (into == static_cast<int64_t>(HeaderSize)) {
        message = "Storage Scan Data Error at " + at + ": EOF\n";
      } else {
        message = "Storage Scan Data Error at " + at + ": unexpected EOF\n";
      }
    }

    Opened o = OpenCopy(log_->substr(0, static_cast<std::size_t>(cut)));
    ASSERT_NE(o.engine, nullptr);
    EXPECT_EQ(o.printed, message) << where;
    ExpectHolds(*o.engine, *writes_, r, where);

    ASSERT_TRUE(o.engine->Set("after.cut", "new value", 7).ok()) << where;
    ASSERT_TRUE(o.engine->Set("after.cut2", "", 8).ok()) << where;
    auto got = o.engine->Get("after.cut");
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->Entry.ValueOffset, stop) << where;
    const std::string aside = o.dir + "/values.data.unreplayed-" + std::to_string(stop);
    if (boundary) {
      EXPECT_FALSE(test::FileExists(aside)) << where;
    } else {
      EXPECT_EQ(test::ReadFile(aside), log_->substr(static_cast<std::size_t>(stop),
                                                    static_cast<std::size_t>(into)))
          << where;
    }
    o.engine->Close();
    o.engine.reset();

    testing::internal::CaptureStdout();
    auto again = NewEngine(o.dir);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << where;
    ASSERT_TRUE(again.ok());
    std::vector<Write> expected(writes_->begin(), writes_->begin() + static_cast<long>(r));
    expected.push_back({"after.cut", "new value", 7});
    expected.push_back({"after.cut2", "", 8});
    ExpectHolds(**again, expected, expected.size(), where + ", reopened");
    ++swept;
    if (HasFatalFailure()) return;
  }
  RecordProperty("offsets_swept", swept);
}

// A second stop at the same offset finds the first copy of that offset's
// bytes in place: it is kept, and the new bytes go to a name of their own.
TEST_F(TornTailSweepTest, SecondCutAtTheSameOffsetKeepsTheFirstCopy) {
  const std::vector<Span> spans = Spans(*log_);
  const Span last = spans.back();
  Opened o = OpenCopy(log_->substr(0, static_cast<std::size_t>(last.offset + 5)));
  ASSERT_TRUE(o.engine->Set("x", "first rewrite", 1).ok());
  o.engine->Close();
  const std::string first_copy = o.dir + "/values.data.unreplayed-" + std::to_string(last.offset);
  const std::string first_bytes = test::ReadFile(first_copy);
  EXPECT_EQ(first_bytes, log_->substr(static_cast<std::size_t>(last.offset), 5));

  // Cut the rewritten record too, and write again.
  fs::resize_file(o.dir + "/values.data", static_cast<uintmax_t>(last.offset + 20));
  testing::internal::CaptureStdout();
  auto e = NewEngine(o.dir);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Storage Scan Data Error at " + std::to_string(last.offset) + ": unexpected EOF\n");
  ASSERT_TRUE((*e)->Set("y", "second rewrite", 2).ok());
  (*e)->Close();
  EXPECT_EQ(test::ReadFile(first_copy), first_bytes);
  int copies = 0;
  bool second_kept = false;
  for (const auto& entry : fs::directory_iterator(o.dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("values.data.unreplayed-", 0) != 0) continue;
    ++copies;
    second_kept = second_kept || test::ReadFile(entry.path().string()) ==
                                     test::EncodeRecord(RecordTypePut, "x", "first rewrite", 1)
                                         .substr(0, 20);
  }
  EXPECT_EQ(copies, 2);
  EXPECT_TRUE(second_kept);
}

// Every single-bit flip of a small log: the replay stops at the damaged
// record, with a checksum mismatch, or with a data error when the flip
// made a length field announce more bytes than the file holds; the records
// before it are all there, and no query ever gives a row that was not
// written.
TEST(BitFlipSweepTest, EveryBitOfASmallLog) {
  const std::vector<Write> writes = {
      {"a", "alpha beta", 1},      {"b.c", "gamma", 2}, {"b.d.e", "delta epsilon", 3},
      {"a", "alpha rewritten", 4}, {"", "", 5},         {"f", "zeta", 6},
  };
  const std::string log = WriteLog(writes);
  const std::vector<Span> spans = Spans(log);
  ASSERT_EQ(spans.size(), writes.size());
  std::set<std::tuple<std::string, std::string, uint64_t>> written;
  for (const Write& w : writes) written.insert({w.key, w.value, w.ci});

  int flips = 0, data_errors = 0;
  for (std::size_t bit = 0; bit < log.size() * 8; ++bit) {
    const int64_t byte = static_cast<int64_t>(bit / 8);
    std::size_t r = 0;
    while (spans[r].offset + spans[r].length <= byte) ++r;
    const int64_t in_record = byte - spans[r].offset;
    const std::string where = "bit " + std::to_string(bit) + " (byte " +
                              std::to_string(in_record) + " of record " + std::to_string(r) + ")";
    const std::string damaged = Flipped(log, bit);

    Opened o = OpenCopy(damaged);
    ASSERT_NE(o.engine, nullptr) << where;
    const std::string at = std::to_string(spans[r].offset);
    const bool length_field = in_record >= 5 && in_record <= 10;
    // The length the flipped header announces, against what follows it.
    const int64_t announced = HeaderSize + static_cast<int64_t>(Fixed(damaged, spans[r].offset + 5, 2) +
                                                                 Fixed(damaged, spans[r].offset + 7, 4));
    const int64_t left = static_cast<int64_t>(log.size()) - spans[r].offset;
    if (length_field && announced > left) {
      ++data_errors;
      EXPECT_EQ(o.printed, "Storage Scan Data Error at " + at +
                               (left == static_cast<int64_t>(HeaderSize) ? ": EOF\n"
                                                                         : ": unexpected EOF\n"))
          << where;
    } else {
      EXPECT_EQ(o.printed, "CRC Mismatch at " + at + "\n") << where;
    }
    ExpectHolds(*o.engine, writes, r, where);
    for (const char* sql : {"CommitIndex >= 0", "key like \"*\"", "value like \"*a*\""}) {
      auto rows = o.engine->Query(sql);
      ASSERT_TRUE(rows.ok()) << sql;
      for (const QueryResult& row : *rows) {
        EXPECT_TRUE(written.count({row.Key, row.Value, row.CommitIndex}))
            << where << ", " << sql << ": row " << row.Key << " = " << row.Value;
      }
    }
    ++flips;
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(data_errors, 0);
  RecordProperty("bits_flipped", flips);
}

}  // namespace
}  // namespace db
