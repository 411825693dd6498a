#include "db/record_format.h"

#include <libdeflate.h>

namespace db {

// libdeflate stays out of the header: it is a private dependency of the
// library, and its CRC-32 equals zlib's crc32(crc, data, n).
uint32_t ExtendCrc(uint32_t crc, const char* data, std::size_t n) {
  return libdeflate_crc32(crc, data, n);
}

}  // namespace db
