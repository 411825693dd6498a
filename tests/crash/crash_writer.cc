// The process that the crash driver kills: opens an engine on a directory
// and writes records in a loop until it is killed, reporting each write to
// a file before it is made and again once the engine acknowledged it.
//
//   quillon_crash_writer <data dir> <report file> <first commit index> <seed>
//                        [sync threads]
//
// Keys come from a few prefixes, some of them dotted, drawn from a small
// range so that keys are overwritten often; one write in fifty deletes a
// key. About one operation in eight is a WriteBatch of two to six entries
// (a put first, then puts and deletes, keys may repeat); every other
// 1 MiB value (see ValueFor) is written inside a batch with entries after
// it, so that a kill can cut a batch's one long write part-way. Every
// report line goes out with one write(2) on a descriptor opened with
// O_APPEND, so it has reached the kernel before the next write starts and
// survives the kill.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/engine.h"
#include "tests/crash/crash_records.h"

namespace {

void WriteLine(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t r = ::write(fd, line.data() + done, line.size() - done);
    if (r < 0) {
      std::perror("write report");
      std::_Exit(3);
    }
    done += static_cast<std::size_t>(r);
  }
}

const char* const kPrefixes[] = {"user:", "order.", "cfg.net.", "log:", "a.b.c."};

std::string PickKey(std::mt19937_64& rng, const std::string& suffix) {
  return std::string(kPrefixes[rng() % 5]) + std::to_string(rng() % 150) + suffix;
}

uint32_t Crc(const std::string& value) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(value.data()), static_cast<uInt>(value.size())));
}

// Writes one batch of n entries with commit indexes ci, ci + 1, ..., reported
// before and after; entry big (when below n) is a put, so that a batch may
// reach past a 1 MiB value. False when the engine refused the batch.
bool WriteBatchAt(db::Engine& engine, int report, uint64_t ci, uint64_t n, uint64_t big,
                  std::mt19937_64& rng, const std::string& suffix) {
  db::WriteBatch batch;
  std::string intent = "I B " + std::to_string(n);
  std::string acked = "A B " + std::to_string(ci) + " " + std::to_string(n);
  for (uint64_t i = 0; i < n; ++i) {
    const std::string key = PickKey(rng, suffix);
    const bool del = i > 0 && i != big && rng() % 4 == 0;
    intent += std::string(del ? " D " : " P ") + key + " " + std::to_string(ci + i);
    if (del) {
      batch.Delete(key, ci + i);
      acked += " 0";
    } else {
      const std::string value = crash::ValueFor(key, ci + i);
      batch.Set(key, value, ci + i);
      acked += " " + std::to_string(Crc(value));
    }
  }
  WriteLine(report, intent + "\n");
  db::Status s = engine.Write(batch);
  if (!s.ok()) {
    std::fprintf(stderr, "write batch at %llu: %s\n", static_cast<unsigned long long>(ci),
                 s.message().c_str());
    return false;
  }
  WriteLine(report, acked + "\n");
  return true;
}

// Writes until killed, about one operation in eight as a batch of a few
// entries. With sync_threads > 0 the engine syncs every write (SyncWrites)
// and that many threads write at once, each on keys of its own (suffix
// "~<thread>"), so that the report still orders each key's writes; commit
// indexes then come from one counter shared by the threads, a batch taking
// a run of them.
void WriteLoop(db::Engine& engine, int report, std::atomic<uint64_t>* next_ci, uint64_t seed,
               const std::string& suffix) {
  std::mt19937_64 rng(seed);
  for (;;) {
    // A batch starting just before a 1 MiB value (ci % 500 == 0) in every
    // other run of 500 reaches past it by at least one entry; only a single
    // writer knows the next commit index for sure.
    const uint64_t peek = next_ci->load();
    const uint64_t to_big = 500 - peek % 500;
    const bool span_big = suffix.empty() && to_big <= 3 && (peek / 500) % 2 == 0;
    if (rng() % 8 == 0 || span_big) {
      const uint64_t n = span_big ? to_big + 1 + rng() % 2 : 2 + rng() % 5;
      const uint64_t first = next_ci->fetch_add(n);
      if (!WriteBatchAt(engine, report, first, n, span_big ? to_big : n, rng, suffix)) {
        std::_Exit(1);
      }
      continue;
    }
    const uint64_t ci = next_ci->fetch_add(1);
    const std::string key = PickKey(rng, suffix);
    const bool del = rng() % 50 == 0;
    const std::string tail = key + " " + std::to_string(ci);
    WriteLine(report, std::string("I ") + (del ? "D " : "P ") + tail + "\n");
    uint32_t crc = 0;
    const char* acked_op = del ? "D " : "P ";
    if (del) {
      auto r = engine.Delete(key, ci);
      if (!r.ok()) {
        std::fprintf(stderr, "delete %s: %s\n", key.c_str(), r.status().message().c_str());
        std::_Exit(1);
      }
      if (!*r) acked_op = "N ";  // the key was not stored: nothing was written
    } else {
      const std::string value = crash::ValueFor(key, ci);
      db::Status s = engine.Set(key, value, ci);
      if (!s.ok()) {
        std::fprintf(stderr, "set %s: %s\n", key.c_str(), s.message().c_str());
        std::_Exit(1);
      }
      crc = Crc(value);
    }
    WriteLine(report, std::string("A ") + acked_op + tail + " " + std::to_string(crc) + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <data dir> <report file> <first commit index> <seed> [sync threads]\n",
                 argv[0]);
    return 2;
  }
  const int report = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (report < 0) {
    std::perror("open report");
    return 2;
  }
  std::atomic<uint64_t> next_ci{std::strtoull(argv[3], nullptr, 10)};
  const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  const int sync_threads = argc == 6 ? std::atoi(argv[5]) : 0;

  auto opened = db::NewEngine(
      argv[1], {[sync_threads](db::EngineConfig& c) { c.SyncWrites = sync_threads > 0; }});
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.status().message().c_str());
    return 1;
  }
  db::Engine& engine = **opened;
  if (sync_threads == 0) WriteLoop(engine, report, &next_ci, seed, "");
  std::vector<std::thread> threads;
  for (int t = 0; t < sync_threads; ++t) {
    threads.emplace_back(WriteLoop, std::ref(engine), report, &next_ci, seed + t,
                         "~" + std::to_string(t));
  }
  for (std::thread& t : threads) t.join();
  return 0;
}
