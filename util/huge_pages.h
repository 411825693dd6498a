// Memory for large arrays that are read at random places: the key index's
// hash tables and node slabs, the value index's dictionaries. With 4 KiB
// pages nearly every probe of an array of many megabytes would also miss
// the TLB; an array of at least kHugePageBytes is therefore mapped on its
// own, rounded up to whole huge pages and aligned to one, and asks the
// kernel to back it with huge pages (madvise MADV_HUGEPAGE, which the
// default "madvise" mode of transparent huge pages needs). Being mapped on
// its own, it goes back to the system as soon as it is freed, where a heap
// block would stay resident in the heap. Smaller arrays come from the
// ordinary heap.
//
// The functions keep no state and may be called from any thread.
#ifndef QUILLON_UTIL_HUGE_PAGES_H_
#define QUILLON_UTIL_HUGE_PAGES_H_

#include <cstddef>
#include <new>
#include <vector>

namespace db {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// bytes of memory, huge-page aligned and advised when bytes is at least
// kHugePageBytes; nullptr when memory runs out. The caller owns it and
// gives it back with FreeLarge and the same bytes. The memory is not
// cleared (a mapped array starts zeroed, a heap one does not).
void* AllocateLarge(std::size_t bytes) noexcept;
void FreeLarge(void* memory, std::size_t bytes) noexcept;

// Makes memory (from AllocateLarge with old_bytes, or nullptr with 0) hold
// new_bytes (more than old_bytes), keeping its first old_bytes bytes, and
// returns where it now stands; nullptr, with memory as it was, when memory
// runs out. A mapped array grows by moving its pages to a larger mapping
// (mremap), which copies nothing: an array of hundreds of megabytes that
// doubles needs no second copy of itself for a moment, as a copy into a
// new array would (that moment was the peak of an open).
void* GrowLarge(void* memory, std::size_t old_bytes, std::size_t new_bytes) noexcept;

// A standard allocator over AllocateLarge, for containers that grow into
// large arrays; it throws std::bad_alloc when memory runs out.
template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT: conversion is the point

  T* allocate(std::size_t n) {
    void* memory = AllocateLarge(n * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* p, std::size_t n) { FreeLarge(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

// A container for the value index's id tables, which reach tens of
// megabytes and are read at random places (its growable arrays are
// HugeArrays, util/huge_array.h).
template <typename T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace db

#endif  // QUILLON_UTIL_HUGE_PAGES_H_
