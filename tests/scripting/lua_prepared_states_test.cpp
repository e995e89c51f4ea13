// States made ahead of time: what a run takes from the stock is what a state
// made there and then would be, for the limits, the environment and the
// preparation of the moment it is taken, and it serves only the run that took
// it.
#include "scripting/lua/prepared_states.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/idle_work.h"
#include "scripting/lua/host_function.h"
#include "support/stored_results.h"
#include "support/temp_dir.h"

namespace tamblor::lua {
namespace {

using namespace std::chrono_literals;

// Runs the chunk in the state and gives its one result as text.
std::string evaluate(BoundedState& state, const std::string& chunk) {
  lua_State* lua = state.get();
  if (luaL_loadstring(lua, chunk.c_str()) != 0 || lua_pcall(lua, 0, 1, 0) != 0) {
    return std::string("error: ") + lua_tostring(lua, -1);
  }
  const char* text = lua_tostring(lua, -1);
  std::string result = text ? text : "(not a text)";
  lua_pop(lua, 1);
  return result;
}

bool waitForStock(const StatePreparation& preparation, int count) {
  return testing::eventually([&] { return stockedStateCount(preparation) >= count; });
}

// A run as the test's host function sees it: its name, and how often the
// function was called on its behalf.
struct TestRun {
  std::string name;
  mutable int calls = 0;
};

// whose(): the name of the run the state serves.
const BoundHostBody& whoseBody() {
  static const auto* const body = new BoundHostBody([](const void* context, lua_State* state) {
    const auto* run = static_cast<const TestRun*>(context);
    ++run->calls;
    lua_pushstring(state, run->name.c_str());
    return 1;
  });
  return *body;
}

// Marks its states with the global "prepared_as" and binds "whose" to the
// state's run. Made once and never destroyed, as the stock requires.
class MarkingPreparation final : public StatePreparation {
 public:
  explicit MarkingPreparation(const char* mark) : mark_(mark) {}
  int prepare(BoundedState& bounded) const override {
    lua_State* state = bounded.get();
    lua_pushstring(state, mark_);
    lua_setglobal(state, "prepared_as");
    const int metatable = pushBoundHostFunctionMetatable(state);
    pushRunBoundHostFunction(state, whoseBody(), bounded.runContext(), metatable);
    lua_setglobal(state, "whose");
    lua_pop(state, 1);
    return 0;
  }

 private:
  const char* mark_;
};

const MarkingPreparation& marking(const char* mark) {
  // One object for each mark text (the stock tells preparations apart by address).
  static auto* const made = new std::vector<std::pair<std::string, const MarkingPreparation*>>;
  for (const auto& [known, preparation] : *made) {
    if (known == mark) return *preparation;
  }
  made->emplace_back(mark, new MarkingPreparation(mark));
  return *made->back().second;
}

TEST(PreparedStates, ATakenStateHasEveryLibraryAndNothingOfAnEarlierRun) {
  const ScriptLimits limits{5s, 64u << 20};
  OpenedState first = takeOpenedState(limits);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(evaluate(*first.state, "leftover = 'x' return 'set'"), "set");
  ASSERT_TRUE(waitForStock(librariesOnly(), kStatesPerPreparation)) << stockedStateCount();  // refilled in the background
  for (int i = 0; i < kStatesPerPreparation + 3; ++i) {  // from the stock, and past it
    OpenedState taken = takeOpenedState(limits);
    ASSERT_EQ(taken.status, 0);
    EXPECT_EQ(evaluate(*taken.state, "return tostring(leftover)"), "nil");
    EXPECT_EQ(evaluate(*taken.state,
                       "local names = {} for _, name in ipairs({'_G', 'package', 'table', 'io', 'os', 'string', "
                       "'math', 'debug'}) do if type(package.loaded[name]) == 'table' then "
                       "names[#names + 1] = name end end return table.concat(names, ' ')"),
              "_G package table io os string math debug");
    EXPECT_EQ(evaluate(*taken.state, "return type(require) .. ' ' .. type(string.gmatch) .. ' ' .. "
                                     "tostring(pcall(os.exit))"),
              "function function false");
    EXPECT_EQ(taken.state->budget().limits().memoryBytes, limits.memoryBytes);
  }
}

TEST(PreparedStates, NewLimitsAndANewSearchPathAreSeenAtTheNextTake) {
  const ScriptLimits roomy{5s, 64u << 20};
  const ScriptLimits tight{5s, 1u << 20};
  {
    testing::ScopedEnv path("LUA_PATH", "/first/?.lua");
    OpenedState taken = takeOpenedState(roomy);
    EXPECT_EQ(evaluate(*taken.state, "return package.path"), "/first/?.lua");
    ASSERT_TRUE(waitForStock(librariesOnly(), kStatesPerPreparation));  // all stocked with the first path
  }
  testing::ScopedEnv path("LUA_PATH", "/second/?.lua");
  for (int i = 0; i < 3; ++i) {  // the fallback, then states stocked anew
    OpenedState next = takeOpenedState(roomy);
    EXPECT_EQ(evaluate(*next.state, "return package.path"), "/second/?.lua");
    ASSERT_TRUE(waitForStock(librariesOnly(), kStatesPerPreparation - 1));  // but for the one taken since
  }

  // States stocked for the roomy limits are not handed out for the tight ones.
  OpenedState tightState = takeOpenedState(tight);
  EXPECT_EQ(tightState.state->budget().limits().memoryBytes, tight.memoryBytes);
  tightState.state->budget().setMemoryBaseline();
  EXPECT_EQ(tightState.state->runScript([&] { return evaluate(*tightState.state, "return ('x'):rep(2^21)"); }),
            "error: not enough memory");
}

TEST(PreparedStates, OnlyAStateWhoseClosingRunsNothingOfTheScriptsIsLeftToFreeElsewhere) {
  struct Case {
    const char* code;
    bool leftToFree;
  };
  const Case cases[] = {
      {"local t = {} for i = 1, 100 do t[i] = ('x'):rep(i * 40) end return #t", true},
      {"local p = newproxy() return type(p) -- no metatable, no finalizer", true},
      {"local p = newproxy(true) getmetatable(p).__gc = function() end return 'x'", false},
      {"debug.setmetatable(newproxy(), {__gc = function() end}) return 'x'", false},
      {"local f = io.tmpfile() f:close() return 'x'", false},  // a file handle was made at all
      {"return tostring(package.loadlib('no-such-library.so', 'f'))", false},
      // A string whose block has a handle's size: closed where it ran, to be safe.
      {"return ('x'):rep(23)", false},
      // A state that holds much: freed where it ran.
      {"big = ('x'):rep(16 * 2^20) return 'kept'", false},
  };
  for (const Case& c : cases) {
    OpenedState taken = takeOpenedState(ScriptLimits{5s, 64u << 20});
    ASSERT_EQ(taken.status, 0);
    const std::string result = taken.state->runScript([&] { return evaluate(*taken.state, c.code); });
    EXPECT_EQ(result.rfind("error", 0), std::string::npos) << c.code << ": " << result;
    std::optional<DetachedState> rest = taken.state->closeLeavingMemory();
    EXPECT_EQ(rest.has_value(), c.leftToFree) << c.code;
    EXPECT_EQ(taken.state->get(), nullptr);
  }
  // What finished runs leave is freed by the background thread as it wakes
  // for the next takes.
  const std::size_t before = statesFreedInBackground();
  EXPECT_TRUE(testing::eventually([&] {
    OpenedState taken = takeOpenedState(ScriptLimits{5s, 64u << 20});
    finishState(*taken.state);
    return statesFreedInBackground() > before;
  }));
}

TEST(PreparedStates, WhatLoadingAChunkMakesIsNoHandleButWhatItsRunMakesMayBe) {
  // A chunk whose constant is a string of a handle's block size: loading it
  // makes that block, running it makes none; the same string made by the run
  // may be a handle as far as the closing knows.
  const std::string constant(23, 'x');
  struct Case {
    std::string code;
    bool leftToFree;
  };
  const Case cases[] = {{"return '" + constant + "'", true}, {"return ('x'):rep(23)", false}};
  for (const Case& c : cases) {
    OpenedState taken = takeOpenedState(ScriptLimits{5s, 64u << 20});
    ASSERT_EQ(taken.status, 0);
    lua_State* lua = taken.state->get();
    ASSERT_EQ(taken.state->loadScript([&] { return luaL_loadstring(lua, c.code.c_str()); }), 0) << c.code;
    ASSERT_EQ(taken.state->runScript([&] { return lua_pcall(lua, 0, 1, 0); }), 0) << c.code;
    EXPECT_EQ(lua_tostring(lua, -1), constant);
    std::optional<DetachedState> rest = taken.state->closeLeavingMemory();
    EXPECT_EQ(rest.has_value(), c.leftToFree) << c.code;
  }
}

TEST(PreparedStates, AStateGoesOnlyToATakerOfItsOwnPreparationAndLimits) {
  const ScriptLimits roomy{5s, 64u << 20};
  const ScriptLimits tight{5s, 2u << 20};
  struct Kind {
    const StatePreparation* preparation;
    const char* mark;
  };
  const Kind kinds[] = {{&marking("A"), "A"}, {&marking("B"), "B"}, {&librariesOnly(), "nil"}};
  const std::size_t takenBefore = statesTakenFromStock();
  for (int round = 0; round < 4; ++round) {  // made on the spot, then from the stock
    for (const Kind& kind : kinds) {
      OpenedState taken = takeOpenedState(roomy, *kind.preparation);
      ASSERT_EQ(taken.status, 0);
      EXPECT_EQ(evaluate(*taken.state, "return tostring(prepared_as)"), kind.mark) << round;
      EXPECT_EQ(taken.state->budget().limits().memoryBytes, roomy.memoryBytes);
    }
    for (const Kind& kind : kinds) ASSERT_TRUE(waitForStock(*kind.preparation, kStatesPerPreparation - 1)) << kind.mark;
  }
  EXPECT_GE(statesTakenFromStock() - takenBefore, 9u);

  // A's states stocked for the roomy limits are not handed out for the tight ones.
  OpenedState tightA = takeOpenedState(tight, marking("A"));
  EXPECT_EQ(evaluate(*tightA.state, "return prepared_as"), "A");
  EXPECT_EQ(tightA.state->budget().limits().memoryBytes, tight.memoryBytes);
}

TEST(PreparedStates, AStatesFunctionsServeOnlyTheRunThatTookIt) {
  const ScriptLimits limits{5s, 64u << 20};
  const MarkingPreparation& preparation = marking("runs");
  takeOpenedState(limits, preparation);
  ASSERT_TRUE(waitForStock(preparation, 2));
  const std::size_t takenBefore = statesTakenFromStock();
  OpenedState first = takeOpenedState(limits, preparation);
  OpenedState second = takeOpenedState(limits, preparation);
  EXPECT_EQ(statesTakenFromStock() - takenBefore, 2u);

  // Before a run has it, the function serves no one.
  EXPECT_EQ(evaluate(*first.state, "local ok, e = pcall(whose) return tostring(ok) .. ': ' .. e"),
            "false: host function called while no run has its Lua state");

  const TestRun one{"one"};
  const TestRun two{"two"};
  first.state->runContext().fill(&one);
  second.state->runContext().fill(&two);
  // A function the script keeps (in a coroutine, in a table, in a finalizer
  // that runs as the state is closed) serves its own run to the end.
  EXPECT_EQ(evaluate(*first.state,
                     "kept = coroutine.wrap(function() while true do coroutine.yield(whose()) end end) "
                     "box = {whose} "
                     "local p = newproxy(true) getmetatable(p).__gc = function() kept() end anchor = p "
                     "return whose() .. ' ' .. kept() .. ' ' .. box[1]()"),
            "one one one");
  EXPECT_EQ(evaluate(*second.state, "return whose() .. ' ' .. tostring(kept) .. ' ' .. tostring(box)"),
            "two nil nil");
  finishState(*first.state);
  EXPECT_EQ(one.calls, 4);  // three in the script, one in its finalizer
  EXPECT_EQ(two.calls, 1);
  EXPECT_EQ(first.state->runContext().context(), nullptr);
  finishState(*second.state);
  EXPECT_EQ(second.state->runContext().context(), nullptr);
}

// Fails (with a message) on any thread but the test's, as a preparation that
// ran out of memory in the background would.
class FailingInTheBackground final : public StatePreparation {
 public:
  int prepare(BoundedState& bounded) const override {
    if (std::this_thread::get_id() != testThread) {
      ++backgroundFailures;
      lua_pushstring(bounded.get(), "failed in the background");
      return LUA_ERRMEM;
    }
    lua_pushstring(bounded.get(), "here");
    lua_setglobal(bounded.get(), "prepared_as");
    return 0;
  }
  std::thread::id testThread;
  mutable std::atomic<int> backgroundFailures{0};
};

class AlwaysFailing final : public StatePreparation {
 public:
  int prepare(BoundedState& bounded) const override {
    lua_pushstring(bounded.get(), "preparation failed");
    return LUA_ERRMEM;
  }
};

TEST(PreparedStates, AStateTheBackgroundFailedToPrepareIsMadeByTheTaker) {
  const ScriptLimits limits{5s, 64u << 20};
  static auto* const preparation = new FailingInTheBackground;
  preparation->testThread = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i) {  // the first take has no shelf yet, the later ones find it empty
    const std::size_t takenBefore = statesTakenFromStock();
    OpenedState taken = takeOpenedState(limits, *preparation);
    ASSERT_EQ(taken.status, 0);
    EXPECT_EQ(evaluate(*taken.state, "return prepared_as"), "here");
    EXPECT_EQ(statesTakenFromStock(), takenBefore);
    if (i == 0) {
      ASSERT_TRUE(testing::eventually([&] { return preparation->backgroundFailures > 0; }));
    }
    EXPECT_EQ(stockedStateCount(*preparation), 0);
  }
  // A preparation that fails for the taker too: its message, as for
  // libraries that could not be opened.
  static const auto* const failing = new AlwaysFailing;
  OpenedState failed = takeOpenedState(limits, *failing);
  EXPECT_EQ(failed.status, LUA_ERRMEM);
  EXPECT_STREQ(lua_tostring(failed.state->get(), -1), "preparation failed");
}

TEST(PreparedStates, TheStockStaysBoundedHoweverThePreparationsCome) {
  const ScriptLimits limits{5s, 64u << 20};
  const char* const marks[] = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"};
  constexpr int kMostStocked = kStatesPerPreparation * kMostStockedPreparations;
  for (int round = 0; round < 3; ++round) {
    for (const char* mark : marks) {
      OpenedState taken = takeOpenedState(limits, marking(mark));
      EXPECT_EQ(evaluate(*taken.state, "return prepared_as"), mark);
      EXPECT_LE(stockedStateCount(), kMostStocked);
    }
  }
  // Once the background thread is done, only the preparations taken last have states.
  const int firstKept = static_cast<int>(std::size(marks)) - kMostStockedPreparations;
  ASSERT_TRUE(testing::eventually([&] {
    for (int i = firstKept; i < static_cast<int>(std::size(marks)); ++i) {
      if (stockedStateCount(marking(marks[i])) != kStatesPerPreparation) return false;
    }
    return true;
  }));
  for (int i = 0; i < firstKept; ++i) EXPECT_EQ(stockedStateCount(marking(marks[i])), 0) << marks[i];
  EXPECT_EQ(stockedStateCount(), kMostStocked);
}

TEST(PreparedStates, ATakeWakesTheBackgroundThreadAsIdleWorkWhereTheThreadDefersIt) {
  const ScriptLimits limits{5s, 64u << 20};
  const MarkingPreparation& preparation = marking("deferred");
  {
    IdleWorkScope scope;
    const std::size_t before = backgroundWakeUps();
    for (int i = 0; i < 3; ++i) takeOpenedState(limits, preparation);  // none in stock: a wake-up is due
    EXPECT_EQ(backgroundWakeUps(), before);
    runIdleWork();
    EXPECT_EQ(backgroundWakeUps(), before + 1);  // one for all of them
    EXPECT_TRUE(waitForStock(preparation, 1));
  }
  // A thread without a scope wakes it at once.
  std::size_t before = 0;
  std::size_t after = 0;
  std::thread([&] {
    before = backgroundWakeUps();
    takeOpenedState(limits, marking("at once"));
    after = backgroundWakeUps();
  }).join();
  EXPECT_EQ(after, before + 1);
}

}  // namespace
}  // namespace tamblor::lua
