#include "util/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace db {

namespace {

constexpr std::size_t RoundUp(std::size_t n) {
  return (n + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
}

}  // namespace

void* AllocateLarge(std::size_t bytes) noexcept {
  if (bytes < kHugePageBytes) return std::malloc(bytes);
  // Map a huge page more than needed and trim it to a huge-page-aligned
  // range, which the kernel can then back with huge pages.
  const std::size_t size = RoundUp(bytes);
  if (size < bytes || size + kHugePageBytes < size) return nullptr;
  void* mapped = ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = RoundUp(start);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const uintptr_t tail = start + size + kHugePageBytes - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
  // A hint: memory the kernel cannot back so stays as usable as any other.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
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
