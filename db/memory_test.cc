// The engine's memory under load: the value cache's byte budget measured in
// the process's own resident memory, and calls made while allocations fail.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "db/engine.h"
#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db {
namespace {

// Anonymous resident memory of this process in bytes: the heap, without the
// pages of the log's read map, which belong to the file.
std::size_t ResidentAnonymousBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) << 10;
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

// 300 values of 1 MiB, written and read back: without a byte budget the
// cache kept every one of them (300 MiB more resident memory); with a
// budget of 8 MiB the process grows by about that much.
TEST(MemoryTest, LargeValuesKeepTheCacheWithinItsByteBudget) {
  constexpr std::size_t kBudget = 8 << 20;
  constexpr int kValues = 300;
  const std::string dir = test::NewTempDir();
  auto opened = NewEngine(dir, {[](EngineConfig& c) {
                            c.MaxCacheBytes = kBudget;
                            c.EnableValueIndex = false;
                          }});
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Engine& engine = **opened;

  std::string value(1 << 20, 'v');
  const std::size_t before = ResidentAnonymousBytes();
  for (int i = 0; i < kValues; ++i) {
    std::memcpy(value.data(), &i, sizeof(i));
    ASSERT_TRUE(engine.Set("k" + std::to_string(i), value, i).ok());
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kValues; ++i) {
      auto got = engine.Get("k" + std::to_string(i));
      ASSERT_TRUE(got.ok() && got->has_value()) << i;
      int stored;
      std::memcpy(&stored, (*got)->Value.data(), sizeof(stored));
      ASSERT_EQ(stored, i);
    }
  }
  const std::size_t after = ResidentAnonymousBytes();
  const std::size_t growth = after > before ? after - before : 0;
  EXPECT_LT(growth, kBudget + (24 << 20)) << "resident memory grew by " << (growth >> 20)
                                          << " MiB for a cache budget of 8 MiB";
  EXPECT_TRUE(engine.Close().ok());
}

}  // namespace
}  // namespace db
