#include "db/trigram_index.h"

#include <algorithm>
#include <cassert>

namespace db {

void TrigramIndex::Add(uint32_t id, std::string_view token) {
  if (token.size() < 3) return;
  scratch_.clear();
  for (std::size_t i = 0; i + 3 <= token.size(); ++i) scratch_.push_back(Code(token.data() + i));
  std::sort(scratch_.begin(), scratch_.end());
  scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
  for (uint32_t code : scratch_) {
    std::vector<uint32_t>& list = lists_[code];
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
        auto it = lists_.find(Code(pattern.data() + j));
        // A trigram that no token holds: no token can match.
        if (it == lists_.end()) return true;
        lists.push_back(&it->second);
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
  for (std::size_t l = 1; l < lists.size() && !ids->empty(); ++l) {
    const std::vector<uint32_t>& list = *lists[l];
    auto from = list.begin();
    std::size_t kept = 0;
    for (uint32_t id : *ids) {
      from = std::lower_bound(from, list.end(), id);
      if (from == list.end()) break;
      if (*from == id) (*ids)[kept++] = id;
    }
    ids->resize(kept);
  }
  return true;
}

void TrigramIndex::Renumber(const std::vector<uint32_t>& remap) {
  for (auto it = lists_.begin(); it != lists_.end();) {
    std::vector<uint32_t>& list = it->second;
    std::size_t kept = 0;
    for (uint32_t id : list) {
      const uint32_t new_id = remap[id];
      if (new_id != kDropped) list[kept++] = new_id;
    }
    list.resize(kept);
    if (list.empty()) {
      it = lists_.erase(it);
    } else {
      list.shrink_to_fit();
      ++it;
    }
  }
}

std::size_t TrigramIndex::ApproximateMemoryUsage() const {
  // A map node holds the next pointer and the key with its list.
  std::size_t bytes =
      lists_.bucket_count() * sizeof(void*) +
      lists_.size() * (sizeof(void*) + sizeof(std::pair<const uint32_t, std::vector<uint32_t>>));
  for (const auto& [code, list] : lists_) bytes += list.capacity() * sizeof(uint32_t);
  return bytes + scratch_.capacity() * sizeof(uint32_t);
}

}  // namespace db
