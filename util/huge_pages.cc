#include "util/huge_pages.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace db {

void* AllocateLarge(std::size_t bytes) noexcept {
  if (bytes < kHugePageBytes) return std::malloc(bytes);
  void* memory = nullptr;
  if (posix_memalign(&memory, kHugePageBytes, bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
  // Only whole huge pages can be backed by one; the advice is a hint, and
  // memory that cannot be backed so stays as usable as any other.
  madvise(memory, bytes / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);
#endif
  return memory;
}

}  // namespace db
