// Runs the built quillon console as a separate process, the way a script
// would: in a working directory of its own, with a given standard input,
// and with everything it writes to standard output and error kept for the
// test to compare. Header-only: QUILLON_BINARY is defined for the test
// binary alone, and the console library takes in every other .cc here.
#ifndef QUILLON_EXAMPLE_CLI_CONSOLE_RUN_TEST_UTIL_H_
#define QUILLON_EXAMPLE_CLI_CONSOLE_RUN_TEST_UTIL_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/test_util.h"

namespace cli::test {

// What one run of the console left behind.
struct ConsoleRun {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error, byte for byte
  int status = -1;  // exit status; -1 when it did not exit
};

// A fresh, existing working directory for one run.
inline std::string NewWorkDir() {
  const std::string dir = db::test::NewTempDir();
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs the console with args in dir, input on its standard input, and waits
// for it to end; a console that dies instead of exiting fails the calling
// test. A non-zero file_size_limit caps the size of the files it writes, so
// that its writes beyond it fail with an error instead of ending it. The
// input and output files sit beside dir, not in it, so that they are not
// part of what the console sees.
inline ConsoleRun RunConsole(const std::string& dir, const std::vector<std::string>& args,
                             const std::string& input, uint64_t file_size_limit = 0) {
  const std::string base = dir + "/../" + std::filesystem::path(dir).filename().string();
  db::test::WriteFile(base + ".in", input);
  // Built before the fork: the child only redirects, limits and execs.
  std::vector<char*> argv;
  std::string name = "quillon";
  argv.push_back(name.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open((base + ".in").c_str(), O_RDONLY);
    const int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(in, 0) < 0 ||
        ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      ::_exit(127);
    }
    if (file_size_limit != 0) {
      // Ignored, SIGXFSZ turns an over-limit write into an EFBIG error
      // instead of ending the process; the disposition survives exec.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {static_cast<rlim_t>(file_size_limit),
                            static_cast<rlim_t>(file_size_limit)};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    ::execv(QUILLON_BINARY, argv.data());
    ::_exit(127);
  }
  ConsoleRun run;
  int wstatus = 0;
  EXPECT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus)) << "the console must exit, not die";
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = db::test::ReadFile(base + ".out");
  run.err = db::test::ReadFile(base + ".err");
  return run;
}


// Elapsed-time texts in their strict form: the largest unit, no trailing
// zero decimals, at most 3, 6 or 9 decimals for µs, ms and s.
inline const std::string kDuration =
    "(?:0s|[1-9][0-9]{0,2}ns|[1-9][0-9]{0,2}(?:\\.[0-9]{0,2}[1-9])?\xC2\xB5s"
    "|[1-9][0-9]{0,2}(?:\\.[0-9]{0,5}[1-9])?ms"
    "|(?:[1-9][0-9]*h[0-9]{1,2}m|[1-9][0-9]?m)?[0-9]{1,2}(?:\\.[0-9]{0,8}[1-9])?s)";

// out with every well-formed elapsed time replaced by <T>; a malformed one
// is left in place and so fails the comparison.
inline std::string MaskTimes(const std::string& out) {
  static const std::regex in_parens("(rows in set \\(|row in set \\(|Empty set \\(|affected \\()" +
                                    kDuration + "\\)");
  static const std::regex seeded("Seeded 1000 records in " + kDuration + "\n");
  std::string masked = std::regex_replace(out, in_parens, "$1<T>)");
  return std::regex_replace(masked, seeded, "Seeded 1000 records in <T>\n");
}

}  // namespace cli::test

#endif  // QUILLON_EXAMPLE_CLI_CONSOLE_RUN_TEST_UTIL_H_
