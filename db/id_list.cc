/*
 * Encodes an ascending id list as gap blocks with skips in one pass, works out what a bitmap would
 * take, and appends only the smaller form.
 */
#include "db/id_list.h"

namespace db {

void PutIdList(const uint32_t* ids, std::size_t n, std::string* out) {
  const uint32_t first = ids[0];
  const uint32_t last = ids[n - 1];
  // For ids 1000 to 1499 this is 2 + 499 / 8 + 1 = 65 bytes; on a tie the gap form is kept.
  const std::size_t bitmap_bytes = VarintSize(first) + (last - first) / 8 + 1;
  std::string data;
  std::string skips;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kIdListBlockIds != 0) {
      PutVarint(&data, ids[i] - ids[i - 1]);
    } else if (i == 0) {
      PutVarint(&data, first);
    } else {
      AppendFixed(&skips, ids[i], 4);
      // No gap of the block is written yet, so data.size() is where its gaps will start.
      AppendFixed(&skips, data.size(), 4);
    }
  }
  const std::size_t skip_count = skips.size() / kIdListSkipBytes;
  const bool bitmap =
      bitmap_bytes < VarintSize(static_cast<uint32_t>(skip_count)) + skips.size() + data.size();
  PutVarint(out, static_cast<uint32_t>(n << 1 | (bitmap ? 1 : 0)));
  if (bitmap) {
    PutVarint(out, first);
    const std::size_t at = out->size();
    out->resize(at + (last - first) / 8 + 1, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      const uint32_t bit = ids[i] - first;
      (*out)[at + bit / 8] = static_cast<char>((*out)[at + bit / 8] | (1 << (bit % 8)));
    }
    return;
  }
  PutVarint(out, static_cast<uint32_t>(skip_count));
  out->append(skips);
  out->append(data);
}

}  // namespace db
