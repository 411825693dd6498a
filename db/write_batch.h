// WriteBatch: puts and deletes gathered by the caller and handed to
// Engine::Write, which writes them to the log together.
//
//   db::WriteBatch batch;
//   batch.Set("user:1", "name=Ann", 7);
//   batch.Delete("user:2", 8);
//   db::Status s = engine.Write(batch);
//
// Each call encodes its record at once, so that Write sends the batch to the
// log in one write without building it again. A batch is the caller's and
// may be written any number of times, to any engine. Not synchronised: one
// thread at a time may change it; several may write it at once.
#ifndef QUILLON_DB_WRITE_BATCH_H_
#define QUILLON_DB_WRITE_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/status.h"

namespace db {

class WriteBatch {
 public:
  // Adds a put of value under key with the caller's commit index.
  void Set(std::string_view key, std::string_view value, uint64_t commitIndex);
  // Adds a delete of key. Write writes it only when key is stored at its
  // place in the batch (in the engine, or put by an earlier entry and not
  // deleted since), as Engine::Delete writes nothing for a missing key.
  void Delete(std::string_view key, uint64_t commitIndex);

  // Removes every entry, keeping the memory for the next ones.
  void Clear();

  // The number of entries added since the batch was made or cleared.
  std::size_t Count() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }

 private:
  friend class EngineImpl;

  struct Entry {
    uint64_t start;      // of the record in records_
    uint32_t keySize;
    uint32_t valueSize;  // the value's size, at most 4294967295
    uint64_t commitIndex;
    uint8_t type;
  };

  // The first entry that cannot be written ("key too large", "value too
  // large", "out of memory" when the batch could not grow), in batch order;
  // Write refuses a batch holding one with this error. Such entries are not
  // encoded.
  Status error_;
  std::string records_;  // the encoded records, back to back
  std::vector<Entry> entries_;

  void add(uint8_t type, std::string_view key, std::string_view value, uint64_t commitIndex);
};

}  // namespace db

#endif  // QUILLON_DB_WRITE_BATCH_H_
