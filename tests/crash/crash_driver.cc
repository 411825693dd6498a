// Kills a writer process at random moments and checks, after every kill,
// that the data directory replays to exactly what the writer was told was
// stored.
//
//   quillon_crash_driver <writer binary> <work dir> [console binary]
//
// Environment: QUILLON_CRASH_KILLS (writer kills, default 30),
// QUILLON_CRASH_CONSOLE_KILLS (console kills, default 5), QUILLON_CRASH_SEED,
// QUILLON_CRASH_SYNC_THREADS (default 0: one writer thread without
// SyncWrites; N: N threads sharing the syncs of SyncWrites). A kill leaves
// the page cache in place, so this shows that acknowledged writes survive
// the process and that shared syncs leave no damage, not that they reached
// the device.
//
// After each kill the directory is opened again in this process, with
// standard output captured, and:
//   - every acknowledged write is there: the last acknowledged put of a key
//     with its value and commit index, or no key after an acknowledged
//     delete; a write that was under way at the kill may or may not be,
//     and of a batch under way, the entries of one prefix of it are there,
//     in batch order (the state no other split of the batch gives is
//     counted as a batch cut part-way);
//   - every row of a full walk holds a value that was written for its key
//     with its commit index;
//   - the replay prints nothing, or, when the kill cut the last record, the
//     one message for that cut, at the offset where the intact records end
//     (worked out here from the file's bytes, independently of the engine);
//   - after the next writer run that had a write acknowledged, bytes cut
//     off that way are found set aside in values.data.unreplayed-<offset>;
//   - no unfinished copy (values.data.unreplayed-*.tmp) survives an open.
// The console part kills the console while it seeds its sample records and
// checks that what reached the log is well-formed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/engine.h"
#include "tests/crash/crash_records.h"

namespace {

namespace fs = std::filesystem;

int failures = 0;

#define CHECK_OR_FAIL(cond, ...)                     \
  do {                                               \
    if (!(cond)) {                                   \
      ++failures;                                    \
      std::fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__); \
      std::fprintf(stderr, __VA_ARGS__);             \
      std::fprintf(stderr, "\n");                    \
    }                                                \
  } while (0)

long EnvOr(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t Fixed(const std::string& b, std::size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

uint32_t Crc(const char* p, std::size_t n) {
  return static_cast<uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(p), n));
}

// What a replay of these log bytes must print, worked out from the bytes
// alone, and where the intact records end.
struct LogShape {
  int64_t intact_end = 0;
  std::string message;     // empty when every byte belongs to an intact record
  bool only_tail = true;   // false when an intact-looking record follows the damage
};

LogShape Shape(const std::string& log) {
  LogShape shape;
  std::size_t pos = 0;
  const std::size_t size = log.size();
  while (pos < size) {
    const std::string at = std::to_string(pos);
    if (size - pos < db::HeaderSize) {
      shape.message = "Storage Scan Error at " + at + ": unexpected EOF\n";
      break;
    }
    const uint64_t body = Fixed(log, pos + 5, 2) + Fixed(log, pos + 7, 4);
    const uint64_t have = size - pos - db::HeaderSize;
    if (have < body) {
      shape.message = "Storage Scan Data Error at " + at + (have == 0 ? ": EOF\n" : ": unexpected EOF\n");
      break;
    }
    if (Crc(log.data() + pos + 4, db::HeaderSize - 4 + body) != Fixed(log, pos, 4)) {
      shape.message = "CRC Mismatch at " + at + "\n";
      shape.only_tail = pos + db::HeaderSize + body == size;
      break;
    }
    pos += db::HeaderSize + body;
  }
  shape.intact_end = static_cast<int64_t>(pos);
  return shape;
}

// Opens dir in this process and gives what the open printed.
std::unique_ptr<db::Engine> OpenCapturing(const std::string& dir, std::string* printed) {
  std::fflush(stdout);
  const std::string capture = dir + "/../open-stdout.txt";
  const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  auto opened = db::NewEngine(dir);
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  *printed = ReadAll(capture);
  if (!opened.ok()) {
    CHECK_OR_FAIL(false, "open %s: %s", dir.c_str(), opened.status().message().c_str());
    return nullptr;
  }
  return std::move(*opened);
}

// The writes reported since the last check: single writes are operations
// of one entry, batches of several. Each writer thread waits for each
// one's acknowledgement before it begins the next, so only the last
// operation of a thread can be unacknowledged (the one the kill caught).
// Threads write keys of their own, told apart by the suffix "~<thread>"
// (none with one writer thread): the operations are kept per thread.
struct Entry {
  bool del;
  std::string key;
  uint64_t ci;
  uint32_t crc;  // of the value, once acknowledged; 0 for a delete
};

struct Operation {
  bool batch = false;
  bool acked = false;
  std::vector<Entry> entries;
};

// A key's state: the commit index of its value, or none when absent.
using KeyState = std::optional<uint64_t>;

struct Model {
  std::map<std::string, KeyState> seen;  // what the last check saw, for every key written
  std::map<std::string, std::vector<Operation>> ops;  // by the keys' thread suffix
  uint64_t next_ci = 1;
  std::size_t report_read = 0;  // bytes of the report already taken in
  int64_t acked_total = 0;
  int64_t acked_writes = 0;  // acknowledged operations that wrote a record
  int64_t acked_batches = 0;
};

// The writer thread of key: its suffix from the last "~" on, or none.
std::string ThreadOf(const std::string& key) {
  const std::size_t tilde = key.rfind('~');
  return tilde == std::string::npos ? std::string() : key.substr(tilde);
}

// Takes in the report lines written since the last call. A line the kill
// cut short is cut off the file, so the next writer starts a fresh line.
void ReadReport(const std::string& path, Model* model) {
  std::string all = ReadAll(path);
  const std::size_t complete = all.rfind('\n') == std::string::npos ? 0 : all.rfind('\n') + 1;
  if (complete < all.size()) {
    CHECK_OR_FAIL(::truncate(path.c_str(), static_cast<off_t>(complete)) == 0, "truncate report");
  }
  std::istringstream lines(all.substr(model->report_read, complete - model->report_read));
  model->report_read = complete;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind, op;
    in >> kind >> op;
    if (kind == "I") {
      Operation next;
      next.batch = op == "B";
      std::size_t n = 1;
      if (next.batch) in >> n;
      for (std::size_t i = 0; i < n; ++i) {
        Entry e{false, "", 0, 0};
        std::string entry_op = op;
        if (next.batch) in >> entry_op;
        in >> e.key >> e.ci;
        e.del = entry_op == "D";
        next.entries.push_back(e);
        model->seen.emplace(e.key, std::nullopt);
        if (e.ci >= model->next_ci) model->next_ci = e.ci + 1;
      }
      CHECK_OR_FAIL(in && !next.entries.empty(), "report: malformed line \"%s\"", line.c_str());
      if (next.entries.empty()) continue;
      std::vector<Operation>& stream = model->ops[ThreadOf(next.entries[0].key)];
      CHECK_OR_FAIL(stream.empty() || stream.back().acked,
                    "report: \"%s\" follows an unacknowledged write", line.c_str());
      stream.push_back(std::move(next));
      continue;
    }
    // The operation acknowledged: the last one of the thread of its key, or
    // for a batch the one whose first commit index it names.
    Operation* last = nullptr;
    {
      std::istringstream peek(line.substr(line.find(op) + op.size()));
      std::string key;
      uint64_t first = 0;
      if (op == "B") {
        peek >> first;
      } else {
        peek >> key;
      }
      for (auto& [thread, stream] : model->ops) {
        if (stream.empty() || stream.back().acked) continue;
        Operation& candidate = stream.back();
        if (op == "B" ? candidate.entries[0].ci == first : thread == ThreadOf(key)) {
          last = &candidate;
        }
      }
    }
    CHECK_OR_FAIL(kind == "A" && last != nullptr && !last->acked && last->batch == (op == "B"),
                  "report: \"%s\" acknowledges no write under way", line.c_str());
    if (kind != "A" || last == nullptr || last->acked) continue;
    if (last->batch) {
      uint64_t first = 0;
      std::size_t n = 0;
      in >> first >> n;
      CHECK_OR_FAIL(first == last->entries[0].ci && n == last->entries.size(),
                    "report: \"%s\" acknowledges another batch", line.c_str());
      for (Entry& e : last->entries) in >> e.crc;
      ++model->acked_batches;
    } else {
      std::string key;
      uint64_t ci = 0;
      in >> key >> ci >> last->entries[0].crc;
      CHECK_OR_FAIL(key == last->entries[0].key && ci == last->entries[0].ci,
                    "report: \"%s\" acknowledges another write", line.c_str());
    }
    last->acked = true;
    ++model->acked_total;
    // A delete that found no key (N) wrote nothing; a batch always begins
    // with a put.
    if (op != "N") ++model->acked_writes;
  }
}

struct CheckStats {
  int64_t lost = 0;
  int cut_records = 0;
  int batches_in_flight = 0;  // kills that caught a batch under way
  int batches_cut = 0;        // of those, batches found with only some of their entries
};

// The states the keys of entries [0, k) reach from states, for every k.
std::vector<std::map<std::string, KeyState>> Prefixes(const std::vector<Entry>& entries,
                                                      const std::map<std::string, KeyState>& states) {
  std::map<std::string, KeyState> state;
  for (const Entry& e : entries) state[e.key] = states.at(e.key);
  std::vector<std::map<std::string, KeyState>> prefixes{state};
  for (const Entry& e : entries) {
    state[e.key] = e.del ? std::nullopt : KeyState(e.ci);
    prefixes.push_back(state);
  }
  return prefixes;
}

// Checks the reopened engine against the model, then takes what it saw as
// the new starting point of every key: each acknowledged write is there,
// and of the write under way at the kill, single or batch, the entries of
// one prefix in batch order (a crash keeps a prefix of a batch's records).
void CheckAgainstModel(db::Engine& engine, Model* model, CheckStats* stats) {
  // The state the acknowledged writes leave, with the checksum of the value
  // each acknowledged put gave its key.
  std::map<std::string, KeyState> expected = model->seen;
  std::map<std::string, uint32_t> acked_crc;
  std::vector<const Operation*> in_flights;  // at most one per writer thread
  for (const auto& [thread, stream] : model->ops) {
    for (const Operation& op : stream) {
      if (!op.acked) {
        in_flights.push_back(&op);
        continue;
      }
      for (const Entry& e : op.entries) {
        expected[e.key] = e.del ? std::nullopt : KeyState(e.ci);
        if (e.del) {
          acked_crc.erase(e.key);
        } else {
          acked_crc[e.key] = e.crc;
        }
      }
    }
  }

  std::map<std::string, KeyState> observed;
  int64_t present = 0;
  for (const auto& [key, state] : model->seen) {
    auto got = engine.Get(key);
    if (!got.ok()) {
      CHECK_OR_FAIL(false, "Get(%s): %s", key.c_str(), got.status().message().c_str());
      ++stats->lost;
      observed[key] = expected[key];  // keeps the later checks to the other keys
      continue;
    }
    KeyState& o = observed[key];
    if (got->has_value()) {
      const db::GetResult& r = **got;
      o = r.Entry.CommitIndex;
      CHECK_OR_FAIL(r.Value == crash::ValueFor(key, r.Entry.CommitIndex),
                    "%s: value of %zu bytes does not match commit index %llu", key.c_str(),
                    r.Value.size(), static_cast<unsigned long long>(r.Entry.CommitIndex));
      auto crc = acked_crc.find(key);
      if (crc != acked_crc.end() && o == expected[key]) {
        CHECK_OR_FAIL(Crc(r.Value.data(), r.Value.size()) == crc->second, "%s: checksum differs",
                      key.c_str());
      }
      ++present;
    }
  }

  std::set<std::string> in_flight_keys;
  for (const Operation* in_flight : in_flights) {
    for (const Entry& e : in_flight->entries) in_flight_keys.insert(e.key);
  }
  for (const auto& [key, state] : observed) {
    if (in_flight_keys.count(key) != 0 || state == expected[key]) continue;
    ++stats->lost;
    CHECK_OR_FAIL(false, "%s: found %s, expected commit index %s", key.c_str(),
                  state ? std::to_string(*state).c_str() : "nothing",
                  expected[key] ? std::to_string(*expected[key]).c_str() : "(absent)");
  }
  for (const Operation* in_flight : in_flights) {
    const auto prefixes = Prefixes(in_flight->entries, expected);
    std::vector<std::size_t> matching;
    for (std::size_t k = 0; k < prefixes.size(); ++k) {
      bool all = true;
      for (const auto& [key, state] : prefixes[k]) all = all && observed[key] == state;
      if (all) matching.push_back(k);
    }
    const std::size_t n = in_flight->entries.size();
    if (matching.empty()) {
      ++stats->lost;
      std::string found;
      for (const Entry& e : in_flight->entries) {
        found += " " + e.key + "=" + (observed[e.key] ? std::to_string(*observed[e.key]) : "absent");
      }
      CHECK_OR_FAIL(false, "the write of %zu entries from commit index %llu under way at the kill "
                    "left no prefix of them:%s", n,
                    static_cast<unsigned long long>(in_flight->entries[0].ci), found.c_str());
    }
    if (in_flight->batch) {
      ++stats->batches_in_flight;
      // Only a state that no prefix of none or all entries explains shows
      // a batch that was cut.
      const bool whole_or_none =
          std::find_if(matching.begin(), matching.end(),
                       [n](std::size_t k) { return k == 0 || k == n; }) != matching.end();
      if (!matching.empty() && !whole_or_none) ++stats->batches_cut;
    }
  }
  model->seen = observed;
  model->ops.clear();

  auto rows = engine.Query("key like \"*\"");
  CHECK_OR_FAIL(rows.ok(), "full walk failed");
  if (rows.ok()) {
    CHECK_OR_FAIL(static_cast<int64_t>(rows->size()) == present, "walk gave %zu rows, Get found %lld",
                  rows->size(), static_cast<long long>(present));
    for (const db::QueryResult& row : *rows) {
      auto it = model->seen.find(row.Key);
      CHECK_OR_FAIL(it != model->seen.end() && it->second == row.CommitIndex &&
                        row.Value == crash::ValueFor(row.Key, row.CommitIndex),
                    "walk row %s (commit index %llu) was never written so", row.Key.c_str(),
                    static_cast<unsigned long long>(row.CommitIndex));
    }
  }
  CHECK_OR_FAIL(engine.KeyCount() == present, "KeyCount %lld, found %lld",
                static_cast<long long>(engine.KeyCount()), static_cast<long long>(present));
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& cwd, int in_fd, int out_fd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    if (in_fd >= 0) ::dup2(in_fd, 0);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// True when the bytes are kept in values.data.unreplayed-<offset> or one of
// its numbered siblings.
bool TailKept(const std::string& dir, int64_t offset, const std::string& bytes) {
  const std::string base = dir + "/values.data.unreplayed-" + std::to_string(offset);
  for (int n = 0; n < 100; ++n) {
    const std::string path = n == 0 ? base : base + "." + std::to_string(n);
    if (!fs::exists(path)) return false;
    if (ReadAll(path) == bytes) return true;
  }
  return false;
}

void RunWriterKills(const std::string& writer, const std::string& work, long kills,
                    long sync_threads, std::mt19937_64& rng) {
  const std::string dir = work + "/data";
  const std::string report = work + "/report.txt";
  Model model;
  CheckStats stats;
  std::string expected_message;  // what the next open must print
  std::optional<std::pair<int64_t, std::string>> pending_tail;
  for (long run = 0; run < kills; ++run) {
    const std::string out_path = work + "/writer-stdout.txt";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int64_t writes_before = model.acked_writes;
    std::vector<std::string> args{writer, dir, report, std::to_string(model.next_ci),
                                  std::to_string(rng())};
    if (sync_threads > 0) args.push_back(std::to_string(sync_threads));
    pid_t pid = Spawn(args, "", -1, out);
    ::close(out);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 38000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    CHECK_OR_FAIL(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
                  "run %ld: the writer ended on its own (status %d)", run, status);
    // A kill that lands before the writer's open has finished its replay
    // leaves nothing printed; anything printed must be the expected line.
    const std::string writer_printed = ReadAll(out_path);
    CHECK_OR_FAIL(writer_printed == expected_message || writer_printed.empty(),
                  "run %ld: the writer's open printed \"%s\", expected \"%s\"", run,
                  writer_printed.c_str(), expected_message.c_str());

    ReadReport(report, &model);
    // Only a write sets the tail aside: a delete of a missing key writes
    // nothing, so a kill after it may still land inside the copy.
    if (pending_tail && model.acked_writes > writes_before) {
      CHECK_OR_FAIL(TailKept(dir, pending_tail->first, pending_tail->second),
                    "run %ld: the %zu bytes cut at %lld were not set aside", run,
                    pending_tail->second.size(), static_cast<long long>(pending_tail->first));
      pending_tail.reset();
    }

    const std::string log = ReadAll(dir + "/values.data");
    const LogShape shape = Shape(log);
    CHECK_OR_FAIL(shape.only_tail, "run %ld: damage before the end of the log: %s", run,
                  shape.message.c_str());
    if (!shape.message.empty()) {
      ++stats.cut_records;
      pending_tail.emplace(shape.intact_end, log.substr(static_cast<std::size_t>(shape.intact_end)));
    }
    std::string printed;
    auto engine = OpenCapturing(dir, &printed);
    CHECK_OR_FAIL(printed == shape.message, "run %ld: reopen printed \"%s\", expected \"%s\"", run,
                  printed.c_str(), shape.message.c_str());
    expected_message = shape.message;
    for (const auto& entry : fs::directory_iterator(dir)) {
      CHECK_OR_FAIL(entry.path().extension() != ".tmp", "run %ld: the open left %s", run,
                    entry.path().c_str());
    }
    if (engine) {
      CheckAgainstModel(*engine, &model, &stats);
      engine->Close();
    }
  }
  std::printf("writer: %ld kills survived, %lld acknowledged writes (%lld batches), %lld lost, "
              "%d kills cut a record, %d caught a batch (%d left part of it), log %zu bytes\n",
              kills, static_cast<long long>(model.acked_total),
              static_cast<long long>(model.acked_batches), static_cast<long long>(stats.lost),
              stats.cut_records, stats.batches_in_flight, stats.batches_cut,
              static_cast<std::size_t>(fs::file_size(dir + "/values.data")));
}

// Kills the console during its first-start seeding, in a fresh directory
// each time, and checks what reached the log.
void RunConsoleKills(const std::string& console, const std::string& work, long kills,
                     std::mt19937_64& rng) {
  static const std::regex kValue(
      R"(name=User(\d+);role=(admin|editor|viewer|guest);active=true|)"
      R"(title=Item(\d+);price=\d{1,3};desc=(Great|Awesome|Standard|Basic|Premium) (Widget|Tool|Gadget|Device)|)"
      R"(level=(INFO|WARN|ERROR|DEBUG);msg=Something happened at (\d+)|)"
      R"(setting=(\d+);enabled=(true|false))");
  static const std::regex kKey(R"((user|product|log|config):(\d+))");
  int64_t rows_checked = 0;
  int cut = 0;
  for (long run = 0; run < kills; ++run) {
    const std::string cwd = work + "/console-" + std::to_string(run);
    fs::create_directories(cwd);
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) {
      CHECK_OR_FAIL(false, "pipe");
      return;
    }
    pid_t pid = Spawn({console}, cwd, in_pipe[0], out_pipe[1]);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // Wait for the seeding to begin, then let it run for a random moment.
    std::string seen;
    char buf[4096];
    while (seen.find("Seeding 1000") == std::string::npos) {
      ssize_t r = ::read(out_pipe[0], buf, sizeof(buf));
      if (r <= 0) break;
      seen.append(buf, static_cast<std::size_t>(r));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    CHECK_OR_FAIL(seen.find("Seeding 1000") != std::string::npos, "console %ld never seeded: %s",
                  run, seen.c_str());

    const std::string dir = cwd + "/cli_data";
    const LogShape shape = Shape(ReadAll(dir + "/values.data"));
    CHECK_OR_FAIL(shape.only_tail, "console %ld: damage before the end of the log", run);
    if (!shape.message.empty()) ++cut;
    std::string printed;
    auto engine = OpenCapturing(dir, &printed);
    CHECK_OR_FAIL(printed == shape.message, "console %ld: reopen printed \"%s\", expected \"%s\"",
                  run, printed.c_str(), shape.message.c_str());
    if (!engine) continue;
    auto rows = engine->Query("CommitIndex >= 0");
    CHECK_OR_FAIL(rows.ok(), "console %ld: query failed", run);
    for (const db::QueryResult& row : rows.ok() ? *rows : std::vector<db::QueryResult>{}) {
      std::smatch k, v;
      const bool key_ok = std::regex_match(row.Key, k, kKey);
      const bool value_ok = std::regex_match(row.Value, v, kValue);
      CHECK_OR_FAIL(key_ok && value_ok, "console %ld: malformed row %s = %s", run,
                    row.Key.c_str(), row.Value.c_str());
      if (!key_ok || !value_ok) continue;
      const uint64_t i = std::stoull(k[2]);
      CHECK_OR_FAIL(row.CommitIndex == i + 1 && row.CommitIndex >= 1 && row.CommitIndex <= 1000,
                    "console %ld: %s has commit index %llu", run, row.Key.c_str(),
                    static_cast<unsigned long long>(row.CommitIndex));
      ++rows_checked;
    }
    engine->Close();
  }
  std::printf("console: %ld kills during seeding, %lld rows checked, %d kills cut a record\n",
              kills, static_cast<long long>(rows_checked), cut);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <writer binary> <work dir> [console binary]\n", argv[0]);
    return 2;
  }
  const std::string work = fs::absolute(argv[2]).string() + "/run-" + std::to_string(::getpid());
  fs::create_directories(work);
  const long seed = EnvOr("QUILLON_CRASH_SEED", static_cast<long>(std::random_device{}()));
  std::printf("seed %ld (QUILLON_CRASH_SEED), work dir %s\n", seed, work.c_str());
  std::mt19937_64 rng(static_cast<uint64_t>(seed));

  RunWriterKills(fs::absolute(argv[1]).string(), work, EnvOr("QUILLON_CRASH_KILLS", 30),
                 EnvOr("QUILLON_CRASH_SYNC_THREADS", 0), rng);

  const std::string console = argc > 3 ? fs::absolute(argv[3]).string() : "";
  if (!console.empty() && ::access(console.c_str(), X_OK) == 0) {
    RunConsoleKills(console, work, EnvOr("QUILLON_CRASH_CONSOLE_KILLS", 5), rng);
  } else {
    std::printf("console: no binary, skipped\n");
  }

  if (failures > 0) {
    std::printf("%d checks failed; the work dir is left in place\n", failures);
    return 1;
  }
  fs::remove_all(work);
  std::printf("all checks passed\n");
  return 0;
}
