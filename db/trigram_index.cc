#include "db/trigram_index.h"

#include <algorithm>
#include <cassert>

namespace db {

const std::vector<uint32_t>* TrigramIndex::Find(uint32_t code) const {
  if (slots_.empty()) return nullptr;
  const uint32_t mask = static_cast<uint32_t>(slots_.size()) - 1;
  for (uint32_t i = Slot(code);; i = (i + 1) & mask) {
    if (slots_[i].list == kNoList) return nullptr;
    if (slots_[i].code == code) return &lists_[slots_[i].list];
  }
}

std::vector<uint32_t>& TrigramIndex::FindOrAdd(uint32_t code) {
  // Grow at a load of a half: the table is small and looked up very often.
  if ((lists_.size() + 1) * 2 > slots_.size()) {
    std::vector<DirSlot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), DirSlot{0, kNoList});
    const uint32_t mask = static_cast<uint32_t>(slots_.size()) - 1;
    for (const DirSlot& slot : old) {
      if (slot.list == kNoList) continue;
      uint32_t i = Slot(slot.code);
      while (slots_[i].list != kNoList) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }
  const uint32_t mask = static_cast<uint32_t>(slots_.size()) - 1;
  uint32_t i = Slot(code);
  for (; slots_[i].list != kNoList; i = (i + 1) & mask) {
    if (slots_[i].code == code) return lists_[slots_[i].list];
  }
  slots_[i] = DirSlot{code, static_cast<uint32_t>(lists_.size())};
  return lists_.emplace_back();
}

void TrigramIndex::Add(uint32_t id, std::string_view token) {
  for (std::size_t i = 0; i + 3 <= token.size(); ++i) {
    std::vector<uint32_t>& list = FindOrAdd(Code(token.data() + i));
    // A trigram that stands twice in the token was listed at its first
    // place: lists grow in id order, so it is the list's last id.
    if (!list.empty() && list.back() == id) continue;
    assert(list.empty() || list.back() < id);
    list.push_back(id);
  }
}

bool TrigramIndex::Candidates(std::string_view pattern, std::vector<uint32_t>* ids) const {
  ids->clear();
  std::vector<const std::vector<uint32_t>*> lists;
  bool has_run = false;
  std::size_t run_start = 0;
  for (std::size_t i = 0; i <= pattern.size(); ++i) {
    if (i < pattern.size() && pattern[i] != '*' && pattern[i] != '?') continue;
    // pattern[run_start, i) is a literal run.
    if (i - run_start >= 3) {
      has_run = true;
      for (std::size_t j = run_start; j + 3 <= i; ++j) {
        const std::vector<uint32_t>* list = Find(Code(pattern.data() + j));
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
  *ids = *lists[0];
  // Each further list is at least as long as the candidates, often far
  // longer, so the candidates are looked up in it rather than merged with it.
  // The candidates ascend, so each search gallops forward from where the
  // last one ended (steps of 1, 2, 4, ... then a binary search of the last
  // step): the probes stay near each other in memory instead of halving a
  // list of a quarter million ids from its far end every time.
  for (std::size_t l = 1; l < lists.size() && !ids->empty(); ++l) {
    const std::vector<uint32_t>& list = *lists[l];
    const uint32_t* from = list.data();
    const uint32_t* const end = list.data() + list.size();
    std::size_t kept = 0;
    for (uint32_t id : *ids) {
      std::size_t step = 1;
      const uint32_t* low = from;
      while (low + step < end && low[step] < id) {
        low += step;
        step *= 2;
      }
      from = std::lower_bound(low, std::min(low + step + 1, end), id);
      if (from == end) break;
      if (*from == id) (*ids)[kept++] = id;
    }
    ids->resize(kept);
  }
  return true;
}

void TrigramIndex::Renumber(const std::vector<uint32_t>& remap) {
  for (std::vector<uint32_t>& list : lists_) {
    std::size_t kept = 0;
    for (uint32_t id : list) {
      const uint32_t new_id = remap[id];
      if (new_id != kDropped) list[kept++] = new_id;
    }
    list.resize(kept);
    list.shrink_to_fit();
  }
}

std::size_t TrigramIndex::ApproximateMemoryUsage() const {
  std::size_t bytes = slots_.capacity() * sizeof(DirSlot) +
                      lists_.capacity() * sizeof(std::vector<uint32_t>);
  for (const std::vector<uint32_t>& list : lists_) bytes += list.capacity() * sizeof(uint32_t);
  return bytes;
}

}  // namespace db
