#include "db/piece_rows.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "db/parallel_rows.h"
#include "db/record_format.h"
#include "db/value_log.h"

namespace db {

namespace testing_hooks {
std::atomic<int> walks_in_pieces{0};
}  // namespace testing_hooks

namespace {

constexpr std::size_t kBlockRows = ParallelRows::kChunkRows;

}  // namespace

static_assert(kBlockRows * (kMaxKeySize + 1) < (uint64_t{1} << 32),
              "a block's keys fit 32-bit offsets");

struct PieceRows::Block {
  std::vector<WalkedRow> added;
  std::string keys;                      // the added rows' keys back to back
  int64_t first = 0;                     // the number of rows before the block's first
  std::size_t use = 0;                   // its rows that the result takes, the first ones
  ValueCache::BatchInsertion insertion;  // the block's insertions into the value cache
};

struct PieceRows::Piece {
  std::vector<std::unique_ptr<Block>> blocks;
  int64_t rows = 0;
};

PieceRows::PieceRows(Storage* storage, std::size_t pieces, WalkPiece walk, RowTest holds,
                     int64_t needed, int64_t offset)
    : storage_(storage),
      walk_(std::move(walk)),
      holds_(std::move(holds)),
      needed_(needed),
      offset_(offset),
      pieces_(pieces),
      walked_(pieces, false) {}

PieceRows::~PieceRows() {
  // Run joins its workers; this only serves a Run that did not get there:
  // the workers skip what is left and return.
  out_of_memory_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    step_ = 3;
  }
  next_step_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

int64_t PieceRows::Run(std::size_t workers, std::vector<QueryResult>* rows,
                       ValueCache::BatchInsertion* earlier) {
  rows_ = rows;
  testing_hooks::walks_in_pieces.fetch_add(1, std::memory_order_relaxed);
  try {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(false); });
  } catch (const std::system_error&) {
    // No more threads to be had; the ones started and this one do the work.
  } catch (const std::bad_alloc&) {
  }
  work(true);
  for (std::thread& t : workers_) t.join();
  workers_.clear();

  storage_->FinishBatchInsertion(LastPendingInsertion(blocks_, earlier));
  if (out_of_memory_.load(std::memory_order_relaxed)) throw std::bad_alloc();
  return collected_;
}

void PieceRows::work(bool caller) {
  walkPieces();
  endStep(caller, 0);
  // The calling thread makes the rows empty while the others fault in the
  // result's memory from its end.
  if (caller) {
    place();
  } else {
    faultIn();
  }
  endStep(caller, 1);
  buildBlocks();
  endStep(caller, 2);
}

void PieceRows::endStep(bool caller, int step) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!caller) {
    ++arrived_;
    step_done_.notify_one();
    next_step_.wait(lock, [&] { return step_ > step; });
    return;
  }
  step_done_.wait(lock, [&] { return arrived_ == workers_.size(); });
  arrived_ = 0;
  lock.unlock();
  if (step == 0) plan();
  lock.lock();
  step_ = step + 1;
  lock.unlock();
  next_step_.notify_all();
}

void PieceRows::walkPieces() {
  for (std::size_t i; !enough_.load(std::memory_order_relaxed) &&
                      (i = next_piece_.fetch_add(1, std::memory_order_relaxed)) < pieces_.size();) {
    try {
      walkPiece(i);
    } catch (const std::bad_alloc&) {
      out_of_memory_.store(true, std::memory_order_relaxed);
      enough_.store(true, std::memory_order_relaxed);  // the others stop too
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    walked_[i] = true;
    while (counted_ < pieces_.size() && walked_[counted_]) {
      counted_rows_ += pieces_[counted_++].rows;
    }
    if (needed_ > 0 && counted_rows_ >= needed_) enough_.store(true, std::memory_order_relaxed);
  }
}

void PieceRows::walkPiece(std::size_t i) {
  Piece& piece = pieces_[i];
  walk_(i, [&](std::string_view key, const IndexEntry& entry) {
    // Once the pieces before hold enough rows, this one's are not needed.
    if (enough_.load(std::memory_order_relaxed)) return false;
    if (!holds_(key, entry)) return true;
    if (piece.blocks.empty() || piece.blocks.back()->added.size() == kBlockRows) {
      auto block = std::make_unique<Block>();
      block->added.reserve(kBlockRows);
      block->keys.reserve(kBlockRows * 16);
      piece.blocks.push_back(std::move(block));
    }
    Block& block = *piece.blocks.back();
    block.added.push_back(WalkedRow{entry.ValueOffset, entry.CommitIndex,
                                    static_cast<uint32_t>(block.keys.size()),
                                    static_cast<uint32_t>(key.size())});
    block.keys.append(key);
    ++piece.rows;
    return needed_ == 0 || piece.rows < needed_;
  });
}

void PieceRows::plan() {
  if (out_of_memory_.load(std::memory_order_relaxed)) return;
  // The blocks in walk order, up to needed_ rows: pieces past those that
  // hold enough may have been walked in part, and are left out.
  int64_t total = 0;
  try {
    for (const Piece& piece : pieces_) {
      for (const std::unique_ptr<Block>& block : piece.blocks) {
        if (needed_ > 0 && total == needed_) break;
        block->first = total;
        block->use = block->added.size();
        if (needed_ > 0)
          block->use = std::min<std::size_t>(block->use, static_cast<std::size_t>(needed_ - total));
        total += static_cast<int64_t>(block->use);
        blocks_.push_back(block.get());
      }
    }
    collected_ = total;
    const std::size_t kept = total > offset_ ? static_cast<std::size_t>(total - offset_) : 0;
    rows_->reserve(kept);
    // The pages of the rows to come, where they lie wholly within the
    // result's storage.
    fault_in_.Set(rows_->data(), rows_->data() + kept);
  } catch (const std::bad_alloc&) {
    out_of_memory_.store(true, std::memory_order_relaxed);
    blocks_.clear();
  }
}

void PieceRows::faultIn() {
  if (out_of_memory_.load(std::memory_order_relaxed)) return;
  fault_in_.Run();
}

void PieceRows::place() {
  if (out_of_memory_.load(std::memory_order_relaxed)) return;
  // Made empty here, as a vector grows; the room is reserved, so this
  // allocates nothing.
  rows_->resize(collected_ > offset_ ? static_cast<std::size_t>(collected_ - offset_) : 0);
}

void PieceRows::buildBlocks() {
  if (out_of_memory_.load(std::memory_order_relaxed)) return;
  for (std::size_t i; (i = next_block_.fetch_add(1, std::memory_order_relaxed)) < blocks_.size();) {
    try {
      build(blocks_[i]);
    } catch (const std::bad_alloc&) {
      out_of_memory_.store(true, std::memory_order_relaxed);
    }
  }
}

void PieceRows::build(Block* block) {
  ReadWalkedRows(storage_, block->added.data(), block->use, block->keys, &block->insertion,
                 [&](std::size_t begin, std::size_t m, const std::string_view* keys,
                     std::string* values, const bool* read) {
                   // Rows before OFFSET were read as every row is, and are
                   // not kept.
                   for (std::size_t i = 0; i < m; ++i) {
                     const int64_t at = block->first + static_cast<int64_t>(begin + i) - offset_;
                     if (at < 0) continue;
                     QueryResult& row = (*rows_)[static_cast<std::size_t>(at)];
                     row.Key.assign(keys[i]);
                     if (read[i]) row.Value = std::move(values[i]);
                     row.CommitIndex = block->added[begin + i].commit;
                   }
                 });
  // The walk's copy is not needed any more. Freed now, its memory takes
  // the values of the blocks built after it, which would otherwise fault
  // in fresh pages: a result of millions of rows then touches a quarter
  // less new memory, and holds less at its peak.
  std::vector<WalkedRow>().swap(block->added);
  std::string().swap(block->keys);
}

}  // namespace db
