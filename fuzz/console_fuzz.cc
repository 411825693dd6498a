// The console loop on arbitrary standard input, over a small database that
// is laid out afresh for every input: whatever the lines hold (invalid
// UTF-8, huge keys, odd commands, statements of any shape), the loop ends
// with status 0 and never crashes. The first byte picks the mode: bit 0
// --json, in which every line printed must be one JSON object; bit 1
// --no-color; bit 2 a log cut short (at the offset of the next two bytes),
// whose damage line the JSON mode prints as a warning. The rest is the
// standard input.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "example/cli/monitor.h"
#include "example/cli/options.h"
#include "fuzz/scratch_dir.h"

namespace {

std::string g_dir;
std::string g_fixture;

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzz::MakeScratchDir("quillon-console-fuzz");
  // A non-empty database, so that no run starts by seeding 1000 records.
  std::filesystem::create_directories(g_dir + "/seed/cli_data");
  if (::chdir((g_dir + "/seed").c_str()) != 0) std::abort();
  const int null_fd = ::open("/dev/null", O_WRONLY);
  const int saved_out = ::dup(1);
  ::dup2(null_fd, 1);
  const int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
  if (cli::RunMonitor() != 0) std::abort();  // seeds the fixture once
  std::ifstream log(g_dir + "/seed/cli_data/values.data", std::ios::binary);
  g_fixture.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  ::dup2(saved_out, 1);
  std::filesystem::create_directories(g_dir + "/run/cli_data");
  if (::chdir((g_dir + "/run").c_str()) != 0) std::abort();
  ::close(null_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t mode = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
  input.remove_prefix(input.empty() ? 0 : 1);
  cli::Options options;
  options.json = (mode & 1) != 0;
  options.colour = (mode & 2) == 0;
  std::string log = g_fixture;
  if ((mode & 4) != 0 && input.size() >= 2) {
    const std::size_t cut = (static_cast<uint8_t>(input[0]) << 8 | static_cast<uint8_t>(input[1]));
    log.resize(std::min(log.size(), cut));
    input.remove_prefix(2);
  }
  // Afresh, so that no copy of an unreplayed tail piles up.
  std::filesystem::remove_all(g_dir + "/run/cli_data");
  std::filesystem::create_directories(g_dir + "/run/cli_data");
  WriteAll(g_dir + "/run/cli_data/values.data", log);
  const std::string input_path = g_dir + "/input";
  WriteAll(input_path, std::string(input));
  const int in = ::open(input_path.c_str(), O_RDONLY);
  ::dup2(in, 0);
  ::close(in);
  // The output goes to a file, read back in JSON mode.
  const std::string output_path = g_dir + "/output";
  const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, 1);
  ::close(out);
  if (cli::RunMonitor(options) != 0) std::abort();
  std::fflush(stdout);
  if (!options.json) return 0;
  std::ifstream printed(output_path, std::ios::binary);
  for (std::string line; std::getline(printed, line);) {
    if (!nlohmann::json::accept(line)) {
      std::fprintf(stderr, "console_fuzz: not JSON: %s\n", line.c_str());
      std::abort();
    }
    if (!nlohmann::json::parse(line).is_object()) {
      std::fprintf(stderr, "console_fuzz: not an object: %s\n", line.c_str());
      std::abort();
    }
  }
  return 0;
}
