#include "db/id_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/hash.h"

namespace db {
namespace {

// A dictionary of strings by id, whose table keeps a byte of each hash and
// asks the dictionary for the rest when it grows or erases.
struct Dictionary {
  std::vector<std::string> bytes;
  IdTable ids;

  Dictionary() {
    ids.SetHashOf(
        [](const void* d, uint32_t id) {
          return HashBytes(static_cast<const Dictionary*>(d)->bytes[id]);
        },
        this);
  }
  uint32_t Find(const std::string& s) const {
    return ids.Find(HashBytes(s), [&](uint32_t id) { return bytes[id] == s; });
  }
};

// Thousands of ids go in (through many growths), every third comes out
// (each erase shifting the ids after it in their probe runs back), and new
// ones take the freed places: every lookup must find exactly the live ids.
TEST(IdTableTest, FindsExactlyTheLiveIdsThroughGrowthsAndErases) {
  Dictionary d;
  constexpr uint32_t kIds = 20000;
  for (uint32_t id = 0; id < kIds; ++id) {
    d.bytes.push_back("key:" + std::to_string(id));
    d.ids.InsertNew(id, HashBytes(d.bytes[id]));
  }
  for (uint32_t id = 0; id < kIds; id += 3) d.ids.Erase(id, HashBytes(d.bytes[id]));
  for (uint32_t id = 0; id < kIds; ++id) {
    ASSERT_EQ(d.Find(d.bytes[id]), id % 3 == 0 ? IdTable::kNone : id) << d.bytes[id];
  }
  // Freed ids come back under new bytes, and the table grows again.
  for (uint32_t id = 0; id < kIds; id += 3) {
    d.bytes[id] = "new:" + std::to_string(id);
    d.ids.InsertNew(id, HashBytes(d.bytes[id]));
  }
  for (uint32_t id = kIds; id < 2 * kIds; ++id) {
    d.bytes.push_back("more:" + std::to_string(id));
    d.ids.InsertNew(id, HashBytes(d.bytes[id]));
  }
  EXPECT_EQ(d.ids.size(), 2 * kIds);
  for (uint32_t id = 0; id < 2 * kIds; ++id) ASSERT_EQ(d.Find(d.bytes[id]), id) << d.bytes[id];
  EXPECT_EQ(d.Find("key:0"), IdTable::kNone);
  EXPECT_EQ(d.Find("absent"), IdTable::kNone);
}

}  // namespace
}  // namespace db
