// Watching without sleeping (spin.h): a watch ends as soon as what it waits
// for holds or its time is up, and it does not take a busy core from the
// threads that have work on it.
#include "foundation/spin.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tamblor {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds ownCpuTime() {
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void pinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof set, &set), 0);
}

TEST(SpinUntil, EndsWhenDoneHoldsOrTheTimeIsUp) {
  int looks = 0;
  EXPECT_TRUE(spinUntil(10s, [&] { return ++looks == 3; }));
  EXPECT_EQ(looks, 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(spinUntil(2ms, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
  looks = 0;
  EXPECT_FALSE(spinUntil(0us, [&] { return ++looks > 1; }));  // one look, no watch
  EXPECT_EQ(looks, 1);
}

// Both threads on one core: the one with work must get (nearly) all of it
// while the other watches, not half of it.
TEST(SpinUntil, AWatchLeavesABusyCoreToTheThreadWithWork) {
  const int cpu = ::sched_getcpu();
  ASSERT_GE(cpu, 0);
  std::atomic<bool> done{false};
  std::chrono::nanoseconds watcherCpu{};
  std::thread watcher([&] {
    pinToCpu(cpu);
    const auto before = ownCpuTime();
    EXPECT_TRUE(spinUntil(60s, [&] { return done.load(); }));
    watcherCpu = ownCpuTime() - before;
  });
  std::thread worker([&] {
    pinToCpu(cpu);
    const auto before = ownCpuTime();
    volatile unsigned sink = 0;
    while (ownCpuTime() - before < 200ms) {
      for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned>(i);
    }
    done = true;
  });
  worker.join();
  watcher.join();
  // Sharing the core evenly, the watcher would have used about 200 ms too.
  EXPECT_LT(watcherCpu, 100ms);
}

}  // namespace
}  // namespace tamblor
