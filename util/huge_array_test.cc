#include "util/huge_array.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <new>
#include <string>

#include "tests/test_util.h"

namespace db {
namespace {

using test::kSanitized;

std::size_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) << 10;
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// Arrays that grow side by side run into each other's mappings, so their
// pages move as often as they grow in place; both ways keep every element,
// from the heap-backed start through many huge pages.
TEST(HugeArrayTest, ArraysGrowingSideBySideKeepTheirElements) {
  constexpr uint32_t kCount = 3 << 20;  // 12 MiB of each
  HugeArray<uint32_t> ids;
  HugeArray<char> bytes;
  for (uint32_t i = 0; i < kCount; ++i) {
    ids.push_back(i * 7);
    const char c = static_cast<char>('a' + i % 26);
    bytes.append(std::string_view(&c, 1));
  }
  ASSERT_EQ(ids.size(), kCount);
  ASSERT_EQ(bytes.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(ids[i], i * 7) << i;
    ASSERT_EQ(bytes[i], static_cast<char>('a' + i % 26)) << i;
  }
}

// An array just past a doubling: a growth that copied into a new array
// held the old 64 MiB and the new one at once, twice what the array keeps.
TEST(HugeArrayTest, GrowingHoldsNoSecondCopyOfTheArray) {
  if (kSanitized) GTEST_SKIP() << "sanitizers hold memory of their own";
  constexpr std::size_t kCount = (std::size_t{64} << 20) / sizeof(uint64_t) + 1;
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // restarts VmHWM from the present resident size
    clear.close();
    if (!clear) GTEST_SKIP() << "the peak resident size cannot be restarted here";
  }
  const std::size_t before = StatusBytes("VmRSS:");
  HugeArray<uint64_t> values;
  for (std::size_t i = 0; i < kCount; ++i) values.push_back(i);
  const std::size_t peak = StatusBytes("VmHWM:");
  EXPECT_EQ(values[kCount - 1], kCount - 1);
  EXPECT_LT(peak - before, std::size_t{96} << 20)
      << "peak resident memory grew by " << ((peak - before) >> 20) << " MiB for a 64 MiB array";
}

// A growth that memory refuses throws std::bad_alloc and leaves the array
// whole. In a child whose address space is capped.
TEST(HugeArrayTest, RefusedGrowthThrowsAndKeepsTheElements) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space beyond any cap";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HugeArray<uint64_t> values;
    const std::size_t kHeld = (std::size_t{16} << 20) / sizeof(uint64_t);
    for (std::size_t i = 0; i < kHeld; ++i) values.push_back(i);
    rlimit cap{StatusBytes("VmSize:") + (std::size_t{8} << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(10);
    bool refused = false;
    try {
      values.reserve(kHeld * 4);
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    if (!refused) _exit(11);
    if (values.size() != kHeld || values.capacity() < kHeld) _exit(12);
    for (std::size_t i = 0; i < kHeld; ++i) {
      if (values[i] != i) _exit(13);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace db
