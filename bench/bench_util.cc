/*
 * Generates the benchmarks' key/value records from a seeded generator and provides the scratch
 * directories and peak-memory reading that go with them.
 */
#include "bench/bench_util.h"

#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <stdexcept>

namespace db::bench {

std::vector<SampleRecord> MakeSampleRecords(std::size_t n, uint64_t seed) {
  static const char* const kPrefixes[] = {"user", "product", "log", "config"};
  static const char* const kRoles[] = {"admin", "editor", "viewer", "guest"};
  static const char* const kLevels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
  static const char* const kAdjectives[] = {"Great", "Awesome", "Standard", "Basic", "Premium"};
  static const char* const kNouns[] = {"Widget", "Tool", "Gadget", "Device"};
  std::mt19937_64 rng(seed);
  // Gives a uniform integer from 0 to n - 1, so draw(4) indexes a four-entry table. n must be at
  // least 1, since n - 1 would wrap at 0.
  auto draw = [&rng](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };

  std::vector<SampleRecord> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string prefix = kPrefixes[draw(4)];
    std::string value;
    if (prefix == "user") {
      value = "name=User" + std::to_string(i) + ";role=" + kRoles[draw(4)] + ";active=true";
    } else if (prefix == "product") {
      // Each draw is a statement of its own, which fixes their order; inside one expression the
      // order could vary, and any change shifts every later record.
      const uint64_t price = draw(1000);
      const char* adjective = kAdjectives[draw(5)];
      const char* noun = kNouns[draw(4)];
      value = "title=Item" + std::to_string(i) + ";price=" + std::to_string(price) +
              ";desc=" + adjective + " " + noun;
    } else if (prefix == "log") {
      value = std::string("level=") + kLevels[draw(4)] + ";msg=Something happened at " +
              std::to_string(i);
    } else {
      value = "setting=" + std::to_string(i) + ";enabled=" + (draw(2) == 1 ? "true" : "false");
    }
    // The index keeps keys unique though prefixes repeat: i = 0 with prefix user gives key user:0
    // and commit index 1.
    out.push_back({prefix + ":" + std::to_string(i), std::move(value), i + 1});
  }
  return out;
}

std::string NewBenchDir() {
  // mkdtemp overwrites the six X characters in place, so the string must be writable and
  // afterwards holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

void RemoveDir(const std::string& dir) { std::filesystem::remove_all(dir); }

std::size_t PeakRssBytes() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in kibibytes, hence the factor 1024.
  return static_cast<std::size_t>(ru.ru_maxrss) * 1024;
}

}  // namespace db::bench
