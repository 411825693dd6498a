// Removes the directories a test made with NewTempDir once it has passed,
// so that repeated runs do not fill the disk (one run of the engine tests
// writes several hundred MB); a failed test keeps them for inspection, and
// QUILLON_KEEP_TEST_DIRS keeps them all.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace db::test {
namespace {

class TempDirCleanup : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { first_ = TempDirsMade().size(); }

  void OnTestEnd(const testing::TestInfo& info) override {
    const std::vector<std::string>& made = TempDirsMade();
    const std::size_t end = made.size();
    if (info.result() == nullptr || info.result()->Failed()) return;
    for (std::size_t i = first_; i < end; ++i) {
      std::error_code ec;
      std::filesystem::remove_all(made[i], ec);  // best effort: a test's leftovers
    }
  }

 private:
  std::size_t first_ = 0;
};

// Registered before main runs the tests; gtest owns the listener.
const bool registered = [] {
  const char* keep = std::getenv("QUILLON_KEEP_TEST_DIRS");
  if (keep == nullptr || *keep == '\0') {
    testing::UnitTest::GetInstance()->listeners().Append(new TempDirCleanup);
  }
  return true;
}();

}  // namespace
}  // namespace db::test
