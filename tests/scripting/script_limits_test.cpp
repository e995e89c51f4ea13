// The bounds of a script run: Lua time (host functions excluded, finalizers
// included), memory, and the library functions the bounds replace. Every
// stopped run fails on its own and the next run works.
#include "scripting/lua/script_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "script_test_support.h"
#include "scripting/lua/bounded_state.h"
#include "scripting/lua/lua_state.h"
#include "scripting/script_run.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;

const ScriptGlobals someGlobals = {{"params", "[]"}};
constexpr std::chrono::milliseconds kShortLimit = 150ms;
constexpr std::size_t kSmallMemory = std::size_t{16} << 20;

// A host function that waits longer than the whole time limit.
int slowHost(lua_State* state) {
  std::this_thread::sleep_for(kShortLimit + 100ms);
  lua::pushString(state, "waited");
  return 1;
}

// A host function whose result alone is larger than the memory limit.
int bigHost(lua_State* state) {
  lua::pushString(state, std::string(kSmallMemory + (std::size_t{1} << 20), 'b'));
  return 1;
}

const ApiFunctionList limitsApi = {rawApiFunction("slow_host", HookKindSet::all(), &slowHost),
                                   rawApiFunction("big_host", HookKindSet::all(), &bigHost)};

class ScriptLimitsTest : public testing::ScriptTest {
 protected:
  ScriptRunResult run(const std::string& code, lua::ScriptLimits limits = {kShortLimit, kSmallMemory}) {
    return run_lua_code("process", writeScript("limited.lua", code), ref, someGlobals, limitsApi, limits);
  }

  // The run failed, within a bounded time, with a message that names the reason.
  void expectFailure(const std::string& code, const std::string& reason,
                     lua::ScriptLimits limits = {kShortLimit, kSmallMemory}) {
    const auto started = std::chrono::steady_clock::now();
    const ScriptRunResult result = run(code, limits);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto* failed = std::get_if<ScriptFailure>(&result);
    ASSERT_NE(failed, nullptr) << code;
    EXPECT_EQ(failed->message.rfind("error running code (scripts/limited.lua):\n", 0), 0u) << failed->message;
    EXPECT_NE(failed->message.find(reason), std::string::npos) << code << "\n" << failed->message;
    // Not a speed target: only proof that the run did end (the scripts
    // below never end by themselves).
    EXPECT_LT(took, 20s) << code;
    // The next run is unaffected.
    const ScriptRunResult next = run("return 'next'");
    ASSERT_TRUE(std::holds_alternative<ScriptValues>(next)) << code;
    EXPECT_EQ(std::get<ScriptValues>(next), (ScriptValues{"next"}));
  }
};

const std::string kTooLong = "script ran too long: more than 150 ms of Lua time without returning to the system";

TEST_F(ScriptLimitsTest, ScriptsThatNeverEndAreStopped) {
  const char* const loops[] = {
      "while true do end",
      // catching the error does not help: the run stays stopped
      "while true do pcall(function() while true do end end) end",
      "while true do local ok = xpcall(function() while true do end end, function(e) return e end) end",
      "local co = coroutine.wrap(function() while true do end end) co()",
      "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
      "local function f() return f() end f()",
      "while true do pcall(string.rep, 'x', 10) end",
      // backtracking inside the pattern matcher
      "while true do pcall(string.find, ('a'):rep(3000), '(.-)a(.-)a(.-)a(.-)b') end",
      "table.sort({3, 2, 1, 5, 4}, function(a, b) while true do end end)",
      ("string.gsub('abc', '%w', function() while true do end end)"),
  };
  for (const char* loop : loops) expectFailure(loop, kTooLong);
}

TEST_F(ScriptLimitsTest, AStoppedRunKeepsItsTraceback) {
  const ScriptRunResult result = run("local function spin() while true do end end\nspin()\n");
  const auto* failed = std::get_if<ScriptFailure>(&result);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->message.find(kTooLong), std::string::npos) << failed->message;
  EXPECT_NE(failed->traceback.find("in function 'spin'"), std::string::npos) << failed->traceback;
  EXPECT_NE(console.text().find("lua error: "), std::string::npos);
}

TEST_F(ScriptLimitsTest, TimeInsideHostFunctionsDoesNotCount) {
  // Three host calls take well over the limit; the script's own Lua time is tiny.
  const ScriptRunResult result = run("local a = slow_host() local b = slow_host() local c = slow_host() return a .. b .. c");
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << std::get<ScriptFailure>(result).message;
  EXPECT_EQ(std::get<ScriptValues>(result), (ScriptValues{"waitedwaitedwaited"}));
}

TEST_F(ScriptLimitsTest, FinalizersThatNeverEndAreStopped) {
  const char* const finalizers[] = {
      // at close, the classic
      "local p = newproxy(true) getmetatable(p).__gc = function() while true do end end return 'done'",
      // through the metatable of the library's files
      "getmetatable(io.stdout).__gc = function() while true do end end return 'done'",
      // a C function as finalizer that calls back into Lua
      "local p = newproxy(true) getmetatable(p).__tostring = function() while true do end end "
      "getmetatable(p).__gc = print return 'done'",
      // given to a userdata through the debug library
      "debug.setmetatable(newproxy(), {__gc = function() while true do end end}) return 'done'",
      // while the script still runs: the collector finalizes on the way
      "for i = 1, 200000 do local p = newproxy(true) getmetatable(p).__gc = function() while true do end end end "
      "local t = {} for i = 1, 100000 do t[i] = {i} end return 'done'",
      // a finalizer that sets another one while it runs
      "local a = newproxy(true) local b = newproxy(a) "
      "getmetatable(a).__gc = function() getmetatable(a).__gc = function() while true do end end end return 'done'",
      "local p = newproxy(true) getmetatable(p).__gc = function() while true do end end p = nil collectgarbage() "
      "return 'done'",
  };
  for (const char* code : finalizers) expectFailure(code, kTooLong);
}

TEST_F(ScriptLimitsTest, AFinalizerInTheBindingsMetatableNeverRuns) {
  // A finalizer the script puts in the metatable of the system's functions
  // never runs: they have none of their own, and keep none a script gave them.
  const ScriptRunResult result =
      run("getmetatable(slow_host).__gc = function() while true do end end\n"
          "collectgarbage() slow_host = nil collectgarbage() return 'done'");
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << std::get<ScriptFailure>(result).message;
  EXPECT_EQ(std::get<ScriptValues>(result), (ScriptValues{"done"}));
}

TEST_F(ScriptLimitsTest, TheLibrariesKeepTheirOwnFinalizers) {
  // The C finalizers of the io and package libraries (closing files,
  // unloading C modules) are the libraries' own: a sweep leaves them as they
  // are instead of wrapping them like a script's.
  const ScriptRunResult result =
      run("local registry = debug.getregistry()\n"
          "local file, loadlib = registry['FILE*'].__gc, registry._LOADLIB.__gc\n"
          "collectgarbage()\n"
          "return tostring(registry['FILE*'].__gc == file), tostring(registry._LOADLIB.__gc == loadlib), "
          "tostring(pcall(string.dump, loadlib))");
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << std::get<ScriptFailure>(result).message;
  EXPECT_EQ(std::get<ScriptValues>(result), (ScriptValues{"true", "true", "false"}));
}

TEST_F(ScriptLimitsTest, FinalizersStillRun) {
  const ScriptRunResult result = run(
      "local p = newproxy(true) getmetatable(p).__gc = function() finalized = 'yes' end p = nil\n"
      "collectgarbage() local shared = newproxy(true) local q = newproxy(shared)\n"
      "return finalized, tostring(getmetatable(q) == getmetatable(shared)), tostring(getmetatable(newproxy()))");
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << std::get<ScriptFailure>(result).message;
  EXPECT_EQ(std::get<ScriptValues>(result), (ScriptValues{"yes", "true", "nil"}));
  // A finalizer's error is dropped.
  EXPECT_EQ(std::get<ScriptValues>(run("local p = newproxy(true) getmetatable(p).__gc = function() error('x') end "
                                       "p = nil collectgarbage() return 'went on'")),
            (ScriptValues{"went on"}));
}

TEST_F(ScriptLimitsTest, WhatClosingTheStateDoesIsDoneWhenTheRunReturns) {
  // A file left open is written out, and a finalizer has run.
  const ScriptRunResult result = run(
      "local f = io.open('scripts/written.txt', 'w') f:write('left open')\n"
      "local p = newproxy(true) getmetatable(p).__gc = function()\n"
      "  local g = io.open('scripts/final.txt', 'w') g:write('ran') g:close() end\n"
      "keep = p return 'x'");
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << std::get<ScriptFailure>(result).message;
  EXPECT_EQ(testing::readFileText(dir.file("scripts/written.txt")), "left open");
  EXPECT_EQ(testing::readFileText(dir.file("scripts/final.txt")), "ran");
}

TEST_F(ScriptLimitsTest, MemoryBeyondTheLimitIsALuaMemoryError) {
  const char* const bombs[] = {
      "local s = 'x' while true do s = s .. s end",
      "local t = {} for i = 1, 1e9 do t[i] = {} end",
      "local t = {} for i = 1, 1e9 do t[i] = {i, i, i} end",
      "return ('x'):rep(2^30)",
      "return table.concat({('x'):rep(2^23), ('y'):rep(2^23), ('z'):rep(2^23)})",
  };
  // Time enough for the memory to run out first, also on a busy machine.
  for (const char* bomb : bombs) expectFailure(bomb, "not enough memory", {10s, kSmallMemory});
  // A script may catch it and go on; the garbage of earlier work is collected
  // on the way and does not count against the limit.
  const ScriptRunResult caught = run(
      "local base = ('x'):rep(2^16) for i = 1, 400 do local s = base .. i end\n"
      "local ok, err = pcall(function() local s = 'x' while true do s = s .. s end end)\n"
      "return tostring(ok), err",
      {10s, kSmallMemory});
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(caught)) << std::get<ScriptFailure>(caught).message;
  EXPECT_EQ(std::get<ScriptValues>(caught), (ScriptValues{"false", "not enough memory"}));
}

TEST_F(ScriptLimitsTest, ValuesKeepTheirContentAsTheirBlocksGrowAndShrink) {
  // Strings and tables whose blocks move between the state's small-block
  // pool and malloc (the pool serves up to 256 bytes) keep every byte; the
  // address sanitizer build sees any block used after it moved.
  const ScriptRunResult result = run(
      "local s = ''\n"
      "for i = 1, 600 do s = s .. string.char(65 + i % 26) end\n"
      "local ok = #s == 600\n"
      "for i = 1, 600 do ok = ok and s:byte(i) == 65 + i % 26 end\n"
      "local t = {}\n"
      "for i = 1, 5000 do t[i] = i; t['k' .. i] = i end\n"
      "for i = 5000, 11, -1 do t[i] = nil; t['k' .. i] = nil end\n"
      "collectgarbage()\n"
      "for i = 1, 10 do t[#t + 1] = 'again' .. i end\n"
      "for i = 1, 10 do ok = ok and t[i] == i and t['k' .. i] == i and t[10 + i] == 'again' .. i end\n"
      "return tostring(ok)");
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << std::get<ScriptFailure>(result).message;
  EXPECT_EQ(std::get<ScriptValues>(result), (ScriptValues{"true"}));
}

TEST_F(ScriptLimitsTest, FreedSmallBlocksAreReusedWithinTheLimit) {
  // Many times the limit in small garbage: the blocks the collector frees
  // serve the next ones instead of piling up against the limit.
  const ScriptRunResult result = run(
      "local n = 0 for i = 1, 1000000 do local t = {i, 'v' .. i} n = n + #t end return n", {10s, kSmallMemory});
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << std::get<ScriptFailure>(result).message;
  EXPECT_EQ(std::get<ScriptValues>(result), (ScriptValues{"2000000"}));
}

TEST_F(ScriptLimitsTest, WhatTheSystemHandsTheScriptIsNotRefused) {
  // The result of a host function and the globals may exceed the limit.
  const ScriptRunResult result = run("return #big_host()");
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << std::get<ScriptFailure>(result).message;
  EXPECT_EQ(std::get<ScriptValues>(result), (ScriptValues{std::to_string(kSmallMemory + (std::size_t{1} << 20))}));
  const ScriptGlobals bigText = {{"params", "[]"}, {"text", std::string(kSmallMemory * 2, 't')}};
  const ScriptRunResult withText = run_lua_code("process", writeScript("text.lua", "return #text"), ref, bigText,
                                                limitsApi, {kShortLimit, kSmallMemory});
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(withText)) << std::get<ScriptFailure>(withText).message;
  EXPECT_EQ(std::get<ScriptValues>(withText), (ScriptValues{std::to_string(kSmallMemory * 2)}));
}

TEST_F(ScriptLimitsTest, ReplacedLibraryFunctions) {
  const ScriptRunResult result = run(
      "local ok, err = pcall(debug.sethook, function() end, '', 1)\n"
      "local before = collectgarbage('count')\n"
      "return tostring(ok), err, type(before), collectgarbage('stop'), collectgarbage('restart'),\n"
      "  tostring(collectgarbage('step')), tostring(collectgarbage('setpause', 150) >= 0),\n"
      "  tostring(debug.setmetatable(newproxy(), {}))");
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << std::get<ScriptFailure>(result).message;
  EXPECT_EQ(std::get<ScriptValues>(result),
            (ScriptValues{"false", "debug.sethook is not available to scripts: the hook bounds the run's Lua time",
                          "number", "0", "0", "true", "true", "true"}));
}

// Every way a run's objects can be freed starts a collection the budget
// counts (a text offered to a run relies on it: while the count stays, no
// string can have taken another's place).
TEST(CollectionCount, EveryCollectionOfARunIsCounted) {
  struct Case {
    const char* code;
    bool collects;
  };
  const Case cases[] = {
      {"local t = {} for i = 1, 100 do t[i] = i end return #t", false},
      {"collectgarbage() return 1", true},
      {"collectgarbage('step') return 1", true},
      {"collectgarbage('stop') collectgarbage('restart') collectgarbage('setpause', 100) return 1", false},
      // Garbage past the next collection's mark: the hook collects.
      {"for i = 1, 200000 do local s = 'garbage ' .. i end return 1", true},
  };
  for (const Case& c : cases) {
    lua::BoundedState state(lua::ScriptLimits{10s, std::size_t{64} << 20});
    ASSERT_EQ(state.openLibraries(), 0);
    const std::uint64_t before = state.budget().collectionsStarted();
    lua_State* lua = state.get();
    ASSERT_EQ(state.loadScript([&] { return luaL_loadstring(lua, c.code); }), 0) << c.code;
    ASSERT_EQ(state.runScript([&] { return lua_pcall(lua, 0, 1, 0); }), 0) << c.code << ": " << lua_tostring(lua, -1);
    EXPECT_EQ(state.budget().collectionsStarted() > before, c.collects) << c.code;
  }
}

TEST(ScriptLimitsSettings, EnvironmentLowersTheConstants) {
  {
    testing::ScopedEnv time(lua::kScriptTimeLimitSetting, std::nullopt);
    testing::ScopedEnv memory(lua::kScriptMemoryLimitSetting, std::nullopt);
    const lua::ScriptLimits defaults = lua::scriptLimitsFromEnvironment();
    EXPECT_EQ(defaults.luaTime, lua::kScriptTimeLimit);
    EXPECT_EQ(defaults.memoryBytes, lua::kScriptMemoryLimit);
    EXPECT_EQ(lua::kScriptTimeLimit, 30s);
    EXPECT_EQ(lua::kScriptMemoryLimit, std::size_t{1} << 30);
  }
  {
    testing::ScopedEnv time(lua::kScriptTimeLimitSetting, "250");
    testing::ScopedEnv memory(lua::kScriptMemoryLimitSetting, "64");
    const lua::ScriptLimits limits = lua::scriptLimitsFromEnvironment();
    EXPECT_EQ(limits.luaTime, 250ms);
    EXPECT_EQ(limits.memoryBytes, std::size_t{64} << 20);
  }
  for (const char* bad : {"", "0", "-5", "12x", "1e3"}) {
    testing::ScopedEnv time(lua::kScriptTimeLimitSetting, bad);
    EXPECT_EQ(lua::scriptLimitsFromEnvironment().luaTime, lua::kScriptTimeLimit) << bad;
  }
}

}  // namespace
}  // namespace tamblor
