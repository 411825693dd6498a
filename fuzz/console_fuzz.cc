// The console loop on arbitrary standard input, over a small database that
// is laid out afresh for every input: whatever the lines hold (invalid
// UTF-8, huge keys, odd commands, statements of any shape), the loop ends
// with status 0 and never crashes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "example/cli/monitor.h"
#include "example/cli/options.h"

namespace {

std::string g_dir;
std::string g_fixture;

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/quillon-console-fuzz-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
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
  ::dup2(null_fd, 1);  // the console's output is not looked at
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  WriteAll(g_dir + "/run/cli_data/values.data", g_fixture);
  const std::string input_path = g_dir + "/input";
  WriteAll(input_path, std::string(reinterpret_cast<const char*>(data), size));
  const int in = ::open(input_path.c_str(), O_RDONLY);
  ::dup2(in, 0);
  ::close(in);
  if (cli::RunMonitor() != 0) std::abort();
  return 0;
}
