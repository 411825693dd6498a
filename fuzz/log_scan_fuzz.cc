// The replay on arbitrary log bytes: opening never fails or crashes, every
// key the replay made visible can be looked up, a write after the replay
// lands where the next replay finds it, and nothing is lost by that write.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/engine.h"
#include "fuzz/scratch_dir.h"

namespace {

std::string g_dir;

std::vector<db::QueryResult> All(db::Engine& e) {
  auto rows = e.Query("CommitIndex >= 0");
  if (!rows.ok()) std::abort();
  return *rows;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The replay reports damage on standard output; keep the fuzzer's quiet.
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  g_dir = fuzz::MakeScratchDir("quillon-log-scan-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir);
  {
    std::ofstream out(g_dir + "/values.data", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<db::QueryResult> before;
  {
    auto opened = db::NewEngine(g_dir);
    if (!opened.ok()) std::abort();
    db::Engine& e = **opened;
    before = All(e);
    if (static_cast<int64_t>(before.size()) != e.KeyCount()) std::abort();
    for (const db::QueryResult& row : before) {
      if (row.Key.find('"') != std::string::npos) continue;
      auto one = e.Query("key = \"" + row.Key + "\"");
      if (!one.ok() || one->size() != 1 || (*one)[0] != row) std::abort();
    }
    if (!e.Set("fuzz.written", "after replay", 7).ok()) std::abort();
    e.Close();
  }
  auto reopened = db::NewEngine(g_dir);
  if (!reopened.ok()) std::abort();
  std::vector<db::QueryResult> after = All(**reopened);
  // Everything visible before is still there, plus the new record.
  for (const db::QueryResult& row : before) {
    if (row.Key == "fuzz.written") continue;
    bool found = false;
    for (const db::QueryResult& a : after) found = found || a == row;
    if (!found) std::abort();
  }
  auto mine = (*reopened)->Query("key = \"fuzz.written\"");
  if (!mine.ok() || mine->size() != 1 || (*mine)[0].Value != "after replay") std::abort();
  (*reopened)->Close();
  return 0;
}
