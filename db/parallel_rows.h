// ParallelRows: builds the rows of a long query on a few threads beside the
// walk that finds them.
//
// A walk decides a row of a statement without value conditions from its key
// and index entry alone; what costs is building the row: the value's lookup
// in the value cache, a checked read from the log on a miss, and the row's
// heap strings with the page faults of fresh memory. So the walk (on the
// calling thread, under the key index's lock) only copies each row's key
// and entry into a chunk; full chunks go to worker threads, which read the
// values through the value cache and build the chunk's rows, so that their
// allocations and page faults run side by side (each thread allocates from
// an arena of its own). Once the walk ends, the calling thread builds the
// chunks no worker has taken yet, waits for the workers, and has the
// chunks' rows moved to the end of the result in walk order, again on all
// threads: the result's new memory is faulted in side by side, and each
// thread moves whole chunks into their places.
//
// Each chunk's values enter the value cache through a batch insertion of
// its own (ValueCache::BatchInsertion). Only the last of them, in walk
// order, that holds a value back is finished; the values the others hold
// back would have been replaced by that one on a single thread. A walk over
// a full cache thus still evicts one entry of the cache's own.
//
// Thread safety: a ParallelRows belongs to the thread that made it. Its
// workers touch only the chunks handed to them and the Storage, which is
// thread-safe; the caller keeps that Storage alive (holds the lock that
// guards it) until Finish has returned or the ParallelRows is destroyed.
#ifndef QUILLON_DB_PARALLEL_ROWS_H_
#define QUILLON_DB_PARALLEL_ROWS_H_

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

#include "db/shared_fault_in.h"
#include "db/types.h"
#include "db/value_cache.h"

namespace db {

// Of the batch insertions into the value cache that a long walk's chunks
// made, in walk order, the last one that holds a value back (earlier when
// none does). Only that one is finished, so that a walk over a full cache
// evicts exactly one entry, however many threads built its rows.
template <typename Chunks>
ValueCache::BatchInsertion* LastPendingInsertion(const Chunks& chunks,
                                                 ValueCache::BatchInsertion* earlier) {
  for (auto c = chunks.rbegin(); c != chunks.rend(); ++c) {
    if ((*c)->insertion.pending()) return &(*c)->insertion;
  }
  return earlier;
}

class Storage;

// A row that a long walk kept for the threads that build rows: its entry,
// and where its key lies among the keys kept beside it (a chunk's keys
// stay far below 4 GiB).
struct WalkedRow {
  int64_t offset;
  uint64_t commit;
  uint32_t key_at;
  uint32_t key_size;
};

// Reads the values of rows[0, n), whose keys lie in keys, through the value
// cache (its insertions into *insertion), Storage::kMaxReadBatch at a time,
// each batch's records prefetched while the one before is read. Hands each
// batch over in order: take(begin, m, keys, values, read) gets rows
// [begin, begin + m), their keys, and their values to move from where read
// is set. Throws std::bad_alloc.
void ReadWalkedRows(
    Storage* storage, const WalkedRow* rows, std::size_t n, std::string_view keys,
    ValueCache::BatchInsertion* insertion,
    const std::function<void(std::size_t begin, std::size_t m, const std::string_view* keys,
                             std::string* values, const bool* read)>& take);

class ParallelRows {
 public:
  // A Query that has collected this many rows, and may collect at least a
  // chunk more, builds the rest of them on worker threads. Below it,
  // starting and joining threads costs more than they save (on a busy
  // machine, results of up to about 50,000 rows gain nothing), and a page
  // of rows never pays for them.
  static constexpr std::size_t kFromRows = 32768;
  // Rows per chunk: enough that handing a chunk over costs little beside
  // building it, few enough that the threads share the last ones evenly.
  static constexpr std::size_t kChunkRows = 1024;
  // The most worker threads one query starts.
  static constexpr std::size_t kMaxWorkers = 4;

  // The worker threads a long query may start beside its own: one less than
  // the processors this process may run on, at most kMaxWorkers; none on a
  // single processor.
  static std::size_t WorkerCount();

  explicit ParallelRows(Storage* storage);
  ParallelRows(const ParallelRows&) = delete;
  ParallelRows& operator=(const ParallelRows&) = delete;
  // Without Finish (the walk ended by an exception), the workers drop the
  // chunks not yet taken and are joined; no cache insertion is finished.
  ~ParallelRows();

  // Allows up to workers threads and starts the first; the others start
  // while the ones started fall behind the walk. False when not one could
  // be started: then nothing else may be called, and the caller builds its
  // rows itself.
  bool Start(std::size_t workers);

  // Adds the row of key and entry, after those added before. Throws
  // std::bad_alloc without memory for it.
  void Add(std::string_view key, const IndexEntry& entry);

  // Builds the rows not built yet, waits for the workers, and appends every
  // row added, in order, to *rows; a row whose value cannot be read has an
  // empty value. Ends the statement's batch insertion into the value cache:
  // earlier is the one its reads before the first Add went through; the
  // last insertion holding a value back, of the chunks or else earlier, is
  // finished, the others dropped. Throws std::bad_alloc when a row could
  // not be built for want of memory (nothing is appended then).
  void Finish(std::vector<QueryResult>* rows, ValueCache::BatchInsertion* earlier);

 private:
  struct Chunk;
  // What the walk copies of a chunk's rows; kept for the next chunk once
  // the chunk is built, so that the walk seldom writes to fresh memory.
  struct Input {
    std::vector<WalkedRow> added;
    std::string keys;  // the added rows' keys back to back
  };

  // A worker's loop: builds chunks as they come until the walk has ended
  // and none is left, then helps fault in the result's memory.
  void work();
  // The next chunk no thread has taken; waits for one while the walk goes
  // on. Null once there will be none.
  Chunk* take();
  // Builds chunk's rows, then gives its input back for reuse.
  void build(Chunk* chunk);
  // Hands the chunk being filled to the workers and starts a new one.
  void handOff();
  // Starts one more worker unless max_workers_ run; false when none started.
  bool addWorker();
  // Moves the rows of chunks not yet taken to their places in the result
  // until none is left.
  void place();
  // Tells the workers that no work comes any more (dropping the chunks not
  // taken when drop is set) and joins them.
  void endWorkers(bool drop);

  Storage* const storage_;
  std::vector<std::thread> workers_;
  std::size_t max_workers_ = 0;
  std::unique_ptr<Chunk> filling_;  // the walk's, not yet handed over

  std::mutex mu_;                               // guards the fields below
  std::condition_variable ready_;               // a chunk, the memory to fault in, or the end
  std::condition_variable built_;               // a chunk was built
  std::vector<std::unique_ptr<Chunk>> chunks_;  // handed over, in walk order
  std::vector<Input> spare_;                    // inputs of built chunks
  std::size_t next_ = 0;                        // the first chunk not taken
  std::size_t done_ = 0;                        // chunks built
  bool ended_ = false;                          // no chunk comes any more
  bool dropped_ = false;                        // chunks not taken are dropped
  bool faulting_ = false;                       // fault_in_ is set
  bool released_ = false;                       // the workers are to return
  bool placing_ = false;                        // place_at_ and place_base_ are set

  SharedFaultIn fault_in_;  // set before faulting_ is set
  // The result's first row and each chunk's first place in it; written
  // before placing_ is set, then read only.
  QueryResult* place_at_ = nullptr;
  std::vector<std::size_t> place_base_;
  std::atomic<std::size_t> place_next_{0};  // the next chunk to place
  std::atomic<bool> out_of_memory_{false};  // a row could not be built
};

namespace testing_hooks {
// When at least 0: the number of worker threads a long query starts, in
// place of ParallelRows::WorkerCount(); -1 by default. Tests set it to run
// the parallel path on any machine, or to keep queries on one thread. Set
// it only while no query runs.
extern int query_workers;
}  // namespace testing_hooks

}  // namespace db

#endif  // QUILLON_DB_PARALLEL_ROWS_H_
