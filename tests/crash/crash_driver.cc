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
//     delete; a write that was under way at the kill may or may not be;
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

// One key's state: what a check last saw, then the writes reported since.
struct KeyModel {
  std::optional<uint64_t> seen;  // commit index of the value last seen; none: absent
  struct Event {
    bool acked;
    bool del;
    uint64_t ci;
    uint32_t crc;
  };
  std::vector<Event> events;
};

struct Model {
  std::map<std::string, KeyModel> keys;
  uint64_t next_ci = 1;
  std::size_t report_read = 0;  // bytes of the report already taken in
  int64_t acked_total = 0;
  int64_t acked_writes = 0;  // acknowledged operations that wrote a record
};

// Takes in the report lines written since the last call. A line the kill
// cut short is cut off the file, so the next writer starts a fresh line.
void ReadReport(const std::string& path, Model* model) {
  std::string all = ReadAll(path);
  const std::size_t complete = all.rfind('\n') == std::string::npos ? 0 : all.rfind('\n') + 1;
  if (complete < all.size()) {
    CHECK_OR_FAIL(::truncate(path.c_str(), static_cast<off_t>(complete)) == 0, "truncate report");
  }
  std::istringstream in(all.substr(model->report_read, complete - model->report_read));
  model->report_read = complete;
  std::string kind, op, key;
  uint64_t ci;
  while (in >> kind >> op >> key >> ci) {
    KeyModel::Event ev{kind == "A", op == "D" || op == "N", ci, 0};
    if (ev.acked) {
      in >> ev.crc;
      ++model->acked_total;
      if (op != "N") ++model->acked_writes;
    }
    model->keys[key].events.push_back(ev);
    if (ci >= model->next_ci) model->next_ci = ci + 1;
  }
}

struct CheckStats {
  int64_t lost = 0;
  int cut_records = 0;
};

// Checks the reopened engine against the model, then takes what it saw as
// the new starting point of every key.
void CheckAgainstModel(db::Engine& engine, Model* model, CheckStats* stats) {
  int64_t present = 0;
  for (auto& [key, km] : model->keys) {
    // Allowed outcomes: the last acknowledged write (or what was seen
    // before, when none was acknowledged since), and every write begun
    // after it.
    std::vector<std::optional<uint64_t>> allowed{km.seen};
    std::optional<uint32_t> acked_crc;
    for (const KeyModel::Event& ev : km.events) {
      std::optional<uint64_t> state = ev.del ? std::nullopt : std::optional<uint64_t>(ev.ci);
      if (ev.acked) {
        allowed.assign(1, state);
        acked_crc = ev.del ? std::nullopt : std::optional<uint32_t>(ev.crc);
      } else {
        allowed.push_back(state);
      }
    }
    auto got = engine.Get(key);
    if (!got.ok()) {
      CHECK_OR_FAIL(false, "Get(%s): %s", key.c_str(), got.status().message().c_str());
      ++stats->lost;
      continue;
    }
    std::optional<uint64_t> observed;
    if (got->has_value()) {
      const db::GetResult& r = **got;
      observed = r.Entry.CommitIndex;
      CHECK_OR_FAIL(r.Value == crash::ValueFor(key, r.Entry.CommitIndex),
                    "%s: value of %zu bytes does not match commit index %llu", key.c_str(),
                    r.Value.size(), static_cast<unsigned long long>(r.Entry.CommitIndex));
      if (acked_crc && allowed.size() == 1 && observed == allowed[0]) {
        CHECK_OR_FAIL(Crc(r.Value.data(), r.Value.size()) == *acked_crc, "%s: checksum differs",
                      key.c_str());
      }
      ++present;
    }
    bool ok = false;
    for (const auto& a : allowed) ok = ok || a == observed;
    if (!ok) {
      ++stats->lost;
      CHECK_OR_FAIL(false, "%s: found %s, expected commit index %s", key.c_str(),
                    observed ? std::to_string(*observed).c_str() : "nothing",
                    allowed[0] ? std::to_string(*allowed[0]).c_str() : "(absent)");
    }
    km.seen = observed;
    km.events.clear();
  }

  auto rows = engine.Query("key like \"*\"");
  CHECK_OR_FAIL(rows.ok(), "full walk failed");
  if (rows.ok()) {
    CHECK_OR_FAIL(static_cast<int64_t>(rows->size()) == present, "walk gave %zu rows, Get found %lld",
                  rows->size(), static_cast<long long>(present));
    for (const db::QueryResult& row : *rows) {
      auto it = model->keys.find(row.Key);
      CHECK_OR_FAIL(it != model->keys.end() && it->second.seen == row.CommitIndex &&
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
  std::printf("writer: %ld kills survived, %lld acknowledged writes, %lld lost, %d kills cut a "
              "record, log %zu bytes\n",
              kills, static_cast<long long>(model.acked_total), static_cast<long long>(stats.lost),
              stats.cut_records, static_cast<std::size_t>(fs::file_size(dir + "/values.data")));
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
