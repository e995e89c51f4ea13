/*
 * Checks when put-off work runs: at once on a thread without a scope, otherwise at runIdleWork or
 * when the outermost scope ends. Pieces append letters to a string, so its text shows what ran and
 * in which order.
 */
#include "foundation/idle_work.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace tamblor {
namespace {

TEST(IdleWork, WithoutAScopeWorkRunsAtOnce) {
  std::string done;
  EXPECT_FALSE(idleWorkDeferred());
  deferIdleWork([&] { done += "a"; });
  EXPECT_EQ(done, "a");
}

TEST(IdleWork, AScopeKeepsWorkUntilTheThreadWouldWaitOrTheScopeEnds) {
  std::string done;
  {
    IdleWorkScope scope;
    EXPECT_TRUE(idleWorkDeferred());
    deferIdleWork([&] { done += "a"; });
    deferIdleWork([&] {
      done += "b";
      deferIdleWork([&] { done += "c"; });  // queued while running: runs in the same pass
    });
    EXPECT_EQ(done, "");
    runIdleWork();
    EXPECT_EQ(done, "abc");
    // A pass does not end the deferral: work queued after it waits again.
    deferIdleWork([&] { done += "d"; });
    EXPECT_EQ(done, "abc");
  }
  EXPECT_EQ(done, "abcd");  // what was left ran when the scope ended
  EXPECT_FALSE(idleWorkDeferred());
}

TEST(IdleWork, AnInnerScopeLeavesTheWorkToTheOuterOne) {
  std::string done;
  {
    IdleWorkScope outer;
    {
      IdleWorkScope inner;
      deferIdleWork([&] { done += "a"; });
    }
    EXPECT_EQ(done, "");
    EXPECT_TRUE(idleWorkDeferred());
  }
  EXPECT_EQ(done, "a");
}

TEST(IdleWork, AFailingPieceIsDroppedAndTheRestRuns) {
  std::string done;
  // Runs inside this call, so an exception that got out would fail the test here.
  deferIdleWork([] { throw std::runtime_error("no scope"); });
  {
    IdleWorkScope scope;
    // Queued ahead of the appending piece, so "after" shows that the throw did not stop the pass.
    deferIdleWork([] { throw std::runtime_error("in a scope"); });
    deferIdleWork([&] { done += "after"; });
  }
  EXPECT_EQ(done, "after");
}

TEST(IdleWork, EachThreadHasItsOwnScope) {
  IdleWorkScope scope;
  // Both flags start opposite to what is expected, so the thread must really set them.
  bool otherDeferred = true;
  bool ranOnOther = false;
  std::thread([&] {
    otherDeferred = idleWorkDeferred();
    deferIdleWork([&] { ranOnOther = true; });
  }).join();
  EXPECT_FALSE(otherDeferred);
  EXPECT_TRUE(ranOnOther);
}

}  // namespace
}  // namespace tamblor
