// States made ahead of time: what a run takes from the stock is what a state
// made there and then would be, for the limits and the environment of the
// moment it is taken.
#include "scripting/lua/prepared_states.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

bool waitForStock(int count) {
  for (int i = 0; i < 500; ++i) {
    if (stockedStateCount() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(PreparedStates, ATakenStateHasEveryLibraryAndNothingOfAnEarlierRun) {
  const ScriptLimits limits{5s, 64u << 20};
  OpenedState first = takeOpenedState(limits);
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(evaluate(*first.state, "leftover = 'x' return 'set'"), "set");
  ASSERT_TRUE(waitForStock(4)) << stockedStateCount();  // refilled in the background
  for (int i = 0; i < 6; ++i) {  // from the stock, and past it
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
    ASSERT_TRUE(waitForStock(4));  // all stocked with the first path
  }
  testing::ScopedEnv path("LUA_PATH", "/second/?.lua");
  for (int i = 0; i < 3; ++i) {  // the fallback, then states stocked anew
    OpenedState next = takeOpenedState(roomy);
    EXPECT_EQ(evaluate(*next.state, "return package.path"), "/second/?.lua");
    ASSERT_TRUE(waitForStock(4));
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

}  // namespace
}  // namespace tamblor::lua
