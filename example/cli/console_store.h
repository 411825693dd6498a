// What the console's commands work on: a local engine, or a replica that
// writes through etcd and answers from its own local engine. The commands
// (add, count, seed, queries) and the banner see only this interface, so
// that both print the same lines.
//
// Thread-safety: the console calls one store from one thread, except that
// Seed may write from several threads of its own.
#ifndef QUILLON_EXAMPLE_CLI_CONSOLE_STORE_H_
#define QUILLON_EXAMPLE_CLI_CONSOLE_STORE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"
#include "db/status.h"

namespace cli {

inline constexpr int kSeedCount = 1000;

// What writing the sample records came to.
struct SeedOutcome {
  int failures = 0;         // writes that failed; the others were stored
  std::string first_error;  // the first failure's message
  std::chrono::nanoseconds elapsed{0};
};

class ConsoleStore {
 public:
  virtual ~ConsoleStore() = default;

  // Stores value under key and gives the commit index it was stored with,
  // or the write's error.
  virtual db::Result<uint64_t> Add(std::string_view key, std::string_view value) = 0;
  // Stores the kSeedCount sample records of SampleData; a failed write does
  // not stop it.
  virtual SeedOutcome Seed() = 0;

  virtual db::Result<std::vector<db::QueryResult>> Query(std::string_view sql) = 0;
  virtual db::Result<int64_t> Count(std::string_view sql) = 0;
  virtual int64_t KeyCount() const = 0;
  // Whether the open's replay stopped at damage in the log (see Engine).
  virtual bool ReplayStoppedAtDamage() const = 0;

  virtual db::Status Close() = 0;
};

// The store over one local engine, which it owns. Add uses the current
// wall-clock time in nanoseconds as commit index; Seed stores the samples
// with commit indexes 1 to kSeedCount.
std::unique_ptr<ConsoleStore> NewEngineStore(std::unique_ptr<db::Engine> engine);

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_CONSOLE_STORE_H_
