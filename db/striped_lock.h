// StripedLock: reader-writer locks an embedding program may take around
// work on keys of its own (Engine::Locks gives the engine's set).
#ifndef QUILLON_DB_STRIPED_LOCK_H_
#define QUILLON_DB_STRIPED_LOCK_H_

#include <array>
#include <shared_mutex>
#include <string_view>

namespace db {

// 1024 reader-writer locks that callers may use to serialise work on keys
// of their own; the engine itself takes none of them.
struct StripedLock {
  std::array<std::shared_mutex, 1024> locks;

  // The stripe of key, chosen by a hash of its bytes; the same key always
  // gets the same lock.
  std::shared_mutex& GetLock(std::string_view key);
};

}  // namespace db

#endif  // QUILLON_DB_STRIPED_LOCK_H_
