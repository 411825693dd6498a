// g++ 12 reports a false maybe-uninitialized inside std::function when
// <regex> is built with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "example/cli/sample_data.h"

#include <regex>
#include <set>
#include <string>

#include "gtest/gtest.h"

namespace cli {
namespace {

// The value a key's prefix calls for, with the record's own index in it.
std::regex ValuePattern(const std::string& prefix, int i) {
  const std::string n = std::to_string(i);
  if (prefix == "user")
    return std::regex("name=User" + n + ";role=(admin|editor|viewer|guest);active=true");
  if (prefix == "product") {
    // The price pattern accepts 0 to 999 without leading zeros, so 0 and 415 match but 007 and
    // 1000 do not.
    return std::regex("title=Item" + n + ";price=(0|[1-9][0-9]{0,2});desc=" +
                      "(Great|Awesome|Standard|Basic|Premium) (Widget|Tool|Gadget|Device)");
  }
  if (prefix == "log")
    return std::regex("level=(INFO|WARN|ERROR|DEBUG);msg=Something happened at " + n);
  // Any prefix not handled above is held to the config format; the test's final check of the
  // prefix set catches an unexpected name.
  return std::regex("setting=" + n + ";enabled=(true|false)");
}

TEST(SampleDataTest, RecordsFollowTheirPrefixFormatAndCoverEveryChoice) {
  // The fixed seed makes the coverage checks below repeatable from run to run.
  SampleData samples(7);
  std::set<std::string> prefixes, values_seen;
  // With four equally likely prefixes, about 1,000 records fall to each, and each of the five
  // adjectives is expected about 200 times.
  for (int i = 0; i < 4000; ++i) {
    const SampleRecord record = samples.Record(i);
    const std::size_t colon = record.key.find(':');
    ASSERT_NE(colon, std::string::npos) << record.key;
    const std::string prefix = record.key.substr(0, colon);
    ASSERT_EQ(record.key.substr(colon + 1), std::to_string(i));
    ASSERT_TRUE(std::regex_match(record.value, ValuePattern(prefix, i))) << record.value;
    prefixes.insert(prefix);
    // Collect each drawn word so that every list element is seen.
    static const std::regex kDrawn("role=(\\w+)|level=(\\w+)|desc=(\\w+) (\\w+)|enabled=(\\w+)");
    // A role, level or enabled value fills one group, a description two: "desc=Basic Tool" fills
    // groups 3 and 4. Groups of the alternatives not taken stay unmatched and are skipped.
    for (std::sregex_iterator m(record.value.begin(), record.value.end(), kDrawn), end; m != end;
         ++m) {
      // Group 0 is the whole match, so counting starts at 1.
      for (std::size_t g = 1; g < m->size(); ++g) {
        if ((*m)[g].matched) values_seen.insert((*m)[g].str());
      }
    }
  }
  EXPECT_EQ(prefixes, (std::set<std::string>{"config", "log", "product", "user"}));
  // Roles, levels, adjectives, nouns and the two booleans share no word, so one set of 19 entries
  // proves that each was drawn.
  EXPECT_EQ(values_seen.size(), 4u + 4u + 5u + 4u + 2u);
}

std::string Joined(const SampleRecord& record) { return record.key + "=" + record.value + "\n"; }

// Single records can coincide by chance, so 100 from each default-constructed source are joined
// and compared as a whole.
TEST(SampleDataTest, RunsDrawDifferentSequences) {
  SampleData a, b;
  std::string first, second;
  for (int i = 0; i < 100; ++i) {
    first += Joined(a.Record(i));
    second += Joined(b.Record(i));
  }
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace cli
