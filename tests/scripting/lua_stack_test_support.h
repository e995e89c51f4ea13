#pragma once
// Fixture for tests that call a host function directly on a Lua stack: each
// test gets a fresh state with the standard libraries, and a chunk's results
// can be left on the stack as the function's arguments (argument 1 at index
// 1, the way Lua passes them).
#include <lua.hpp>

#include <string>

#include <gtest/gtest.h>

namespace tamblor::testing {

class LuaStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = luaL_newstate();
    ASSERT_NE(state_, nullptr);
    luaL_openlibs(state_);
  }
  void TearDown() override {
    if (state_) lua_close(state_);
    state_ = nullptr;
  }

  // Runs the chunk and pushes `results` of its results (all of them with
  // LUA_MULTRET) above what the stack already holds. A chunk that does not
  // load or fails is a test failure showing Lua's message.
  void pushResultsOf(const std::string& chunk, int results) {
    ASSERT_EQ(luaL_loadstring(state_, chunk.c_str()), 0) << lua_tostring(state_, -1);
    ASSERT_EQ(lua_pcall(state_, 0, results, 0), 0) << lua_tostring(state_, -1);
  }

  // Empties the stack and leaves there everything the chunk returns.
  void arguments(const std::string& chunk) {
    lua_settop(state_, 0);
    pushResultsOf(chunk, LUA_MULTRET);
  }

  lua_State* state_ = nullptr;
};

}  // namespace tamblor::testing
