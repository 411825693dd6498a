// Rebuilding the indexes from the value log.
//
// The replay applies every intact record in file order: a put record sets
// its key, a delete record removes it (and the tokens of the value the key
// index still points at), other types are skipped. The tokens of a key's
// earlier value stay in the token index after a put: the replay never reads
// values back for puts, which keeps the open one sequential pass.
#ifndef QUILLON_DB_REPLAY_H_
#define QUILLON_DB_REPLAY_H_

#include <cstdint>
#include <string_view>

#include "db/status.h"

namespace db {

class Storage;
class SegmentTree;
class KeyIndex;
class FullTextIndex;
class ValueIndex;

// Replays log (scanned here, once) into empty indexes; ftIndex may be null.
// Raises *lastCommitIndex to the highest commit index of the put and delete
// records applied. Gives the scan's stop offset, or the error of a failed
// rewind. With a large log the token index is fed on threads of its own, in
// the same order, so the result is the same as applying every call in turn.
// When records is given, it receives the number of intact records scanned,
// of every type.
// With start, the records below it are taken as applied already (the
// indexes hold them, from an index checkpoint) and the scan begins there.
Result<int64_t> ReplayLog(Storage& log, SegmentTree& index, FullTextIndex* ftIndex,
                          uint64_t* lastCommitIndex, bool large_log, uint64_t* records = nullptr,
                          int64_t start = 0);
Result<int64_t> ReplayLog(Storage& log, KeyIndex& index, ValueIndex* ftIndex,
                          uint64_t* lastCommitIndex, bool large_log, uint64_t* records = nullptr,
                          int64_t start = 0);

// Takes the tokens of key's current value (the record the key index points
// at) out of ftIndex. A missing key or an unreadable value changes nothing.
// Gives whether it read such a value (and took its tokens out).
bool RemoveCurrentTokens(const SegmentTree& index, Storage& log, FullTextIndex* ftIndex,
                         std::string_view key);
bool RemoveCurrentTokens(const KeyIndex& index, Storage& log, ValueIndex* ftIndex,
                         std::string_view key);

}  // namespace db

#endif  // QUILLON_DB_REPLAY_H_
