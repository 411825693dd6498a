#include "db/write_batch.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "db/engine_errors.h"
#include "db/record_format.h"
#include "db/types.h"

namespace db {

void WriteBatch::Set(std::string_view key, std::string_view value, uint64_t commitIndex) {
  add(RecordTypePut, key, value, commitIndex);
}

void WriteBatch::Delete(std::string_view key, uint64_t commitIndex) {
  add(RecordTypeDelete, key, "", commitIndex);
}

void WriteBatch::Clear() {
  error_ = Status::OK();
  records_.clear();
  entries_.clear();
}

void WriteBatch::add(uint8_t type, std::string_view key, std::string_view value,
                     uint64_t commitIndex) {
  if (!error_.ok()) return;  // the batch is refused already
  // The same limits as a single write, found here so that Write can refuse
  // the whole batch before any of it reaches the log.
  if (key.size() > kMaxKeySize) {
    error_ = Status::InvalidArgument("key too large");
    return;
  }
  if (value.size() > kMaxValueSize) {
    error_ = Status::InvalidArgument("value too large");
    return;
  }
  const std::size_t start = records_.size();
  const std::size_t len = HeaderSize + key.size() + value.size();
  try {
    // Grown by doubling: reserving one more each time would copy the whole
    // vector on every add, quadratic in the batch's length.
    if (entries_.size() == entries_.capacity())
      entries_.reserve(std::max<std::size_t>(16, 2 * entries_.size()));
    records_.resize(start + len);
  } catch (const std::exception&) {  // bad_alloc, or a length past max_size
    records_.resize(start);
    error_ = OutOfMemory();
    return;
  }
  char* buf = records_.data() + start;
  EncodeHeader(buf, type, key.size(), value.size(), commitIndex);
  if (!key.empty()) std::memcpy(buf + HeaderSize, key.data(), key.size());
  if (!value.empty()) std::memcpy(buf + HeaderSize + key.size(), value.data(), value.size());
  PutFixed(buf, ExtendCrc(0, buf + 4, len - 4), 4);
  entries_.push_back(Entry{start, static_cast<uint32_t>(key.size()),
                           static_cast<uint32_t>(value.size()), commitIndex, type});
}

}  // namespace db
