// Storage: the value log, the engine's only persistent store.
//
// One append-only file of checksummed records, each a 19-byte header (CRC,
// type, key and value lengths, commit index) followed by the key and value
// bytes; db/record_format.h holds the layout and its encoding.
//
// Storage is the only writer (Append) and holds both readers: Scan, the
// sequential replay reader, and ReadValue, the read by offset through a
// bounded value cache keyed by record offset (db/value_cache.h). A cache
// miss copies the record out of a read-only shared map of the file
// (db/log_map.h), so that it costs no system call; bytes the map does not
// yet cover are read with pread.
//
// The writes (appends, the mend of a failed write, setting an unreplayed
// tail aside, sync and close) are in value_log.cc; the reads (Scan and the
// reads by offset) in value_log_read.cc.
#ifndef QUILLON_DB_VALUE_LOG_H_
#define QUILLON_DB_VALUE_LOG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/group_sync.h"
#include "db/log_map.h"
#include "db/status.h"
#include "db/types.h"
#include "db/value_cache.h"

namespace db {

// The record checksum: CRC-32 (IEEE) of data continued from crc, which is 0
// for the first piece; equal to zlib's crc32(crc, data).
uint32_t RecordCrc(uint32_t crc, std::string_view data);

// Settings of one open log.
struct StorageOptions {
  // Byte budget of the value cache: the heap bytes (string capacity) of the
  // cached values never exceed it. See ValueCache for the rule.
  std::size_t MaxCacheBytes = DefaultMaxCacheBytes;
  // Takes each line of damage that Scan reports (without a line end), on
  // the scanning thread; must not throw. Empty: the line goes to standard
  // output at once.
  std::function<void(std::string_view line)> ReportDamage = nullptr;
};

// One decoded log record as Scan hands it on. Offset is the record's first
// byte in the log.
struct Record {
  uint8_t Type = 0;
  std::string Key;
  std::string Value;
  int64_t Offset = 0;
  uint64_t CommitIndex = 0;
};

class Storage {
 public:
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Replays the log from offset 0 and calls callback once per intact record,
  // in file order, on the calling thread. The first damaged or incomplete
  // record ends the scan and is reported as one line to the options'
  // ReportDamage (by default on standard output):
  //   "Storage Scan Error at %d: %v"       (the header could not be read)
  //   "Storage Scan Data Error at %d: %v"  (the body could not be read)
  //   "CRC Mismatch at %d"
  // The record passed to callback is only valid during the call (its strings
  // are reused for the next record); copy what you keep. Returns the offset
  // at which the scan stopped, which becomes the offset of the next Append.
  // Damage is never an error: the only error is a failed rewind to offset 0,
  // after which every Append is refused, since the end of the intact log is
  // unknown. Must run once, before any Append, and never concurrently with
  // Append; ReadValue may be called from the callback.
  //
  // With start, the scan begins there instead of at offset 0: for a caller
  // that knows the records below start to be intact (an index checkpoint
  // verified them), so that only the records from start on are handed on.
  //
  // When the scan stops at damage, the bytes from there to the end of the
  // file are kept: the first Append after the scan (or SetTailAside) copies
  // them to "<filename>.unreplayed-<offset>" (with ".1", ".2", ... when
  // taken) and only then cuts the log at the stop offset. The copy is
  // written as "<filename>.unreplayed-<offset>.tmp" and moved to its final
  // name once synced, so a copy under a final name is always whole.
  // Without a later write the file is left as it is.
  Result<int64_t> Scan(const std::function<void(const Record&)>& callback, int64_t start = 0);

  // The file's size now, or -1 when it cannot be told.
  int64_t FileBytes() const;

  // Appends one record with one positional write and returns its offset.
  // Errors: "key too large" (key over 65535 bytes), "value too large" (value
  // over 4294967295 bytes), "out of memory" (or "out of memory for a record
  // of N bytes" above 1 MiB), the refusal after a failed Scan, or the
  // platform's write error ("write <path>: <reason>"); nothing is cached and
  // no hole is left behind when the write fails. Once the record is
  // written nothing more can fail (caching is skipped without memory for
  // it). Put records' values enter
  // the cache while it holds fewer than MaxCacheSize entries and the value
  // fits the byte budget. Without any
  // Scan the first record lands at offset 0.
  // Thread-safe: concurrent appends get disjoint byte ranges.
  Result<int64_t> Append(std::string_view key, std::string_view value, uint8_t recType,
                         uint64_t commitIndex);

  // Appends records already encoded back to back (each a header with its
  // checksum, then key and value; db/record_format.h) with one positional
  // write, and returns the offset of the first. Values are not cached. On a
  // failed write nothing of the range stays, as for Append. Errors: the
  // refusal after a failed Scan, or the platform's write error.
  // Thread-safe with Append.
  Result<int64_t> AppendEncoded(std::string_view records);

  // Takes back the len bytes that a successful append put at off, for a
  // writer that must undo a write it cannot complete: when nothing was
  // appended after them the log is cut back to off, else they are
  // overwritten by an ignored record. Cached values at or past off go.
  void TakeBack(int64_t off, std::size_t len);

  // Sets the bytes that the scan could not read aside and cuts the log
  // there, as the first Append would; does nothing when there are none.
  // For callers about to replace or rewrite the log. Errors: the refusal
  // after a failed Scan, or the platform's error of the copy (the log is
  // then left as it was). Thread-safe with Append.
  Status SetTailAside();

  // The value of the record at offset, which must hold key: from the cache,
  // else read from the file and checked against its checksum and key ("data
  // corruption detected at offset %d" for either); "EOF" at or beyond the
  // end of the file, "unexpected EOF" when the record is cut short. The
  // record's type is not examined. A value read from the file enters the
  // cache, evicting one arbitrary entry when the cache is full, if it fits
  // the byte budget. A cached value is not checked again: it came from
  // Append or from a checked read of the same record. Thread-safe.
  //
  // The cache's byte budget is StorageOptions::MaxCacheBytes; how entries
  // are charged against it and against MaxCacheSize is ValueCache's rule.
  // With values far below the budget / MaxCacheSize, only the entry rules
  // apply.
  Result<std::string> ReadValue(int64_t offset, std::string_view key);

  // ReadValue for n records at once, as a long query reads them:
  // values[i] and read[i] (false when unreadable) as ReadValue(offsets[i],
  // keys[i]) would give. Each value is looked up in the cache first and,
  // read from the file, enters it under the same rules, in order of i
  // within each shard; a shard's lock is taken once per batch for the
  // lookups and once for the insertions instead of once per record.
  // n must be at most kMaxReadBatch. Thread-safe.
  //
  // With statement, the values read from the file enter the cache as
  // insertions of that batch insertion (ValueCache::BatchInsertion): on a
  // full cache they replace each other instead of the cache's entries, and
  // the last of them enters at FinishBatchInsertion.
  static constexpr std::size_t kMaxReadBatch = ValueCache::kMaxBatch;
  void ReadValues(const int64_t* offsets, const std::string_view* keys, std::size_t n,
                  std::string* values, bool* read,
                  ValueCache::BatchInsertion* statement = nullptr);

  // ReadValue(offset, key) whose read from the file enters the cache as an
  // insertion of statement's batch insertion, as for ReadValues.
  Result<std::string> ReadValue(int64_t offset, std::string_view key,
                                ValueCache::BatchInsertion* statement);

  // Ends statement's batch insertion: the last value it kept back enters
  // the cache as a read's would. Thread-safe.
  void FinishBatchInsertion(ValueCache::BatchInsertion* statement) {
    cache_.FinishBatchInsertion(statement);
  }

  // The same without the key check, for callers that know only the offset.
  // Every read the engine makes for a key goes through the checked form.
  Result<std::string> ReadValue(int64_t offset);

  // The checked read of ReadValue(offset, key) that bypasses the cache: it
  // neither looks there nor stores what it read, so that a long scan leaves
  // the values point reads rely on in place. The value goes into *value,
  // whose capacity is reused from call to call. Errors as for ReadValue.
  // Thread-safe.
  Status ReadValueUncached(int64_t offset, std::string_view key, std::string* value);

  // ReadValueUncached for n records at once, as a long scan reads them:
  // the records of a batch are copied out of the map side by side, under
  // one guard against a vanished page. values[i] views the value of
  // offsets[i] inside *buffer, which the call fills (its capacity reused
  // from call to call) and the views stay valid until *buffer next changes;
  // read[i] is false where ReadValueUncached would fail. n must be at most
  // kMaxUncachedBatch. Thread-safe.
  static constexpr std::size_t kMaxUncachedBatch = LogMap::kMaxBatch;
  void ReadValuesUncached(const int64_t* offsets, const std::string_view* keys, std::size_t n,
                          std::string* buffer, std::string_view* values, bool* read);

  // The length in bytes of the record at offset (header, key and value) as
  // its header states it. Reads the header alone, with no checksum check
  // and no use of the cache, so that walking every live record costs no
  // value copies. Errors: "EOF" at or beyond the end of the file, "unexpected
  // EOF" for a header cut short, the platform's read error. Thread-safe.
  Result<uint64_t> RecordSize(int64_t offset) const;

  // A hint that ReadValue(offset) follows soon: starts loading the record's
  // bytes from the map. Changes nothing (the cache included) and never
  // fails, so a caller may call it for reads it ends up not making.
  void PrefetchValue(int64_t offset) const { map_.Prefetch(offset); }

  // Makes every record appended so far durable (fdatasync); errors as
  // "fdatasync <path>: <reason>".
  Status Sync();

  // Returns once every byte below end is durable, sharing one fdatasync
  // with the other threads waiting at the same time (db/group_sync.h): a
  // record appended before the call, with end at or past its last byte,
  // is on the device when this gives OK. A failed fdatasync's error
  // ("fdatasync <path>: <reason>") goes to every wait it was to cover.
  // end must not lie past NextOffset(). Thread-safe with Append and Sync.
  Status SyncThrough(int64_t end) { return group_.WaitDurable(end); }

  // Closes the file and removes its map. A second call gives the platform's
  // error for a descriptor that is no longer open ("close <path>: bad file
  // descriptor"); "invalid argument" is kept for a Storage without a file.
  // Neither syncs nor clears the cache. The caller ends all other use first.
  Status Close();

  // The offset at which the next record will be written.
  int64_t NextOffset() const { return offset.load(std::memory_order_acquire); }

  // Drops every cached value, so that later reads go to the file.
  void ClearCache() { cache_.Clear(); }

  // Number of values in the cache, and the bytes charged for them; for
  // tests.
  std::size_t CacheSizeForTesting() const { return cache_.size(); }
  std::size_t CacheBytesForTesting() const { return cache_.bytes(); }

 private:
  friend Result<std::unique_ptr<Storage>> NewStorage(const std::string& filename,
                                                     const StorageOptions& options);
  Storage(int fd, std::string filename, const StorageOptions& options);

  // Before the first write after a scan that stopped short of the end of
  // the file: copies the unreplayed bytes aside and cuts the log there, so
  // new records never interleave with stale ones.
  Status prepareTail();
  // The end of the prefix of the log whose writes have all finished: waits
  // for the appends between reservation and the end of their write.
  int64_t writtenEnd();
  // One fdatasync of the file, without the test hook.
  Status syncFile();
  // Why writes are refused after a failed Scan.
  Status refusal() const;
  // After a failed write of [off, off + len): hands the range back, or, when
  // later records were reserved meanwhile, fills it with an ignored record.
  void repairFailedWrite(int64_t off, std::size_t len, std::size_t written);
  // ReadValue with the key check when key is given.
  Result<std::string> readValue(int64_t off, const std::string_view* key,
                                ValueCache::BatchInsertion* statement = nullptr);
  // The read from the map or the file, without the cache.
  Status readUncached(int64_t off, const std::string_view* key, std::string* value);
  // Refused writes, and the unreplayed tail set aside before the first.
  Status prepareWrite();
  // Under map_.mutex(): lets reads use the map up to what the file holds
  // now (less a tail still to be cut), mapping more of the file when it
  // outgrew the map.
  void refreshMappingLocked();

  int file;  // file descriptor; -1 once closed
  const std::string filename;
  std::atomic<int64_t> offset{0};
  const std::function<void(std::string_view line)> reportDamage_;
  ValueCache cache_;

  // Appends hold it shared from reservation to the end of their write, so
  // that the rare repair of a failed write (held exclusively) sees no write
  // in flight when it gives a range back or shortens the file. Writers never
  // wait for each other.
  std::shared_mutex writeGate_;

  // Set by Scan: whether bytes past offset remain to be set aside before
  // the next write (done once, under tailMu_), and why the scan failed.
  std::atomic<bool> tailPending_{false};
  bool closed_ = false;  // Close ran; set and read by the closing thread only
  std::mutex tailMu_;
  Status scanStatus_;

  // Shares syncs among writers waiting in SyncThrough; offsets are this
  // file's, so a replaced log starts with a fresh one.
  GroupSync group_{[this] { return writtenEnd(); }, [this] { return syncFile(); }};

  // The map of the file for ReadValue. Mappings are kept until Close.
  // Lock order: writeGate_ and tailMu_ before map_.mutex(), which is held
  // across every cut of the file and never together with a cacheMu.
  LogMap map_;
};

// Opens (creating with mode 0644 if missing, never truncating) the log file.
// The platform's error is returned as "open <path>: <reason>".
Result<std::unique_ptr<Storage>> NewStorage(const std::string& filename,
                                            const StorageOptions& options = {});

}  // namespace db

#endif  // QUILLON_DB_VALUE_LOG_H_
