// LogMap: a read-only shared memory map of the value log, so that reading a
// record costs no system call.
//
// The map covers the file from offset 0. Reads use the newest mapping for
// offsets below MappedSize(), a length that the file is known to hold: it
// only grows through CoverLocked and Raise and is lowered, with
// LowerLocked, before the owner cuts the file. Each new mapping is twice
// the size of the file it covers, so that appends seldom outgrow it; older
// mappings are kept until UnmapAll, so a reader that still holds one never
// touches an unmapped page.
//
// Thread-safety: Read, Raise and MappedSize may run on any thread at any
// time before UnmapAll. CoverLocked and LowerLocked need mutex() held; the
// owner holds it also across cutting the file, so no mapping is made of a
// file that is being cut. The descriptor passed in stays the caller's.
//
// The map is guarded against the file being shortened behind its owner's
// back (another process cutting it), when touching a page past the new end
// raises SIGBUS. For that, the first mapping installs, once per process, a
// SIGBUS handler (SA_SIGINFO | SA_ONSTACK, empty mask). A thread marks the
// copy it makes from the map; a fault inside a marked copy jumps back out
// of it and Read returns false. A fault anywhere else goes to the handler
// that was installed before (or the default action, which ends the
// process), so the rest of the program sees SIGBUS as it did without us.
// The handler is never removed.
#ifndef QUILLON_DB_LOG_MAP_H_
#define QUILLON_DB_LOG_MAP_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace db {

class LogMap {
 public:
  LogMap() = default;
  ~LogMap() { UnmapAll(); }
  LogMap(const LogMap&) = delete;
  LogMap& operator=(const LogMap&) = delete;

  // Copies the value of the record at off out of the map into *value and
  // checks the record's checksum and, when key is given, that the record
  // holds *key; false when the record does not lie wholly below
  // MappedSize(), fails a check or its pages are gone.
  bool Read(int64_t off, const std::string_view* key, std::string* value) const;

  // Read for the n (at most kMaxBatch) records at offsets[i], each holding
  // keys[i], under one guard for the whole batch, as a long scan reads
  // them: the records are copied into *buffer (its capacity reused from
  // call to call) and values[i] views record i's value there. read[i] is
  // false where Read would have returned false; when a page of the map is
  // gone, every read[i] is.
  static constexpr std::size_t kMaxBatch = 64;
  void ReadBatch(const int64_t* offsets, const std::string_view* keys, std::size_t n,
                 std::string* buffer, std::string_view* values, bool* read) const;

  // Asks the processor to start loading the first bytes of the record at
  // off, so that a Read of it a little later does not wait for memory.
  // Only a hint: it never faults, reads nothing and changes nothing.
  void Prefetch(int64_t off) const {
    if (off < 0 || static_cast<uint64_t>(off) >= MappedSize()) return;
    const char* record = mapping_.load(std::memory_order_acquire)->base + off;
    // Every line that Read's first copy, of up to 128 bytes, touches: three
    // unless off falls on a line's start.
    __builtin_prefetch(record);
    __builtin_prefetch(record + 64);
    __builtin_prefetch(record + 127);
  }

  // Under mutex(): makes MappedSize() size, the length the file fd holds
  // now (as its owner counts it), mapping the file anew when size outgrew
  // the newest mapping; when that mmap fails the size stays within the
  // mapping there is.
  void CoverLocked(int fd, uint64_t size);

  // After a successful write that ends at end: lets reads use the map up
  // to there, as far as the newest mapping reaches (beyond it, the next
  // CoverLocked maps more).
  void Raise(uint64_t end);

  // Under mutex(), before the file is cut to size: reads stay below it.
  void LowerLocked(uint64_t size);

  // Removes every mapping; later reads find no map. Takes mutex().
  void UnmapAll();

  uint64_t MappedSize() const { return mappedSize_.load(std::memory_order_acquire); }

  std::mutex& mutex() { return mu_; }

 private:
  // One mapping of the file from offset 0, capacity bytes long; its pages
  // past the end of the file are never read.
  struct Mapping {
    const char* base;
    uint64_t capacity;
  };

  std::atomic<const Mapping*> mapping_{nullptr};  // the newest mapping
  std::atomic<uint64_t> mappedSize_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Mapping>> mappings_;  // guarded by mu_
};

}  // namespace db

#endif  // QUILLON_DB_LOG_MAP_H_
