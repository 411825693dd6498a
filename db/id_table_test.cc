#include "db/id_table.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "util/hash.h"

namespace db {
namespace {

// Thousands of ids go in (through many growths), every third comes out
// (each erase shifting the ids after it in their probe runs back), and new
// ones take the freed places: every lookup must find exactly the live ids.
// The ids are spread as the cases say: dense ones leave most of a slot's
// bits to the hash, spread ones make the table take bits from the hash for
// them, up to ids that need all 32 and leave it none.
TEST(IdTableTest, FindsExactlyTheLiveIdsThroughGrowthsAndErases) {
  const struct {
    const char* name;
    uint32_t stride;
    uint32_t first;
  } kCases[] = {
      {"dense", 1, 0},
      {"spread past the capacity's bits", 1009, 5},
      {"up to the largest id", 1, IdTable::kNone - 40000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    constexpr uint32_t kIds = 20000;
    std::unordered_map<uint32_t, std::string> bytes;
    IdTable table;
    table.SetHashOf(
        [](const void* d, uint32_t id) {
          return HashBytes(static_cast<const std::unordered_map<uint32_t, std::string>*>(d)->at(id));
        },
        &bytes);
    auto find = [&](const std::string& s) {
      return table.Find(HashBytes(s), [&](uint32_t id) { return bytes.at(id) == s; });
    };
    auto id_of = [&](uint32_t i) { return c.first + i * c.stride; };
    auto put = [&](uint32_t i, const std::string& s) {
      bytes[id_of(i)] = s;
      table.InsertNew(id_of(i), HashBytes(s));
    };
    for (uint32_t i = 0; i < kIds; ++i) put(i, "key:" + std::to_string(i));
    for (uint32_t i = 0; i < kIds; i += 3) table.Erase(id_of(i), HashBytes(bytes[id_of(i)]));
    for (uint32_t i = 0; i < kIds; ++i) {
      ASSERT_EQ(find("key:" + std::to_string(i)), i % 3 == 0 ? IdTable::kNone : id_of(i)) << i;
    }
    // Freed ids come back under new bytes, and the table grows again.
    for (uint32_t i = 0; i < kIds; i += 3) put(i, "new:" + std::to_string(i));
    for (uint32_t i = kIds; i < 2 * kIds; ++i) put(i, "more:" + std::to_string(i));
    EXPECT_EQ(table.size(), 2 * kIds);
    for (uint32_t i = 0; i < 2 * kIds; ++i) ASSERT_EQ(find(bytes[id_of(i)]), id_of(i)) << i;
    EXPECT_EQ(find("key:0"), IdTable::kNone);
    EXPECT_EQ(find("absent"), IdTable::kNone);
  }
}

}  // namespace
}  // namespace db
