// What the crash writer stores and reports, shared with the driver that
// checks it: values that spell out their own key and commit index, and the
// lines of the writer's report file.
#ifndef QUILLON_TESTS_CRASH_CRASH_RECORDS_H_
#define QUILLON_TESTS_CRASH_CRASH_RECORDS_H_

#include <cstdint>
#include <string>

namespace crash {

// The value written for key at commit index ci: "<key>|<ci>|" and a filler
// whose length and letters follow from ci. One write in 500 carries a
// filler of 1 MiB, so that a kill can land inside one long write, which
// the kernel then cuts short, leaving a cut record at the end of the log.
inline std::string ValueFor(const std::string& key, uint64_t ci) {
  // A blank every few letters keeps the value's tokens short.
  static const std::string kLetters = "abcdefg hijklmn opqrstu vwxyz";
  std::string value = key + "|" + std::to_string(ci) + "|";
  const std::size_t filler = ci % 500 == 0 ? std::size_t{1} << 20 : (ci * 7919) % 97;
  const std::size_t start = value.size();
  value.resize(start + filler);
  for (std::size_t i = 0; i < filler; ++i) value[start + i] = kLetters[(ci + i) % kLetters.size()];
  return value;
}

// Report lines, one per write(2), each ending in '\n':
//   "I <op> <key> <ci>"         before the write is made (op: P put, D delete)
//   "A <op> <key> <ci> <crc>"   after the engine acknowledged it; crc is the
//                               CRC-32 of the value (0 for a delete); op N
//                               is a delete that found no key and so wrote
//                               nothing
//   "I B <n> {<op> <key> <ci>}" before a batch of n entries is written, its
//                               entries in batch order (op: P or D)
//   "A B <first ci> <n> {<crc>}"  after the engine acknowledged the batch,
//                               one crc per entry as above
// Keys hold no blanks. The entries of a batch have consecutive commit
// indexes, and its first entry is a put, so every batch writes a record.

}  // namespace crash

#endif  // QUILLON_TESTS_CRASH_CRASH_RECORDS_H_
