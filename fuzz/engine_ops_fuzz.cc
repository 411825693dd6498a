// Sequences of engine calls against a model kept here: the input picks the
// operations (writes, reads, queries, Compact, Snapshot and Restore, a close
// and reopen, a flipped bit or a cut in the log between a close and a
// reopen) and their arguments. After every step the engine must agree with
// the model:
//   - the rows of a full query are the model's live keys, values and commit
//     indexes; Count gives as many rows as Query; Get agrees with `key =`;
//   - a reopen gives the same rows and the highest commit index of the log's
//     records, on the one-thread and the two-thread replay alike;
//   - Compact and Snapshot write each live key once; Restore gives the rows
//     of the snapshot;
//   - after damage the rows are those of the records before the stop offset,
//     the damage line names that offset, and the first write afterwards
//     sets the unreplayed bytes aside whole;
//   - Repair on the closed directory sets unreplayed bytes aside as a write
//     does, keeps every byte before the damage, appends exactly the records
//     it counts as recovered, each one a record found whole in an
//     unreplayed copy, recovers nothing where nothing was ever unreplayed,
//     and leaves every key written since the last cut as it was; a second
//     Repair recovers nothing, counts the first one's records as
//     superseded, and leaves the log byte for byte as it was.
// Each operation is one case of Step's switch: a new engine call is a new
// enumerator, a new case, and the model's answer for it.
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/engine.h"
#include "db/engine_testing.h"
#include "fuzz/scratch_dir.h"

namespace {

constexpr int64_t kHeaderSize = 19;
constexpr uint8_t kPut = 1;
constexpr uint8_t kDelete = 2;
constexpr int64_t kOneThread = std::numeric_limits<int64_t>::max();
constexpr int64_t kTwoThreads = 0;

std::string g_root;  // made once per process, emptied for every input
std::string g_dir;   // the data directory, inside g_root

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "engine_ops_fuzz: %s\n", what);
    std::abort();
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string LogPath() { return g_dir + "/values.data"; }

// One record of the log as the model knows it.
struct LogRecord {
  int64_t offset;
  uint8_t type;
  std::string key;
  std::string value;
  uint64_t commit;
  int64_t end() const {
    return offset + kHeaderSize + static_cast<int64_t>(key.size() + value.size());
  }
};

// The records of a log file the engine wrote whole (by Compact or
// Snapshot): headers are walked without checking checksums.
std::vector<LogRecord> ParseLog(const std::string& bytes) {
  auto fixed = [&bytes](std::size_t at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i)
      v |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return v;
  };
  std::vector<LogRecord> records;
  std::size_t pos = 0;
  while (pos + kHeaderSize <= bytes.size()) {
    const std::size_t klen = fixed(pos + 5, 2);
    const std::size_t vlen = fixed(pos + 7, 4);
    const std::size_t body = pos + kHeaderSize;
    Check(body + klen + vlen <= bytes.size(), "a rewritten log ends inside a record");
    records.push_back(LogRecord{static_cast<int64_t>(pos), static_cast<uint8_t>(bytes[pos + 4]),
                                bytes.substr(body, klen), bytes.substr(body + klen, vlen),
                                fixed(pos + 11, 8)});
    pos = body + klen + vlen;
  }
  Check(pos == bytes.size(), "a rewritten log ends inside a header");
  return records;
}

// A snapshot ends in a marker record (type 0xF0, no key, commit index 0)
// whose 16-byte value holds the number of records before it and their
// length; checks it and takes it off, leaving the records a Restore gives.
void CheckEndMarker(std::vector<LogRecord>* records) {
  Check(!records->empty(), "a snapshot without an end marker");
  const LogRecord end = records->back();
  records->pop_back();
  Check(end.type == 0xF0 && end.key.empty() && end.commit == 0 && end.value.size() == 16,
        "a snapshot's last record is no end marker");
  auto fixed = [&end](std::size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(end.value[at + i])} << (8 * i);
    return v;
  };
  Check(fixed(0) == records->size() && fixed(8) == static_cast<uint64_t>(end.offset),
        "a snapshot's end marker counts other records than it follows");
}

struct Row {
  std::string value;
  uint64_t commit;
  bool operator==(const Row&) const = default;
};
using Rows = std::map<std::string, Row>;

// What the engine should hold: its live rows, the records of its log file,
// and the bytes a damaged open left unreplayed and the next write must set
// aside.
struct Model {
  Rows live;
  std::vector<LogRecord> log;
  uint64_t last_commit = 0;
  std::optional<std::string> pending_tail;
  int64_t tail_offset = 0;

  int64_t LogEnd() const { return log.empty() ? 0 : log.back().end(); }

  void Append(uint8_t type, const std::string& key, const std::string& value, uint64_t commit) {
    log.push_back(LogRecord{LogEnd(), type, key, value, commit});
    last_commit = std::max(last_commit, commit);
  }

  // The state a replay of log gives.
  void Replay() {
    live.clear();
    last_commit = 0;
    for (const LogRecord& r : log) {
      if (r.type == kPut) live[r.key] = Row{r.value, r.commit};
      if (r.type == kDelete) live.erase(r.key);
      last_commit = std::max(last_commit, r.commit);
    }
  }
};

// A rewritten log holds one put per live key, with its value and commit.
void CheckRewrittenLog(const std::vector<LogRecord>& records, const Rows& live) {
  Rows seen;
  for (const LogRecord& r : records) {
    Check(r.type == kPut, "a rewritten log holds a record that is no put");
    Check(seen.emplace(r.key, Row{r.value, r.commit}).second, "a rewritten log holds a key twice");
  }
  Check(seen == live, "a rewritten log differs from the live rows");
}

// --- The engine side, kept small so that changes of the interface touch
// only these functions.

std::unique_ptr<db::Engine> Open(bool value_index, int64_t threshold, std::string* printed) {
  db::testing_hooks::threaded_replay_threshold = threshold;
  // The replay reports damage on standard output: catch it in a file.
  const std::string out_path = g_root + "/replay.out";
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, 1);
  ::close(out);
  auto opened = db::NewEngine(
      g_dir, {[value_index](db::EngineConfig& c) { c.EnableValueIndex = value_index; }});
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  Check(opened.ok(), "NewEngine failed");
  *printed = ReadFile(out_path);
  return std::move(*opened);
}

void Close(std::unique_ptr<db::Engine>* engine) {
  Check((*engine)->Close().ok(), "Close failed");
  engine->reset();  // the directory is free for the next open only now
}

Rows AllRows(db::Engine& engine) {
  auto rows = engine.Query("CommitIndex >= 0");
  Check(rows.ok(), "a full query failed");
  Rows out;
  for (const db::QueryResult& r : *rows) {
    Check(out.emplace(r.Key, Row{r.Value, r.CommitIndex}).second, "a query gave a key twice");
  }
  Check(static_cast<int64_t>(rows->size()) == engine.KeyCount(), "KeyCount differs from the rows");
  return out;
}

// A key that a `key = "..."` condition can name exactly.
bool Quotable(const std::string& key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '_';
  });
}

// --- Inputs.

const char* const kSegments[] = {"a", "b", "ab", "user", "log", "x1", "1", "10", "2"};
const char* const kWords[] = {"admin", "ann", "bob", "role", "x", "a1"};

std::string PickKey(FuzzedDataProvider& in) {
  const uint8_t form = in.ConsumeIntegral<uint8_t>();
  if (form >= 240) return in.ConsumeRandomLengthString(12);  // any bytes
  std::string key = kSegments[form % std::size(kSegments)];
  const int more = (form / 16) % 3;
  for (int i = 0; i < more; ++i) {
    key += (form & 8) ? ":" : ".";
    key += kSegments[in.ConsumeIntegral<uint8_t>() % std::size(kSegments)];
  }
  return key;
}

std::string PickValue(FuzzedDataProvider& in) {
  const uint8_t form = in.ConsumeIntegral<uint8_t>();
  if (form >= 192) return in.ConsumeRandomLengthString(40);
  std::string value;
  for (int i = 0; i <= form % 4; ++i) {
    if (i > 0) value += (form & 64) ? ";" : " ";
    value += kWords[in.ConsumeIntegral<uint8_t>() % std::size(kWords)];
    if (form & 32) value += "=" + std::to_string(i);
  }
  return value;
}

uint64_t PickCommit(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 20)
                          : in.ConsumeIntegral<uint64_t>();
}

// --- Checks of the engine against the model.

void CheckRows(db::Engine& engine, const Model& model) {
  Check(AllRows(engine) == model.live, "the rows differ from the model");
}

void CheckGet(db::Engine& engine, const Model& model, const std::string& key) {
  auto got = engine.Get(key);
  Check(got.ok(), "Get failed");
  auto want = model.live.find(key);
  Check(got->has_value() == (want != model.live.end()), "Get and the model disagree on presence");
  if (got->has_value()) {
    Check((*got)->Value == want->second.value && (*got)->Entry.CommitIndex == want->second.commit,
          "Get gives another value or commit index");
  }
  if (!Quotable(key)) return;
  auto rows = engine.Query("key = \"" + key + "\"");
  Check(rows.ok(), "a key = query failed");
  Check(rows->size() == (got->has_value() ? 1u : 0u), "key = and Get disagree on presence");
  if (!rows->empty()) {
    Check((*rows)[0].Key == key && (*rows)[0].Value == (*got)->Value &&
              (*rows)[0].CommitIndex == (*got)->Entry.CommitIndex,
          "key = and Get give other rows");
  }
}

// A statement and the model's rows for it, before LIMIT and OFFSET.
struct Statement {
  std::string text;
  Rows matching;
};

Statement PickStatement(FuzzedDataProvider& in, const Model& model, bool value_index) {
  Statement s;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {  // a key prefix
      std::string prefix = kSegments[in.ConsumeIntegral<uint8_t>() % std::size(kSegments)];
      if (in.ConsumeBool()) prefix += in.ConsumeBool() ? "." : ":";
      s.text = "key like \"" + prefix + "*\"";
      for (const auto& [key, row] : model.live) {
        if (key.compare(0, prefix.size(), prefix) == 0) s.matching.emplace(key, row);
      }
      break;
    }
    case 1: {  // a word inside the value; without the token index no rows
      const std::string word = kWords[in.ConsumeIntegral<uint8_t>() % std::size(kWords)];
      s.text = "value like \"*" + word + "*\"";
      for (const auto& [key, row] : model.live) {
        if (value_index && row.value.find(word) != std::string::npos) s.matching.emplace(key, row);
      }
      break;
    }
    default: {  // a commit index range
      const uint64_t low = in.ConsumeIntegralInRange<uint64_t>(0, 20);
      const uint64_t high = in.ConsumeIntegralInRange<uint64_t>(0, 21);
      s.text = "CommitIndex >= " + std::to_string(low) + " CommitIndex < " + std::to_string(high);
      for (const auto& [key, row] : model.live) {
        if (row.commit >= low && row.commit < high) s.matching.emplace(key, row);
      }
      break;
    }
  }
  return s;
}

void CheckQuery(db::Engine& engine, FuzzedDataProvider& in, const Model& model, bool value_index) {
  const Statement s = PickStatement(in, model, value_index);
  const int64_t offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 8) : 0;
  const int64_t limit = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 8) : -1;
  std::string text = s.text;
  if (offset > 0) text += " OFFSET " + std::to_string(offset);
  if (limit >= 0) text += " LIMIT " + std::to_string(limit);
  auto rows = engine.Query(text);
  auto count = engine.Count(text);
  Check(rows.ok() && count.ok(), "a query or count failed");
  Check(*count == static_cast<int64_t>(rows->size()), "Count differs from Query's rows");
  const int64_t total = static_cast<int64_t>(s.matching.size());
  int64_t want = std::max<int64_t>(0, total - offset);
  if (limit >= 0) want = std::min(want, limit);
  Check(static_cast<int64_t>(rows->size()) == want, "a query gives another number of rows");
  std::set<std::string> seen;
  for (const db::QueryResult& r : *rows) {
    auto m = s.matching.find(r.Key);
    Check(m != s.matching.end(), "a query gives a row that does not match");
    Check(m->second == Row{r.Value, r.CommitIndex}, "a query gives another value or commit index");
    Check(seen.insert(r.Key).second, "a query gives a key twice");
  }
}

// The offset a damage line names ("... at <offset>..."), or -1 without one.
int64_t DamageOffset(const std::string& printed) {
  if (printed.empty()) return -1;
  Check(std::count(printed.begin(), printed.end(), '\n') == 1,
        "a replay printed more than one line");
  const std::size_t at = printed.find(" at ");
  Check(at != std::string::npos, "a damage line names no offset");
  return std::strtoll(printed.c_str() + at + 4, nullptr, 10);
}

// Names of the copies of unreplayed bytes beside the log.
std::set<std::string> UnreplayedCopies() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(g_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("values.data.unreplayed-", 0) == 0) names.insert(name);
  }
  return names;
}

// --- The run of one input.

enum class Op : uint8_t {
  kSet,
  kDelete,
  kGet,
  kQuery,
  kCompact,
  kSnapshot,
  kRestore,
  kReopen,
  kFlipBit,
  kCut,
  kWrite,
  kScan,
  kRepair,
  kMaxValue = kRepair,  // for FuzzedDataProvider::ConsumeEnum
};

class Run {
 public:
  explicit Run(FuzzedDataProvider& in) : in_(in) {
    const uint8_t setup = in_.ConsumeIntegral<uint8_t>();
    value_index_ = (setup & 7) != 0;
    threshold_ = (setup & 8) ? kTwoThreads : kOneThread;
    std::string printed;
    engine_ = Open(value_index_, threshold_, &printed);
    Check(printed.empty(), "an empty log reported damage");
  }

  ~Run() {
    if (engine_) Close(&engine_);
  }

  void Step() {
    switch (in_.ConsumeEnum<Op>()) {
      case Op::kSet: {
        const std::string key = PickKey(in_);
        const std::string value = PickValue(in_);
        const uint64_t commit = PickCommit(in_);
        BeforeWrite();
        Check(engine_->Set(key, value, commit).ok(), "Set failed");
        model_.Append(kPut, key, value, commit);
        model_.live[key] = Row{value, commit};
        AfterWrite();
        written_since_cut_.insert(key);
        CheckGet(*engine_, model_, key);
        break;
      }
      case Op::kDelete: {
        const std::string key = PickKey(in_);
        const uint64_t commit = PickCommit(in_);
        const bool stored = model_.live.count(key) != 0;
        if (stored) BeforeWrite();
        auto deleted = engine_->Delete(key, commit);
        Check(deleted.ok(), "Delete failed");
        Check(*deleted == stored, "Delete and the model disagree on presence");
        if (stored) {
          model_.Append(kDelete, key, "", commit);
          model_.live.erase(key);
          AfterWrite();
          written_since_cut_.insert(key);
        }
        CheckGet(*engine_, model_, key);
        break;
      }
      case Op::kGet:
        CheckGet(*engine_, model_, PickKey(in_));
        break;
      case Op::kQuery:
        CheckQuery(*engine_, in_, model_, value_index_);
        break;
      case Op::kWrite: {
        // A few puts and deletes as one batch; a delete of a key not stored
        // at its place in the batch writes nothing.
        db::WriteBatch batch;
        std::vector<std::string> keys;
        Model after = model_;
        bool writes = false;
        for (int n = in_.ConsumeIntegralInRange<int>(1, 4); n > 0; --n) {
          const std::string key = PickKey(in_);
          const uint64_t commit = PickCommit(in_);
          keys.push_back(key);
          if (in_.ConsumeBool()) {
            const std::string value = PickValue(in_);
            batch.Set(key, value, commit);
            after.Append(kPut, key, value, commit);
            after.live[key] = Row{value, commit};
            writes = true;
          } else {
            batch.Delete(key, commit);
            if (after.live.erase(key) != 0) {
              after.Append(kDelete, key, "", commit);
              writes = true;
            }
          }
        }
        if (writes) BeforeWrite();
        const int64_t written_from = model_.LogEnd();
        Check(engine_->Write(batch).ok(), "Write failed");
        model_ = std::move(after);
        if (writes) AfterWrite();
        for (const LogRecord& r : model_.log) {
          if (r.offset >= written_from) written_since_cut_.insert(r.key);
        }
        for (const std::string& key : keys) CheckGet(*engine_, model_, key);
        break;
      }
      case Op::kScan: {
        // Scan visits exactly Query's rows, in its order, up to a stop.
        const std::string text = PickStatement(in_, model_, value_index_).text;
        const std::size_t stop = in_.ConsumeIntegralInRange<std::size_t>(1, 40);
        auto rows = engine_->Query(text);
        std::vector<db::QueryResult> visited;
        const db::Status s = engine_->Scan(text, [&](const db::RowView& r) {
          visited.push_back(db::QueryResult{std::string(r.Key), std::string(r.Value), r.CommitIndex});
          return visited.size() < stop;
        });
        Check(rows.ok() && s.ok(), "a query or scan failed");
        if (rows->size() > stop) rows->resize(stop);
        Check(visited == *rows, "Scan and Query give other rows");
        break;
      }
      case Op::kRepair:
        Repair();
        break;
      case Op::kCompact:
        BeforeWrite();
        Check(engine_->Compact().ok(), "Compact failed");
        ReplacedLog(ParseLog(ReadFile(LogPath())));
        CheckRewrittenLog(model_.log, model_.live);
        CheckRows(*engine_, model_);
        break;
      case Op::kSnapshot: {
        const std::string path = g_root + "/snapshot-" + std::to_string(snapshots_.size());
        Check(engine_->Snapshot(path).ok(), "Snapshot failed");
        std::vector<LogRecord> records = ParseLog(ReadFile(path));
        CheckEndMarker(&records);
        CheckRewrittenLog(records, model_.live);
        snapshots_.push_back(Snapshot{path, std::move(records)});
        break;
      }
      case Op::kRestore: {
        if (snapshots_.empty()) break;
        const Snapshot& s =
            snapshots_[in_.ConsumeIntegralInRange<std::size_t>(0, snapshots_.size() - 1)];
        BeforeWrite();
        Check(engine_->Restore(s.path).ok(), "Restore failed");
        ReplacedLog(s.records);
        model_.Replay();  // the restored engine's highest commit is the snapshot's
        CheckRows(*engine_, model_);
        Check(engine_->GetLastCommitIndex() == model_.last_commit, "Restore's LastCommitIndex");
        break;
      }
      case Op::kReopen:
        // Bytes left unreplayed stop the replay at the same offset again.
        Reopen(model_.pending_tail ? model_.tail_offset : -1);
        break;
      case Op::kFlipBit: {
        const int64_t size = model_.LogEnd();
        if (size == 0) break;
        const int64_t at = in_.ConsumeIntegralInRange<int64_t>(0, size - 1);
        Close(&engine_);
        std::string bytes = ReadFile(LogPath());
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << in_.ConsumeIntegralInRange<int>(0, 7)));
        WriteFile(LogPath(), bytes);
        Reopen(RecordHolding(at).offset);
        break;
      }
      case Op::kCut: {
        const int64_t size = model_.LogEnd();
        if (size == 0) break;
        const int64_t at = in_.ConsumeIntegralInRange<int64_t>(0, size - 1);
        Close(&engine_);
        std::filesystem::resize_file(LogPath(), static_cast<uintmax_t>(at));
        const int64_t start = RecordHolding(at).offset;
        // A cut on a record boundary leaves an intact, shorter log.
        if (start == at) Forget(at);
        Reopen(start == at ? -1 : start);
        break;
      }
    }
    Check(engine_->GetLastCommitIndex() == model_.last_commit, "LastCommitIndex differs");
  }

 private:
  struct Snapshot {
    std::string path;
    std::vector<LogRecord> records;
  };

  const LogRecord& RecordHolding(int64_t at) const {
    auto it = std::upper_bound(model_.log.begin(), model_.log.end(), at,
                               [](int64_t off, const LogRecord& r) { return off < r.offset; });
    return *(it - 1);
  }

  // Closes and opens again, on both replays; stop is the offset where the
  // replay must stop at damage, or -1 for an intact log.
  void Reopen(int64_t stop) {
    if (engine_) Close(&engine_);
    const std::string damaged = ReadFile(LogPath());
    if (stop >= 0) {
      Forget(stop);
      // The next cut is at stop: what was written since the last one may
      // have records past it.
      written_since_cut_.clear();
    }
    model_.Replay();
    // The other replay first: it must give the same, and leave the file as
    // it found it for the one the run goes on with.
    std::string printed_other;
    std::string printed;
    {
      std::unique_ptr<db::Engine> other =
          Open(value_index_, threshold_ == kOneThread ? kTwoThreads : kOneThread, &printed_other);
      CheckReplayed(*other);
      Close(&other);
    }
    Check(ReadFile(LogPath()) == damaged, "an open without a write changed the log");
    engine_ = Open(value_index_, threshold_, &printed);
    Check(printed == printed_other, "the two replays report damage differently");
    Check(DamageOffset(printed) == stop, "the damage line names another offset");
    CheckReplayed(*engine_);
    model_.pending_tail.reset();
    if (stop >= 0 && static_cast<int64_t>(damaged.size()) > stop) {
      model_.pending_tail = damaged.substr(static_cast<std::size_t>(stop));
      model_.tail_offset = stop;
    }
  }

  // Drops the model's records from offset on.
  void Forget(int64_t offset) {
    model_.log.erase(std::find_if(model_.log.begin(), model_.log.end(),
                                  [offset](const LogRecord& r) { return r.offset >= offset; }),
                     model_.log.end());
  }

  void CheckReplayed(db::Engine& engine) {
    CheckRows(engine, model_);
    Check(engine.GetLastCommitIndex() == model_.last_commit, "a replay's LastCommitIndex");
    for (const char* word : kWords) {
      const std::string sql = std::string("value like \"*") + word + "*\"";
      auto rows = engine.Query(sql);
      Check(rows.ok(), "a value query failed");
      std::size_t want = 0;
      for (const auto& [key, row] : model_.live) {
        want += value_index_ && row.value.find(word) != std::string::npos;
      }
      Check(rows->size() == want, "a value query after a replay gives another number of rows");
    }
  }

  void BeforeWrite() { copies_before_ = UnreplayedCopies(); }

  // Runs Repair twice on the closed directory, then opens it again.
  void Repair() {
    Close(&engine_);
    const std::string before = ReadFile(LogPath());
    const bool unreplayed = model_.pending_tail || !UnreplayedCopies().empty();
    // The rows of the keys written since the last cut: Repair leaves them.
    Rows kept;
    for (const std::string& key : written_since_cut_) {
      auto it = model_.live.find(key);
      if (it != model_.live.end()) kept.insert(*it);
    }
    BeforeWrite();
    std::string printed;
    const db::RepairStats first = RepairCapturing(&printed);
    Check(DamageOffset(printed) == (model_.pending_tail ? model_.tail_offset : -1),
          "Repair's open reports other damage than the last open");
    AfterWrite();
    const std::string after = ReadFile(LogPath());
    const std::size_t end = static_cast<std::size_t>(model_.LogEnd());
    Check(after.size() >= end && after.compare(0, end, before, 0, end) == 0,
          "Repair changed the records before the damage");
    const std::vector<LogRecord> appended = ParseLog(after.substr(end));
    Check(static_cast<int64_t>(appended.size()) == first.Recovered,
          "Repair appended another number of records than it recovered");
    std::vector<std::string> copies;
    for (const std::string& name : UnreplayedCopies()) copies.push_back(ReadFile(g_dir + "/" + name));
    for (const LogRecord& r : appended) {
      Check(r.type == kPut || r.type == kDelete, "Repair appended a record that is no put or delete");
      const std::string bytes = after.substr(end + static_cast<std::size_t>(r.offset),
                                             static_cast<std::size_t>(r.end() - r.offset));
      Check(std::any_of(copies.begin(), copies.end(),
                        [&bytes](const std::string& c) { return c.find(bytes) != std::string::npos; }),
            "Repair appended a record found in no unreplayed copy");
    }
    if (!unreplayed) {
      Check(first.Recovered == 0 && first.Superseded == 0 && first.UnreadableBytes == 0,
            "Repair found records where nothing was unreplayed");
    }
    for (const LogRecord& r : appended) model_.Append(r.type, r.key, r.value, r.commit);
    model_.Replay();
    for (const std::string& key : written_since_cut_) {
      auto want = kept.find(key);
      auto got = model_.live.find(key);
      Check((want == kept.end()) == (got == model_.live.end()) &&
                (got == model_.live.end() || got->second == want->second),
            "Repair changed a key written since the last cut");
    }

    const db::RepairStats second = RepairCapturing(&printed);
    Check(printed.empty(), "a repaired log reports damage");
    Check(second.Recovered == 0, "a second Repair recovered records");
    Check(second.Superseded == first.Recovered + first.Superseded &&
              second.UnreadableBytes == first.UnreadableBytes,
          "a second Repair counts other records or bytes");
    Check(ReadFile(LogPath()) == after, "a second Repair changed the log");
    Reopen(-1);
  }

  db::RepairStats RepairCapturing(std::string* printed) {
    const std::string out_path = g_root + "/repair.out";
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::close(out);
    db::testing_hooks::threaded_replay_threshold = threshold_;
    auto repaired = db::Repair(g_dir);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    Check(repaired.ok(), "Repair failed");
    *printed = ReadFile(out_path);
    return *repaired;
  }

  // The first write after a damaged open sets the unreplayed bytes aside
  // under a new name, whole, and lands at the stop offset.
  void AfterWrite() {
    if (!model_.pending_tail) return;
    std::set<std::string> copies = UnreplayedCopies();
    std::vector<std::string> added;
    std::set_difference(copies.begin(), copies.end(), copies_before_.begin(), copies_before_.end(),
                        std::back_inserter(added));
    // Copies that were there before and only got marked stale (a Compact or
    // Restore marks every copy, the new one included) are not new.
    std::erase_if(added, [this](const std::string& name) {
      return std::any_of(copies_before_.begin(), copies_before_.end(), [&name](const std::string& b) {
        return name.rfind(b + ".stale", 0) == 0;
      });
    });
    Check(added.size() == 1, "the first write after damage made no single copy of the tail");
    const std::string base = "values.data.unreplayed-" + std::to_string(model_.tail_offset);
    Check(added[0] == base || added[0].rfind(base + ".", 0) == 0, "the tail's copy is misnamed");
    Check(ReadFile(g_dir + "/" + added[0]) == *model_.pending_tail, "the tail's copy differs");
    model_.pending_tail.reset();
    written_since_cut_.clear();
  }

  // Compact and Restore made records the log's contents.
  void ReplacedLog(std::vector<LogRecord> records) {
    if (model_.pending_tail) {
      // Compact and Restore set the unreplayed bytes aside first, as a
      // write does.
      AfterWrite();
    }
    model_.log = std::move(records);
    // Repair tells a key written since a cut by its record's offset, which
    // a rewritten log no longer orders by time.
    written_since_cut_.clear();
  }

  FuzzedDataProvider& in_;
  bool value_index_ = true;
  int64_t threshold_ = kOneThread;
  std::unique_ptr<db::Engine> engine_;
  Model model_;
  std::vector<Snapshot> snapshots_;
  std::set<std::string> copies_before_;
  // Keys put or deleted since the unreplayed bytes were last set aside, the
  // log was last damaged, compacted or restored.
  std::set<std::string> written_since_cut_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Compact, Snapshot, Restore and the setting aside of a tail sync files
  // and directories: on a memory file system that costs nothing, on a disk
  // it would take most of the run.
  g_root = fuzz::MakeScratchDir("quillon-ops-fuzz");
  g_dir = g_root + "/data";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::filesystem::remove_all(g_root);
  std::filesystem::create_directories(g_dir);
  FuzzedDataProvider in(data, size);
  {
    Run run(in);
    for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) run.Step();
  }
  return 0;
}
