// The sample records that seeding writes: for each i a uniformly drawn
// prefix (user, product, log, config), the key "<prefix>:<i>" and a value in
// that prefix's format, for example
//   user:3      name=User3;role=admin;active=true
//   product:7   title=Item7;price=415;desc=Basic Tool
//   log:12      level=WARN;msg=Something happened at 12
//   config:40   setting=40;enabled=false
// The draws of one record are made in a fixed order: the prefix, then the
// value's own draws in the order of its format's arguments.
#ifndef QUILLON_EXAMPLE_CLI_SAMPLE_DATA_H_
#define QUILLON_EXAMPLE_CLI_SAMPLE_DATA_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace cli {

struct SampleRecord {
  std::string key;
  std::string value;
};

// Not thread-safe; the console uses one from its single thread.
class SampleData {
 public:
  // Draws from a source seeded differently on each run.
  SampleData();
  // Draws from a source with a fixed seed, for reproducible sequences.
  explicit SampleData(uint64_t seed);

  // The record for index i.
  SampleRecord Record(int i);

  // A user role: admin, editor, viewer or guest.
  std::string randomRole();
  // A log level: INFO, WARN, ERROR or DEBUG.
  std::string randomLevel();
  // A product description "<adjective> <noun>", the adjective drawn first.
  std::string randomDesc();

 private:
  // A uniformly drawn integer in [0, n).
  std::size_t Below(std::size_t n);

  std::mt19937_64 source_;
};

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_SAMPLE_DATA_H_
