#include "db/value_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"
#include "util/hash.h"

namespace db {
namespace {

using test::EncodeRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A record as the scan handed it on, kept by value for comparison.
struct Seen {
  uint8_t type;
  std::string key;
  std::string value;
  int64_t offset;
  uint64_t commit_index;

  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{type " << int{s.type} << ", key \"" << s.key << "\", value of " << s.value.size()
              << " bytes, offset " << s.offset << ", commit " << s.commit_index << "}";
  }
};

struct ScanOutcome {
  std::vector<Seen> records;
  int64_t stop = -1;
  std::string printed;
  Status status;
};

ScanOutcome ScanStorage(Storage& storage) {
  ScanOutcome out;
  testing::internal::CaptureStdout();
  Result<int64_t> r = storage.Scan([&out](const Record& rec) {
    out.records.push_back({rec.Type, rec.Key, rec.Value, rec.Offset, rec.CommitIndex});
  });
  out.printed = testing::internal::GetCapturedStdout();
  if (r.ok()) {
    out.stop = *r;
  } else {
    out.status = r.status();
  }
  return out;
}

std::unique_ptr<Storage> Open(const std::string& path) {
  Result<std::unique_ptr<Storage>> opened = NewStorage(path);
  if (!opened.ok()) {
    ADD_FAILURE() << "NewStorage(" << path << "): " << opened.status().message();
    return nullptr;
  }
  return std::move(*opened);
}

std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Numbered texts such as "k12" or "t3v7". Built by appending, which also
// keeps g++ 12 at -O3 from a false -Wrestrict alarm on chained operator+.
std::string Numbered(std::string_view prefix, uint64_t n, std::string_view suffix = "") {
  std::string out(prefix);
  out += std::to_string(n);
  out += suffix;
  return out;
}

std::string Flip(std::string bytes, std::size_t at, int bit) {
  bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
  return bytes;
}

// A header announcing a 2-byte key and the largest value the format allows,
// left unchecked since the body read fails first.
std::string HugeHeader() {
  std::string h(HeaderSize, '\0');
  h[4] = 1;
  h[5] = 2;
  h[7] = h[8] = h[9] = h[10] = static_cast<char>(0xFF);
  return h;
}

// Lowers this process's file size limit, with SIGXFSZ ignored so that a
// write past it fails with EFBIG; restores both when it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_;
  sighandler_t old_handler_;
};

class ValueLogTest : public testing::Test {
 protected:
  ValueLogTest() : dir_(test::NewTempDir()), path_(dir_ + "/values.data") {
    std::filesystem::create_directories(dir_);
  }

  // Writes bytes as the log, opens it and scans it.
  ScanOutcome ScanBytes(std::string_view bytes) {
    test::WriteFile(path_, bytes);
    storage_ = Open(path_);
    if (!storage_) return {};
    return ScanStorage(*storage_);
  }

  std::string LogBytes() const { return test::ReadFile(path_); }

  const std::string dir_;
  const std::string path_;
  std::unique_ptr<Storage> storage_;
};

// Three put records: 22, 30 and 19 + 3 + 1000 bytes long.
const std::string kA = EncodeRecord(RecordTypePut, "a", "xy", 5);
const std::string kB = EncodeRecord(RecordTypePut, "key:2", "value2", 6);
const std::string kC = EncodeRecord(RecordTypePut, "ccc", std::string(1000, 'c'), 7);
const Seen kSeenA{RecordTypePut, "a", "xy", 0, 5};
const Seen kSeenB{RecordTypePut, "key:2", "value2", 22, 6};

// The record checksum against zlib's, which the fixtures' encoder uses:
// whole buffers of every length class (the fast paths take long aligned
// runs) and the same buffers continued over a second piece.
TEST(RecordCrcTest, AgreesWithZlibWholeAndContinued) {
  const std::string example = FromHex("01 01 00 02 00 00 00 05 00 00 00 00 00 00 00 61 78 79");
  EXPECT_EQ(RecordCrc(0, example), 0x5114344du);
  EXPECT_EQ(RecordCrc(RecordCrc(0, example.substr(0, 15)), example.substr(15)), 0x5114344du);
  EXPECT_EQ(RecordCrc(0, ""), 0u);

  auto zlib = [](uLong crc, std::string_view data) {
    return static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  };
  std::mt19937 rng(7);
  std::string pool(70000, '\0');
  for (char& c : pool) c = static_cast<char>(rng());
  for (int i = 0; i < 2000; ++i) {
    const std::size_t len = i < 300 ? i : std::uniform_int_distribution<std::size_t>(0, 65536)(rng);
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, 63)(rng);
    const std::string_view data(pool.data() + at, len);
    const uint32_t whole = zlib(0, data);
    ASSERT_EQ(RecordCrc(0, data), whole) << "length " << len << " at " << at;
    const std::size_t split = len == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, len)(rng);
    ASSERT_EQ(RecordCrc(RecordCrc(0, data.substr(0, split)), data.substr(split)), whole)
        << "length " << len << " split at " << split;
    const uint32_t seed = static_cast<uint32_t>(rng());
    ASSERT_EQ(RecordCrc(seed, data), zlib(seed, data)) << "length " << len;
  }
}

TEST_F(ValueLogTest, AppendWritesTheDocumentedBytes) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  Result<int64_t> off = storage_->Append("a", "xy", RecordTypePut, 5);
  ASSERT_TRUE(off.ok()) << off.status().message();
  EXPECT_EQ(*off, 0);
  const std::string expected =
      FromHex("4d 34 14 51 01 01 00 02 00 00 00 05 00 00 00 00 00 00 00 61 78 79");
  EXPECT_EQ(LogBytes(), expected);
  EXPECT_EQ(kA, expected);  // the fixture encoder agrees with the writer
  EXPECT_EQ(storage_->NextOffset(), 22);
}

struct ScanCase {
  std::string name;
  std::string bytes;
  std::vector<Seen> records;
  int64_t stop;
  std::string printed;
};

std::vector<ScanCase> ScanCases() {
  std::vector<ScanCase> cases = {
      {"EmptyFile", "", {}, 0, ""},
      {"WorkedExample", kA, {kSeenA}, 22, ""},
      {"TwoRecords", kA + kB, {kSeenA, kSeenB}, 52, ""},
      {"EmptyKeyAndValue", EncodeRecord(RecordTypePut, "", "", 9), {{1, "", "", 0, 9}}, 19, ""},
      {"OtherTypesAreHandedOn",
       EncodeRecord(3, "t", "v", 1) + EncodeRecord(RecordTypeDelete, "a", "", 2) + kA,
       {{3, "t", "v", 0, 1}, {RecordTypeDelete, "a", "", 21, 2}, {1, "a", "xy", 41, 5}},
       63,
       ""},
      {"HeaderCut",
       kA + kB.substr(0, 10),
       {kSeenA},
       22,
       "Storage Scan Error at 22: unexpected EOF\n"},
      {"HeaderCutAfterOneByte",
       kA + kB.substr(0, 1),
       {kSeenA},
       22,
       "Storage Scan Error at 22: unexpected EOF\n"},
      {"BodyCutRightAfterHeader",
       kA + kB.substr(0, HeaderSize),
       {kSeenA},
       22,
       "Storage Scan Data Error at 22: EOF\n"},
      {"BodyCutInsideKey",
       kA + kB.substr(0, HeaderSize + 2),
       {kSeenA},
       22,
       "Storage Scan Data Error at 22: unexpected EOF\n"},
      // The key is whole but the value has no byte: still part of the body.
      {"BodyCutBetweenKeyAndValue",
       kA + kB.substr(0, HeaderSize + 5),
       {kSeenA},
       22,
       "Storage Scan Data Error at 22: unexpected EOF\n"},
      {"BodyCutInsideLongValue",
       kA + kC.substr(0, 700),
       {kSeenA},
       22,
       "Storage Scan Data Error at 22: unexpected EOF\n"},
      {"ZeroHeader", std::string(HeaderSize, '\0') + kA, {}, 0, "CRC Mismatch at 0\n"},
      {"HugeLengthWithSomeBody",
       kA + HugeHeader() + std::string(100, 'x'),
       {kSeenA},
       22,
       "Storage Scan Data Error at 22: unexpected EOF\n"},
      {"HugeLengthWithoutBody",
       kA + HugeHeader(),
       {kSeenA},
       22,
       "Storage Scan Data Error at 22: EOF\n"},
  };
  // One changed bit in each field of the second record: the replay stops
  // there and does not hand on the intact record after it.
  const struct {
    const char* field;
    std::size_t at;
    int bit;
  } flips[] = {{"Checksum", 0, 3},
               {"ChecksumHighByte", 3, 7},
               {"Type", 4, 0},
               {"KeyLength", 5, 0},
               {"ValueLength", 7, 0},
               {"CommitIndex", 11, 2},
               {"CommitIndexTop", 18, 7},
               {"Key", 19, 5},
               {"Value", 26, 1}};
  for (const auto& f : flips) {
    cases.push_back({std::string("FlippedBitIn") + f.field,
                     kA + Flip(kB, f.at, f.bit) + kC,
                     {kSeenA},
                     22,
                     "CRC Mismatch at 22\n"});
  }
  return cases;
}

class ScanTableTest : public ValueLogTest, public testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTableTest, HandsOnTheIntactPrefixAndReportsTheDamage) {
  const ScanCase& c = GetParam();
  ScanOutcome out = ScanBytes(c.bytes);
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  EXPECT_EQ(out.records, c.records);
  EXPECT_EQ(out.stop, c.stop);
  EXPECT_EQ(out.printed, c.printed);
  EXPECT_EQ(storage_->NextOffset(), c.stop);
  EXPECT_EQ(LogBytes(), c.bytes) << "a scan alone never changes the file";
}

INSTANTIATE_TEST_SUITE_P(Crafted, ScanTableTest, testing::ValuesIn(ScanCases()),
                         [](const testing::TestParamInfo<ScanCase>& info) {
                           return info.param.name;
                         });

TEST_F(ValueLogTest, HugeAnnouncedLengthReservesOnlyWhatTheFileHolds) {
  rusage before;
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  ScanOutcome out = ScanBytes(kA + HugeHeader() + std::string(1000, 'x'));
  EXPECT_EQ(out.printed, "Storage Scan Data Error at 22: unexpected EOF\n");
  Result<std::string> v = storage_->ReadValue(22);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().message(), "unexpected EOF");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  rusage after;
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak RSS grew, in KiB";
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

TEST_F(ValueLogTest, AppendsFollowEachOtherAndSurviveReopening) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  EXPECT_EQ(*storage_->Append("a", "xy", RecordTypePut, 5), 0);
  EXPECT_EQ(*storage_->Append("key:2", "value2", RecordTypePut, 6), 22);
  EXPECT_EQ(storage_->NextOffset(), 52);
  ASSERT_TRUE(storage_->Close().ok());

  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ScanOutcome out = ScanStorage(*storage_);
  EXPECT_THAT(out.records, ElementsAre(kSeenA, kSeenB));
  EXPECT_EQ(out.stop, 52);
  EXPECT_EQ(out.printed, "");
}

TEST_F(ValueLogTest, AppendWithoutScanWritesFromOffsetZero) {
  test::WriteFile(path_, kA + kB);
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  EXPECT_EQ(*storage_->Append("b", "zz", RecordTypePut, 1), 0);
  EXPECT_EQ(LogBytes(), EncodeRecord(RecordTypePut, "b", "zz", 1) + kB);
}

TEST_F(ValueLogTest, KeyAndValueLengthLimits) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  const std::string longest(65535, 'k');
  Result<int64_t> ok = storage_->Append(longest, "v", RecordTypePut, 1);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(*ok, 0);
  const int64_t end = 19 + 65535 + 1;
  EXPECT_EQ(storage_->NextOffset(), end);

  Result<int64_t> too_long = storage_->Append(std::string(65536, 'k'), "v", RecordTypePut, 2);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.status().message(), "key too large");

  // A value of 2^32 bytes: address space only, never touched, since the
  // refusal comes before the record is built.
  const std::size_t huge = std::size_t{1} << 32;
  void* space = mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(space, MAP_FAILED);
  Result<int64_t> too_big = storage_->Append(
      "k", std::string_view(static_cast<const char*>(space), huge), RecordTypePut, 3);
  munmap(space, huge);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.status().message(), "value too large");

  EXPECT_EQ(storage_->NextOffset(), end);
  EXPECT_EQ(static_cast<int64_t>(LogBytes().size()), end);
  EXPECT_EQ(*storage_->ReadValue(0), "v");
}

TEST_F(ValueLogTest, OpenErrorsNameTheFile) {
  const std::string missing_parent = dir_ + "/missing/values.data";
  Result<std::unique_ptr<Storage>> r = NewStorage(missing_parent);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "open " + missing_parent + ": no such file or directory");

  r = NewStorage(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "open " + dir_ + ": is a directory");
}

TEST_F(ValueLogTest, NewFileIsCreatedWithoutTruncatingAnExistingOne) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  ASSERT_TRUE(storage_->Close().ok());

  test::WriteFile(path_, kA);
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  EXPECT_EQ(LogBytes(), kA);
}

TEST_F(ValueLogTest, CloseTwiceFailsTheSecondTime) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  EXPECT_TRUE(storage_->Sync().ok());
  EXPECT_TRUE(storage_->Close().ok());
  Status again = storage_->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "close " + path_ + ": bad file descriptor");
}

TEST_F(ValueLogTest, ReadValueReturnsAnyRecordsValue) {
  const std::string big(5000, 'b');
  const std::string bytes = kA + EncodeRecord(RecordTypeDelete, "a", "gone", 6) +
                            EncodeRecord(RecordTypePut, "big", big, 7) +
                            EncodeRecord(RecordTypePut, "", "", 8);
  test::WriteFile(path_, bytes);
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  const int64_t delete_at = 22, big_at = delete_at + 19 + 1 + 4, empty_at = big_at + 19 + 3 + 5000;
  EXPECT_EQ(*storage_->ReadValue(0), "xy");
  EXPECT_EQ(*storage_->ReadValue(delete_at), "gone");
  EXPECT_EQ(*storage_->ReadValue(big_at), big);
  EXPECT_EQ(*storage_->ReadValue(empty_at), "");
  EXPECT_EQ(storage_->CacheSizeForTesting(), 4u);

  // Cached values come back without the file.
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  EXPECT_EQ(*storage_->ReadValue(big_at), big);
  EXPECT_EQ(*storage_->ReadValue(delete_at), "gone");
}

struct ReadErrorCase {
  std::string name;
  std::string bytes;
  int64_t offset;
  std::string message;
};

class ReadValueErrorTest : public ValueLogTest,
                           public testing::WithParamInterface<ReadErrorCase> {};

TEST_P(ReadValueErrorTest, FailsWithoutCaching) {
  const ReadErrorCase& c = GetParam();
  test::WriteFile(path_, c.bytes);
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  Result<std::string> v = storage_->ReadValue(c.offset);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().message(), c.message);
  EXPECT_EQ(storage_->CacheSizeForTesting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Crafted, ReadValueErrorTest,
    testing::Values(ReadErrorCase{"AtEndOfFile", kA, 22, "EOF"},
                    ReadErrorCase{"BeyondEndOfFile", kA, 1000, "EOF"},
                    ReadErrorCase{"EmptyFile", "", 0, "EOF"},
                    ReadErrorCase{"HeaderCut", kA + kB.substr(0, 7), 22, "unexpected EOF"},
                    ReadErrorCase{"BodyMissing", kA + kB.substr(0, HeaderSize), 22, "EOF"},
                    ReadErrorCase{"BodyCut", kA + kB.substr(0, 25), 22, "unexpected EOF"},
                    ReadErrorCase{"LongBodyCut", kC.substr(0, 900), 0, "unexpected EOF"},
                    ReadErrorCase{"FlippedValueBit", kA + Flip(kB, 27, 0), 22,
                                  "data corruption detected at offset 22"},
                    ReadErrorCase{"FlippedBitInLongRecord", Flip(kC, 500, 4), 0,
                                  "data corruption detected at offset 0"},
                    ReadErrorCase{"FlippedChecksumBit", Flip(kA, 1, 0), 0,
                                  "data corruption detected at offset 0"}),
    [](const testing::TestParamInfo<ReadErrorCase>& info) { return info.param.name; });

// Reads of records that another process cut away, some still inside the
// last page of the file (which then reads as zeros) and some past it (whose
// pages are gone), report the short file as a read of it would.
TEST_F(ValueLogTest, ReadValueAfterTheFileWasCutBehindItsBack) {
  const std::string big(10000, 'g');
  const std::string bytes = kA + kB + EncodeRecord(RecordTypePut, "big", big, 7) +
                            EncodeRecord(RecordTypePut, "last", "one", 8);
  const int64_t big_at = 52, last_at = big_at + 19 + 3 + 10000;
  const struct {
    int64_t cut;
    std::vector<std::pair<int64_t, std::string>> reads;  // offset, value or error
  } cases[] = {
      {big_at + 19 + 100, {{0, "xy"}, {22, "value2"}, {big_at, "unexpected EOF"}, {last_at, "EOF"}}},
      {22 + 5, {{0, "xy"}, {22, "unexpected EOF"}, {big_at, "EOF"}, {last_at, "EOF"}}},
      {0, {{0, "EOF"}, {last_at, "EOF"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cut at " << c.cut);
    ScanOutcome out = ScanBytes(bytes);
    ASSERT_EQ(out.stop, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(*storage_->ReadValue(last_at), "one");
    storage_->ClearCache();
    ASSERT_EQ(truncate(path_.c_str(), c.cut), 0);
    for (const auto& [off, want] : c.reads) {
      Result<std::string> v = storage_->ReadValue(off);
      EXPECT_EQ(v.ok() ? *v : v.status().message(), want) << "at " << off;
    }
  }
}

TEST_F(ValueLogTest, CacheTakesPutValuesUpToItsLimitAndReadsEvictOne) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  EXPECT_EQ(*storage_->Append("d", "deleted", RecordTypeDelete, 1), 0);
  EXPECT_EQ(storage_->CacheSizeForTesting(), 0u) << "delete records are not cached";

  std::vector<int64_t> offsets;
  for (std::size_t i = 0; i <= MaxCacheSize; ++i) {
    Result<int64_t> off = storage_->Append(Numbered("k", i), Numbered("v", i), RecordTypePut, i);
    ASSERT_TRUE(off.ok()) << off.status().message();
    offsets.push_back(*off);
  }
  EXPECT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);

  // With the file emptied, only cached values can still be read.
  const std::string bytes = LogBytes();
  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  EXPECT_EQ(*storage_->ReadValue(offsets[0]), "v0");
  EXPECT_EQ(*storage_->ReadValue(offsets[MaxCacheSize - 1]), Numbered("v", MaxCacheSize - 1));
  Result<std::string> last = storage_->ReadValue(offsets[MaxCacheSize]);
  ASSERT_FALSE(last.ok()) << "the append past the limit was cached";
  EXPECT_EQ(last.status().message(), "EOF");

  // A read of an uncached record evicts exactly one entry for its own.
  test::WriteFile(path_, bytes);
  EXPECT_EQ(*storage_->ReadValue(offsets[MaxCacheSize]), Numbered("v", MaxCacheSize));
  EXPECT_EQ(*storage_->ReadValue(0), "deleted");
  EXPECT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);

  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  std::size_t hits = 0;
  for (int64_t off : offsets) hits += storage_->ReadValue(off).ok();
  EXPECT_EQ(hits, MaxCacheSize - 1) << "the delete record's value took the last place";
  EXPECT_TRUE(storage_->ReadValue(0).ok());
}

// The byte budget beside the entry limit: below the entry limit a value
// enters only while it fits, and with the entries full a read replaces one
// entry only when its value fits with that entry gone. What the cache holds
// is checked against the file's removal, so a value charged but not held,
// or held but not charged, shows.
TEST_F(ValueLogTest, CacheStaysWithinItsByteBudget) {
  constexpr std::size_t kBudget = 1 << 20;
  Result<std::unique_ptr<Storage>> opened = NewStorage(path_, StorageOptions{kBudget});
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  storage_ = std::move(*opened);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  auto within_budget = [&] { return storage_->CacheBytesForTesting() <= kBudget; };

  // Below the entry limit: 400 KiB values, two fit and the third does not,
  // neither when appended nor when read.
  const std::string big(400 << 10, 'b');
  std::vector<int64_t> big_offsets;
  for (int i = 0; i < 3; ++i) big_offsets.push_back(*storage_->Append("big", big, RecordTypePut, 1));
  EXPECT_EQ(storage_->CacheSizeForTesting(), 2u);
  EXPECT_EQ(*storage_->ReadValue(big_offsets[2]), big);
  EXPECT_EQ(storage_->CacheSizeForTesting(), 2u);
  EXPECT_TRUE(within_budget());
  storage_->ClearCache();
  EXPECT_EQ(storage_->CacheBytesForTesting(), 0u);

  // Small values still fill all MaxCacheSize entries (48 bytes each, 480 KB
  // in all); a value larger than the budget is never cached.
  std::vector<int64_t> offsets;
  for (std::size_t i = 0; i < MaxCacheSize; ++i) {
    std::string value = Numbered("v", i);
    value.resize(48, '.');
    offsets.push_back(*storage_->Append(Numbered("k", i), value, RecordTypePut, i));
  }
  EXPECT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);
  const int64_t huge = *storage_->Append("huge", std::string(2 << 20, 'h'), RecordTypePut, 2);
  EXPECT_EQ(storage_->ReadValue(huge)->size(), std::size_t{2} << 20);
  const std::size_t small_bytes = storage_->CacheBytesForTesting();
  EXPECT_GE(small_bytes, MaxCacheSize * 48);

  // Full entries: a 400 KiB value fits in place of one small entry, a
  // second does not beside it, however often it is read.
  EXPECT_EQ(*storage_->ReadValue(big_offsets[0]), big);
  EXPECT_TRUE(within_budget());
  for (int n = 0; n < 3; ++n) EXPECT_EQ(*storage_->ReadValue(big_offsets[1]), big);
  EXPECT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);
  EXPECT_TRUE(within_budget());
  EXPECT_LE(storage_->CacheBytesForTesting(), small_bytes + big.size());

  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  EXPECT_TRUE(storage_->ReadValue(big_offsets[0]).ok());
  EXPECT_FALSE(storage_->ReadValue(big_offsets[1]).ok());
  EXPECT_FALSE(storage_->ReadValue(huge).ok());
  std::size_t hits = 0;
  for (std::size_t i = 0; i < MaxCacheSize; ++i) {
    Result<std::string> v = storage_->ReadValue(offsets[i]);
    if (!v.ok()) continue;
    ++hits;
    EXPECT_EQ(v->substr(0, Numbered("v", i).size()), Numbered("v", i));
  }
  EXPECT_EQ(hits, MaxCacheSize - 1) << "one small entry made way for the big value";
}

// Many evictions in a row move entries about in the cache's table; every
// value it still holds must stay findable under its own offset. A value
// found under the wrong offset shows as a wrong value once the file is gone.
TEST_F(ValueLogTest, CacheKeepsEveryHeldValueFindableThroughManyEvictions) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  constexpr std::size_t kRecords = 3 * MaxCacheSize;
  std::vector<int64_t> offsets;
  for (std::size_t i = 0; i < kRecords; ++i) {
    Result<int64_t> off = storage_->Append(Numbered("k", i), Numbered("v", i), RecordTypePut, i);
    ASSERT_TRUE(off.ok()) << off.status().message();
    offsets.push_back(*off);
  }
  // Reads in a scattered order, some repeated, all of them checked.
  for (std::size_t n = 0; n < 8 * kRecords; ++n) {
    const std::size_t i = (n * 7919) % kRecords;
    ASSERT_EQ(*storage_->ReadValue(offsets[i]), Numbered("v", i)) << "read " << n;
  }
  EXPECT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);

  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  std::size_t hits = 0;
  for (std::size_t i = 0; i < kRecords; ++i) {
    Result<std::string> v = storage_->ReadValue(offsets[i]);
    if (!v.ok()) continue;
    ++hits;
    EXPECT_EQ(*v, Numbered("v", i)) << "at " << offsets[i];
  }
  EXPECT_EQ(hits, MaxCacheSize) << "an entry was lost or stored twice";
}

// Taking back written records drops the values cached from their offset
// on and no other: every value cached below it is still found under its
// own offset, which shows once the file is gone.
TEST_F(ValueLogTest, TakeBackDropsOnlyTheValuesCachedFromItsOffset) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  constexpr std::size_t kKept = 2000, kTaken = 300;
  std::vector<int64_t> kept, taken;
  for (std::size_t i = 0; i < kKept + kTaken; ++i) {
    Result<int64_t> off = storage_->Append(Numbered("k", i), Numbered("v", i), RecordTypePut, i);
    ASSERT_TRUE(off.ok()) << off.status().message();
    (i < kKept ? kept : taken).push_back(*off);
  }
  ASSERT_EQ(storage_->CacheSizeForTesting(), kKept + kTaken);
  storage_->TakeBack(taken[0], static_cast<std::size_t>(storage_->NextOffset() - taken[0]));
  EXPECT_EQ(storage_->CacheSizeForTesting(), kKept);

  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  for (std::size_t i = 0; i < kKept; ++i) {
    Result<std::string> v = storage_->ReadValue(kept[i]);
    ASSERT_TRUE(v.ok()) << "the value at " << kept[i] << " is no longer found";
    EXPECT_EQ(*v, Numbered("v", i));
  }
  for (int64_t off : taken) EXPECT_FALSE(storage_->ReadValue(off).ok()) << "at " << off;
}

// The cache is split into shards by offset, with one count for all of
// them. A full cache whose entries all sit in other shards than a new
// value's still takes the value, in place of one entry elsewhere. The
// records are picked by the shard function (the top five bits of the
// offset's hash), so that the new value's shard is empty.
TEST_F(ValueLogTest, FullCacheTakesAValueWhoseShardHoldsNone) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  auto shard = [](int64_t off) { return HashInteger(static_cast<uint64_t>(off)) >> 59; };
  std::vector<int64_t> others;
  int64_t lonely = -1;
  for (std::size_t i = 0; others.size() < MaxCacheSize || lonely < 0; ++i) {
    Result<int64_t> off = storage_->Append(Numbered("k", i), Numbered("v", i), RecordTypeDelete, i);
    ASSERT_TRUE(off.ok()) << off.status().message();
    if (shard(*off) != 0) {
      if (others.size() < MaxCacheSize) others.push_back(*off);
    } else if (lonely < 0) {
      lonely = *off;
    }
  }
  for (int64_t off : others) ASSERT_TRUE(storage_->ReadValue(off).ok());
  ASSERT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);
  const std::size_t bytes = storage_->CacheBytesForTesting();
  const std::string want = *storage_->ReadValue(lonely);
  EXPECT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);
  EXPECT_EQ(storage_->CacheBytesForTesting(), bytes) << "values of one size, one in, one out";

  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  Result<std::string> cached = storage_->ReadValue(lonely);
  ASSERT_TRUE(cached.ok()) << "the value was not cached";
  EXPECT_EQ(*cached, want);
  std::size_t hits = 0;
  for (int64_t off : others) hits += storage_->ReadValue(off).ok();
  EXPECT_EQ(hits, MaxCacheSize - 1) << "not exactly one entry made way";
}

// ReadValues against ReadValue one record at a time: the same answers
// (a damaged record and one read under another key unread, the rest
// right), and the cache rules of ReadValue: what was cached is found there,
// reads fill the cache to exactly MaxCacheSize entries each under its own
// offset, and a full cache takes a value whose shard holds none in place
// of one elsewhere. Once the file is gone only cached values read, so a
// value held under the wrong offset, lost, or held twice shows.
TEST_F(ValueLogTest, ReadValuesKeepTheAnswersAndCacheRulesOfReadValue) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  auto shard = [](int64_t off) { return HashInteger(static_cast<uint64_t>(off)) >> 59; };
  constexpr std::size_t kRecords = 2 * MaxCacheSize;
  std::vector<int64_t> offsets;
  std::vector<std::string> keys, values;
  int64_t lonely = -1;  // in shard 0, read last
  std::string lonely_key;
  for (std::size_t i = 0; offsets.size() < kRecords || lonely < 0; ++i) {
    // Delete records: their values are not cached as they are appended.
    Result<int64_t> off = storage_->Append(Numbered("k", i), Numbered("v", i), RecordTypeDelete, i);
    ASSERT_TRUE(off.ok()) << off.status().message();
    if (shard(*off) == 0) {
      if (lonely < 0) {
        lonely = *off;
        lonely_key = Numbered("k", i);
      }
    } else if (offsets.size() < kRecords) {
      offsets.push_back(*off);
      keys.push_back(Numbered("k", i));
      values.push_back(Numbered("v", i));
    }
  }
  ASSERT_TRUE(storage_->ReadValue(offsets[5], keys[5]).ok());  // cached before
  // Record 7 damaged on disk; record 9 asked for under another key.
  std::string bytes = LogBytes();
  bytes[static_cast<std::size_t>(offsets[7]) + HeaderSize + keys[7].size()] ^= 0x20;
  test::WriteFile(path_, bytes);
  keys[9] = "k-other";

  // A scattered order with records 5, 7 and 9 in the first batch.
  std::vector<std::size_t> order;
  for (std::size_t n = 0; n < kRecords; ++n) order.push_back((n * 7919 + 5) % kRecords);
  std::swap(order[1], *std::find(order.begin(), order.end(), std::size_t{7}));
  std::swap(order[2], *std::find(order.begin(), order.end(), std::size_t{9}));
  ASSERT_EQ(order[0], 5u);
  std::size_t unread = 0;
  for (std::size_t begin = 0; begin < kRecords; begin += Storage::kMaxReadBatch) {
    const std::size_t n = std::min(Storage::kMaxReadBatch, kRecords - begin);
    std::vector<int64_t> offs(n);
    std::vector<std::string_view> ks(n);
    std::vector<std::string> got(n);
    std::unique_ptr<bool[]> read(new bool[n]);
    for (std::size_t j = 0; j < n; ++j) {
      offs[j] = offsets[order[begin + j]];
      ks[j] = keys[order[begin + j]];
    }
    storage_->ReadValues(offs.data(), ks.data(), n, got.data(), read.get());
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = order[begin + j];
      if (i == 7 || i == 9) {
        EXPECT_FALSE(read[j]) << "record " << i;
        ++unread;
        continue;
      }
      ASSERT_TRUE(read[j]) << "record " << i;
      EXPECT_EQ(got[j], values[i]);
    }
  }
  EXPECT_EQ(unread, 2u);
  EXPECT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);

  // The full cache holds nothing in shard 0; the lonely record's value
  // still enters, in place of one entry elsewhere.
  const std::size_t cache_bytes = storage_->CacheBytesForTesting();
  const std::string_view lonely_view = lonely_key;
  std::string lonely_value;
  bool lonely_read = false;
  storage_->ReadValues(&lonely, &lonely_view, 1, &lonely_value, &lonely_read);
  ASSERT_TRUE(lonely_read);
  EXPECT_EQ(lonely_value, "v" + lonely_key.substr(1));
  EXPECT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);
  EXPECT_EQ(storage_->CacheBytesForTesting(), cache_bytes) << "values of one size, one in, one out";

  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  std::size_t hits = 0;
  for (std::size_t i = 0; i < kRecords; ++i) {
    Result<std::string> v = storage_->ReadValue(offsets[i]);
    if (!v.ok()) continue;
    ++hits;
    EXPECT_EQ(*v, values[i]) << "at " << offsets[i];
  }
  EXPECT_TRUE(storage_->ReadValue(lonely).ok());
  EXPECT_EQ(hits, MaxCacheSize - 1) << "an entry was lost or stored twice, or none made way";
}

// A batch of reads around the cache gives, record by record, what a single
// read gives: keys of every length class the comparison takes apart (the
// asked key off by its last byte or its length), a damaged value, the end
// of the file, a record appended past the first map (read by the single
// read that maps more), the same record twice; and, once the file was cut
// behind the log's back so that pages of the map are gone, the records
// before the cut still, and none past it. Nothing enters the cache.
TEST_F(ValueLogTest, ReadValuesUncachedGiveWhatSingleReadsGive) {
  struct Stored {
    std::string key, value;
    bool damaged = false;
  };
  const std::vector<Stored> stored = {
      {"", "empty key"},
      {"abc", "three"},
      {"key:0008", "eight"},
      {"key:00000012", "twelve"},
      {"key:000000000016", std::string(700, 's')},
      {"key:0000000000000020", "twenty"},
      {"k", "damaged", true},
      {std::string(40, 'L'), ""},
  };
  std::string bytes;
  std::vector<int64_t> at;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    at.push_back(static_cast<int64_t>(bytes.size()));
    bytes += EncodeRecord(RecordTypePut, stored[i].key, stored[i].value, i + 1);
  }
  ASSERT_EQ(ScanBytes(bytes).stop, static_cast<int64_t>(bytes.size()));
  const std::string big(3 << 20, 'B');  // beyond the first map, of 1 MiB
  Result<int64_t> big_at = storage_->Append("big", big, RecordTypePut, 99);
  ASSERT_TRUE(big_at.ok()) << big_at.status().message();
  storage_->ClearCache();
  std::string damaged = LogBytes();
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].damaged) damaged = Flip(damaged, at[i] + HeaderSize + stored[i].key.size(), 3);
  }
  test::WriteFile(path_, damaged);

  std::vector<int64_t> offsets;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    offsets.push_back(at[i]);
    keys.push_back(stored[i].key);
  }
  const std::pair<int64_t, std::string> more[] = {
      {at[3], "key:00000013"},  // the last byte differs
      {at[5], "key:0000000000000021"},
      {at[2], "key:000"},  // shorter
      {*big_at, "big"},
      {at[1], "abc"},
      {storage_->NextOffset(), "x"},
      {at[0] + 1, ""},  // not a record's start
  };
  for (const auto& [off, key] : more) {
    offsets.push_back(off);
    keys.push_back(key);
  }

  // The number of reads that must succeed is given, so that a batch and
  // single reads failing alike cannot pass.
  auto expect_single_answers = [&](const char* when, std::size_t want_read) {
    SCOPED_TRACE(when);
    const std::size_t n = offsets.size();
    ASSERT_LE(n, Storage::kMaxUncachedBatch);
    std::vector<std::string_view> key_views(keys.begin(), keys.end());
    std::vector<std::string_view> values(n);
    std::unique_ptr<bool[]> read(new bool[n]);
    std::string buffer = "left from an earlier batch";
    storage_->ReadValuesUncached(offsets.data(), key_views.data(), n, &buffer, values.data(),
                                 read.get());
    std::size_t got = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::string single;
      const bool single_read = storage_->ReadValueUncached(offsets[i], keys[i], &single).ok();
      EXPECT_EQ(read[i], single_read) << "read " << i << " at " << offsets[i];
      if (read[i] && single_read) {
        EXPECT_EQ(values[i], single) << "read " << i;
      }
      got += read[i] ? 1 : 0;
    }
    EXPECT_EQ(got, want_read);
    EXPECT_EQ(storage_->CacheSizeForTesting(), 0u);
  };
  // Every stored record but the damaged one, the big one and the repeat.
  expect_single_answers("whole file", stored.size() - 1 + 2);

  // Cut inside the 700-byte value: its record and all after it are gone;
  // the four before it and the repeat stay.
  ASSERT_EQ(truncate(path_.c_str(), at[4] + 300), 0);
  expect_single_answers("cut behind the log's back", 4 + 1);
}

// Many readers miss at once while a writer appends: the shards' tables
// change side by side, and the one count of entries and bytes must still
// end at exactly MaxCacheSize entries holding their own values, and at
// zero once cleared (a charge lost or taken twice shows there).
TEST_F(ValueLogTest, ConcurrentMissesKeepOneCountOfEntriesAndBytes) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  constexpr std::size_t kRecords = 4 * MaxCacheSize;
  auto value_of = [](std::size_t i) { return Numbered("v", i, std::string(i % 61, 'x')); };
  std::vector<int64_t> offsets;
  for (std::size_t i = 0; i < kRecords; ++i) {
    offsets.push_back(*storage_->Append(Numbered("k", i), value_of(i), RecordTypePut, i));
  }
  storage_->ClearCache();
  ASSERT_EQ(storage_->CacheBytesForTesting(), 0u);

  constexpr int kReaders = 6;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
      for (int n = 0; n < 20000 && !failed; ++n) {
        const std::size_t i = rng() % kRecords;
        Result<std::string> v = storage_->ReadValue(offsets[i], Numbered("k", i));
        if (!v.ok() || *v != value_of(i)) failed = true;
      }
    });
  }
  threads.emplace_back([&] {
    for (std::size_t i = 0; i < 2000 && !failed; ++i) {
      if (!storage_->Append(Numbered("w", i), value_of(i), RecordTypePut, i).ok()) failed = true;
    }
  });
  for (std::thread& th : threads) th.join();
  ASSERT_FALSE(failed.load()) << "a read gave another value or an error";
  EXPECT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);
  EXPECT_LE(storage_->CacheBytesForTesting(), DefaultMaxCacheBytes);

  ASSERT_EQ(truncate(path_.c_str(), 0), 0);
  std::size_t hits = 0;
  for (std::size_t i = 0; i < kRecords; ++i) {
    Result<std::string> v = storage_->ReadValue(offsets[i]);
    if (!v.ok()) continue;
    ++hits;
    EXPECT_EQ(*v, value_of(i)) << "at " << offsets[i];
  }
  EXPECT_LE(hits, MaxCacheSize);
  EXPECT_GT(hits, MaxCacheSize - 2000) << "the writer's values took at most their places";
  storage_->ClearCache();
  EXPECT_EQ(storage_->CacheSizeForTesting(), 0u);
  EXPECT_EQ(storage_->CacheBytesForTesting(), 0u);
}

TEST_F(ValueLogTest, FailedWriteLeavesNoHole) {
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ASSERT_EQ(ScanStorage(*storage_).stop, 0);
  ASSERT_TRUE(storage_->Append("a", "xy", RecordTypePut, 5).ok());
  {
    // Room for 100 more bytes: the 319-byte record is written in part.
    FileSizeLimit limit(22 + 100);
    Result<int64_t> failed = storage_->Append("big", std::string(297, 'b'), RecordTypePut, 6);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.status().message(), "write " + path_ + ": file too large");
  }
  EXPECT_EQ(storage_->NextOffset(), 22);
  EXPECT_EQ(LogBytes(), kA);
  EXPECT_EQ(storage_->CacheSizeForTesting(), 1u);

  Result<int64_t> next = storage_->Append("key:2", "value2", RecordTypePut, 6);
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(*next, 22);
  ASSERT_TRUE(storage_->Close().ok());

  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ScanOutcome out = ScanStorage(*storage_);
  EXPECT_THAT(out.records, ElementsAre(kSeenA, kSeenB));
  EXPECT_EQ(out.printed, "");
}

TEST_F(ValueLogTest, UnreplayedTailIsSetAsideBeforeTheFirstWrite) {
  const std::string cut = (kA + kB + kC).substr(0, 22 + 30 + 600);
  const std::string tail = cut.substr(52);
  ScanOutcome out = ScanBytes(cut);
  EXPECT_EQ(out.printed, "Storage Scan Data Error at 52: unexpected EOF\n");
  ASSERT_EQ(out.stop, 52);
  // An earlier copy at the same offset is kept; the new one takes ".1".
  const std::string copy = path_ + ".unreplayed-52";
  test::WriteFile(copy, "earlier");
  EXPECT_EQ(LogBytes(), cut) << "nothing is cut before a write";

  Result<int64_t> off = storage_->Append("d", "new", RecordTypePut, 8);
  ASSERT_TRUE(off.ok()) << off.status().message();
  EXPECT_EQ(*off, 52);
  EXPECT_EQ(test::ReadFile(copy), "earlier");
  EXPECT_EQ(test::ReadFile(copy + ".1"), tail);
  EXPECT_FALSE(test::FileExists(copy + ".2"));
  EXPECT_EQ(*storage_->Append("e", "second", RecordTypePut, 9), 52 + 23);
  EXPECT_FALSE(test::FileExists(copy + ".2")) << "set aside once only";
  EXPECT_EQ(LogBytes(), kA + kB + EncodeRecord(RecordTypePut, "d", "new", 8) +
                            EncodeRecord(RecordTypePut, "e", "second", 9));
  ASSERT_TRUE(storage_->Close().ok());

  // The next replay sees every old intact record and the new ones, and
  // values read from inside the callback match what it is handed.
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  std::vector<std::string> read_inside;
  testing::internal::CaptureStdout();
  Result<int64_t> stop = storage_->Scan(
      [&](const Record& rec) { read_inside.push_back(*storage_->ReadValue(rec.Offset)); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(*stop, 52 + 23 + 26);
  EXPECT_THAT(read_inside, ElementsAre("xy", "value2", "new", "second"));
}

TEST_F(ValueLogTest, FailedTailCopyCutsNothing) {
  // A checksum mismatch early on leaves a long tail of intact-looking bytes.
  const std::string bytes = kA + Flip(kB, 20, 0) + kC;
  ScanOutcome out = ScanBytes(bytes);
  ASSERT_EQ(out.printed, "CRC Mismatch at 22\n");
  const std::string copy = path_ + ".unreplayed-22";
  {
    FileSizeLimit limit(100);
    Result<int64_t> off = storage_->Append("d", "new", RecordTypePut, 8);
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.status().message(), "write " + copy + ".tmp: file too large");
  }
  EXPECT_EQ(LogBytes(), bytes);
  EXPECT_FALSE(test::FileExists(copy)) << "a partial copy never takes the final name";
  EXPECT_FALSE(test::FileExists(copy + ".tmp")) << "a partial copy is removed";

  Result<int64_t> off = storage_->Append("d", "new", RecordTypePut, 8);
  ASSERT_TRUE(off.ok()) << off.status().message();
  EXPECT_EQ(*off, 22);
  EXPECT_EQ(test::ReadFile(copy), bytes.substr(22));
  EXPECT_EQ(LogBytes(), kA + EncodeRecord(RecordTypePut, "d", "new", 8));
}

TEST_F(ValueLogTest, FailedRewindRefusesEveryAppend) {
  // A pipe cannot seek, so the replay cannot even start.
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  ScanOutcome out = ScanStorage(*storage_);
  EXPECT_EQ(out.status.message(), "seek " + path_ + ": illegal seek");
  EXPECT_EQ(out.printed, "");
  EXPECT_THAT(out.records, IsEmpty());
  Result<int64_t> off = storage_->Append("a", "xy", RecordTypePut, 1);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.status().message(),
            "log was not replayed: seek " + path_ + ": illegal seek; refusing to overwrite it");
}

TEST_F(ValueLogTest, ConcurrentAppendsAndReadsKeepRecordsApart) {
  // Start from a damaged log, so that the threads also race to set its
  // tail aside, and write past the cache limit, so reads also evict.
  const std::string damaged = kA + kB.substr(0, 12);
  ScanOutcome out = ScanBytes(damaged);
  ASSERT_EQ(out.stop, 22);

  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  std::vector<std::vector<int64_t>> offsets(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &offsets] {
      std::mt19937 rng(t);
      auto value_of = [t](int i) {
        return Numbered(Numbered("t", t, "v"), i, std::string(i % 50, 'x'));
      };
      for (int i = 0; i < kPerThread; ++i) {
        Result<int64_t> off =
            storage_->Append(Numbered(Numbered("k", t, "."), i), value_of(i), RecordTypePut, i);
        ASSERT_TRUE(off.ok()) << off.status().message();
        offsets[t].push_back(*off);
        const int j = std::uniform_int_distribution<int>(0, i)(rng);
        Result<std::string> back = storage_->ReadValue(offsets[t][j]);
        ASSERT_TRUE(back.ok()) << back.status().message();
        ASSERT_EQ(*back, value_of(j));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(storage_->CacheSizeForTesting(), MaxCacheSize);
  EXPECT_EQ(test::ReadFile(path_ + ".unreplayed-22"), damaged.substr(22));
  ASSERT_TRUE(storage_->Close().ok());

  storage_ = Open(path_);
  ASSERT_NE(storage_, nullptr);
  out = ScanStorage(*storage_);
  EXPECT_EQ(out.printed, "");
  ASSERT_EQ(out.records.size(), 1u + kThreads * kPerThread);
  std::set<int64_t> expected_offsets;
  for (const auto& per_thread : offsets)
    expected_offsets.insert(per_thread.begin(), per_thread.end());
  std::set<int64_t> scanned_offsets;
  for (std::size_t i = 1; i < out.records.size(); ++i)
    scanned_offsets.insert(out.records[i].offset);
  EXPECT_EQ(scanned_offsets, expected_offsets);
  EXPECT_EQ(out.stop, storage_->NextOffset());
}

// Readers chase appends that grow the file far past the map made at the
// scan, so that reads land beyond it and the map is extended while other
// readers copy out of the older one. Delete records are not cached by
// Append, so every first read of a record goes to the file.
TEST_F(ValueLogTest, ConcurrentReadsWhileAppendsOutgrowTheMap) {
  ASSERT_EQ(ScanBytes(kA).stop, 22);
  constexpr int kWriters = 2;
  constexpr int kPerWriter = 1500;
  constexpr int kReaders = 4;
  auto value_of = [](int writer, int i) {
    return std::string(4000 + i % 97, static_cast<char>('a' + writer)) + Numbered("#", i);
  };
  struct Published {
    std::vector<int64_t> offsets = std::vector<int64_t>(kPerWriter);
    std::atomic<int> count{0};
  };
  std::vector<Published> published(kWriters);
  std::atomic<int> writers_left{kWriters};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        Result<int64_t> off =
            storage_->Append(Numbered("k", w), value_of(w, i), RecordTypeDelete, i);
        ASSERT_TRUE(off.ok()) << off.status().message();
        published[w].offsets[i] = *off;
        published[w].count.store(i + 1, std::memory_order_release);
      }
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (writers_left.load() > 0) {
        const int w = static_cast<int>(rng() % kWriters);
        const int n = published[w].count.load(std::memory_order_acquire);
        if (n == 0) continue;
        // Mostly the newest record, which no one has read yet.
        const int i = rng() % 4 != 0 ? n - 1 : static_cast<int>(rng() % n);
        Result<std::string> v = storage_->ReadValue(published[w].offsets[i]);
        ASSERT_TRUE(v.ok()) << v.status().message();
        ASSERT_EQ(*v, value_of(w, i));
        reads.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(storage_->NextOffset(), 8 << 20) << "the log outgrew the first map";

  // Every record reads back from the file once more, old map or new.
  storage_->ClearCache();
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; i += 7) {
      Result<std::string> v = storage_->ReadValue(published[w].offsets[i]);
      ASSERT_TRUE(v.ok()) << v.status().message();
      ASSERT_EQ(*v, value_of(w, i));
    }
  }
  Result<std::string> end = storage_->ReadValue(storage_->NextOffset());
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.status().message(), "EOF");
}

}  // namespace
}  // namespace db
