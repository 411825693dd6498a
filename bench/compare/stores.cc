// The registry of stores the driver can run, by the names used on its
// command line and in the table's header.
#include "bench/compare/store.h"

namespace db::bench {

const std::vector<std::string>& StoreNames() {
  static const std::vector<std::string> names = {
      "quillon", "quillon-checkpoint", "leveldb", "rocksdb", "lmdb", "sqlite", "sqlite-fts"};
  return names;
}

std::unique_ptr<Store> NewStore(std::string_view name) {
  if (name == "quillon") return NewQuillonStore(false);
  if (name == "quillon-checkpoint") return NewQuillonStore(true);
  if (name == "leveldb") return NewLevelDbStore();
  if (name == "rocksdb") return NewRocksDbStore();
  if (name == "lmdb") return NewLmdbStore();
  if (name == "sqlite") return NewSqliteStore(false);
  if (name == "sqlite-fts") return NewSqliteStore(true);
  return nullptr;
}

}  // namespace db::bench
