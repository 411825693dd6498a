#include "util/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace db {

namespace {

constexpr std::size_t RoundUp(std::size_t n) {
  return (n + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

// A huge-page-aligned range of size bytes (a multiple of kHugePageBytes),
// mapped with prot and flags beside MAP_PRIVATE | MAP_ANONYMOUS; nullptr
// when there is none. A huge page more than needed is mapped and trimmed
// to the aligned part.
void* MapAligned(std::size_t size, int prot, int flags) {
  if (size + kHugePageBytes < size) return nullptr;
  void* mapped =
      ::mmap(nullptr, size + kHugePageBytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = RoundUp(start);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const uintptr_t tail = start + size + kHugePageBytes - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  return reinterpret_cast<void*>(aligned);
}

void AdviseHugePages(void* memory, std::size_t size) {
#ifdef MADV_HUGEPAGE
  // A hint: memory the kernel cannot back so stays as usable as any other.
  ::madvise(memory, size, MADV_HUGEPAGE);
#endif
}

}  // namespace

void* AllocateLarge(std::size_t bytes) noexcept {
  if (bytes < kHugePageBytes) return std::malloc(bytes);
  // Aligned, so that the kernel can back the range with huge pages.
  const std::size_t size = RoundUp(bytes);
  if (size < bytes) return nullptr;
  void* memory = MapAligned(size, PROT_READ | PROT_WRITE, 0);
  if (memory != nullptr) AdviseHugePages(memory, size);
  return memory;
}

void* GrowLarge(void* memory, std::size_t old_bytes, std::size_t new_bytes) noexcept {
  if (memory == nullptr) return AllocateLarge(new_bytes);
  if (new_bytes < kHugePageBytes) return std::realloc(memory, new_bytes);
  if (old_bytes < kHugePageBytes) {
    void* grown = AllocateLarge(new_bytes);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, memory, old_bytes);
    std::free(memory);
    return grown;
  }
  const std::size_t old_size = RoundUp(old_bytes);
  const std::size_t new_size = RoundUp(new_bytes);
  if (new_size < new_bytes) return nullptr;
  if (new_size == old_size) return memory;
  // In place when the addresses after the mapping are free; else the pages
  // move to an aligned range reserved for them, where huge pages stay
  // whole.
  void* grown = ::mremap(memory, old_size, new_size, 0);
  if (grown == MAP_FAILED) {
    void* target = MapAligned(new_size, PROT_NONE, MAP_NORESERVE);
    if (target == nullptr) return nullptr;
    grown = ::mremap(memory, old_size, new_size, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (grown == MAP_FAILED) {
      ::munmap(target, new_size);
      return nullptr;
    }
  }
  AdviseHugePages(grown, new_size);
  return grown;
}

void FreeLarge(void* memory, std::size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (bytes < kHugePageBytes) {
    std::free(memory);
  } else {
    ::munmap(memory, RoundUp(bytes));
  }
}

}  // namespace db
