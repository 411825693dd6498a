#include "util/pipeline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace db {
namespace {

struct Batch {
  uint64_t seq = 0;
  std::vector<std::size_t> marks;  // the stages that have seen it, in turn
};

constexpr std::size_t kStages = 3;
constexpr std::size_t kMaxInFlight = 3;

// How a run of the chain ends: every batch through, or the last stage
// stopping it at batch kStopAt by returning false or by throwing.
enum class Ending { kAllThrough, kLastStageStops, kLastStageThrows };
constexpr uint64_t kStopAt = 5;
constexpr uint64_t kBatches = 300;

// Runs kBatches batches through kStages stages and gives what went wrong
// ("" for nothing). Checked: every stage sees the batches in push order, each
// after the stage before; a stage runs on one thread, its own or (inline)
// the producer's; the first stage, waiting for the last to finish the batch
// before its predecessor, finds it done; no more than kMaxInFlight + 1
// batches ever exist (the spares come back); a stop or a throw ends the
// chain at that batch, hands the exception over once, and refuses pushes.
std::string RunChain(Ending ending, bool want_threads) {
  std::vector<uint64_t> next(kStages, 0);  // each stage's own
  std::vector<std::thread::id> ran_on(kStages);
  std::atomic<uint64_t> done_by_last{0};
  std::atomic<bool> out_of_order{false};
  Pipeline<Batch>* chain_of_stages = nullptr;
  std::vector<Pipeline<Batch>::Stage> stages;
  for (std::size_t k = 0; k < kStages; ++k) {
    stages.push_back([&, k](Batch& b) {
      if (next[k] == 0) ran_on[k] = std::this_thread::get_id();
      if (b.seq != next[k]++ || b.marks.size() != k || ran_on[k] != std::this_thread::get_id()) {
        out_of_order = true;
      }
      b.marks.push_back(k);
      if (k == 0 && b.seq >= 2) {
        if (!chain_of_stages->AwaitStage(kStages - 1, b.seq - 1)) return false;
        if (done_by_last.load() < b.seq - 1) out_of_order = true;
      }
      if (k + 1 == kStages) {
        done_by_last = b.seq + 1;
        if (b.seq == kStopAt && ending == Ending::kLastStageThrows) throw std::bad_alloc();
        if (b.seq == kStopAt && ending == Ending::kLastStageStops) return false;
      }
      return true;
    });
  }
  Pipeline<Batch> chain(std::move(stages), kMaxInFlight);
  chain_of_stages = &chain;
  if (chain.threaded() != want_threads) return want_threads ? "no threads" : "threads started";

  const std::thread::id producer = std::this_thread::get_id();
  std::set<Batch*> made;
  int thrown = 0;
  uint64_t pushed = 0;
  for (uint64_t seq = 0; seq < kBatches; ++seq) {
    std::unique_ptr<Batch> b = chain.TakeSpare();
    if (!b) b = std::make_unique<Batch>();
    made.insert(b.get());
    b->seq = seq;
    b->marks.clear();
    try {
      if (!chain.Push(std::move(b))) break;
    } catch (const std::bad_alloc&) {
      ++thrown;
      break;
    }
    ++pushed;
  }
  bool finished = false;
  try {
    finished = chain.Finish();
  } catch (const std::bad_alloc&) {
    ++thrown;
  }
  try {
    if (chain.Finish() != finished) return "a second Finish answers otherwise";
  } catch (const std::bad_alloc&) {
    return "the exception was handed over twice";
  }

  if (out_of_order) return "a stage saw a batch out of order, on another thread, or early";
  for (std::size_t k = 0; k < kStages; ++k) {
    if ((ran_on[k] == producer) == want_threads) return "a stage ran on the wrong thread";
  }
  if (made.size() > kMaxInFlight + 1) return "more batches in flight than the bound";
  std::size_t spares = 0;
  while (chain.TakeSpare()) ++spares;
  if (spares != made.size()) return "a batch was lost";
  const uint64_t last_seen = next[kStages - 1];
  switch (ending) {
    case Ending::kAllThrough:
      if (!finished || thrown != 0 || pushed != kBatches) return "the chain did not finish";
      for (uint64_t n : next) {
        if (n != kBatches) return "a stage missed batches";
      }
      break;
    case Ending::kLastStageStops:
    case Ending::kLastStageThrows:
      if (finished) return "Finish did not tell of the stop";
      if (thrown != (ending == Ending::kLastStageThrows ? 1 : 0)) return "wrong exception count";
      if (last_seen != kStopAt + 1) return "the last stage went on past the stop";
      if (pushed >= kBatches) return "the stop did not refuse pushes";
      if (chain.Push(std::make_unique<Batch>())) return "a push was taken after the stop";
      break;
  }
  return "";
}

const struct {
  const char* name;
  Ending ending;
} kEndings[] = {
    {"all through", Ending::kAllThrough},
    {"last stage stops", Ending::kLastStageStops},
    {"last stage throws bad_alloc", Ending::kLastStageThrows},
};

TEST(PipelineConcurrencyTest, BatchesRunInOrderOnThreadsAndStopCleanly) {
  for (const auto& c : kEndings) {
    EXPECT_EQ(RunChain(c.ending, true), "") << c.name;
  }
}

// In a child whose new threads the kernel refuses, the chain runs every
// stage on the producer's thread, with the same order, stops and exception.
TEST(PipelineConcurrencyTest, RunsInlineWhenNoThreadCanStart) {
  for (const auto& c : kEndings) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!test::DenyNewThreads()) _exit(2);
      const std::string fault = RunChain(c.ending, false);
      if (!fault.empty()) {
        (void)!write(2, fault.data(), fault.size());
        _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << " (its fault is on standard error)";
  }
}

}  // namespace
}  // namespace db
