// The process that the crash driver kills: opens an engine on a directory
// and writes records in a loop until it is killed, reporting each write to
// a file before it is made and again once the engine acknowledged it.
//
//   quillon_crash_writer <data dir> <report file> <first commit index> <seed>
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

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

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

std::string PickKey(std::mt19937_64& rng) {
  return std::string(kPrefixes[rng() % 5]) + std::to_string(rng() % 150);
}

uint32_t Crc(const std::string& value) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(value.data()), static_cast<uInt>(value.size())));
}

// Writes one batch of entries from commit index ci on, reported before and
// after; gives the number of entries, or 0 when the engine refused it.
uint64_t WriteBatchAt(db::Engine& engine, int report, uint64_t ci, std::mt19937_64& rng) {
  // A batch starting just before a 1 MiB value (ci % 500 == 0) in every
  // other run of 500 reaches past it by at least one entry.
  const uint64_t to_big = 500 - ci % 500;
  const bool span_big = to_big <= 3 && (ci / 500) % 2 == 0;
  const uint64_t n = span_big ? to_big + 1 + rng() % 2 : 2 + rng() % 5;
  db::WriteBatch batch;
  std::string intent = "I B " + std::to_string(n);
  std::string acked = "A B " + std::to_string(ci) + " " + std::to_string(n);
  for (uint64_t i = 0; i < n; ++i) {
    const std::string key = PickKey(rng);
    const bool del = i > 0 && !(span_big && i == to_big) && rng() % 4 == 0;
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
    return 0;
  }
  WriteLine(report, acked + "\n");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <data dir> <report file> <first commit index> <seed>\n",
                 argv[0]);
    return 2;
  }
  const int report = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (report < 0) {
    std::perror("open report");
    return 2;
  }
  uint64_t ci = std::strtoull(argv[3], nullptr, 10);
  std::mt19937_64 rng(std::strtoull(argv[4], nullptr, 10));

  auto opened = db::NewEngine(argv[1]);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.status().message().c_str());
    return 1;
  }
  db::Engine& engine = **opened;
  for (;; ++ci) {
    const uint64_t to_big = 500 - ci % 500;
    if (rng() % 8 == 0 || (to_big <= 3 && (ci / 500) % 2 == 0)) {
      const uint64_t n = WriteBatchAt(engine, report, ci, rng);
      if (n == 0) return 1;
      ci += n - 1;
      continue;
    }
    const std::string key = PickKey(rng);
    const bool del = rng() % 50 == 0;
    const std::string tail = key + " " + std::to_string(ci);
    WriteLine(report, std::string("I ") + (del ? "D " : "P ") + tail + "\n");
    uint32_t crc = 0;
    const char* acked_op = del ? "D " : "P ";
    if (del) {
      auto r = engine.Delete(key, ci);
      if (!r.ok()) {
        std::fprintf(stderr, "delete %s: %s\n", key.c_str(), r.status().message().c_str());
        return 1;
      }
      if (!*r) acked_op = "N ";  // the key was not stored: nothing was written
    } else {
      const std::string value = crash::ValueFor(key, ci);
      db::Status s = engine.Set(key, value, ci);
      if (!s.ok()) {
        std::fprintf(stderr, "set %s: %s\n", key.c_str(), s.message().c_str());
        return 1;
      }
      crc = Crc(value);
    }
    WriteLine(report, std::string("A ") + acked_op + tail + " " +
                          std::to_string(crc) + "\n");
  }
}
