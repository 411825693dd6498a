/*
 * Generates pseudo-random sample records from one generator held by each SampleData object. Record
 * draws a prefix and then the words or numbers its value format needs, all through Below, so every
 * draw advances the shared source_ and the result depends on the calls made before it.
 */
#include "example/cli/sample_data.h"

#include <array>
#include <chrono>
#include <string_view>

namespace cli {

namespace {

constexpr std::array<std::string_view, 4> kPrefixes = {"user", "product", "log", "config"};
constexpr std::array<std::string_view, 4> kRoles = {"admin", "editor", "viewer", "guest"};
constexpr std::array<std::string_view, 4> kLevels = {"INFO", "WARN", "ERROR", "DEBUG"};
constexpr std::array<std::string_view, 5> kAdjectives = {"Great", "Awesome", "Standard", "Basic",
                                                         "Premium"};
constexpr std::array<std::string_view, 4> kNouns = {"Widget", "Tool", "Gadget", "Device"};

// std::random_device may be deterministic on some platforms; mixing in the
// clock still makes every run differ.
uint64_t RunSeed() {
  std::random_device device;
  // One half is widened to 64 bits before the shift, so it fills the upper 32 bits while the other
  // fills the lower.
  const uint64_t entropy = (uint64_t{device()} << 32) ^ device();
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return entropy ^ static_cast<uint64_t>(now);
}

}  // namespace

SampleData::SampleData() : source_(RunSeed()) {}

SampleData::SampleData(uint64_t seed) : source_(seed) {}

std::size_t SampleData::Below(std::size_t n) {
  // Both bounds are inclusive: Below(4) gives 0 to 3. n must be at least 1, since 0 - 1 wraps to
  // the largest size_t.
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(source_);
}

std::string SampleData::randomRole() { return std::string(kRoles[Below(kRoles.size())]); }

std::string SampleData::randomLevel() { return std::string(kLevels[Below(kLevels.size())]); }

std::string SampleData::randomDesc() {
  const std::string_view adjective = kAdjectives[Below(kAdjectives.size())];
  const std::string_view noun = kNouns[Below(kNouns.size())];
  std::string desc(adjective);
  desc.push_back(' ');
  desc.append(noun);
  return desc;
}

SampleRecord SampleData::Record(int i) {
  const std::string_view prefix = kPrefixes[Below(kPrefixes.size())];
  const std::string n = std::to_string(i);
  SampleRecord record;
  // The index is part of the key, so different indexes give different keys whichever prefix is
  // drawn.
  record.key = std::string(prefix) + ":" + n;
  if (prefix == "user") {
    record.value = "name=User" + n + ";role=" + randomRole() + ";active=true";
  } else if (prefix == "product") {
    // Drawn in a statement of its own, which fixes the price before the description's draws; the
    // operands of one + expression have no such guaranteed order.
    const std::size_t price = Below(1000);
    record.value = "title=Item" + n + ";price=" + std::to_string(price) + ";desc=" + randomDesc();
  } else if (prefix == "log") {
    record.value = "level=" + randomLevel() + ";msg=Something happened at " + n;
  } else {
    const bool enabled = Below(2) == 1;
    record.value = "setting=" + n + ";enabled=" + (enabled ? "true" : "false");
  }
  return record;
}

}  // namespace cli
