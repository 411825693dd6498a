// SharedFaultIn: the fresh memory of a large result, faulted in by several
// threads at once before the rows are written to it. First touches of
// fresh memory cost about as much as writing the rows, and one thread
// faulting a few hundred MiB alone would hold up the others.
//
// Pieces are taken from the last to the first, so that a caller that
// meanwhile writes the memory from its start (as a vector makes its new
// elements) meets the faulting threads halfway instead of waiting for them.
//
// Thread-safety: Set runs once, before any thread calls Run (the caller
// hands the object over under its own lock); any number of threads may then
// call Run at once.
#ifndef QUILLON_DB_SHARED_FAULT_IN_H_
#define QUILLON_DB_SHARED_FAULT_IN_H_

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace db {

class SharedFaultIn {
 public:
  // Takes the pages that lie wholly within [from, to): the pages at either
  // end may hold bytes already in use, which must not be touched.
  void Set(const void* from, const void* to) {
    constexpr uintptr_t kPageSize = 4096;
    const uintptr_t page_from =
        (reinterpret_cast<uintptr_t>(from) + kPageSize - 1) & ~(kPageSize - 1);
    const uintptr_t page_to = reinterpret_cast<uintptr_t>(to) & ~(kPageSize - 1);
    begin_ = reinterpret_cast<char*>(page_from);
    end_ = reinterpret_cast<char*>(std::max(page_from, page_to));
  }

  // Faults in pieces of the pages until none is left.
  void Run() {
    const std::size_t pieces = (static_cast<std::size_t>(end_ - begin_) + kPiece - 1) / kPiece;
    for (std::size_t taken; (taken = next_.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      char* begin = begin_ + (pieces - 1 - taken) * kPiece;
      const std::size_t len = std::min(kPiece, static_cast<std::size_t>(end_ - begin));
#ifdef MADV_POPULATE_WRITE
      // Maps the pages writable without writing to them; a kernel without
      // it refuses, and the pages fault when first written.
      ::madvise(begin, len, MADV_POPULATE_WRITE);
#else
      (void)begin;
      (void)len;
#endif
    }
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{2} << 20;

  char* begin_ = nullptr;
  char* end_ = nullptr;
  std::atomic<std::size_t> next_{0};  // pieces taken, from the last
};

}  // namespace db

#endif  // QUILLON_DB_SHARED_FAULT_IN_H_
