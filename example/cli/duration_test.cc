/*
 * Checks the text of FormatDuration with a table of nanosecond counts around the unit changes,
 * then the micro sign byte by byte.
 */
#include "example/cli/duration.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"

namespace cli {
namespace {

TEST(FormatDurationTest, PicksUnitAndDropsTrailingZeros) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kMinute = 60 * kSecond;
  constexpr int64_t kHour = 60 * kMinute;
  // Pairs such as 999 and 1'000 sit on both sides of a unit change, and 1'000'001 needs its zeros
  // after the point. The int64_t minimum has no positive counterpart, so its text ends one
  // nanosecond above the maximum's.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1'000, "1\u00B5s"},
      {1'500, "1.5\u00B5s"},
      {1'001, "1.001\u00B5s"},
      {999'999, "999.999\u00B5s"},
      {1'000'000, "1ms"},
      {1'532'000, "1.532ms"},
      {1'234'567, "1.234567ms"},
      {1'000'001, "1.000001ms"},
      {999'999'999, "999.999999ms"},
      {kSecond, "1s"},
      {2'500'000'000, "2.5s"},
      {kSecond + 1, "1.000000001s"},
      {59 * kSecond + 999'999'999, "59.999999999s"},
      {kMinute, "1m0s"},
      {kMinute + 500'000'000, "1m0.5s"},
      {59 * kMinute + 59 * kSecond, "59m59s"},
      {kHour, "1h0m0s"},
      {kHour + 2 * kMinute + 3 * kSecond + 500'000'000, "1h2m3.5s"},
      {kHour + 1, "1h0m0.000000001s"},
      {100 * kHour, "100h0m0s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {-1'500, "-1.5\u00B5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(c.ns)), c.text) << c.ns << " ns";
  }
}

TEST(FormatDurationTest, MicroSignIsTwoByteUtf8) {
  EXPECT_EQ(FormatDuration(std::chrono::microseconds(3)), "3\xC2\xB5s");
}

}  // namespace
}  // namespace cli
