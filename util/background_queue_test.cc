#include "util/background_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace db {
namespace {

// Tasks write plain (not atomic) memory; only the queue's order and Drain
// make those writes visible, so a missing hand-over shows as a wrong value
// here and as a race under ThreadSanitizer.
TEST(BackgroundQueueConcurrencyTest, TasksRunInPushOrderAndDrainSeesTheirWrites) {
  constexpr std::size_t kTasks = 1000;
  for (const std::size_t capacity : {1, 2, 8}) {
    SCOPED_TRACE(capacity);
    std::vector<std::size_t> order;
    order.reserve(kTasks);
    std::vector<int> done(kTasks, 0);
    std::atomic<std::size_t> published{0};  // tasks pushed, for the drainers
    std::atomic<bool> stop{false};
    std::atomic<int> unseen{0};
    {
      BackgroundQueue queue(capacity);
      // Drainers on other threads: once Drain returns, every task pushed
      // before it started has written its mark.
      std::vector<std::thread> drainers;
      for (int t = 0; t < 3; ++t) {
        drainers.emplace_back([&] {
          while (!stop.load()) {
            const std::size_t pushed = published.load();
            queue.Drain();
            if (pushed > 0 && done[pushed - 1] != 1) ++unseen;
          }
        });
      }
      for (std::size_t i = 0; i < kTasks; ++i) {
        queue.Push([&order, &done, i] {
          order.push_back(i);
          done[i] = 1;
        });
        published.store(i + 1);
      }
      queue.Drain();
      EXPECT_EQ(order.size(), kTasks);
      for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
      stop.store(true);
      for (std::thread& t : drainers) t.join();
      EXPECT_TRUE(queue.Idle());
    }
    EXPECT_EQ(unseen.load(), 0);
  }
}

// Push waits while capacity tasks are unfinished, and the destructor runs
// the tasks still queued before it returns.
TEST(BackgroundQueueConcurrencyTest, PushWaitsForRoomAndDestructionRunsWhatIsQueued) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  std::atomic<int> pushes{0};
  {
    BackgroundQueue queue(2);
    queue.Push([&] {
      while (!release.load()) std::this_thread::yield();
      ++ran;
    });
    queue.Push([&] { ++ran; });
    EXPECT_FALSE(queue.Idle());
    std::thread producer([&] {
      queue.Push([&] { ++ran; });
      ++pushes;
    });
    // The third push has no room while the first task is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushes.load(), 0);
    EXPECT_EQ(ran.load(), 0);
    release.store(true);
    producer.join();
    EXPECT_EQ(pushes.load(), 1);
  }
  EXPECT_EQ(ran.load(), 3);
}

// Holds a task of first_bytes on queue, pushes one of second_bytes from
// another thread, and gives whether that push got in while the first task
// was still held (waiting up to 5 s for it, where it should), then lets the
// first go and drains.
bool SecondPushGetsIn(BackgroundQueue* queue, std::size_t first_bytes, std::size_t second_bytes,
                      bool expect_in) {
  std::atomic<bool> release{false};
  std::atomic<bool> pushed{false};
  queue->Push(
      [&] {
        while (!release.load()) std::this_thread::yield();
      },
      first_bytes);
  std::thread producer([&] {
    queue->Push([] {}, second_bytes);
    pushed.store(true);
  });
  if (expect_in) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pushed.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool in = pushed.load();
  release.store(true);
  producer.join();
  queue->Drain();
  return in;
}

// Push also waits while the bytes the unfinished tasks hold and its own
// would pass the byte budget, but a task of any size goes into an empty
// queue; what finished tasks held is given back.
TEST(BackgroundQueueConcurrencyTest, PushWaitsWhileTheBytesHeldWouldPassTheBudget) {
  struct Case {
    const char* name;
    std::size_t first_bytes;
    std::size_t second_bytes;
    bool second_gets_in;
  };
  const Case cases[] = {
      {"both within the budget", 40, 60, true},
      {"the second would pass it", 40, 61, false},
      {"the first alone passes it", 500, 1, false},
      {"tasks that hold nothing", 0, 0, true},
  };
  BackgroundQueue queue(8, 100);  // one queue for every case: each gives its bytes back
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SecondPushGetsIn(&queue, c.first_bytes, c.second_bytes, c.second_gets_in),
              c.second_gets_in);
  }
  EXPECT_TRUE(SecondPushGetsIn(&queue, 50, 50, true));
}

}  // namespace
}  // namespace db
