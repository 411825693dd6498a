#include "example/cli/json_mode.h"

#include <unistd.h>

#include <cstdio>
#include <functional>

#include "example/cli/json.h"
#include "example/cli/monitor.h"
#include "example/cli/output.h"
#include "example/cli/table.h"

namespace cli {

namespace {

// The engine reports at most one line; anything past this is dropped.
constexpr std::size_t kMaxReportBytes = 64 * 1024;

std::string ReadBack(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  while (text.size() < kMaxReportBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Prints message as an error object and gives it back.
std::string JsonFailure(const std::string& message) {
  WriteOut(JsonText("error", message));
  return message;
}

}  // namespace

void RunWithReportAsWarnings(const std::function<void()>& open) {
  std::FILE* report = std::tmpfile();
  const int saved = report != nullptr ? ::dup(STDOUT_FILENO) : -1;
  if (saved < 0 || std::fflush(stdout) != 0 || ::dup2(::fileno(report), STDOUT_FILENO) < 0) {
    if (saved >= 0) ::close(saved);
    if (report != nullptr) std::fclose(report);
    open();
    return;
  }
  open();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  const std::string text = ReadBack(::fileno(report));
  std::fclose(report);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start)
      WriteOut(JsonText("warning", std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
}

db::Result<std::unique_ptr<db::Engine>> OpenEngineForJson(const std::string& dir) {
  db::Result<std::unique_ptr<db::Engine>> opened = db::Status::Error("not opened");
  RunWithReportAsWarnings([&] { opened = db::NewEngine(dir); });
  return opened;
}

std::string JsonQuery(db::Engine& engine, std::string_view query) {
  const db::Result<std::vector<db::QueryResult>> rows = engine.Query(query);
  if (!rows.ok()) return JsonFailure(rows.status().message());
  std::string out;
  for (const db::QueryResult& row : *rows) out.append(JsonRow(row));
  WriteOut(out);
  return "";
}

std::string JsonCount(db::Engine& engine, std::string_view line) {
  const std::string_view conditions = CountConditions(line);
  if (conditions.empty()) return JsonFailure("usage: count <query_conditions>");
  const db::Result<int64_t> count = engine.Count(conditions);
  if (!count.ok()) return JsonFailure(count.status().message());
  WriteOut(JsonNumber("count", static_cast<uint64_t>(*count)));
  return "";
}

std::string JsonAdd(db::Engine& engine, const std::vector<std::string_view>& parts) {
  const AddOutcome added = AddRecord(engine, parts);
  if (added.usage_error) return JsonFailure("usage: add <key> <value>");
  if (!added.status.ok()) return JsonFailure(added.status.message());
  WriteOut("{\"affected\":1,\"commit_index\":" + std::to_string(added.commit_index) + "}\n");
  return "";
}

std::string JsonSeed(db::Engine& engine) {
  const SeedOutcome seeded = SeedRecords(engine);
  std::string error;
  if (seeded.failures > 0) {
    error = JsonFailure(std::to_string(seeded.failures) + " of " + std::to_string(kSeedCount) +
                        " sample records failed: " + seeded.first_error);
  }
  WriteOut(JsonNumber("seeded", static_cast<uint64_t>(kSeedCount - seeded.failures)));
  return error;
}

void JsonHelp() { WriteOut(JsonText("help", HelpText())); }

}  // namespace cli
