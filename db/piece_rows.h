// PieceRows: the rows of a long query whose walk is cut into pieces
// (KeyIndex::CutWalk), walked and built on a few threads at once.
//
// ParallelRows moves the building of rows off the walking thread, but the
// walk itself stays on one thread, 30 to 40 ns a row. Here every thread
// walks pieces too. It runs in three steps, each on all threads:
//
//   1. each thread takes the next piece not taken and walks it, copying the
//      key and entry of every row that passes the row test into blocks of
//      up to ParallelRows::kChunkRows rows (the statement's conditions are
//      decided without values, so a walk reads no value);
//   2. once every piece is walked, the number of rows before each block is
//      known: the result is reserved at its final size, and its memory
//      faulted in by the other threads from its end while the calling
//      thread makes its rows, empty, from its start;
//   3. each thread takes the next block and builds its rows straight into
//      their places in the result, reading the values through the value
//      cache, so that no row is moved a second time.
//
// With a LIMIT, a piece stops at OFFSET + LIMIT rows of its own, and no
// piece is taken once the pieces before it hold enough; rows past OFFSET +
// LIMIT are never read. Rows before OFFSET are read (through the cache, as
// every Query row is) but not kept.
//
// Each block's values enter the value cache through a batch insertion of
// its own; the last of them in walk order that holds a value back is
// finished, as in ParallelRows.
//
// Thread safety: a PieceRows belongs to the thread that made it; its
// workers call the piece walk and the row test given, which must be safe
// to call from several threads at once, and the Storage, which is. The
// caller keeps what they read alive (holds the lock that guards the key
// index) until Run returns.
#ifndef QUILLON_DB_PIECE_ROWS_H_
#define QUILLON_DB_PIECE_ROWS_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/segment_tree.h"
#include "db/shared_fault_in.h"
#include "db/types.h"
#include "db/value_cache.h"

namespace db {

class Storage;

class PieceRows {
 public:
  // Walks piece number piece, calling visit for each of its keys in walk
  // order until visit returns false.
  using WalkPiece = std::function<void(std::size_t piece, const VisitCallback& visit)>;
  // Whether the row of key and entry belongs to the result.
  using RowTest = std::function<bool(std::string_view key, const IndexEntry& entry)>;

  // needed: OFFSET + LIMIT, or 0 for every row; offset: OFFSET.
  PieceRows(Storage* storage, std::size_t pieces, WalkPiece walk, RowTest holds, int64_t needed,
            int64_t offset);
  PieceRows(const PieceRows&) = delete;
  PieceRows& operator=(const PieceRows&) = delete;
  ~PieceRows();

  // Walks every piece on the calling thread and up to workers more (as
  // many as can be started; none is fine), and puts the rows after OFFSET
  // (and up to LIMIT) in *rows, which must be empty, in walk order; a row
  // whose value cannot be read has an empty value. Returns the number of
  // rows that passed the test, up to needed. Ends the statement's batch
  // insertion into the value cache: the last block's that holds a value
  // back, else earlier's. Throws std::bad_alloc when memory ran out (*rows
  // then holds no usable result).
  int64_t Run(std::size_t workers, std::vector<QueryResult>* rows,
              ValueCache::BatchInsertion* earlier);

 private:
  struct Block;
  struct Piece;

  // A thread's part of every step, the calling thread's included.
  void work(bool caller);
  // Step 1: walks pieces until none is left (or enough rows are held).
  void walkPieces();
  void walkPiece(std::size_t i);
  // Step 2: faults in pieces of the result's new memory (the workers), or
  // makes the result's rows (the calling thread, place).
  void faultIn();
  // Step 3: builds blocks until none is left.
  void buildBlocks();
  void build(Block* block);
  // Work a step beside the others; the calling thread waits for all, then
  // runs between (on its own) before the next step.
  void endStep(bool caller, int step);
  // The calling thread's work between steps 1 and 2, and its part of
  // step 2.
  void plan();
  void place();

  Storage* const storage_;
  const WalkPiece walk_;
  const RowTest holds_;
  const int64_t needed_;
  const int64_t offset_;
  std::vector<std::thread> workers_;
  std::vector<Piece> pieces_;

  std::mutex mu_;
  std::condition_variable step_done_;  // a thread ended its part of a step
  std::condition_variable next_step_;  // step_ went on
  std::size_t arrived_ = 0;            // workers done with step_
  int step_ = 0;                       // the step threads work on; 3: return
  std::size_t counted_ = 0;            // pieces, from the first, that are walked
  int64_t counted_rows_ = 0;           // the rows they hold
  std::vector<bool> walked_;

  std::atomic<std::size_t> next_piece_{0};
  std::atomic<bool> enough_{false};  // the pieces counted hold needed_ rows
  std::atomic<bool> out_of_memory_{false};

  // Set by plan, then read only.
  std::vector<Block*> blocks_;  // in walk order, up to needed_ rows
  std::vector<QueryResult>* rows_ = nullptr;
  int64_t collected_ = 0;
  SharedFaultIn fault_in_;
  std::atomic<std::size_t> next_block_{0};
};

namespace testing_hooks {
// The number of walks run in pieces so far, so that tests can tell that a
// statement took that path.
extern std::atomic<int> walks_in_pieces;
}  // namespace testing_hooks

}  // namespace db

#endif  // QUILLON_DB_PIECE_ROWS_H_
