// The byte layout of one value log record, and its checksum.
//
//   bytes 0..3    CRC-32 (IEEE, as zlib computes it) of bytes 4 to the end
//   byte  4       record type (RecordTypePut, RecordTypeDelete, or other)
//   bytes 5..6    key length K
//   bytes 7..10   value length V
//   bytes 11..18  commit index
//   then K key bytes and V value bytes, no padding, no terminators; all
//   integers little-endian.
//
// Pure functions on caller-owned memory: no allocation, no state, safe to
// call from any thread. The encoders are inline because the scan and the
// reads decode one header per record.
#ifndef QUILLON_DB_RECORD_FORMAT_H_
#define QUILLON_DB_RECORD_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/types.h"

namespace db {

static_assert(HeaderSize == 4 + 1 + 2 + 4 + 8, "record header layout");

// The largest key and value a record's length fields can describe.
constexpr std::size_t kMaxKeySize = 65535;
constexpr uint64_t kMaxValueSize = 4294967295u;

// Stores the low `width` bytes of v at dst, little-endian.
inline void PutFixed(char* dst, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) dst[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Loads `width` little-endian bytes from src.
inline uint64_t GetFixed(const char* src, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t{static_cast<unsigned char>(src[i])} << (8 * i);
  return v;
}

// Appends the low `width` bytes of v to out, little-endian.
inline void AppendFixed(std::string* out, uint64_t v, int width) {
  char buf[8];
  PutFixed(buf, v, width);
  out->append(buf, static_cast<std::size_t>(width));
}

// Reads little-endian fields and runs of bytes off the front of in, for
// saved bytes that may be short: once a read finds too few bytes left, ok
// turns false and that read and every later one give 0 or an empty view.
struct FixedReader {
  std::string_view in;
  std::size_t at = 0;
  bool ok = true;

  uint64_t Fixed(int width) {
    if (!ok || in.size() - at < static_cast<std::size_t>(width)) {
      ok = false;
      return 0;
    }
    const uint64_t v = GetFixed(in.data() + at, width);
    at += static_cast<std::size_t>(width);
    return v;
  }
  std::string_view Text(uint64_t n) {
    if (!ok || in.size() - at < n) {
      ok = false;
      return {};
    }
    const std::string_view v = in.substr(at, n);
    at += n;
    return v;
  }
};

// The CRC-32 (IEEE) of n bytes at data, continued from crc (0 for the first
// piece), so that a record can be checked in pieces.
uint32_t ExtendCrc(uint32_t crc, const char* data, std::size_t n);

// The fields of a record header.
struct Header {
  uint32_t checksum;
  uint8_t type;
  uint32_t key_size;
  uint32_t value_size;
  uint64_t commit_index;
};

// Decodes the HeaderSize bytes at h. Any bytes decode: the lengths are not
// checked against anything here.
inline Header DecodeHeader(const char* h) {
  return Header{static_cast<uint32_t>(GetFixed(h, 4)), static_cast<uint8_t>(h[4]),
                static_cast<uint32_t>(GetFixed(h + 5, 2)),
                static_cast<uint32_t>(GetFixed(h + 7, 4)), GetFixed(h + 11, 8)};
}

// Writes the header for a body of key_size + value_size bytes into the
// HeaderSize bytes at h, checksum left at zero: the caller stores it with
// PutFixed(h, crc, 4) once the body is in place. The sizes must fit
// kMaxKeySize and kMaxValueSize.
inline void EncodeHeader(char* h, uint8_t type, std::size_t key_size, std::size_t value_size,
                         uint64_t commit_index) {
  PutFixed(h, 0, 4);
  h[4] = static_cast<char>(type);
  PutFixed(h + 5, key_size, 2);
  PutFixed(h + 7, value_size, 4);
  PutFixed(h + 11, commit_index, 8);
}

// The last record of a snapshot, which says the snapshot is complete: type
// RecordTypeSnapshotEnd, an empty key, commit index 0, and a value of 16
// bytes, the number of records before it (bytes 0..7) and their length in
// bytes (bytes 8..15), which is also the marker's own offset. A replay
// ignores it like any type but put and delete.
inline constexpr uint8_t RecordTypeSnapshotEnd = 0xF0;
inline constexpr std::size_t kSnapshotEndValueSize = 16;
inline constexpr std::size_t kSnapshotEndSize = HeaderSize + kSnapshotEndValueSize;
static_assert(kSnapshotEndSize == 35, "snapshot end marker layout");

struct SnapshotEnd {
  uint64_t records = 0;
  uint64_t bytes = 0;
};

// The value of the end marker for e.
inline void EncodeSnapshotEndValue(char* value, const SnapshotEnd& e) {
  PutFixed(value, e.records, 8);
  PutFixed(value + 8, e.bytes, 8);
}

// Decodes the kSnapshotEndSize bytes at r as an end marker. False when they
// are no intact marker record (wrong type, lengths or checksum).
inline bool DecodeSnapshotEnd(const char* r, SnapshotEnd* e) {
  const Header h = DecodeHeader(r);
  if (h.type != RecordTypeSnapshotEnd || h.key_size != 0 ||
      h.value_size != kSnapshotEndValueSize || h.commit_index != 0 ||
      ExtendCrc(0, r + 4, kSnapshotEndSize - 4) != h.checksum) {
    return false;
  }
  e->records = GetFixed(r + HeaderSize, 8);
  e->bytes = GetFixed(r + HeaderSize + 8, 8);
  return true;
}

}  // namespace db

#endif  // QUILLON_DB_RECORD_FORMAT_H_
