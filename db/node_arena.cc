/*
 * Serves requests of up to 512 bytes from per-size free lists first and then from the current
 * slab, and passes bigger ones to operator new behind a linked header. Sizes are recomputed from
 * the caller's byte count on both allocation and release, so the two must agree. Reserved blocks
 * start as ordinary allocations, and KeepReserved then turns them into free-list entries or large
 * spares, which TryAllocate looks at before asking for new memory.
 */
#include "db/node_arena.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "util/huge_pages.h"

namespace db {

namespace {

// The largest slab, one huge page: nodes are read at random by lookups, so
// a big tree's slabs sit on huge pages.
constexpr std::size_t kMaxSlabBytes = kHugePageBytes;

bool FitsArenaBits(const void* block) {
  return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) >>
          NodeArena::kArenaAddressBits) == 0;
}

// A slab, or nullptr when memory runs out or its address does not fit.
char* NewSlab(std::size_t bytes) {
  void* memory = AllocateLarge(bytes);
  // The last byte has the highest address, so if it fits, the whole slab does.
  if (memory != nullptr && !FitsArenaBits(static_cast<char*>(memory) + bytes - 1)) {
    FreeLarge(memory, bytes);
    memory = nullptr;
  }
  return static_cast<char*>(memory);
}

}  // namespace

void NodeArena::FreeSlab::operator()(char* slab) const { FreeLarge(slab, bytes); }

NodeArena::NodeArena() : next_slab_bytes_(4096) {
  for (void*& head : free_lists_) head = nullptr;
}

NodeArena::~NodeArena() {
  // Must come before DropSpares: it moves large blocks still under reservation onto the spare
  // list. The slabs go afterwards, when slabs_ is destroyed and its deleters run.
  KeepReserved();
  DropSpares();
  ::operator delete(spare_child_block);
  while (large_blocks_ != nullptr) {
    LargeBlock* next = large_blocks_->next;
    ::operator delete(large_blocks_);
    large_blocks_ = next;
  }
}

void* NodeArena::Allocate(std::size_t bytes) {
  void* block = TryAllocate(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* NodeArena::TryAllocate(std::size_t bytes) {
  // Rounds up to a multiple of 8: 36 becomes 40, which is free list 5.
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    LargeBlock* large = nullptr;
    for (SpareBlock** at = &spare_large_; *at != nullptr; at = &(*at)->next) {
      // Spares match on the exact requested size, not the rounded one, because that size is what
      // Release will be given.
      if ((*at)->bytes == bytes) {
        large = reinterpret_cast<LargeBlock*>(*at);
        *at = (*at)->next;
        break;
      }
    }
    if (large == nullptr) {
      large = static_cast<LargeBlock*>(::operator new(bytes + sizeof(LargeBlock), std::nothrow));
      if (large == nullptr) return nullptr;
      if (!FitsArenaBits(reinterpret_cast<char*>(large) + sizeof(LargeBlock) + bytes - 1)) {
        ::operator delete(large);
        return nullptr;
      }
    }
    // Release and KeepReserved subtract this same expression, so the count balances.
    bytes_in_use_ += AllocatorChunkBytes(bytes + sizeof(LargeBlock));
    large->prev = nullptr;
    large->next = large_blocks_;
    if (large_blocks_ != nullptr) large_blocks_->prev = large;
    large_blocks_ = large;
    return large + 1;
  }
  void*& head = free_lists_[rounded / kGrain];
  if (head != nullptr) {
    bytes_in_use_ += rounded;
    void* block = head;
    // head is a reference into free_lists_, so this copy pops the block by storing its link as the
    // new head.
    std::memcpy(&head, block, sizeof(void*));
    return block;
  }
  if (slab_left_ < rounded) {
    // Slabs double up to kMaxSlabBytes, so that small trees stay small. The
    // unused tail of the old slab is given up.
    if (slabs_.size() == slabs_.capacity()) {
      try {
        // Growing the vector before the slab exists means emplace_back below cannot throw.
        // Capacity goes 16, 32, 64.
        slabs_.reserve(std::max<std::size_t>(16, 2 * slabs_.size()));
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    char* slab = NewSlab(next_slab_bytes_);
    // The old slab's cursor is still untouched here, so smaller requests can go on using its tail
    // after a failure.
    if (slab == nullptr) return nullptr;
    slabs_.emplace_back(slab, FreeSlab{next_slab_bytes_});
    slab_cursor_ = slabs_.back().get();
    slab_left_ = next_slab_bytes_;
    next_slab_bytes_ = std::min(next_slab_bytes_ * 2, kMaxSlabBytes);
  }
  bytes_in_use_ += rounded;
  void* block = slab_cursor_;
  slab_cursor_ += rounded;
  slab_left_ -= rounded;
  return block;
}

bool NodeArena::Reserve(std::size_t bytes) {
  // The block stays allocated until KeepReserved, so repeated reservations of one size take
  // distinct blocks.
  void* block = TryAllocate(bytes);
  if (block == nullptr) return false;
  auto* taken = static_cast<SpareBlock*>(block);
  taken->next = reserving_;
  taken->bytes = bytes;
  reserving_ = taken;
  return true;
}

void NodeArena::KeepReserved() {
  while (reserving_ != nullptr) {
    SpareBlock* block = reserving_;
    // The link is read first because Release overwrites the block's first word with its free-list
    // link.
    reserving_ = block->next;
    const std::size_t bytes = block->bytes;
    const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
    if (rounded <= kMaxPooledBytes) {
      Release(block, bytes);
      continue;
    }
    // Out of the list of blocks in use, onto the spares, under its header.
    LargeBlock* large = reinterpret_cast<LargeBlock*>(block) - 1;
    if (large->prev != nullptr) {
      large->prev->next = large->next;
    } else {
      large_blocks_ = large->next;
    }
    if (large->next != nullptr) large->next->prev = large->prev;
    bytes_in_use_ -= AllocatorChunkBytes(bytes + sizeof(LargeBlock));
    // The spare's fields overlay prev and next, so the block had to be unlinked before they are
    // written.
    auto* spare = reinterpret_cast<SpareBlock*>(large);
    spare->next = spare_large_;
    spare->bytes = bytes;
    spare_large_ = spare;
  }
}

void NodeArena::DropSpares() {
  while (spare_large_ != nullptr) {
    SpareBlock* next = spare_large_->next;
    ::operator delete(spare_large_);
    spare_large_ = next;
  }
}

void NodeArena::Release(void* block, std::size_t bytes) {
  const std::size_t rounded = (bytes + kGrain - 1) & ~(kGrain - 1);
  if (rounded > kMaxPooledBytes) {
    bytes_in_use_ -= AllocatorChunkBytes(bytes + sizeof(LargeBlock));
    // Steps back over the header that TryAllocate skipped when it returned large + 1.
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
