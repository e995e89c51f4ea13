#pragma once
// Turning text into Lua functions and running them protected: loading from a
// text, from a text handed over through a reader, or from a file; dumping a
// Lua function back into the bytes of a precompiled chunk; protected calls
// that return Lua's status instead of raising; and calling a global Lua
// function by a dotted name with host arguments.
//
// Statuses are Lua 5.1's: 0 success, 1 yield, 2 run-time error, 3 syntax
// error, 4 memory error, 5 error in the message handler. With a status of 2 or
// more Lua leaves one error value on top.
#include <lua.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/errors.h"
#include "scripting/lua/lua_state.h"

namespace tamblor::lua {

// Each load pushes exactly one value: the function on status 0, the error
// message otherwise.

// luaL_loadstring: the chunk ends at the first NUL and is named after its own
// text (Lua shows such a chunk as [string "first line..."]).
int loadString(lua_State* state, const std::string& text);
// loadString, compiling each text only once: the function compiled from a
// text is kept, as its precompiled chunk, for the next states that load the
// same text (scripts are read again for every run, so an edited script is a
// new text and compiles anew). The function behaves as the compiled one does:
// the same chunk name, line numbers and error messages. A text that fails to
// compile is not kept.
int loadStringCompiledOnce(lua_State* state, const std::string& text);
// lua_load of the whole text (NUL bytes included) in one piece, named chunkName.
int loadChunk(lua_State* state, const std::string& text, const std::string& chunkName);
// The whole content of a script file, byte for byte. A file that cannot be
// opened or read throws std::system_error naming the path. The texts read
// last are kept: a file the change watch vouches for is not looked at again,
// and one it cannot vouch for is looked at (not read) while its identity
// stays the one kept.
std::string readChunkFile(const std::string& path);
// How many times readChunkFile has looked at a script file (stat) and read
// one, in this process (for tests).
struct ScriptFileVisits {
  std::uint64_t looks = 0;
  std::uint64_t reads = 0;
};
ScriptFileVisits scriptFileVisits();
// Reads the file and loads it with the path as chunk name (no "@" prefix).
// A file that cannot be read throws std::system_error before Lua is touched.
int loadFile(lua_State* state, const std::string& path);

// lua_dump of the value on top (it stays there): the bytes of the precompiled
// chunk, or the empty text when the value is not a Lua function.
std::string dumpFunction(lua_State* state);

// lua_pcall unchanged: handler 0 means no message handler, nresults -1 (LUA_MULTRET) keeps all results.
int protectedCall(lua_State* state, int nargs, int nresults, int handler);
// lua_pcall without a message handler.
int call(lua_State* state, int nargs, int nresults);
// lua_cpcall: the function runs protected with the pointer as light userdata at 1.
int cProtectedCall(lua_State* state, lua_CFunction function, void* data);

namespace detail {
// Runs the function pushed by getDottedGlobal with nargs arguments above it
// for nresults results; a Lua error becomes a UserError carrying Lua's message
// (the error value is popped when it is a string and stays otherwise).
void callPushedFunction(lua_State* state, int nargs, int nresults);
// The message for a result of the wrong kind:
// "Incorrect result type (<expected> expected, got <actual>)".
std::string incorrectResultMessage(lua_State* state, LuaTypeTag expected, LuaTypeTag actual);
}  // namespace detail

// Calls the global function of the dotted name with the arguments (pushed left
// to right with pushValue) and keeps no result; a Lua error fails with a
// UserError carrying Lua's message.
template <typename... Args>
void callProcedure(lua_State* state, const std::string& dottedName, const Args&... args) {
  getDottedGlobal(state, dottedName);
  (pushValue<Args>(state, args), ...);
  detail::callPushedFunction(state, static_cast<int>(sizeof...(Args)), 0);
}

// The same for one result of type R; a result of another kind fails with
// "Incorrect result type (...)" after the result has been popped.
template <typename R, typename... Args>
R callFunction(lua_State* state, const std::string& dottedName, const Args&... args) {
  getDottedGlobal(state, dottedName);
  (pushValue<Args>(state, args), ...);
  detail::callPushedFunction(state, static_cast<int>(sizeof...(Args)), 1);
  const LuaTypeTag actual = luaType(state, -1);
  std::optional<R> result = peekValue<R>(state, -1);
  lua_pop(state, 1);
  if (!result) throw UserError(detail::incorrectResultMessage(state, valueTypeOf<R>(), actual));
  return std::move(*result);
}

}  // namespace tamblor::lua
