// A fuzz target's scratch directory: made once, under /dev/shm where the
// machine has it (syncs on a memory file system cost nothing) and under
// /tmp otherwise, and removed with everything in it when the process
// exits, so that runs leave nothing behind.
#ifndef QUILLON_FUZZ_SCRATCH_DIR_H_
#define QUILLON_FUZZ_SCRATCH_DIR_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

// The new directory's path, named "<name>-XXXXXX". Aborts when none can be
// made: a target has nothing to run without it. Call it once a process.
inline std::string MakeScratchDir(const char* name) {
  // Read by the exit handler, which runs before this is destroyed (it is
  // registered after the string is made).
  static std::string root;
  std::string path = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/";
  path.append(name).append("-XXXXXX");
  if (::mkdtemp(path.data()) == nullptr) std::abort();
  root = path;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  return root;
}

}  // namespace fuzz

#endif  // QUILLON_FUZZ_SCRATCH_DIR_H_
