// Query execution: runs one statement against the key index, the value log
// and (when present) the value token index.
//
// Plan, in this order:
//   1. read the statement; without conditions: "invalid query";
//   2. a `key =` condition answers the whole statement with one lookup and
//      one value read (LIMIT and OFFSET do not apply);
//   3. with a value token index, `value like` conditions whose pattern is
//      token characters between optional stars narrow the keys to the
//      candidates their token searches share (a search that finds nothing
//      ends the query with no rows); candidates come in byte order of whole
//      keys;
//   4. without a value token index, a `value like` condition gives no rows;
//   5. otherwise the first `key like "p*"` condition (no wildcard in p)
//      restricts the walk to keys beginning with p, else all keys are walked,
//      in the key index's walk order;
//   6. every offered key passes the row test (all conditions in statement
//      order, the value read at most once and only when needed), and the
//      source stops once OFFSET + LIMIT rows are collected;
//   7. OFFSET, then LIMIT, cut the rows.
// Query builds the rows of a long walk past its first ParallelRows::kFromRows
// on worker threads (db/parallel_rows.h), and walks a long walk that the key
// index can cut into pieces on those threads too (db/piece_rows.h); rows and
// order stay the same.
// The caller holds the lock that guards the key index for reading (the
// engine's stateMu, shared); the value log and the value token index take
// their own.
#ifndef QUILLON_DB_EXECUTION_H_
#define QUILLON_DB_EXECUTION_H_

#include <functional>
#include <string_view>
#include <vector>

#include "db/status.h"
#include "db/types.h"

namespace db {

class KeyIndex;
class Storage;
class ValueIndex;

struct QuerySources {
  const KeyIndex* index = nullptr;
  Storage* storage = nullptr;
  const ValueIndex* ftIndex = nullptr;  // null without a value token index
  // False once the token index may lack keys (an update of it ran out of
  // memory): `value like` conditions then narrow nothing and are decided by
  // the row test over a walk, in walk order.
  bool ftIndexComplete = true;
  // For ScanQuery: gives up the caller's lock on the sources. A `key =`
  // row is a copy, so it is visited once this has run, and a visitor that
  // takes long (or writes) holds no writer back; without it, it is visited
  // under the lock like every other row.
  std::function<void()> releaseBeforeVisit;
};

// The rows of sql; their values are read through the value cache, the
// insertions of one statement as one batch insertion (db/value_cache.h): a
// walk over a full cache evicts one of the entries cached before it.
Result<std::vector<QueryResult>> ExecuteQuery(const QuerySources& sources, std::string_view sql);

// Calls visit with the rows ExecuteQuery would give, in its order, until
// visit returns false. Values are read around the value cache; a row's
// views are valid only during its call. Errors as for ExecuteQuery.
Status ScanQuery(const QuerySources& sources, std::string_view sql,
                 const std::function<bool(const RowView&)>& visit);

// The number of rows ExecuteQuery would give, reading only the values that a
// condition needs, through the value cache as ExecuteQuery does.
// Star-search candidates are taken in any order, since the number does not
// depend on it.
Result<int64_t> CountQuery(const QuerySources& sources, std::string_view sql);

}  // namespace db

#endif  // QUILLON_DB_EXECUTION_H_
