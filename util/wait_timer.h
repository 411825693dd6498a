// Timing a call by the wall time it took and the processor time its thread
// used meanwhile: a thread that waits by sleeping uses a small fraction of
// its wait, one that spins uses all of it. For tests and benchmarks.
#ifndef QUILLON_UTIL_WAIT_TIMER_H_
#define QUILLON_UTIL_WAIT_TIMER_H_

#include <time.h>

#include <chrono>

namespace db {

// The processor time the calling thread has used, in milliseconds.
inline double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct WaitTimes {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// Runs call on this thread and gives both times it took.
template <typename Call>
WaitTimes TimeWait(Call call) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = ThreadCpuMs();
  call();
  return {
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
      ThreadCpuMs() - cpu_start};
}

}  // namespace db

#endif  // QUILLON_UTIL_WAIT_TIMER_H_
