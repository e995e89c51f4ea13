// The thread primitives with idle work (idle_work.h): a taker woken at once
// or at the putting thread's idle point, every wait doing the waiting
// thread's idle work first (and none that need not wait); and the bounded
// budget of bytes held by work in progress: what fits goes at once, what
// does not waits for shares to be dropped, and nothing waits past the limit.
#include "foundation/channel.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/idle_work.h"
#include "support/thread_state.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::currentThreadId;
using testing::waitUntilBlockedInFutex;

// ---- waking a taker

struct WakeCase {
  const char* name;
  bool inScope;     // the putting thread has an idle-work scope
  bool forBatch;    // putForBatch, else put
  Wake wake;
  bool wokenAtOnce;
};

TEST(ChannelWake, AWaitingTakerIsWokenAtOnceOrAtThePuttersIdlePoint) {
  const std::vector<WakeCase> cases = {
      {"put without a scope", false, false, Wake::WhenIdle, true},
      {"put now in a scope", true, false, Wake::Now, true},
      {"put when idle in a scope", true, false, Wake::WhenIdle, false},
      {"batch item without a scope", false, true, Wake::WhenIdle, true},
      {"batch item now in a scope", true, true, Wake::Now, true},
      {"batch item when idle in a scope", true, true, Wake::WhenIdle, false},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> channel;
    std::promise<pid_t> takerId;
    auto taken = std::async(std::launch::async, [&] {
      takerId.set_value(currentThreadId());
      return channel.take();
    });
    if (!waitUntilBlockedInFutex(takerId.get_future().get())) {
      channel.put(0);
      ADD_FAILURE() << "the taker never waited";
      continue;
    }
    std::optional<IdleWorkScope> scope;
    if (c.inScope) scope.emplace();
    if (c.forBatch) {
      channel.putForBatch(7, c.wake);
    } else {
      channel.put(7, c.wake);
    }
    if (!c.wokenAtOnce) {
      EXPECT_EQ(taken.wait_for(100ms), std::future_status::timeout);
      EXPECT_EQ(channel.size(), 1u);
      runIdleWork();
    }
    if (taken.wait_for(10s) != std::future_status::ready) {
      channel.put(0);  // lets the taker end
      ADD_FAILURE() << "the taker was never woken";
      continue;
    }
    EXPECT_EQ(taken.get(), 7);
  }
}

TEST(ChannelWake, AWakeStillQueuedForAChannelThatIsGoneIsHarmless) {
  IdleWorkScope scope;
  {
    Channel<std::string> channel;
    channel.put("never taken", Wake::WhenIdle);
  }
  runIdleWork();  // the wake holds what it needs of the channel
}

// ---- an item announced before it is put

// The CPU time a thread has used so far.
std::chrono::nanoseconds cpuTimeOf(clockid_t clock) {
  timespec used{};
  ::clock_gettime(clock, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// A wait started on a thread of its own, with that thread's kernel id and
// the clock of its CPU time.
template <typename Result>
struct StartedWait {
  std::future<Result> result;
  pid_t threadId = 0;
  clockid_t clock{};
};

template <typename Wait>
auto startWait(Wait wait) {
  StartedWait<decltype(wait())> started;
  std::promise<std::pair<pid_t, clockid_t>> running;
  auto thread = running.get_future();
  started.result = std::async(std::launch::async, [&running, wait = std::move(wait)]() mutable {
    clockid_t own{};
    ::pthread_getcpuclockid(::pthread_self(), &own);
    running.set_value({currentThreadId(), own});  // the last use of `running`
    return wait();
  });
  std::tie(started.threadId, started.clock) = thread.get();
  return started;
}

// The waiting thread has watched for at most a bounded CPU time since `from`
// and sleeps now.
template <typename Result>
void expectAsleepAfterABoundedWatch(const StartedWait<Result>& wait, std::chrono::nanoseconds from) {
  EXPECT_TRUE(waitUntilBlockedInFutex(wait.threadId));
  EXPECT_LT(cpuTimeOf(wait.clock) - from, 50ms);  // not a speed target: the watch is bounded
}

// The wait's result, which must come within 10 s.
template <typename Result>
Result resultOf(StartedWait<Result>& wait) {
  EXPECT_EQ(wait.result.wait_for(10s), std::future_status::ready);
  return wait.result.get();
}

// A taker asleep in take().
struct SleepingTaker : StartedWait<int> {
  explicit SleepingTaker(Channel<int>& channel) : StartedWait<int>(startWait([&channel] { return channel.take(); })) {
    asleep = waitUntilBlockedInFutex(threadId);
  }
  bool asleep = false;
};

TEST(ChannelExpectSoon, AnAnnouncedItemWakesTheTakerWhichSpinsOnlyBrieflyForIt) {
  Channel<int> channel;
  SleepingTaker taker(channel);
  ASSERT_TRUE(taker.asleep);
  const auto beforeAnnouncing = cpuTimeOf(taker.clock);
  channel.expectSoon();
  // Woken (it runs again), it waits for the item a short while, then sleeps again.
  bool woken = false;
  for (int i = 0; i < 5000 && !woken; ++i) {
    woken = cpuTimeOf(taker.clock) > beforeAnnouncing;
    if (!woken) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(woken);
  expectAsleepAfterABoundedWatch(taker, beforeAnnouncing);
  channel.put(7);
  EXPECT_EQ(resultOf(taker), 7);
}

TEST(ChannelExpectSoon, AnItemPutWhileTheTakerSpinsIsTakenAndOrderIsKept) {
  Channel<int> channel;
  {
    SleepingTaker taker(channel);
    ASSERT_TRUE(taker.asleep);
    channel.expectSoon();
    channel.put(3);
    EXPECT_EQ(resultOf(taker), 3);
  }
  // With items queued an announcement changes nothing: first in, first out.
  channel.put(1);
  channel.expectSoon();
  channel.put(2);
  EXPECT_EQ(channel.take(), 1);
  EXPECT_EQ(channel.take(), 2);
  // Its item came: the next take sleeps at once.
  SleepingTaker next(channel);
  EXPECT_TRUE(next.asleep);
  channel.put(4);
  EXPECT_EQ(resultOf(next), 4);
}

// ---- a taker that lingers

// A taker given a linger watches the empty queue that long, then sleeps until
// an item comes; items put while it watches are taken at once, in order.
TEST(ChannelLinger, ATakerWatchesOnlyForTheLingerThenSleeps) {
  Channel<int> channel;
  StartedWait<int> taker = startWait([&] { return channel.take(2ms); });
  expectAsleepAfterABoundedWatch(taker, cpuTimeOf(taker.clock));  // the linger is over
  channel.put(9);
  EXPECT_EQ(resultOf(taker), 9);
}

TEST(ChannelLinger, ItemsPutWhileTheTakerWatchesAreTakenInOrder) {
  Channel<int> channel;
  std::promise<void> watching;
  auto taken = std::async(std::launch::async, [&] {
    watching.set_value();
    std::vector<int> got;
    // Lingering 20 s: an item not seen while watching would wait that long.
    for (int i = 0; i < 3; ++i) got.push_back(channel.take(20s));
    return got;
  });
  watching.get_future().wait();
  std::this_thread::sleep_for(1ms);
  channel.put(1);
  channel.expectSoon();  // an announcement while it watches changes nothing
  channel.put(2);
  std::this_thread::sleep_for(1ms);
  channel.put(3);
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(taken.get(), (std::vector<int>{1, 2, 3}));
}

// ---- an answer expected soon

// A reader in takeSoon watches the slot for the spin's length only, then
// sleeps until the answer comes; an answer or failure that comes during the
// spin is taken without sleeping.
TEST(ReplySlotTakeSoon, SpinsOnlyForTheSpinThenSleepsUntilTheAnswer) {
  ReplySlot<std::string> slot;
  StartedWait<std::string> reader = startWait([&] { return slot.takeSoon(2ms); });
  expectAsleepAfterABoundedWatch(reader, cpuTimeOf(reader.clock));  // the spin is over
  slot.set(std::string(1000, 'p'));
  EXPECT_EQ(resultOf(reader), std::string(1000, 'p'));
}

TEST(ReplySlotTakeSoon, AnAnswerOrFailureDuringTheSpinIsTaken) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failure" : "answer");
    ReplySlot<int> slot;
    std::thread filler([&] {
      std::this_thread::sleep_for(1ms);
      if (failing) {
        slot.fail(std::make_exception_ptr(std::runtime_error("no answer")));
      } else {
        slot.set(5);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    if (failing) {
      EXPECT_THROW(slot.takeSoon(10s), std::runtime_error);
    } else {
      EXPECT_EQ(slot.takeSoon(10s), 5);
      EXPECT_THROW(slot.take(), std::logic_error);  // the one reader has taken it
    }
    // Seen while spinning: not after the whole spin (which would be 10 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    filler.join();
  }
}

// ---- waits that do the idle work first

// A wait that only the idle work can end: `release` ends it (and may run
// again harmlessly); `wait` waits, checking what it got.
struct BlockedWait {
  std::function<void()> release;
  std::function<void()> wait;
};

struct WaitCase {
  const char* name;
  std::function<BlockedWait()> make;
};

std::vector<WaitCase> waitCases() {
  return {
      {"ReplySlot::get",
       [] {
         ReplySlot<int> slot;
         return BlockedWait{[slot] { slot.set(1); }, [slot] { EXPECT_EQ(slot.get(), 1); }};
       }},
      {"ReplySlot::take",
       [] {
         ReplySlot<int> slot;
         return BlockedWait{[slot] { slot.set(1); }, [slot] { EXPECT_EQ(slot.take(), 1); }};
       }},
      {"ReplySlot::takeSoon",
       [] {
         ReplySlot<int> slot;
         return BlockedWait{[slot] { slot.set(1); }, [slot] { EXPECT_EQ(slot.takeSoon(100us), 1); }};
       }},
      {"ReplySlot::waitFor",
       [] {
         ReplySlot<int> slot;
         return BlockedWait{[slot] { slot.set(1); }, [slot] { EXPECT_TRUE(slot.waitFor(1h)); }};
       }},
      {"Channel::take",
       [] {
         auto channel = std::make_shared<Channel<int>>();
         return BlockedWait{[channel] { channel->put(1); }, [channel] { EXPECT_EQ(channel->take(), 1); }};
       }},
      {"Channel::take with a linger",
       [] {
         auto channel = std::make_shared<Channel<int>>();
         return BlockedWait{[channel] { channel->put(1); }, [channel] { EXPECT_EQ(channel->take(1h), 1); }};
       }},
      {"Channel::takeFor",
       [] {
         auto channel = std::make_shared<Channel<int>>();
         return BlockedWait{[channel] { channel->put(1); }, [channel] { EXPECT_EQ(channel->takeFor(1h), 1); }};
       }},
      {"Channel::waitForBatch",
       [] {
         auto channel = std::make_shared<Channel<int>>();
         return BlockedWait{[channel] { channel->put(1); }, [channel] {
                              channel->waitForBatch(0ms);
                              EXPECT_EQ(channel->takeAll().size(), 1u);
                            }};
       }},
      {"ByteBudget::take",
       [] {
         auto budget = std::make_shared<ByteBudget>(10, 1h);
         auto held = std::make_shared<std::shared_ptr<const void>>(budget->take(10));
         auto mutex = std::make_shared<std::mutex>();
         return BlockedWait{[held, mutex] {
                              std::lock_guard<std::mutex> lock(*mutex);
                              held->reset();
                            },
                            [budget] {
                              auto share = budget->take(10);
                              EXPECT_EQ(budget->held(), 10u);
                            }};
       }},
      {"ActivityCount::waitUntilIdle",
       [] {
         auto count = std::make_shared<ActivityCount>();
         auto running = std::make_shared<std::optional<ActivityCount::Scope>>();
         running->emplace(count);
         auto mutex = std::make_shared<std::mutex>();
         return BlockedWait{[running, mutex] {
                              std::lock_guard<std::mutex> lock(*mutex);
                              running->reset();
                            },
                            [count] { EXPECT_TRUE(count->waitUntilIdle(std::chrono::steady_clock::now() + 1h)); }};
       }},
      {"lockAfterIdleWork",
       [] {
         // Another thread holds the mutex until it is released.
         auto mutex = std::make_shared<std::mutex>();
         auto released = std::make_shared<std::promise<void>>();
         auto holding = std::make_shared<std::promise<void>>();
         auto holder = std::make_shared<std::thread>([mutex, released, holding] {
           std::lock_guard<std::mutex> lock(*mutex);
           holding->set_value();
           released->get_future().wait_for(1h);
         });
         holding->get_future().wait();
         auto releasing = std::make_shared<std::mutex>();
         return BlockedWait{[released, holder, releasing] {
                              std::lock_guard<std::mutex> lock(*releasing);
                              if (!holder->joinable()) return;
                              released->set_value();
                              holder->join();  // the mutex is free from now on
                            },
                            [mutex] { EXPECT_TRUE(lockAfterIdleWork(*mutex).owns_lock()); }};
       }},
  };
}

TEST(IdleWorkBeforeWaiting, AThreadAboutToBlockDoesItsIdleWorkFirst) {
  for (const WaitCase& c : waitCases()) {
    SCOPED_TRACE(c.name);
    BlockedWait blocked = c.make();
    // Without the idle work first, the wait lasts an hour.
    auto waited = std::async(std::launch::async, [&] {
      IdleWorkScope scope;
      deferIdleWork(blocked.release);
      blocked.wait();
    });
    const bool ended = waited.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended) blocked.release();  // lets the thread end
  }
}

TEST(IdleWorkBeforeWaiting, AWaitThatNeedNotWaitLeavesTheIdleWorkQueued) {
  for (const WaitCase& c : waitCases()) {
    SCOPED_TRACE(c.name);
    BlockedWait blocked = c.make();
    blocked.release();
    auto waited = std::async(std::launch::async, [&] {
      IdleWorkScope scope;
      deferIdleWork([] {});
      blocked.wait();
      return idleWorkQueued();
    });
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waited.get());  // the work waits for a real wait, or the scope's end
  }
}

TEST(ByteBudget, SharesHoldTheirBytesUntilTheLastCopyGoes) {
  ByteBudget budget(100, 10s);
  auto first = budget.take(60);
  {
    auto second = budget.take(40);
    EXPECT_EQ(budget.held(), 100u);
    auto copy = first;
    first.reset();
    EXPECT_EQ(budget.held(), 100u);  // the copy still holds them
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, WhatDoesNotFitWaitsForBytesToBeGivenBack) {
  ByteBudget budget(100, 10s);
  auto held = budget.take(80);
  std::atomic<bool> taken{false};
  auto waiting = std::async(std::launch::async, [&] {
    auto share = budget.take(30);
    taken = true;
    return budget.held();
  });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(taken);
  held.reset();
  EXPECT_EQ(waiting.get(), 30u);
  // A piece larger than the whole budget goes once nothing else is held.
  auto small = budget.take(10);
  auto large = std::async(std::launch::async, [&] {
    auto share = budget.take(500);
    return budget.held();
  });
  EXPECT_EQ(large.wait_for(200ms), std::future_status::timeout);
  small.reset();
  EXPECT_EQ(large.get(), 500u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(ByteBudget, AStuckHolderHoldsNoOneBeyondTheWaitLimit) {
  ByteBudget budget(100, 150ms);
  auto stuck = budget.take(100);
  const auto started = std::chrono::steady_clock::now();
  auto share = budget.take(50);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(budget.held(), 150u);
}

}  // namespace
}  // namespace tamblor
