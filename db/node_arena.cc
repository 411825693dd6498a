#include "db/node_arena.h"

namespace db {

NodeArena::NodeArena() : next_slab_bytes_(4096) {
  for (void*& head : free_lists_) head = nullptr;
}

NodeArena::~NodeArena() = default;

void NodeArena::NewSlab() {
  // Slabs double up to 1 MiB, so that small trees stay small. A slab is
  // always larger than kMaxPooledBytes, so one suffices for any request.
  slabs_.push_back(std::make_unique_for_overwrite<char[]>(next_slab_bytes_));
  slab_cursor_ = slabs_.back().get();
  slab_left_ = next_slab_bytes_;
  next_slab_bytes_ = std::min<std::size_t>(next_slab_bytes_ * 2, 1 << 20);
}

}  // namespace db
