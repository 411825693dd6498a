// quillon_compare: runs the same workloads on the same records, in the same
// order, on Quillon and on its peer stores, and prints one table.
//
//   quillon_compare [--n=1000000] [--stores=quillon,leveldb,...]
//                   [--reads=1000000] [--prefix-queries=100000]
//                   [--max-seconds=30] [--dir=DIR] [--keep]
//
// The parent process runs nothing itself: for each store it starts this
// program again three times (--phase=fill, rss, read; see workloads.h), one
// after another, each child writing its figures to a file in the store's
// directory. Each store's memory, caches and peak RSS are therefore its own.
// The data lives under --dir (default: a new temporary directory), one
// directory per store, removed after the store's run unless --keep is given.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/compare/report.h"
#include "bench/compare/store.h"
#include "bench/compare/workloads.h"

extern char** environ;

namespace db::bench {
namespace {

struct Options {
  WorkloadConfig config;
  std::vector<std::string> stores = StoreNames();
  std::string phase;     // set in a child
  std::string base_dir;  // the parent's data directory
  bool keep = false;
};

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr,
               "quillon_compare: %s\n"
               "usage: quillon_compare [--n=N] [--stores=a,b,...] [--reads=N]"
               " [--prefix-queries=N] [--max-seconds=S] [--dir=DIR] [--keep]\n"
               "stores:",
               problem.c_str());
  for (const std::string& s : StoreNames()) std::fprintf(stderr, " %s", s.c_str());
  std::fprintf(stderr, "\n");
  std::exit(2);
}

std::size_t Count(const std::string& text, const char* flag) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v == 0) Usage(std::string("bad number for ") + flag);
  return static_cast<std::size_t>(v);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--n") {
      o.config.records = Count(value, "--n");
    } else if (name == "--reads") {
      o.config.point_reads = Count(value, "--reads");
    } else if (name == "--prefix-queries") {
      o.config.prefix_queries = Count(value, "--prefix-queries");
    } else if (name == "--max-seconds") {
      o.config.max_seconds = std::strtod(value.c_str(), nullptr);
      if (o.config.max_seconds <= 0) Usage("bad --max-seconds");
    } else if (name == "--stores") {
      o.stores.clear();
      std::istringstream list(value);
      for (std::string s; std::getline(list, s, ',');) {
        if (!NewStore(s)) Usage("unknown store " + s);
        o.stores.push_back(s);
      }
      if (o.stores.empty()) Usage("no store named");
    } else if (name == "--dir") {
      o.base_dir = value;
    } else if (name == "--keep") {
      o.keep = true;
    } else if (name == "--phase") {
      o.phase = value;
    } else if (name == "--store") {
      o.config.store = value;
    } else if (name == "--store-dir") {
      o.config.dir = value;
    } else if (name == "--results") {
      o.config.results = value;
    } else {
      Usage("unknown argument " + arg);
    }
  }
  if (o.config.records > UINT32_MAX) Usage("--n too large");
  return o;
}

int RunChild(const Options& o) {
  Status s;
  if (o.phase == "fill") {
    s = RunFillPhase(o.config);
  } else if (o.phase == "rss") {
    s = RunRssPhase(o.config);
  } else if (o.phase == "read") {
    s = RunReadPhase(o.config);
  } else {
    Usage("unknown phase " + o.phase);
  }
  if (!s.ok()) {
    std::fprintf(stderr, "quillon_compare: %s %s phase: %s\n", o.config.store.c_str(),
                 o.phase.c_str(), s.message().c_str());
    return 1;
  }
  return 0;
}

// Runs this program again as one phase of one store and waits for it.
Status Spawn(const Options& o, const std::string& phase, const WorkloadConfig& c) {
  std::vector<std::string> args = {
      "/proc/self/exe",
      "--phase=" + phase,
      "--store=" + c.store,
      "--store-dir=" + c.dir,
      "--results=" + c.results,
      "--n=" + std::to_string(c.records),
      "--reads=" + std::to_string(c.point_reads),
      "--prefix-queries=" + std::to_string(c.prefix_queries),
      "--max-seconds=" + std::to_string(o.config.max_seconds),
  };
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
    return Status::Error("cannot start a child for " + c.store);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Status::Error(c.store + " " + phase + " phase failed");
  }
  return Status::OK();
}

int RunParent(const Options& o) {
  const std::string base = o.base_dir.empty() ? NewBenchDir() : o.base_dir;
  std::filesystem::create_directories(base);
  std::map<std::string, Figures> figures;
  for (const std::string& store : o.stores) {
    WorkloadConfig c = o.config;
    c.store = store;
    c.dir = base + "/" + store;
    c.results = c.dir + "/figures.txt";
    std::filesystem::remove_all(c.dir);
    std::filesystem::create_directories(c.dir);
    for (const char* phase : {"fill", "rss", "read"}) {
      std::fprintf(stderr, "[%s] %s\n", store.c_str(), phase);
      if (Status s = Spawn(o, phase, c); !s.ok()) {
        std::fprintf(stderr, "quillon_compare: %s\n", s.message().c_str());
        return 1;
      }
    }
    if (Status s = ReadFigures(c.results, &figures[store]); !s.ok()) {
      std::fprintf(stderr, "quillon_compare: %s\n", s.message().c_str());
      return 1;
    }
    if (!o.keep) std::filesystem::remove_all(c.dir);
  }
  if (!o.keep && o.base_dir.empty()) std::filesystem::remove_all(base);

  PrintTable(o.config, o.stores, figures, stdout);
  std::fflush(stdout);
  if (Status s = CheckAgreement(o.stores, figures, o.config.point_reads); !s.ok()) {
    std::fprintf(stderr, "\nquillon_compare: FAILED: %s\n", s.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace db::bench

int main(int argc, char** argv) {
  const db::bench::Options o = db::bench::Parse(argc, argv);
  return o.phase.empty() ? db::bench::RunParent(o) : db::bench::RunChild(o);
}
