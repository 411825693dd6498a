// Ordering a hashed table's children in one go, for a table that was filled
// without its ordered part (a rebuild of the tree from the log defers the
// order, since keeping it costs every insert a bisection of cache misses).
//
// The sort reads the nodes, never changes them, and writes only the blocks
// it makes, which the caller owns. A table of very many children is sorted
// by several threads that this call starts and joins; the result is the
// same as with one. The caller must keep every other thread off the table
// and its nodes' segments meanwhile (the tree's writer lock does).
#ifndef QUILLON_DB_CHILD_SORT_H_
#define QUILLON_DB_CHILD_SORT_H_

#include <vector>

#include "db/child_blocks.h"
#include "db/hashed_children.h"

namespace db {

// Fills *blocks, which must be empty, with the children of table in
// ascending byte order of their segments, packed into full blocks (the
// last one may be short).
void SortIntoBlocks(const HashedChildren& table, std::vector<ChildBlock*>* blocks);

}  // namespace db

#endif  // QUILLON_DB_CHILD_SORT_H_
