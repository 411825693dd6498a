// The console's text for an elapsed time: the largest fitting unit with only
// the decimals that carry information, e.g. 0s, 850ns, 1.5µs, 1.234567ms,
// 2.5s, 1m0s, 1h2m3.5s.
#ifndef QUILLON_EXAMPLE_CLI_DURATION_H_
#define QUILLON_EXAMPLE_CLI_DURATION_H_

#include <chrono>
#include <string>

namespace cli {

// Below one second the duration is written in ns (whole), µs (up to 3
// decimals) or ms (up to 6 decimals); from one second on as hours, minutes
// and seconds with up to 9 decimals, where minutes appear once the duration
// reaches a minute and hours once it reaches an hour. Trailing zero
// decimals are dropped, and the decimal point with them. The micro sign is
// U+00B5. Negative durations get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_DURATION_H_
