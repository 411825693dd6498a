// The hashes of the engine's open-addressing tables: one for byte strings
// (key segments, tokens, keys) and one for integers (ids, offsets, trigram
// codes). Both are pure functions of their input, the same in every run and
// every process, and may be called from any thread.
#ifndef QUILLON_UTIL_HASH_H_
#define QUILLON_UTIL_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace db {

namespace hash_internal {

__extension__ using Uint128 = unsigned __int128;

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The high and low halves of a 64 x 64-bit product folded together: every
// output bit depends on every bit of both inputs.
inline uint64_t Mix(uint64_t a, uint64_t b) {
  const Uint128 product = static_cast<Uint128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t kSeed0 = 0xa0761d6478bd642fULL;
constexpr uint64_t kSeed1 = 0xe7037ed1a0b428dbULL;
constexpr uint64_t kSeed2 = 0x8ebc6af09c88c6e3ULL;

}  // namespace hash_internal

// A 32-bit hash of a byte string whose bits are all well mixed, so that a
// table may use its top bits, its bottom bits or the whole of it. Strings of
// up to 16 bytes (most segments, tokens and keys) cost two loads, which
// overlap when shorter, and two multiplies; longer ones 16 bytes per
// multiply. Fixed-size loads read the tail: a copy of a variable length
// would be a call, and its bytes would then be read back through a stalled
// store.
inline uint32_t HashBytes(std::string_view s) {
  using namespace hash_internal;
  const char* p = s.data();
  const std::size_t n = s.size();
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t seed = kSeed0;
  if (n <= 16) {
    if (n >= 8) {
      a = Load64(p);
      b = Load64(p + n - 8);
    } else if (n >= 4) {
      a = Load32(p);
      b = Load32(p + n - 4);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
          (static_cast<uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    std::size_t i = 0;
    for (; i + 16 < n; i += 16) seed = Mix(Load64(p + i) ^ kSeed1, Load64(p + i + 8) ^ seed);
    a = Load64(p + n - 16);
    b = Load64(p + n - 8);
  }
  const uint64_t h = Mix(a ^ kSeed1, b ^ seed ^ n);
  return static_cast<uint32_t>(Mix(h ^ kSeed2, kSeed1) >> 32);
}

// Fibonacci hashing: x times 2^64 divided by the golden ratio. Only the top
// bits of the product are well mixed, so a table of 2^k slots takes the top
// k (HashInteger(x) >> (64 - k)); dense, sequential integers such as the
// ids a dictionary hands out then spread evenly over the slots.
constexpr uint64_t HashInteger(uint64_t x) { return x * 0x9E3779B97F4A7C15ull; }

}  // namespace db

#endif  // QUILLON_UTIL_HASH_H_
