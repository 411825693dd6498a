// The engine under real write and read faults: a file size limit
// (RLIMIT_FSIZE, with SIGXFSZ ignored), a small tmpfs that fills up, and
// log records damaged on disk under a running engine. Each write fault
// scenario runs in a child process of its own, so that a lowered limit or a
// private mount never outlives it; the child reports what went wrong as
// text on a pipe.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/engine.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

namespace fs = std::filesystem;

// Failures seen inside a child, one line each.
struct Problems {
  std::string text;
  void Expect(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

constexpr int kSkipped = 77;

// Runs scenario in a child process and gives its problems; "skip: ..."
// when the child found the fault cannot be set up here.
std::string RunInChild(const std::function<void(Problems*)>& scenario) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    Problems p;
    scenario(&p);
    std::size_t done = 0;
    while (done < p.text.size()) {
      ssize_t r = ::write(out[1], p.text.data() + done, p.text.size() - done);
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    std::fflush(stdout);
    _exit(p.text.rfind("skip:", 0) == 0 ? kSkipped : 0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = ::read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<std::size_t>(r));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return text + "child died with status " + std::to_string(status);
  return text;
}

// What the engine was told and answered: the value each key holds after
// the writes that succeeded.
struct Ledger {
  std::map<std::string, std::string> values;
  int failed = 0;
  int succeeded = 0;
  std::string first_error;

  // Sets and records the outcome; true when the write succeeded.
  bool Set(Engine& e, const std::string& key, const std::string& value, uint64_t ci) {
    Status s = e.Set(key, value, ci);
    if (s.ok()) {
      values[key] = value;
      ++succeeded;
      return true;
    }
    if (failed++ == 0) first_error = s.message();
    return false;
  }
};

// Thirteen keys, k00 to k12, so that no key's token is a prefix of another's.
std::string KeyOf(int i) {
  const int n = i % 13;
  return std::string("k") + static_cast<char>('0' + n / 10) + static_cast<char>('0' + n % 10);
}

// Each value carries a token naming its key and one naming its write, so
// that value "like" queries can be checked key by key.
std::string ValueOf(const std::string& key, int write, std::size_t filler) {
  return "tok" + key + " w" + std::to_string(write) + " " + std::string(filler, 'f');
}

// The engine's answers agree with the ledger: every key with its value, a
// value "like" query for each key's own token finds just that key when
// its current value holds it, and the log's size is exactly its records.
void CheckAgainst(Engine& e, const Ledger& ledger, const std::string& log, Problems* p,
                  const std::string& when) {
  for (const auto& [key, value] : ledger.values) {
    auto got = e.Get(key);
    p->Expect(got.ok() && got->has_value() && (*got)->Value == value,
              when + ": " + key + " does not hold its last stored value");
    auto rows = e.Query("value like \"*tok" + key + "*\"");
    p->Expect(rows.ok() && rows->size() == 1 && (*rows)[0].Key == key,
              when + ": value like for " + key + " gave " +
                  (rows.ok() ? std::to_string(rows->size()) : std::string("an error")) + " rows");
  }
  auto all = e.Query("key like \"*\"");
  p->Expect(all.ok() && all->size() == ledger.values.size(),
            when + ": full walk size differs from the stored keys");
  // Records written one after another with no gap: the file's size is the
  // sum of the successful records, which a replay then reads to the end.
  // The running engine holds its directory, so the replay runs on a copy of
  // the log.
  const std::string copy = test::NewTempDir();
  fs::create_directories(copy);
  test::WriteFile(copy + "/values.data", test::ReadFile(log));
  testing::internal::CaptureStdout();
  auto reopened = NewEngine(copy);
  const std::string printed = testing::internal::GetCapturedStdout();
  p->Expect(printed.empty(), when + ": reopen printed: " + printed);
  p->Expect(reopened.ok() && (*reopened)->KeyCount() == static_cast<int64_t>(ledger.values.size()),
            when + ": reopen holds a different number of keys");
  if (reopened.ok()) {
    for (const auto& [key, value] : ledger.values) {
      auto got = (*reopened)->Get(key);
      p->Expect(got.ok() && got->has_value() && (*got)->Value == value,
                when + ": after reopen " + key + " lost its value");
    }
    (*reopened)->Close();
  }
}

// Sets a burst of writes of mixed sizes, the keys drawn from a small set so
// that failed writes hit keys that hold an older value.
void Burst(Engine& e, Ledger* ledger, int from, int count, uint64_t* ci) {
  for (int i = from; i < from + count; ++i) {
    const std::string key = KeyOf(i);
    ledger->Set(e, key, ValueOf(key, i, static_cast<std::size_t>((i * 37) % 700)), (*ci)++);
  }
}

TEST(WriteFaultTest, FileSizeLimitFailsWritesWithoutLeavingAHole) {
  const std::string dir = test::NewTempDir();
  const std::string log = dir + "/values.data";
  const std::string problems = RunInChild([&](Problems* p) {
    auto e = NewEngine(dir);
    if (!e.ok()) return p->Expect(false, "open: " + e.status().message());
    Ledger ledger;
    uint64_t ci = 1;
    Burst(**e, &ledger, 0, 30, &ci);
    p->Expect(ledger.failed == 0, "writes failed before any limit");

    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    getrlimit(RLIMIT_FSIZE, &lim);
    const rlim_t unlimited = lim.rlim_cur;
    lim.rlim_cur = static_cast<rlim_t>(fs::file_size(log) + 2000);
    p->Expect(setrlimit(RLIMIT_FSIZE, &lim) == 0, "setrlimit");

    // One write larger than the room left, then a burst that runs into
    // the limit part way; small writes may still fit after a failure.
    p->Expect(!ledger.Set(**e, "k01", ValueOf("k01", 1000, 5000), ci++), "oversized write succeeded");
    p->Expect(ledger.first_error == "write " + log + ": file too large",
              "error text: " + ledger.first_error);
    Burst(**e, &ledger, 100, 60, &ci);
    p->Expect(ledger.failed > 1 && ledger.succeeded > 30, "the burst did not meet the limit part way");
    CheckAgainst(**e, ledger, log, p, "at the limit");

    lim.rlim_cur = unlimited;
    p->Expect(setrlimit(RLIMIT_FSIZE, &lim) == 0, "setrlimit back");
    const int failed_before = ledger.failed;
    Burst(**e, &ledger, 200, 40, &ci);
    p->Expect(ledger.failed == failed_before, "writes failed after the limit was lifted");
    CheckAgainst(**e, ledger, log, p, "after the limit");
    std::printf("file size limit: %d writes failed, %d succeeded\n", ledger.failed, ledger.succeeded);
    (*e)->Close();
  });
  EXPECT_EQ(problems, "");
}

// A private tmpfs of 64 KiB, mounted in a mount namespace of the child's
// own; skipped where the process may not mount.
TEST(WriteFaultTest, FullFileSystemFailsWritesUntilSpaceReturns) {
  const std::string mnt = test::NewTempDir();
  fs::create_directories(mnt);
  const std::string problems = RunInChild([&](Problems* p) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
      p->text = "skip: cannot mount a tmpfs here";
      return;
    }
    // Ballast takes most of the space, so that removing it gives room back.
    test::WriteFile(mnt + "/ballast", std::string(24 * 1024, 'b'));
    const std::string dir = mnt + "/db";
    const std::string log = dir + "/values.data";
    auto e = NewEngine(dir);
    if (!e.ok()) return p->Expect(false, "open: " + e.status().message());
    Ledger ledger;
    uint64_t ci = 1;
    int i = 0;
    while (ledger.failed == 0 && i < 1000) {
      const std::string key = KeyOf(i);
      ledger.Set(**e, key, ValueOf(key, i, 900), ci++);
      ++i;
    }
    p->Expect(ledger.failed == 1, "the file system never filled up");
    p->Expect(ledger.first_error == "write " + log + ": no space left on device",
              "error text: " + ledger.first_error);
    Burst(**e, &ledger, 1000, 40, &ci);
    CheckAgainst(**e, ledger, log, p, "while full");

    fs::remove(mnt + "/ballast");
    const int failed_before = ledger.failed;
    Burst(**e, &ledger, 2000, 15, &ci);
    p->Expect(ledger.failed == failed_before, "writes failed after space returned");
    CheckAgainst(**e, ledger, log, p, "after space returned");
    std::printf("full file system: %d writes failed, %d succeeded\n", ledger.failed,
                ledger.succeeded);
    (*e)->Close();
    ::umount(mnt.c_str());
  });
  if (problems.rfind("skip:", 0) == 0) GTEST_SKIP() << problems;
  EXPECT_EQ(problems, "");
}

// A value record damaged on disk under a running engine (its cached copy
// dropped): rows without a value condition show the key with an empty
// value, conditions that read the value skip the key, a key lookup gives no
// row, and Get names the damaged offset.
TEST(ReadFaultTest, DamagedValueUnderARunningEngine) {
  const std::string dir = test::NewTempDir();
  auto opened = NewEngine(dir);
  ASSERT_TRUE(opened.ok());
  Engine& e = **opened;
  ASSERT_TRUE(e.Set("a.1", "apple pie", 10).ok());
  ASSERT_TRUE(e.Set("a.2", "apple tart", 11).ok());
  ASSERT_TRUE(e.Set("a.3", "pear tart", 12).ok());
  auto entry = e.Get("a.2");
  ASSERT_TRUE(entry.ok() && entry->has_value());
  const int64_t offset = (*entry)->Entry.ValueOffset;

  // Change one byte of the value, behind the engine's back.
  const int fd = ::open((dir + "/values.data").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const char x = 'X';
  ASSERT_EQ(::pwrite(fd, &x, 1, offset + static_cast<int64_t>(HeaderSize) + 4), 1);
  ::close(fd);
  e.DebugClearAuxiliary();

  auto rows = [&e](const std::string& sql) {
    auto r = e.Query(sql);
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() ? *r : std::vector<QueryResult>{};
  };
  EXPECT_EQ(rows("key like \"a.*\""),
            (std::vector<QueryResult>{{"a.1", "apple pie", 10}, {"a.2", "", 11}, {"a.3", "pear tart", 12}}));
  EXPECT_EQ(rows("CommitIndex >= 11"),
            (std::vector<QueryResult>{{"a.2", "", 11}, {"a.3", "pear tart", 12}}));
  EXPECT_EQ(rows("value like \"*tart*\""), (std::vector<QueryResult>{{"a.3", "pear tart", 12}}));
  EXPECT_EQ(rows("key like \"a.*\" value like \"apple*\""),
            (std::vector<QueryResult>{{"a.1", "apple pie", 10}}));
  EXPECT_EQ(rows("key = \"a.2\""), std::vector<QueryResult>{});
  auto count = e.Count("key like \"a.*\" value like \"*\"");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
  auto got = e.Get("a.2");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "data corruption detected at offset " + std::to_string(offset));
  e.Close();
}

// A record of another key, intact and of the same length, written over a
// key's record behind the engine's back, as a second writer with its own
// append offset would: the key's reads report corruption and never give
// the other key's value. Values small enough to be read in one piece and
// large enough to be read in two, keys of the same and of another length.
TEST(ReadFaultTest, RecordOfAnotherKeyAtAnEntrysOffsetIsNeverItsValue) {
  struct Case {
    std::size_t value_size;
    const char* other_key;
  };
  const Case cases[] = {{10, "user:9"}, {10, "u:9"},    {200, "user:9"},
                        {200, "u:9"},   {3000, "user:9"}, {3000, "u:9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value_size) + " " + c.other_key);
    const std::string dir = test::NewTempDir();
    auto opened = NewEngine(dir);
    ASSERT_TRUE(opened.ok());
    Engine& e = **opened;
    const std::string mine(c.value_size, 'm');
    const std::string theirs(c.value_size + 6 - std::strlen(c.other_key), 't');
    ASSERT_TRUE(e.Set("user:1", mine, 1).ok());
    ASSERT_TRUE(e.Set("user:2", "second", 2).ok());
    const std::string intruder = test::EncodeRecord(RecordTypePut, c.other_key, theirs, 7);
    ASSERT_EQ(intruder.size(), HeaderSize + 6 + mine.size());
    const int fd = ::open((dir + "/values.data").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, intruder.data(), intruder.size(), 0),
              static_cast<ssize_t>(intruder.size()));
    ::close(fd);
    e.DebugClearAuxiliary();
    const std::string log = test::ReadFile(dir + "/values.data");

    auto got = e.Get("user:1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "data corruption detected at offset 0");
    auto rows = e.Query("key like \"user:*\"");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, (std::vector<QueryResult>{{"user:1", "", 1}, {"user:2", "second", 2}}));
    EXPECT_EQ(*e.Query("key = \"user:1\""), std::vector<QueryResult>{});
    EXPECT_EQ(*e.Count("key like \"user:1*\" value like \"*\""), 0);
    Status compacted = e.Compact();
    EXPECT_EQ(compacted.message(),
              "read value of key \"user:1\": data corruption detected at offset 0");
    EXPECT_EQ(test::ReadFile(dir + "/values.data"), log);
    e.Close();
  }
}

}  // namespace
}  // namespace db
