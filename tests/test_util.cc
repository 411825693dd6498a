/*
 * Gives tests scratch paths, whole-file input and output, hand-built log records, and two
 * process-level tools: a reading of virtual memory and a filter that refuses thread creation.
 * NewTempDir adds each directory it makes to a mutex-guarded list kept for the life of the
 * process, and TempDirsMade exposes that list. The other helpers share no state.
 */
#include "tests/test_util.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace db::test {

namespace {

std::mutex made_mu;
std::vector<std::string>& Made() {
  static std::vector<std::string> made;
  return made;
}

}  // namespace

std::string NewTempDir() {
  static std::atomic<int> counter{0};
  const char* base = std::getenv("QUILLON_TEST_TMP");
  std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string tmpl = (root / "quillon-XXXXXX").string();
  // mkdtemp rewrites the X's in place, so tmpl holds the real name from here on.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  {
    std::lock_guard<std::mutex> lock(made_mu);
    // Records the parent, not the path returned below it, so removing the entry takes everything
    // beneath with it.
    Made().push_back(tmpl);
  }
  return tmpl + "/" + std::to_string(counter++);
}

const std::vector<std::string>& TempDirsMade() {
  std::lock_guard<std::mutex> lock(made_mu);
  return Made();
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string EncodeRecord(uint8_t type, std::string_view key, std::string_view value,
                         uint64_t commitIndex) {
  // Header, little-endian: checksum at 0, type at 4, key length at 5, value length at 7,
  // commitIndex at 11; key and value follow from 19.
  std::string r(19, '\0');
  auto put = [&r](std::size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) r[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  r[4] = static_cast<char>(type);
  put(5, key.size(), 2);
  put(7, value.size(), 4);
  put(11, commitIndex, 8);
  r.append(key);
  r.append(value);
  uLong crc = crc32(0L, Z_NULL, 0);
  // The checksum skips its own four bytes: key "ab" and value "xyz" make 24 bytes, of which 20 are
  // summed.
  crc = crc32(crc, reinterpret_cast<const Bytef*>(r.data() + 4), static_cast<uInt>(r.size() - 4));
  put(0, crc, 4);
  return r;
}

std::size_t VirtualBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The figure is in kB: 2048 gives 2097152 bytes.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

bool DenyNewThreads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // Without no_new_privs, an unprivileged process may not install a filter, so it is set first.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace db::test
