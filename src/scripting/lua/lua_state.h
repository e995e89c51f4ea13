#pragma once
// The host side of the embedded Lua 5.1 interpreter, lowest layer: the life of
// a state, the kinds of Lua values, the host types that cross the boundary,
// globals (also by dotted names) and the garbage collector.
//
// Text crosses as bytes: the system's text is a byte string and so is a Lua
// string, so values pass with their lengths and NUL bytes or UTF-8 pass
// unchanged. Names (globals, fields, chunk names) end at their first NUL.
//
// Operations that can make Lua raise (an indexing metamethod, running out of
// memory) must run only on values that cannot raise or inside a protected
// call; getDottedGlobal protects its own lookups.
#include <lua.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tamblor::lua {

// ---------------------------------------------------------------- value kinds

// The kind of a Lua value; the value of each tag is lua_type's code.
enum class LuaTypeTag : int {
  TNONE = LUA_TNONE,
  TNIL = LUA_TNIL,
  TBOOLEAN = LUA_TBOOLEAN,
  TLIGHTUSERDATA = LUA_TLIGHTUSERDATA,
  TNUMBER = LUA_TNUMBER,
  TSTRING = LUA_TSTRING,
  TTABLE = LUA_TTABLE,
  TFUNCTION = LUA_TFUNCTION,
  TUSERDATA = LUA_TUSERDATA,
  TTHREAD = LUA_TTHREAD,
};

// The tag's own name: "TNONE", "TNIL", ..., "TTHREAD".
std::string_view luaTypeTagName(LuaTypeTag tag);
int luaTypeTagCode(LuaTypeTag tag);
// The tag of one of the ten codes -1..8; any other code fails (UserError).
LuaTypeTag luaTypeTagFromCode(int code);
std::ostream& operator<<(std::ostream& out, LuaTypeTag tag);

// Commands of the garbage-collector control, with lua_gc's codes.
enum class GCCONTROL : int {
  GCSTOP = LUA_GCSTOP,
  GCRESTART = LUA_GCRESTART,
  GCCOLLECT = LUA_GCCOLLECT,
  GCCOUNT = LUA_GCCOUNT,
  GCCOUNTB = LUA_GCCOUNTB,
  GCSTEP = LUA_GCSTEP,
  GCSETPAUSE = LUA_GCSETPAUSE,
  GCSETSTEPMUL = LUA_GCSETSTEPMUL,
};

std::string_view gcControlName(GCCONTROL command);
int gcControlCode(GCCONTROL command);
// Fails (UserError naming the code and the range 0 to 7) outside 0..7.
GCCONTROL gcControlFromCode(int code);
// The next and the previous command; stepping past GCSETSTEPMUL or before
// GCSTOP fails like gcControlFromCode.
GCCONTROL gcControlNext(GCCONTROL command);
GCCONTROL gcControlPrevious(GCCONTROL command);
std::ostream& operator<<(std::ostream& out, GCCONTROL command);

// ---------------------------------------------------------------- states

lua_State* newState();             // luaL_newstate: default allocator and panic function
void openLibs(lua_State* state);   // luaL_openlibs: base, package, table, io, os, string, math, debug
void closeState(lua_State* state); // lua_close; the handle is invalid afterwards

// Opens the standard libraries inside a protected call, so that running out
// of memory is a status instead of a panic. Returns lua_cpcall's status.
int openLibsProtected(lua_State* state);

// Owns a state and closes it when it goes out of scope, on every path.
struct LuaStateCloser {
  void operator()(lua_State* state) const {
    if (state) closeState(state);
  }
};
using OwnedLuaState = std::unique_ptr<lua_State, LuaStateCloser>;
// A fresh state in an owning holder; fails (std::bad_alloc) when Lua cannot
// allocate one.
OwnedLuaState newOwnedState();

// ---------------------------------------------------------------- text

// Pushes the text with its byte count (NUL bytes included).
void pushString(lua_State* state, const std::string& text);
// The string (or number, which Lua converts in place) at the position, with
// its full length. A slot of any other kind gives the empty text.
std::string toHostString(lua_State* state, int position);

// ---------------------------------------------------------------- kinds

LuaTypeTag luaType(lua_State* state, int position);  // TNONE above the top
std::string typeName(lua_State* state, LuaTypeTag tag);  // lua_typename: "no value", "nil", ...

bool isNil(lua_State* state, int position);
bool isTable(lua_State* state, int position);
bool isBoolean(lua_State* state, int position);
bool isFunction(lua_State* state, int position);
bool isLightUserdata(lua_State* state, int position);
bool isThread(lua_State* state, int position);
bool isString(lua_State* state, int position);    // strings and numbers
bool isNumber(lua_State* state, int position);    // numbers and numeric strings
bool isCFunction(lua_State* state, int position);
bool isUserdata(lua_State* state, int position);  // full or light

// The pseudo-position of upvalue i of the running C function.
constexpr int upvalueIndex(int i) { return LUA_GLOBALSINDEX - i; }

// ---------------------------------------------------------------- stack values

// The single value of the no-value type: what functions without a result give.
struct NoValue {
  bool operator==(const NoValue&) const = default;
};

// StackValue<T>: how a host type crosses the boundary.
//   push(state, value)      pushes exactly one Lua value;
//   peek(state, position)   reads the slot without popping; absent when the
//                           slot holds no value of the kind T accepts (never raises);
//   valueType()             the Lua kind of T, for error messages.
// Host types: int (the system's integer), lua_Integer (Lua's integer),
// double (Lua's number), std::string, bool, lua_CFunction, void* (light or
// full userdata), lua_State* (a thread) and NoValue.
template <typename T>
struct StackValue;

template <>
struct StackValue<int> {
  static void push(lua_State* state, int value) { lua_pushinteger(state, value); }
  static std::optional<int> peek(lua_State* state, int position) {
    if (!lua_isnumber(state, position)) return std::nullopt;
    return static_cast<int>(lua_tointeger(state, position));
  }
  static LuaTypeTag valueType() { return LuaTypeTag::TNUMBER; }
};

template <>
struct StackValue<lua_Integer> {
  static void push(lua_State* state, lua_Integer value) { lua_pushinteger(state, value); }
  static std::optional<lua_Integer> peek(lua_State* state, int position) {
    if (!lua_isnumber(state, position)) return std::nullopt;
    return lua_tointeger(state, position);
  }
  static LuaTypeTag valueType() { return LuaTypeTag::TNUMBER; }
};

template <>
struct StackValue<double> {
  static void push(lua_State* state, double value) { lua_pushnumber(state, value); }
  static std::optional<double> peek(lua_State* state, int position) {
    if (!lua_isnumber(state, position)) return std::nullopt;
    return static_cast<double>(lua_tonumber(state, position));
  }
  static LuaTypeTag valueType() { return LuaTypeTag::TNUMBER; }
};

template <>
struct StackValue<std::string> {
  static void push(lua_State* state, const std::string& value) { pushString(state, value); }
  // A number slot is turned into a string in place (Lua's own conversion),
  // which matters to a caller walking a table with next.
  static std::optional<std::string> peek(lua_State* state, int position) {
    if (!lua_isstring(state, position)) return std::nullopt;
    return toHostString(state, position);
  }
  static LuaTypeTag valueType() { return LuaTypeTag::TSTRING; }
};

template <>
struct StackValue<bool> {
  static void push(lua_State* state, bool value) { lua_pushboolean(state, value ? 1 : 0); }
  static std::optional<bool> peek(lua_State* state, int position) {
    if (lua_type(state, position) != LUA_TBOOLEAN) return std::nullopt;
    return lua_toboolean(state, position) != 0;
  }
  static LuaTypeTag valueType() { return LuaTypeTag::TBOOLEAN; }
};

template <>
struct StackValue<lua_CFunction> {
  static void push(lua_State* state, lua_CFunction value) { lua_pushcclosure(state, value, 0); }
  static std::optional<lua_CFunction> peek(lua_State* state, int position) {
    if (!lua_iscfunction(state, position)) return std::nullopt;
    return lua_tocfunction(state, position);
  }
  static LuaTypeTag valueType() { return LuaTypeTag::TFUNCTION; }
};

template <>
struct StackValue<void*> {
  static void push(lua_State* state, void* value) { lua_pushlightuserdata(state, value); }
  static std::optional<void*> peek(lua_State* state, int position) {
    if (!lua_isuserdata(state, position)) return std::nullopt;
    return lua_touserdata(state, position);
  }
  static LuaTypeTag valueType() { return LuaTypeTag::TUSERDATA; }
};

template <>
struct StackValue<lua_State*> {
  // Pushes the thread of the state it is given; the value itself is not used.
  static void push(lua_State* state, lua_State* /*value*/) { lua_pushthread(state); }
  static std::optional<lua_State*> peek(lua_State* state, int position) {
    if (lua_type(state, position) != LUA_TTHREAD) return std::nullopt;
    return lua_tothread(state, position);
  }
  static LuaTypeTag valueType() { return LuaTypeTag::TTHREAD; }
};

template <>
struct StackValue<NoValue> {
  static void push(lua_State* state, NoValue) { lua_pushnil(state); }
  static std::optional<NoValue> peek(lua_State* state, int position) {
    if (lua_type(state, position) != LUA_TNIL) return std::nullopt;
    return NoValue{};
  }
  static LuaTypeTag valueType() { return LuaTypeTag::TNIL; }
};

template <typename T>
void pushValue(lua_State* state, const T& value) {
  StackValue<T>::push(state, value);
}
template <typename T>
std::optional<T> peekValue(lua_State* state, int position) {
  return StackValue<T>::peek(state, position);
}
template <typename T>
LuaTypeTag valueTypeOf() {
  return StackValue<T>::valueType();
}

// ---------------------------------------------------------------- globals

// lua_getfield / lua_setfield on the globals table. They honour a metatable
// on the globals table, so use them only before a script has run.
void getGlobal(lua_State* state, const std::string& name);  // pushes the value
void setGlobal(lua_State* state, const std::string& name);  // pops the value

// Raw forms that never consult a metatable (for globals a script controls).
void rawGetGlobal(lua_State* state, const std::string& name);  // pushes the value
void rawSetGlobal(lua_State* state, const std::string& name);  // pops the value

// Pushes the value of a dotted path of global and field names such as
// "string.format" (empty parts vanish: "a..b" is "a.b"). Each lookup runs in
// protected mode: indexing a value that cannot be indexed fails with a
// UserError carrying Lua's message and leaves the stack as it was. A name
// with no part at all fails with a UserError before the stack is touched.
// On success the stack is exactly one slot higher.
void getDottedGlobal(lua_State* state, const std::string& dottedName);

// ---------------------------------------------------------------- garbage collector

// lua_gc with the command's code and the data; Lua's result unchanged.
int gcControl(lua_State* state, GCCONTROL command, int data);

}  // namespace tamblor::lua
