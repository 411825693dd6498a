// Runs a piece of engine work in a child process that is killed with
// SIGKILL the moment the engine reports a named step of a log switch or a
// checkpoint write (testing_hooks::switch_step), so that a test can reopen
// the directory exactly as a crash at that step leaves it.
#ifndef QUILLON_TESTS_KILL_AT_STEP_H_
#define QUILLON_TESTS_KILL_AT_STEP_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "db/engine_testing.h"

namespace db::test {

// Gives whether the child was killed at step; false when body ended
// without reaching it.
inline bool KilledAtStep(const std::string& step, const std::function<void()>& body) {
  std::fflush(stdout);  // the child must not write the parent's buffer again
  const pid_t child = fork();
  if (child == 0) {
    testing_hooks::switch_step = [step](const char* at) {
      if (step == at) raise(SIGKILL);
    };
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace db::test

#endif  // QUILLON_TESTS_KILL_AT_STEP_H_
