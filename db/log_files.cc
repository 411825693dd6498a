/*
 * Finds, classifies, removes and renames the files that sit beside the value log, going by their
 * names. Cleanup and stale marking share one pattern: split the log's path into directory and
 * name, scan the directory for names that begin with the log's name and the unreplayed infix, then
 * act on the collected matches. ResolveLog supplies the second place to look when the log is a
 * symbolic link, for both RemoveScratchFiles and IsEngineFile. Renames go through MoveNoReplace,
 * whose errno result lets MarkUnreplayedStale tell a taken name from a real failure.
 */
#include "db/log_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "util/posix_error.h"

namespace db {
namespace {

constexpr char kLogName[] = "values.data";
constexpr char kUnreplayedInfix[] = ".unreplayed-";

// The absolute, link-free form of path; empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Splits path into its directory ("." when it has none) and its last name.
void SplitPath(const std::string& path, std::string* parent, std::string* name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *parent = ".";
    *name = path;
  } else {
    *parent = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// substr clamps its count to the length of s, so an s shorter than prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: the unsigned subtraction would wrap for a shorter s, and substr
  // throws on a start past the end.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes the scratch beside the log file `<parent>/<name>`.
Status RemoveScratchBeside(const std::string& parent, const std::string& name) {
  for (const char* suffix : {kCompactSuffix, kRestoreSuffix}) {
    if (Status s = RemoveIfPresent(parent + "/" + name + suffix); !s.ok()) return s;
  }
  // Only the temporary goes, as in values.data.index.tmp; the finished values.data.index stays.
  if (Status s = RemoveIfPresent(parent + "/" + name + kCheckpointSuffix + kTempSuffix); !s.ok()) {
    return s;
  }
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return PosixError("open", parent, errno);
  const std::string copies = name + kUnreplayedInfix;
  // Names are collected first and removed after the scan, because readdir does not specify what it
  // returns for entries changed while the directory is being read.
  std::vector<std::string> unfinished;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view entry_name = entry->d_name;
    if (StartsWith(entry_name, copies) && EndsWith(entry_name, kTempSuffix)) {
      unfinished.emplace_back(entry_name);
    }
  }
  ::closedir(d);
  for (const std::string& leftover : unfinished) {
    if (Status s = RemoveIfPresent(parent + "/" + leftover); !s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

Status RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PosixError("remove", path, errno);
  return Status::OK();
}

std::string ParentDirectory(const std::string& path) {
  std::string parent, name;
  SplitPath(path, &parent, &name);
  return parent;
}

Result<std::string> ResolveLog(const std::string& log) {
  struct stat st;
  // A log that does not exist yet also comes back unchanged; only a link whose target cannot be
  // resolved is an error.
  if (::lstat(log.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return log;
  char buf[PATH_MAX];
  if (::realpath(log.c_str(), buf) == nullptr) return PosixError("resolve", log, errno);
  return std::string(buf);
}

int MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace rename: a hard link refuses an
  // existing name just as well, and the temporary name is dropped after.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

Status RemoveScratchFiles(const std::string& dir) {
  if (Status s = RemoveScratchBeside(dir, kLogName); !s.ok()) return s;
  Result<std::string> target = ResolveLog(dir + "/" + kLogName);
  // A link without a resolvable target gives no second directory to clean, and a plain log was
  // already handled above.
  if (!target.ok() || *target == dir + "/" + kLogName) return Status::OK();
  std::string parent, name;
  SplitPath(*target, &parent, &name);
  return RemoveScratchBeside(parent, name);
}

bool IsEngineFile(const std::string& dir, const std::string& path) {
  std::string parent, name;
  SplitPath(path, &parent, &name);
  const std::string real_parent = RealPath(parent);
  // Stopping here also keeps the comparisons below sound: a log directory that fails to resolve
  // yields an empty string too, which now can never equal real_parent.
  if (real_parent.empty()) return false;
  auto owned_by = [&](const std::string& log_dir, const std::string& log_name) {
    // The added dot admits values.data.index but not values.database.
    return real_parent == log_dir && (name == log_name || StartsWith(name, log_name + "."));
  };
  const std::string real_dir = RealPath(dir);
  if (owned_by(real_dir, kLogName)) return true;
  // The directory lock's file: a backup there would stand in for the lock.
  if (real_parent == real_dir && name == "LOCK") return true;
  Result<std::string> target = ResolveLog(dir + "/" + kLogName);
  if (!target.ok()) return false;
  std::string target_parent, target_name;
  SplitPath(*target, &target_parent, &target_name);
  return owned_by(RealPath(target_parent), target_name);
}

bool ParseUnreplayedSuffix(std::string_view rest, int64_t* cut, int64_t* copy) {
  // Decimal digits that fit int64_t; false for anything else.
  auto number = [](std::string_view text, int64_t* n) {
    // Eighteen digits stay below 10^18, which int64_t holds, so the sum below cannot overflow.
    if (text.empty() || text.size() > 18) return false;
    int64_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *n = v;
    return true;
  };
  const std::size_t dot = rest.find('.');
  *copy = 0;
  if (!number(rest.substr(0, dot), cut)) return false;
  // For "120.2" cut is 120 and copy 2; "120" leaves copy at 0; "120.tmp" fails here, with cut
  // already set to 120.
  return dot == std::string_view::npos || number(rest.substr(dot + 1), copy);
}

Status MarkUnreplayedStale(const std::string& log, int64_t cut) {
  std::string parent, name;
  SplitPath(log, &parent, &name);
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return PosixError("open", parent, errno);
  const std::string copies = name + kUnreplayedInfix;
  std::vector<std::string> broken;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view entry_name = entry->d_name;
    int64_t n = 0, k = 0;
    // With cut 100, a copy at 100 keeps its name and one at 101 is marked. Names already marked
    // stale do not parse, so a repeated call leaves them alone.
    if (StartsWith(entry_name, copies) &&
        ParseUnreplayedSuffix(entry_name.substr(copies.size()), &n, &k) && (cut < 0 || n > cut)) {
      broken.emplace_back(entry_name);
    }
  }
  ::closedir(d);
  for (const std::string& copy : broken) {
    const std::string from = parent + "/" + copy;
    // A name already taken by an earlier stale copy gets a number of its own.
    std::string to = from + kStaleSuffix;
    // Tries .stale, then .stale1, .stale2 and so on, moving on only when the name is taken.
    for (int n = 1;; ++n) {
      const int err = MoveNoReplace(from, to);
      if (err == 0) break;
      if (err != EEXIST) return PosixError("rename", from, err);
      to = from + kStaleSuffix + std::to_string(n);
    }
  }
  return broken.empty() ? Status::OK() : SyncDirectory(parent);
}

}  // namespace db
