// The bounded budget of bytes held by work in progress: what fits goes at
// once, what does not waits for shares to be dropped, and nothing waits past
// the limit.
#include "foundation/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tamblor {
namespace {

using namespace std::chrono_literals;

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
