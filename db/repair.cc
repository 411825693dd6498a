// Repair: bringing back the records that a damaged stretch of the log hides.
//
// A replay stops at the first damaged record, and the first write after it
// sets every byte from there on aside in values.data.unreplayed-<offset>
// before cutting the log. Those bytes are mostly intact records. Repair
// reads them again, stepping over damaged bytes one at a time until a whole
// record with a valid checksum starts, and appends what it finds to the
// log through the engine's write path.
//
// Which records may come back follows from how the files are made: the file
// cut at offset N holds what was in the log from N on at the moment of the
// cut, so every record now in values.data at N or later, and every record in
// a file cut later, was written after it. A key with such a record has been
// written since, and its older record from the file stays out. The records
// a run appends land past every cut, so a second run finds all of them
// superseded and appends nothing. That reasoning needs a log that never got
// shorter than the file's cut again; a cut lower down, a Compact and a
// Restore mark the files it no longer holds for as stale, and their records
// count as superseded (db/log_files.h).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "db/engine_impl.h"
#include "db/log_files.h"
#include "util/file_io.h"
#include "util/posix_error.h"
#include "db/record_format.h"
#include "db/value_log.h"

namespace db {
namespace {

constexpr std::string_view kUnreplayedPrefix = "values.data.unreplayed-";

// One values.data.unreplayed-<cut>[.<copy>] file.
struct UnreplayedFile {
  int64_t cut = 0;   // the log offset its first byte came from
  int64_t copy = 0;  // 0 for the plain name, n for the ".n" variant
  bool stale = false;  // its records are never written back
  std::string path;
  std::vector<Record> records;  // its intact put and delete records, in order
};

// The unreplayed files of dir in the order they were cut, stale ones (see
// MarkUnreplayedStale) among them. Names of any other shape, such as
// partial copies ending in ".tmp", are not ours to read.
Result<std::vector<UnreplayedFile>> ListUnreplayed(const std::string& dir) {
  std::vector<UnreplayedFile> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!std::string_view(name).starts_with(kUnreplayedPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kUnreplayedPrefix.size());
    UnreplayedFile file;
    const std::size_t stale = rest.find(kStaleSuffix);
    if (stale != std::string_view::npos) {
      // "<N>[.<k>].stale" or ".stale<n>" for a second stale copy of a name.
      std::string_view after = rest.substr(stale + std::strlen(kStaleSuffix));
      int64_t n = 0, unused = 0;
      if (!after.empty() && !ParseUnreplayedSuffix(after, &n, &unused)) continue;
      rest = rest.substr(0, stale);
      file.stale = true;
    }
    if (!ParseUnreplayedSuffix(rest, &file.cut, &file.copy)) continue;
    file.path = it->path().string();
    files.push_back(std::move(file));
  }
  if (ec) return PosixError("list", dir, ec.value());
  std::sort(files.begin(), files.end(), [](const UnreplayedFile& a, const UnreplayedFile& b) {
    return a.cut != b.cut ? a.cut < b.cut : a.copy < b.copy;
  });
  return files;
}

Status ReadWholeFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open", path, errno);
  out->clear();
  const int err = PreadGrowing(fd, out, UINT64_MAX, 0, BytesFrom(fd, 0));
  ::close(fd);
  if (err != 0) return PosixError("read", path, err);
  return Status::OK();
}

// The length of the whole record with a valid checksum that starts at pos,
// decoded into *record; 0 when none does.
std::size_t IntactRecordAt(std::string_view bytes, std::size_t pos, Record* record) {
  if (bytes.size() - pos < HeaderSize) return 0;
  const char* start = bytes.data() + pos;
  const Header h = DecodeHeader(start);
  const uint64_t total = HeaderSize + uint64_t{h.key_size} + h.value_size;
  if (total > bytes.size() - pos) return 0;
  if (ExtendCrc(0, start + 4, static_cast<std::size_t>(total) - 4) != h.checksum) return 0;
  record->Type = h.type;
  record->Key.assign(start + HeaderSize, h.key_size);
  record->Value.assign(start + HeaderSize + h.key_size, h.value_size);
  record->Offset = static_cast<int64_t>(pos);
  record->CommitIndex = h.commit_index;
  return static_cast<std::size_t>(total);
}

// The put and delete records of bytes, in order. Where no intact record
// starts, the next offset is tried; *unreadable counts the bytes passed over
// that way. Records of other types are stepped over whole and not counted.
std::vector<Record> ReadRecords(std::string_view bytes, int64_t* unreadable) {
  std::vector<Record> records;
  Record record;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = IntactRecordAt(bytes, pos, &record);
    if (len == 0) {
      ++*unreadable;
      ++pos;
      continue;
    }
    if (record.Type == RecordTypePut || record.Type == RecordTypeDelete) {
      records.push_back(record);
    }
    pos += len;
  }
  return records;
}

}  // namespace

Result<RepairStats> Repair(std::string_view dataDir, std::vector<EngineOption> opts) {
  const std::string dir(dataDir);
  // The value token index would only be thrown away with the engine. An
  // index checkpoint is neither read nor written: Repair cuts the log where
  // the replay stopped and appends to it.
  opts.push_back([](EngineConfig& c) {
    c.EnableValueIndex = false;
    c.IndexCheckpoint = false;
  });
  Result<std::unique_ptr<Engine>> opened = NewEngine(dir, std::move(opts));
  if (!opened.ok()) return opened.status();
  // NewEngine makes an EngineImpl; Repair writes through its log directly.
  auto& engine = static_cast<EngineImpl&>(**opened);
  auto fail = [&engine](Status s) -> Result<RepairStats> {
    (void)engine.Close();
    return s;
  };
  // A checkpoint taken before the damage may cover bytes the cut below
  // sets aside; the next open with checkpoints replays the whole log.
  if (Status s = RemoveIfPresent(engine.checkpointPath()); !s.ok()) return fail(s);

  // From here every unreplayed byte is in a file of its own, and
  // values.data replays whole.
  if (Status s = engine.Storage->SetTailAside(); !s.ok()) return fail(s);
  Result<std::vector<UnreplayedFile>> listed = ListUnreplayed(dir);
  if (!listed.ok()) return fail(listed.status());
  std::vector<UnreplayedFile>& files = *listed;

  RepairStats stats;
  // For each key found in a file: the last file that holds it.
  std::unordered_map<std::string, std::size_t> last_file;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string bytes;
    if (Status s = ReadWholeFile(files[i].path, &bytes); !s.ok()) return fail(s);
    files[i].records = ReadRecords(bytes, &stats.UnreadableBytes);
    for (const Record& r : files[i].records) last_file[r.Key] = i;
  }

  // For each of those keys: the offset of its last record in values.data.
  std::unordered_map<std::string, int64_t> last_in_log;
  if (!last_file.empty()) {
    StorageOptions options;
    options.ReportDamage = engine.config.ReplayReporter;
    Result<std::unique_ptr<db::Storage>> log = NewStorage(dir + "/values.data", options);
    if (!log.ok()) return fail(log.status());
    Result<int64_t> end = (*log)->Scan([&](const Record& r) {
      if (r.Type != RecordTypePut && r.Type != RecordTypeDelete) return;
      if (last_file.count(r.Key) != 0) last_in_log[r.Key] = r.Offset;
    });
    (void)(*log)->Close();
    if (!end.ok()) return fail(end.status());
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const Record& r : files[i].records) {
      const auto in_log = last_in_log.find(r.Key);
      if (files[i].stale || last_file[r.Key] > i ||
          (in_log != last_in_log.end() && in_log->second >= files[i].cut)) {
        ++stats.Superseded;
        continue;
      }
      if (r.Type == RecordTypePut) {
        if (Status s = engine.Set(r.Key, r.Value, r.CommitIndex); !s.ok()) return fail(s);
      } else {
        Result<bool> deleted = engine.Delete(r.Key, r.CommitIndex);
        if (!deleted.ok()) return fail(deleted.status());
        if (!*deleted) {
          // The key is not stored, so Delete wrote nothing; the record is
          // still written, so that a later run finds this delete superseded
          // instead of recovering it again.
          std::lock_guard<std::mutex> write_lock(engine.writeMu);
          Result<int64_t> off = engine.Storage->Append(r.Key, "", RecordTypeDelete, r.CommitIndex);
          if (!off.ok()) return fail(off.status());
          engine.raiseLastCommitIndex(r.CommitIndex);
        }
      }
      ++stats.Recovered;
    }
  }

  if (Status s = engine.Sync(); !s.ok()) return fail(s);
  if (Status s = engine.Close(); !s.ok()) return s;
  return stats;
}

}  // namespace db
