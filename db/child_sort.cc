#include "db/child_sort.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

namespace db {

namespace {

// Tables with at least this many children are sorted by several threads;
// below it starting threads costs more than it saves.
constexpr std::size_t kParallelSortMin = 1 << 16;
constexpr unsigned kMaxSortThreads = 8;

// A child with its segment's first 16 bytes as a big-endian number, padded
// with zero bytes. Comparing two such numbers orders two segments exactly
// as their bytes do unless the numbers are equal; only then are the nodes
// read. Sorting these records touches no node, where sorting the child
// pointers would miss the cache on nearly every comparison.
struct SortRecord {
  uint64_t high;
  uint64_t low;
  segmentNode* node;
};

uint64_t BigEndianWord(std::string_view bytes) {
  unsigned char buffer[8] = {0};
  std::memcpy(buffer, bytes.data(), std::min<std::size_t>(bytes.size(), 8));
  uint64_t word = 0;
  for (unsigned char b : buffer) word = (word << 8) | b;
  return word;
}

void FillSortKey(SortRecord* record) {
  const std::string_view segment = record->node->segment();
  record->high = BigEndianWord(segment);
  record->low = segment.size() > 8 ? BigEndianWord(segment.substr(8)) : 0;
}

bool RecordLess(const SortRecord& a, const SortRecord& b) {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  return a.node->segment() < b.node->segment();
}

// Fills the keys of records [begin, end) and sorts them. The nodes are
// fetched ahead of use, so that their cache misses overlap.
void FillAndSort(SortRecord* begin, SortRecord* end) {
  constexpr std::ptrdiff_t kAhead = 16;
  const std::ptrdiff_t n = end - begin;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(begin[i + kAhead].node + 1);
    FillSortKey(begin + i);
  }
  std::sort(begin, end, RecordLess);
}

// Runs task(0) .. task(count - 1), task(0) on this thread and each other
// one on a thread of its own; a task whose thread cannot be started runs
// here instead.
void RunParallel(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> here = {0};
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(task, i);
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  for (std::size_t i : here) task(i);
  for (std::thread& thread : threads) thread.join();
}

// Writes the merge of the sorted runs [begins[r], ends[r]) to the blocks,
// from position out on.
void MergeRunsInto(std::vector<const SortRecord*> begins, const std::vector<const SortRecord*>& ends,
                   std::size_t out, std::vector<ChildBlock*>* blocks) {
  for (;;) {
    std::size_t best = begins.size();
    for (std::size_t r = 0; r < begins.size(); ++r) {
      if (begins[r] != ends[r] && (best == begins.size() || RecordLess(*begins[r], *begins[best]))) {
        best = r;
      }
    }
    if (best == begins.size()) return;
    (*blocks)[out / kBlockCapacity]->items[out % kBlockCapacity] = begins[best]->node;
    ++begins[best];
    ++out;
  }
}

}  // namespace

// A large table is sorted by parts threads: each gathers the children of
// one range of slots and sorts them, then each merges one range of segments
// of all those runs into the blocks. Segments are distinct, so the order
// does not depend on the threads.
void SortIntoBlocks(const HashedChildren& table, std::vector<ChildBlock*>* blocks) {
  assert(blocks->empty());
  const std::size_t n = table.count;
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts =
      n >= kParallelSortMin ? std::min(hardware, kMaxSortThreads) : 1;

  // Runs: the children of slots [slot_bounds[t], slot_bounds[t + 1]) at
  // records [run_bounds[t], run_bounds[t + 1]).
  std::vector<std::size_t> slot_bounds(parts + 1);
  for (std::size_t t = 0; t <= parts; ++t) slot_bounds[t] = table.capacity * t / parts;
  std::vector<std::size_t> run_bounds(parts + 1, 0);
  auto count_run = [&](std::size_t t) {
    std::size_t count = 0;
    for (std::size_t i = slot_bounds[t]; i < slot_bounds[t + 1]; ++i) {
      count += table.slots[i].node() != nullptr;
    }
    run_bounds[t + 1] = count;
  };
  RunParallel(parts, count_run);
  for (std::size_t t = 0; t < parts; ++t) run_bounds[t + 1] += run_bounds[t];
  assert(run_bounds[parts] == n);
  std::unique_ptr<SortRecord[]> records(new SortRecord[n]);
  auto sort_run = [&](std::size_t t) {
    SortRecord* at = records.get() + run_bounds[t];
    for (std::size_t i = slot_bounds[t]; i < slot_bounds[t + 1]; ++i) {
      if (segmentNode* node = table.slots[i].node()) *at++ = {0, 0, node};
    }
    FillAndSort(records.get() + run_bounds[t], at);
  };
  RunParallel(parts, sort_run);

  blocks->reserve((n + kBlockCapacity - 1) / kBlockCapacity);
  for (std::size_t at = 0; at < n; at += kBlockCapacity) {
    auto* block = new ChildBlock;
    block->count = std::min(kBlockCapacity, n - at);
    blocks->push_back(block);
  }

  // Splitters cut the merged order into parts slices of about equal size:
  // every parts-th of a sample taken at even steps through every run.
  std::vector<SortRecord> samples;
  for (std::size_t t = 0; t < parts; ++t) {
    const std::size_t length = run_bounds[t + 1] - run_bounds[t];
    for (std::size_t j = 1; j < parts && length > 0; ++j) {
      samples.push_back(records[run_bounds[t] + length * j / parts]);
    }
  }
  std::sort(samples.begin(), samples.end(), RecordLess);
  std::vector<SortRecord> splitters;
  for (std::size_t j = 1; j < parts && !samples.empty(); ++j) {
    splitters.push_back(samples[samples.size() * j / parts]);
  }
  const std::size_t slices = splitters.size() + 1;
  // cuts[s][t]: where slice s begins in run t.
  std::vector<std::vector<const SortRecord*>> cuts(slices + 1,
                                                   std::vector<const SortRecord*>(parts));
  for (std::size_t t = 0; t < parts; ++t) {
    const SortRecord* run_begin = records.get() + run_bounds[t];
    const SortRecord* run_end = records.get() + run_bounds[t + 1];
    cuts[0][t] = run_begin;
    cuts[slices][t] = run_end;
    for (std::size_t s = 1; s < slices; ++s) {
      cuts[s][t] = std::lower_bound(run_begin, run_end, splitters[s - 1], RecordLess);
    }
  }
  std::vector<std::size_t> out(slices + 1, 0);
  for (std::size_t s = 0; s < slices; ++s) {
    out[s + 1] = out[s];
    for (std::size_t t = 0; t < parts; ++t) {
      out[s + 1] += static_cast<std::size_t>(cuts[s + 1][t] - cuts[s][t]);
    }
  }
  RunParallel(slices, [&](std::size_t s) { MergeRunsInto(cuts[s], cuts[s + 1], out[s], blocks); });
  for (ChildBlock* block : *blocks) RefreshFirstKey(block);
}

}  // namespace db
