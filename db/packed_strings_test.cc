#include "db/packed_strings.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace db {
namespace {

// Strings of the sizes each case names are appended and read back (a
// string's start comes from the sizes before it in its group of 24, so
// every place in a group and every size class around the long form is
// covered), then written over in place and read again, then swapped into
// a second set and read there. Walks from several places give the strings
// from there on.
TEST(PackedStringsTest, GivesBackEveryStringAppended) {
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;  // repeated until there are count
    std::size_t count;
  } kCases[] = {
      {"empty strings", {0}, 50},
      {"one string", {7}, 1},
      {"a group and one", {5, 1, 0, 12}, 25},
      {"largest short sizes", {254, 253, 254}, 60},
      {"long at a group's start", {255, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 72},
      {"long in a group's middle", {3, 9, 256, 0, 70000, 2}, 100},
      {"random short", {}, 5000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(static_cast<uint32_t>(c.count));
    std::vector<std::string> model;
    PackedStrings strings;
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::size_t size = c.sizes.empty() ? rng() % 40 : c.sizes[i % c.sizes.size()];
      std::string s(size, '\0');
      for (char& ch : s) ch = static_cast<char>('a' + rng() % 26);
      strings.Append(s);
      model.push_back(s);
    }
    auto check = [&](const PackedStrings& got) {
      ASSERT_EQ(got.size(), model.size());
      for (std::size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(got[static_cast<uint32_t>(i)], model[i]) << i;
      }
    };
    check(strings);
    // A walk from any place gives the strings from there on.
    for (uint32_t first : {0u, 1u, 23u, 24u, 25u, static_cast<uint32_t>(c.count) - 1}) {
      if (first >= model.size()) continue;
      uint32_t next = first;
      strings.ForEachFrom(first, [&](uint32_t i, std::string_view s) {
        ASSERT_EQ(i, next);
        ASSERT_EQ(s, model[i]) << i;
        ++next;
      });
      EXPECT_EQ(next, model.size()) << "from " << first;
    }
    for (std::size_t i = 0; i < model.size(); i += 3) {
      for (char& ch : model[i]) ch = static_cast<char>('A' + rng() % 26);
      strings.Overwrite(static_cast<uint32_t>(i), model[i]);
    }
    check(strings);
    PackedStrings moved;
    moved.swap(strings);
    check(moved);
    EXPECT_EQ(strings.size(), 0u);
  }
}

}  // namespace
}  // namespace db
