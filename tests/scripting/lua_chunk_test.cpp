// Loading chunks, dumping functions, protected calls and calling global Lua
// functions by name.
#include "scripting/lua/chunk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "foundation/errors.h"
#include "scripting/lua/lua_operations.h"
#include "support/temp_dir.h"

namespace tamblor::lua {
namespace {

class ChunkTest : public ::testing::Test {
 protected:
  void SetUp() override { openLibs(state); }
  OwnedLuaState owned = newOwnedState();
  lua_State* state = owned.get();
};

TEST_F(ChunkTest, SyntaxErrorNamesTheChunkByItsFirstLine) {
  const int top = getTop(state);
  EXPECT_EQ(loadString(state, "x = = 1\nsecond line"), LUA_ERRSYNTAX);
  EXPECT_EQ(getTop(state), top + 1);
  EXPECT_EQ(toHostString(state, -1).rfind("[string \"x = = 1...\"]:1:", 0), 0u) << toHostString(state, -1);
  pop(state, 1);
  EXPECT_EQ(loadString(state, "return 1"), 0);
  EXPECT_EQ(getTop(state), top + 1);
  EXPECT_TRUE(isFunction(state, -1));
}

TEST_F(ChunkTest, LoadStringStopsAtNulButLoadChunkTakesAll) {
  const std::string text("return 'a'\0 + nonsense", 22);
  ASSERT_EQ(loadString(state, text), 0);
  ASSERT_EQ(call(state, 0, 1), 0);
  EXPECT_EQ(toHostString(state, -1), "a");
  pop(state, 1);

  EXPECT_EQ(loadChunk(state, text, "named"), LUA_ERRSYNTAX);
  EXPECT_EQ(toHostString(state, -1).rfind("[string \"named\"]:1:", 0), 0u) << toHostString(state, -1);
  pop(state, 1);

  const std::string withNulString("return #'a\0b'", 13);
  ASSERT_EQ(loadChunk(state, withNulString, "nul"), 0);
  ASSERT_EQ(call(state, 0, 1), 0);
  EXPECT_EQ(peekValue<int>(state, -1), 3);
}

TEST_F(ChunkTest, LoadFileUsesThePathAsChunkName) {
  testing::TempDir dir;
  testing::writeFileText(dir.file("good.lua"), "return 6 * 7");
  testing::writeFileText(dir.file("bad.lua"), "return +");
  ASSERT_EQ(loadFile(state, dir.file("good.lua")), 0);
  ASSERT_EQ(call(state, 0, 1), 0);
  EXPECT_EQ(peekValue<int>(state, -1), 42);
  pop(state, 1);
  EXPECT_EQ(loadFile(state, dir.file("bad.lua")), LUA_ERRSYNTAX);
  EXPECT_NE(toHostString(state, -1).find("[string \"" ), std::string::npos) << toHostString(state, -1);
  pop(state, 1);
  const int top = getTop(state);
  EXPECT_THROW(loadFile(state, dir.file("missing.lua")), std::system_error);
  EXPECT_THROW(loadFile(state, dir.path()), std::system_error);  // a directory is no script
  EXPECT_EQ(getTop(state), top);
}

TEST(ReadChunkFile, AScriptEditedAfterItWasReadIsReadAgain) {
  testing::TempDir dir;
  const std::string script = dir.file("hook.lua");
  testing::writeFileText(script, "return 'first'");
  EXPECT_EQ(readChunkFile(script), "return 'first'");
  // Edited at once, to a text of the same length: within the kernel clock's
  // step, so only the text can tell.
  testing::writeFileText(script, "return 'other'");
  EXPECT_EQ(readChunkFile(script), "return 'other'");
  // A file left alone for a moment is read once and then known by its
  // identity: what changes it afterwards is still seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(readChunkFile(script), "return 'other'");
  EXPECT_EQ(readChunkFile(script), "return 'other'");
  testing::writeFileText(script, "return 'third'");
  EXPECT_EQ(readChunkFile(script), "return 'third'");
  testing::writeFileText(dir.file("next.lua"), "return 'fifth'");
  std::filesystem::rename(dir.file("next.lua"), script);
  EXPECT_EQ(readChunkFile(script), "return 'fifth'");
  std::filesystem::remove(script);
  EXPECT_THROW(readChunkFile(script), std::system_error);
}

TEST_F(ChunkTest, ProtectedCallWithAndWithoutHandler) {
  // The handler wraps the error value, so its effect is visible.
  ASSERT_EQ(loadString(state, "return function(e) return 'handled:' .. e end"), 0);
  ASSERT_EQ(call(state, 0, 1), 0);  // handler at 1
  ASSERT_EQ(loadString(state, "error('X', 0)"), 0);
  EXPECT_EQ(protectedCall(state, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(toHostString(state, -1), "X");
  pop(state, 1);
  ASSERT_EQ(loadString(state, "error('X', 0)"), 0);
  EXPECT_EQ(protectedCall(state, 0, 0, 1), LUA_ERRRUN);
  EXPECT_EQ(toHostString(state, -1), "handled:X");
  pop(state, 1);
  ASSERT_EQ(loadString(state, "error('X', 0)"), 0);
  EXPECT_EQ(call(state, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(toHostString(state, -1), "X");
  pop(state, 1);
  ASSERT_EQ(loadString(state, "return 1, 2, 3"), 0);
  EXPECT_EQ(protectedCall(state, 0, LUA_MULTRET, 0), 0);
  EXPECT_EQ(getTop(state), 4);
}

TEST_F(ChunkTest, CProtectedCallPassesThePointer) {
  int value = 5;
  EXPECT_EQ(cProtectedCall(
                state,
                [](lua_State* s) -> int {
                  *static_cast<int*>(lua_touserdata(s, 1)) += 1;
                  return 0;
                },
                &value),
            0);
  EXPECT_EQ(value, 6);
  EXPECT_EQ(cProtectedCall(
                state, [](lua_State* s) -> int { return luaL_error(s, "inside"); }, nullptr),
            LUA_ERRRUN);
  EXPECT_EQ(toHostString(state, -1), "inside");
}

TEST_F(ChunkTest, DumpFunction) {
  ASSERT_EQ(loadString(state, "return 'dumped'"), 0);
  const std::string bytes = dumpFunction(state);
  EXPECT_TRUE(isFunction(state, -1));  // stays on top
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.substr(0, 4), "\x1bLua");
  ASSERT_EQ(loadChunk(state, bytes, "=dump"), 0);
  ASSERT_EQ(call(state, 0, 1), 0);
  EXPECT_EQ(toHostString(state, -1), "dumped");
  getGlobal(state, "print");
  EXPECT_EQ(dumpFunction(state), "");
}

TEST_F(ChunkTest, CallFunctionResults) {
  ASSERT_EQ(luaL_dostring(state, "lib = {seven = function() return 7 end, tab = function() return {} end,"
                                 " join = function(a, b) return a .. '+' .. b end}"),
            0);
  const int top = getTop(state);
  EXPECT_EQ(callFunction<std::string>(state, "lib.seven"), "7");
  EXPECT_EQ(callFunction<int>(state, "lib.seven"), 7);
  EXPECT_EQ(callFunction<std::string>(state, "lib.join", std::string("a"), 2), "a+2");
  try {
    callFunction<std::string>(state, "lib.tab");
    FAIL();
  } catch (const UserError& error) {
    EXPECT_EQ(error.message(), "Incorrect result type (string expected, got table)");
  }
  EXPECT_EQ(getTop(state), top);
}

TEST_F(ChunkTest, CallProcedureErrors) {
  ASSERT_EQ(luaL_dostring(state, "lib = {boom = function(x) error('boom ' .. x, 0) end,"
                                 " set = function(v) lib.value = v end}"),
            0);
  const int top = getTop(state);
  callProcedure(state, "lib.set", std::string("v1"));
  EXPECT_EQ(callFunction<std::string>(state, "string.upper", std::string("v1")), "V1");
  EXPECT_EQ(getTop(state), top);
  try {
    callProcedure(state, "lib.boom", std::string("now"));
    FAIL();
  } catch (const UserError& error) {
    EXPECT_EQ(error.message(), "boom now");
  }
  EXPECT_EQ(getTop(state), top);
  // Looking up through a missing table is a failure, not a panic.
  EXPECT_THROW(callProcedure(state, "nothere.fn"), UserError);
  EXPECT_EQ(getTop(state), top);
}

}  // namespace
}  // namespace tamblor::lua
