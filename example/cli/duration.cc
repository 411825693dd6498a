/*
 * Turns a nanosecond count into short text: FormatDuration takes off the sign and picks the unit
 * by size, and AppendScaled prints the number by integer division, so no digit is lost to
 * floating-point rounding.
 */
#include "example/cli/duration.h"

#include <cstdint>

namespace cli {

namespace {

// Appends "<whole>[.<decimals>]" for value / 10^digits, the decimals without
// trailing zeros.
void AppendScaled(uint64_t value, int digits, std::string* out) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out->append(std::to_string(value / scale));
  uint64_t frac = value % scale;
  if (frac == 0) return;
  // Filled from the right so that leading zeros survive: 1001 at 3 digits leaves frac 1, which
  // becomes 001 and the text 1.001.
  std::string decimals(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    decimals[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  // frac was not zero, so a digit other than 0 remains and the point never stands alone.
  decimals.erase(decimals.find_last_not_of('0') + 1);
  out->push_back('.');
  out->append(decimals);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Unsigned negation keeps the most negative value representable.
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  constexpr uint64_t kMicro = 1000;
  constexpr uint64_t kMilli = 1000 * kMicro;
  constexpr uint64_t kSecond = 1000 * kMilli;
  if (u < kMicro) {
    AppendScaled(u, 0, &out);
    out.append("ns");
  } else if (u < kMilli) {
    AppendScaled(u, 3, &out);
    out.append("\xC2\xB5s");  // U+00B5 MICRO SIGN
  } else if (u < kSecond) {
    AppendScaled(u, 6, &out);
    out.append("ms");
  } else {
    const uint64_t whole_seconds = u / kSecond;
    const uint64_t hours = whole_seconds / 3600;
    const uint64_t minutes = whole_seconds / 60 % 60;
    if (hours > 0) out.append(std::to_string(hours) + "h");
    if (hours > 0 || minutes > 0) out.append(std::to_string(minutes) + "m");
    // Whole minutes are already out: 62.5 s has given 1m, and 2500000000 at 9 digits gives 2.5.
    AppendScaled(whole_seconds % 60 * kSecond + u % kSecond, 9, &out);
    out.push_back('s');
  }
  return out;
}

}  // namespace cli
