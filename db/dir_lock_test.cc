// One engine per data directory: a second opener, in this process or in
// another one, is refused and touches nothing, and the lock goes with
// Close, with the engine's destruction and with a killed process.
#include "db/dir_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "db/engine.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

namespace fs = std::filesystem;

std::string InUse(const std::string& dir) {
  return "lock " + dir + "/LOCK: the data directory is in use by another engine";
}

std::string ValueOf(int i) { return "value-" + std::to_string(i) + "-" + std::string(40, 'x'); }

// Expects NewEngine(dir) to be refused without writing to the log.
void ExpectRefused(const std::string& dir) {
  const std::string before = test::ReadFile(dir + "/values.data");
  auto second = NewEngine(dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), InUse(dir));
  EXPECT_EQ(test::ReadFile(dir + "/values.data"), before) << "the refused opener wrote";
}

TEST(EngineDirectoryLockTest, SecondEngineInTheSameProcessIsRefusedUntilTheFirstIsGone) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Engine>&)> end;
  };
  const Case cases[] = {
      {"Close", [](std::unique_ptr<Engine>& e) { ASSERT_TRUE(e->Close().ok()); }},
      {"destruction", [](std::unique_ptr<Engine>& e) { e.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::NewTempDir();
    auto opened = NewEngine(dir);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    std::unique_ptr<Engine> first = std::move(*opened);
    ASSERT_TRUE(first->Set("k", "v1", 1).ok());
    ExpectRefused(dir);
    // The first engine goes on as if nothing happened, Compact included.
    ASSERT_TRUE(first->Set("k", "v2", 2).ok());
    ASSERT_TRUE(first->Compact().ok());
    ExpectRefused(dir);

    c.end(first);
    auto again = NewEngine(dir);
    ASSERT_TRUE(again.ok()) << again.status().message();
    auto got = (*again)->Get("k");
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->Value, "v2");
  }
}

TEST(EngineDirectoryLockTest, SameDirectoryUnderAnotherNameIsRefused) {
  const std::string dir = test::NewTempDir();
  auto first = NewEngine(dir);
  ASSERT_TRUE(first.ok());
  const std::string other = dir + "/../" + fs::path(dir).filename().string() + "/.";
  auto second = NewEngine(other);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), InUse(other));
}

// A child process opens the directory, writes, says so on a pipe and waits
// to be killed. While it lives the parent is refused; after SIGKILL (no
// Close, no destructor) the kernel has dropped the lock and the parent
// opens the directory with every write the child made.
TEST(EngineDirectoryLockTest, EngineInAnotherProcessIsRefusedUntilItsHolderIsKilled) {
  constexpr int kRecords = 2000;
  const std::string dir = test::NewTempDir();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto e = NewEngine(dir);
    if (!e.ok()) ::_exit(1);
    for (int i = 0; i < kRecords; ++i) {
      if (!(*e)->Set("w1:" + std::to_string(i), ValueOf(i), static_cast<uint64_t>(i + 1)).ok()) {
        ::_exit(2);
      }
    }
    const char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool child_ready = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (child_ready) ExpectRefused(dir);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(child_ready) << "the child could not open and write, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto e = NewEngine(dir);
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ((*e)->KeyCount(), kRecords);
  for (int i = 0; i < kRecords; i += 97) {
    auto got = (*e)->Get("w1:" + std::to_string(i));
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
    EXPECT_EQ((*got)->Value, ValueOf(i));
  }
}

TEST(DirectoryLockTest, ErrorsNameTheLockFile) {
  const std::string dir = test::NewTempDir();
  {
    // No directory to put the lock file in.
    auto r = LockDirectory(dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "open " + dir + "/LOCK: no such file or directory");
  }
  fs::create_directories(dir);
  auto held = LockDirectory(dir);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(held->held());
  auto refused = LockDirectory(dir);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), InUse(dir));
  // A moved lock is still the one lock; releasing it lets the next one in.
  DirectoryLock moved = std::move(*held);
  EXPECT_FALSE(LockDirectory(dir).ok());
  moved.Release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(LockDirectory(dir).ok());
}

}  // namespace
}  // namespace db
