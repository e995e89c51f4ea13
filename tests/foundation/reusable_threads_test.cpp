#include "foundation/reusable_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace tamblor {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the condition holds.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

TEST(ReusableThreads, ATaskNeverWaitsForAnotherOne) {
  ReusableThreads threads(2s);
  // Each task waits for the next one to start: with fewer threads than
  // tasks this would hang.
  constexpr int kTasks = 8;
  std::promise<void> started[kTasks];
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    threads.run([&, i] {
      if (i + 1 < kTasks) started[i + 1].get_future().wait_for(5s);
      ++finished;
    });
    started[i].set_value();
  }
  EXPECT_TRUE(eventually([&] { return finished.load() == kTasks; }));
}

TEST(ReusableThreads, AFinishedThreadTakesTheNextTask) {
  ReusableThreads threads(2s);
  std::promise<std::thread::id> first;
  threads.run([&] { first.set_value(std::this_thread::get_id()); });
  auto firstId = first.get_future();
  ASSERT_EQ(firstId.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return threads.idleThreads() == 1; }));
  std::promise<std::thread::id> second;
  threads.run([&] { second.set_value(std::this_thread::get_id()); });
  auto secondId = second.get_future();
  ASSERT_EQ(secondId.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(secondId.get(), firstId.get());
}

TEST(ReusableThreads, AFailingTaskLeavesTheThreadServing) {
  ReusableThreads threads(2s);
  threads.run([] { throw std::runtime_error("task failed"); });
  ASSERT_TRUE(eventually([&] { return threads.idleThreads() == 1; }));
  std::promise<void> ran;
  threads.run([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ReusableThreads, IdleThreadsEndAfterTheirLifetime) {
  ReusableThreads threads(300ms);
  std::promise<void> ran;
  threads.run([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return threads.idleThreads() == 1; }));
  EXPECT_TRUE(eventually([&] { return threads.idleThreads() == 0; }));
}

}  // namespace
}  // namespace tamblor
