#include "db/trigram_index.h"

#include <algorithm>
#include <cassert>

namespace db {

void TrigramIndex::IdList::Append(uint32_t id) {
  uint32_t gap = id - last_;
  last_ = id;
  if ((count_++ % kBlockIds) == 0) {
    skips_.push_back(Skip{id, static_cast<uint32_t>(gaps_.size())});
    return;
  }
  while (gap >= 0x80) {
    gaps_.push_back(static_cast<uint8_t>(gap | 0x80));
    gap >>= 7;
  }
  gaps_.push_back(static_cast<uint8_t>(gap));
}

uint32_t TrigramIndex::IdList::DecodeBlock(std::size_t b, uint32_t* out) const {
  const uint32_t n = BlockSize(b);
  const uint8_t* p = gaps_.data() + skips_[b].offset;
  uint32_t id = skips_[b].first;
  out[0] = id;
  for (uint32_t i = 1; i < n; ++i) {
    uint32_t gap = 0;
    int shift = 0;
    uint8_t byte;
    do {
      byte = *p++;
      gap |= static_cast<uint32_t>(byte & 0x7f) << shift;
      shift += 7;
    } while ((byte & 0x80) != 0);
    id += gap;
    out[i] = id;
  }
  return n;
}

void TrigramIndex::IdList::DecodeAll(std::vector<uint32_t>* out) const {
  uint32_t block[kBlockIds];
  out->reserve(out->size() + count_);
  for (std::size_t b = 0; b < skips_.size(); ++b) {
    const uint32_t n = DecodeBlock(b, block);
    out->insert(out->end(), block, block + n);
  }
}

void TrigramIndex::IdList::Intersect(std::vector<uint32_t>* ids) const {
  if (count_ == 0) {
    ids->clear();
    return;
  }
  // The candidates ascend, so each search gallops forward over the skips
  // from the block where the last one ended (steps of 1, 2, 4, ... then a
  // binary search of the last step) and decodes a block only when it gets
  // there: the probes stay near each other in memory instead of halving a
  // list of a quarter million ids from its far end every time.
  const std::size_t blocks = skips_.size();
  uint32_t decoded[kBlockIds];
  uint32_t decoded_size = 0;
  std::size_t decoded_block = blocks;  // none yet
  uint32_t at = 0;
  std::size_t block = 0;
  std::size_t kept = 0;
  for (uint32_t id : *ids) {
    if (id > last_) break;
    if (id < skips_[block].first) continue;  // below the list's first id
    std::size_t low = block;
    std::size_t step = 1;
    while (low + step < blocks && skips_[low + step].first <= id) {
      low += step;
      step *= 2;
    }
    const auto past =
        std::upper_bound(skips_.begin() + static_cast<std::ptrdiff_t>(low + 1),
                         skips_.begin() + static_cast<std::ptrdiff_t>(std::min(low + step, blocks)),
                         id, [](uint32_t v, const Skip& s) { return v < s.first; });
    block = static_cast<std::size_t>(past - skips_.begin()) - 1;
    if (block != decoded_block) {
      decoded_size = DecodeBlock(block, decoded);
      decoded_block = block;
      at = 0;
    }
    while (at < decoded_size && decoded[at] < id) ++at;
    if (at < decoded_size && decoded[at] == id) (*ids)[kept++] = id;
  }
  ids->resize(kept);
}

void TrigramIndex::IdList::Renumber(const std::vector<uint32_t>& remap) {
  std::vector<uint32_t> ids;
  DecodeAll(&ids);
  *this = IdList();
  for (uint32_t id : ids) {
    const uint32_t new_id = remap[id];
    if (new_id != kDropped) Append(new_id);
  }
  gaps_.shrink_to_fit();
  skips_.shrink_to_fit();
}

const TrigramIndex::IdList* TrigramIndex::Find(uint32_t code) const {
  if (slots_.empty()) return nullptr;
  const DirSlot& slot = slots_[Dir::Probe(slots_.data(), slots_.size(),
                                          HomeOf(code, slots_.size()),
                                          [code](const DirSlot& s) { return s.code == code; })];
  return slot.list == kNoList ? nullptr : &lists_[slot.list];
}

TrigramIndex::IdList& TrigramIndex::FindOrAdd(uint32_t code) {
  // Grow at a load of a half: the table is small and looked up very often.
  if ((lists_.size() + 1) * 2 > slots_.size()) {
    std::vector<DirSlot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), DirSlot{0, kNoList});
    Dir::MoveAll(old.data(), old.size(), slots_.data(), slots_.size());
  }
  DirSlot& slot = slots_[Dir::Probe(slots_.data(), slots_.size(), HomeOf(code, slots_.size()),
                                    [code](const DirSlot& s) { return s.code == code; })];
  if (slot.list != kNoList) return lists_[slot.list];
  slot = DirSlot{code, static_cast<uint32_t>(lists_.size())};
  return lists_.emplace_back();
}

void TrigramIndex::Add(uint32_t id, std::string_view token) {
  for (std::size_t i = 0; i + 3 <= token.size(); ++i) {
    IdList& list = FindOrAdd(Code(token.data() + i));
    // A trigram that stands twice in the token was listed at its first
    // place: lists grow in id order, so it is the list's last id.
    if (!list.empty() && list.back() == id) continue;
    assert(list.empty() || list.back() < id);
    list.Append(id);
  }
}

bool TrigramIndex::Candidates(std::string_view pattern, std::vector<uint32_t>* ids) const {
  ids->clear();
  std::vector<const IdList*> lists;
  bool has_run = false;
  std::size_t run_start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i < pattern.size() && pattern[i] != '*' && pattern[i] != '?') continue;
    // pattern[run_start, i) is a literal run.
    if (i - run_start >= 3) {
      has_run = true;
      for (std::size_t j = run_start; j + 3 <= i; ++j) {
        const IdList* list = Find(Code(pattern.data() + j));
        // A trigram that no token holds: no token can match.
        if (list == nullptr || list->empty()) return true;
        lists.push_back(list);
      }
    }
    run_start = i + 1;
  }
  if (!has_run) return false;

  std::sort(lists.begin(), lists.end(),
            [](const auto* a, const auto* b) { return a->size() < b->size(); });
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  lists[0]->DecodeAll(ids);
  // Each further list is at least as long as the candidates, often far
  // longer, so the candidates are looked up in it rather than merged with it.
  for (std::size_t l = 1; l < lists.size() && !ids->empty(); ++l) lists[l]->Intersect(ids);
  return true;
}

void TrigramIndex::Renumber(const std::vector<uint32_t>& remap) {
  for (IdList& list : lists_) list.Renumber(remap);
}

std::size_t TrigramIndex::ApproximateMemoryUsage() const {
  std::size_t bytes = slots_.capacity() * sizeof(DirSlot) + lists_.capacity() * sizeof(IdList);
  for (const IdList& list : lists_) bytes += list.Bytes();
  return bytes;
}

}  // namespace db
