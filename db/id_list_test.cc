#include "db/id_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace db {
namespace {

std::vector<uint32_t> Range(uint32_t from, uint32_t n, uint32_t step) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < n; ++i) ids.push_back(from + i * step);
  return ids;
}

// Lists of each form and size around the block boundaries decode to their
// ids, answer each id and its neighbours, and intersect as sets do.
TEST(IdListTest, EveryFormDecodesAndAnswersItsIds) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
    bool bitmap;
  };
  const Case cases[] = {
      {"one id", {7}, false},
      {"id 0", {0}, false},
      {"high ids", {UINT32_MAX - 300, UINT32_MAX - 1}, false},
      {"dense run", Range(1000, 500, 1), true},
      {"one block of gaps", Range(5, kIdListBlockIds, 40), false},
      {"a block and one", Range(5, kIdListBlockIds + 1, 40), false},
      {"several blocks", Range(3, 5 * kIdListBlockIds + 17, 97), false},
      {"wide gaps", Range(1, 300, 1u << 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    PutIdList(c.ids.data(), c.ids.size(), &bytes);
    IdCursor cursor(bytes);
    EXPECT_EQ(cursor.count(), c.ids.size());
    std::vector<uint32_t> all;
    cursor.AppendAll(&all);
    EXPECT_EQ(all, c.ids);
    // The form chosen shows in the head's low bit.
    EXPECT_EQ((static_cast<uint8_t>(bytes[0]) & 1) != 0, c.bitmap);
    IdCursor ascending(bytes);
    for (uint32_t id : c.ids) {
      EXPECT_TRUE(ascending.Holds(id)) << id;
      EXPECT_TRUE(IdCursor(bytes).HoldsOnce(id)) << id;
      if (id + 1 != 0 && !std::binary_search(c.ids.begin(), c.ids.end(), id + 1)) {
        EXPECT_FALSE(IdCursor(bytes).HoldsOnce(id + 1)) << id + 1;
        EXPECT_FALSE(IdCursor(bytes).Holds(id + 1)) << id + 1;
      }
    }
    // Every other id and a few misses, against both ways of intersecting
    // (a short probe list is asked id by id, a long one merged).
    for (const std::size_t stride : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
      std::vector<uint32_t> probe;
      for (std::size_t i = 0; i < c.ids.size(); i += stride) {
        if (c.ids[i] > 0) probe.push_back(c.ids[i] - 1);
        probe.push_back(c.ids[i]);
      }
      std::sort(probe.begin(), probe.end());
      probe.erase(std::unique(probe.begin(), probe.end()), probe.end());
      std::vector<uint32_t> got = probe;
      IdCursor(bytes).Intersect(&got);
      std::vector<uint32_t> expected;
      std::set_intersection(probe.begin(), probe.end(), c.ids.begin(), c.ids.end(),
                            std::back_inserter(expected));
      EXPECT_EQ(got, expected) << "stride " << stride;
    }
  }
}

}  // namespace
}  // namespace db
