#include "db/node_arena.h"

#include <cstring>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace db {

namespace {

// The largest slab, one huge page. Nodes are read at random by lookups, and
// with small pages nearly every lookup in a big tree would also miss the
// TLB; slabs of this size are aligned to, and on Linux ask for, huge pages.
constexpr std::size_t kMaxSlabBytes = std::size_t{2} << 20;

char* NewSlab(std::size_t bytes) {
  void* memory = nullptr;
  if (bytes == kMaxSlabBytes) {
    if (posix_memalign(&memory, kMaxSlabBytes, bytes) != 0) memory = nullptr;
#ifdef MADV_HUGEPAGE
    if (memory != nullptr) madvise(memory, bytes, MADV_HUGEPAGE);
#endif
  } else {
    memory = std::malloc(bytes);
  }
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<char*>(memory);
}

}  // namespace

void NodeArena::FreeSlab::operator()(char* slab) const { std::free(slab); }

NodeArena::NodeArena() : next_slab_bytes_(4096) {
  for (void*& head : free_lists_) head = nullptr;
}

NodeArena::~NodeArena() {
  while (large_blocks_ != nullptr) {
    LargeBlock* next = large_blocks_->next;
    ::operator delete(large_blocks_);
    large_blocks_ = next;
  }
}

void* NodeArena::Allocate(std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    bytes_in_use_ += AllocatorChunkBytes(bytes + sizeof(LargeBlock));
    auto* large = static_cast<LargeBlock*>(::operator new(bytes + sizeof(LargeBlock)));
    large->prev = nullptr;
    large->next = large_blocks_;
    if (large_blocks_ != nullptr) large_blocks_->prev = large;
    large_blocks_ = large;
    return large + 1;
  }
  bytes_in_use_ += rounded;
  void*& head = free_lists_[rounded / kGrain];
  if (head != nullptr) {
    void* block = head;
    std::memcpy(&head, block, sizeof(void*));
    return block;
  }
  if (slab_left_ < rounded) {
    // Slabs double up to kMaxSlabBytes, so that small trees stay small. The
    // unused tail of the old slab is given up.
    slabs_.emplace_back(NewSlab(next_slab_bytes_));
    slab_cursor_ = slabs_.back().get();
    slab_left_ = next_slab_bytes_;
    next_slab_bytes_ = std::min(next_slab_bytes_ * 2, kMaxSlabBytes);
  }
  void* block = slab_cursor_;
  slab_cursor_ += rounded;
  slab_left_ -= rounded;
  return block;
}

void NodeArena::Release(void* block, std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    bytes_in_use_ -= AllocatorChunkBytes(bytes + sizeof(LargeBlock));
    LargeBlock* large = static_cast<LargeBlock*>(block) - 1;
    if (large->prev != nullptr) {
      large->prev->next = large->next;
    } else {
      large_blocks_ = large->next;
    }
    if (large->next != nullptr) large->next->prev = large->prev;
    ::operator delete(large);
    return;
  }
  bytes_in_use_ -= rounded;
  // The free list is threaded through the released blocks themselves.
  void*& head = free_lists_[rounded / kGrain];
  std::memcpy(block, &head, sizeof(void*));
  head = block;
}

}  // namespace db
