#include "foundation/reusable_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/thread_state.h"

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

// ---- a thread that lingers

// The kernel's id and the CPU clock of the thread running a task.
struct TaskThread {
  pid_t id = 0;
  clockid_t clock{};
};

TaskThread thisTaskThread() {
  TaskThread thread;
  thread.id = testing::currentThreadId();
  ::pthread_getcpuclockid(::pthread_self(), &thread.clock);
  return thread;
}

std::chrono::nanoseconds cpuTimeOf(clockid_t clock) {
  timespec used{};
  ::clock_gettime(clock, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

TEST(ReusableThreadsLinger, AFreeThreadWatchesOnlyForTheLingerThenSleeps) {
  ReusableThreads threads(10s, 2ms);
  std::promise<TaskThread> ran;
  threads.run([&] { ran.set_value(thisTaskThread()); });
  const TaskThread thread = ran.get_future().get();
  const auto ranAt = cpuTimeOf(thread.clock);
  EXPECT_TRUE(testing::waitUntilBlockedInFutex(thread.id));
  EXPECT_LT(cpuTimeOf(thread.clock) - ranAt, 50ms);  // not a speed target: the linger is bounded
  std::promise<pid_t> next;
  threads.run([&] { next.set_value(testing::currentThreadId()); });
  EXPECT_EQ(next.get_future().get(), thread.id);  // woken from its sleep for the task
}

TEST(ReusableThreadsLinger, ATaskHandedWhileTheThreadWatchesRunsOnIt) {
  ReusableThreads threads(10s, 30s);
  std::promise<pid_t> first;
  threads.run([&] { first.set_value(testing::currentThreadId()); });
  const pid_t id = first.get_future().get();
  ASSERT_TRUE(eventually([&] { return threads.idleThreads() == 1; }));
  std::promise<pid_t> second;
  threads.run([&] { second.set_value(testing::currentThreadId()); });
  auto secondId = second.get_future();
  // Watching for 30 s, the thread saw the task without being woken.
  ASSERT_EQ(secondId.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(secondId.get(), id);
}

// Only the thread that became free last gets the next task: one freed before
// it stops watching and sleeps; the set's end stops the last one watching.
TEST(ReusableThreadsLinger, OnlyTheLastFreedThreadWatchesAndTheEndStopsIt) {
  std::promise<TaskThread> firstRan, secondRan;
  std::promise<void> releaseFirst, releaseSecond;
  std::chrono::steady_clock::time_point ending;
  {
    ReusableThreads threads(10s, 30s);
    threads.run([&] {
      firstRan.set_value(thisTaskThread());
      releaseFirst.get_future().wait();
    });
    threads.run([&] {
      secondRan.set_value(thisTaskThread());
      releaseSecond.get_future().wait();
    });
    const TaskThread first = firstRan.get_future().get();
    secondRan.get_future().wait();
    releaseFirst.set_value();
    ASSERT_TRUE(eventually([&] { return threads.idleThreads() == 1; }));
    releaseSecond.set_value();
    ASSERT_TRUE(eventually([&] { return threads.idleThreads() == 2; }));
    EXPECT_TRUE(testing::waitUntilBlockedInFutex(first.id));  // stopped watching: the second one was freed
    ending = std::chrono::steady_clock::now();
  }  // the second one still watches, for 30 s but for the end
  EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s);
}

TEST(ReusableThreadsLinger, ATaskGoesOnlyToAThreadWatchingForOne) {
  struct Case {
    const char* name;
    std::chrono::microseconds linger;
    bool freeThread;  // a thread has run a task and is free again
    bool handed;
  };
  const Case cases[] = {
      {"a free thread watching", 30s, true, true},
      {"a free thread asleep (no linger)", 0us, true, false},
      {"no free thread", 30s, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReusableThreads threads(10s, c.linger);
    if (c.freeThread) {
      std::promise<void> ran;
      threads.run([&] { ran.set_value(); });
      ran.get_future().wait();
      ASSERT_TRUE(eventually([&] { return threads.idleThreads() == 1; }));
    }
    std::promise<pid_t> helped;
    ReusableThreads::Task task = [&] { helped.set_value(testing::currentThreadId()); };
    ASSERT_EQ(threads.runOnWatchingThread(task), c.handed);
    if (c.handed) {
      auto ran = helped.get_future();
      ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
      EXPECT_NE(ran.get(), testing::currentThreadId());
    } else {
      ASSERT_TRUE(task);  // left with the caller, untouched
      task();
    }
  }
}

}  // namespace
}  // namespace tamblor
