#include "db/node_arena.h"

#include <cstring>
#include <new>

namespace db {

NodeArena::NodeArena() : next_slab_bytes_(4096) {
  for (void*& head : free_lists_) head = nullptr;
}

NodeArena::~NodeArena() = default;

void* NodeArena::Allocate(std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    bytes_in_use_ += AllocatorChunkBytes(bytes);
    return ::operator new(bytes);
  }
  bytes_in_use_ += rounded;
  void*& head = free_lists_[rounded / kGrain];
  if (head != nullptr) {
    void* block = head;
    std::memcpy(&head, block, sizeof(void*));
    return block;
  }
  if (slab_left_ < rounded) {
    // Slabs double up to 1 MiB, so that small trees stay small. The unused
    // tail of the old slab is given up.
    slabs_.push_back(std::make_unique_for_overwrite<char[]>(next_slab_bytes_));
    slab_cursor_ = slabs_.back().get();
    slab_left_ = next_slab_bytes_;
    next_slab_bytes_ = std::min<std::size_t>(next_slab_bytes_ * 2, 1 << 20);
  }
  void* block = slab_cursor_;
  slab_cursor_ += rounded;
  slab_left_ -= rounded;
  return block;
}

void NodeArena::Release(void* block, std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    bytes_in_use_ -= AllocatorChunkBytes(bytes);
    ::operator delete(block);
    return;
  }
  bytes_in_use_ -= rounded;
  // The free list is threaded through the released blocks themselves.
  void*& head = free_lists_[rounded / kGrain];
  std::memcpy(block, &head, sizeof(void*));
  head = block;
}

}  // namespace db
