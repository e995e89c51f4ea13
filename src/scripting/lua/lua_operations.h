#pragma once
// The stack and table operations of the binding: each is exactly one call of
// its Lua function, with Lua's arguments in Lua's order, so the rest of the
// system does not call Lua's C interface directly. Truth values become bool;
// names end at their first NUL.
//
// Operations that honour metamethods (getTable, setTable, getField, setField,
// concat, equal, lessThan) can raise a Lua error: use them only on values a
// script cannot have given a metatable, or inside a protected call. For
// tables that come from a script use the raw forms.
#include <lua.hpp>

#include <cstddef>
#include <string>

#include "scripting/lua/lua_state.h"

namespace tamblor::lua {

inline int getTop(lua_State* state) { return lua_gettop(state); }
inline void setTop(lua_State* state, int top) { lua_settop(state, top); }
// Pops n slots (lua_settop with -n-1): pop of 0 changes nothing.
inline void pop(lua_State* state, int n) { lua_settop(state, -n - 1); }
inline bool checkStack(lua_State* state, int extra) { return lua_checkstack(state, extra) != 0; }

inline void pushCopy(lua_State* state, int position) { lua_pushvalue(state, position); }
inline void insert(lua_State* state, int position) { lua_insert(state, position); }
inline void remove(lua_State* state, int position) { lua_remove(state, position); }
inline void replace(lua_State* state, int position) { lua_replace(state, position); }

inline void pushInteger(lua_State* state, int value) { lua_pushinteger(state, value); }
inline void pushNumber(lua_State* state, double value) { lua_pushnumber(state, value); }
inline void pushBoolean(lua_State* state, bool value) { lua_pushboolean(state, value ? 1 : 0); }
inline void pushNil(lua_State* state) { lua_pushnil(state); }
inline void pushLightUserdata(lua_State* state, void* pointer) { lua_pushlightuserdata(state, pointer); }
inline void pushCClosure(lua_State* state, lua_CFunction function, int upvalues) {
  lua_pushcclosure(state, function, upvalues);
}
inline void pushCFunction(lua_State* state, lua_CFunction function) { lua_pushcclosure(state, function, 0); }

inline bool toBoolean(lua_State* state, int position) { return lua_toboolean(state, position) != 0; }
inline int toInteger(lua_State* state, int position) { return static_cast<int>(lua_tointeger(state, position)); }
inline double toNumber(lua_State* state, int position) { return lua_tonumber(state, position); }
inline void* toUserdata(lua_State* state, int position) { return lua_touserdata(state, position); }
inline lua_CFunction toCFunction(lua_State* state, int position) { return lua_tocfunction(state, position); }
inline int objLen(lua_State* state, int position) { return static_cast<int>(lua_objlen(state, position)); }

// An empty table on top (lua_createtable with 0 and 0).
inline void newTable(lua_State* state) { lua_createtable(state, 0, 0); }
inline void createTable(lua_State* state, int arraySize, int recordSize) {
  lua_createtable(state, arraySize, recordSize);
}
inline void setTable(lua_State* state, int position) { lua_settable(state, position); }  // pops key and value
inline void getTable(lua_State* state, int position) { lua_gettable(state, position); }  // key -> value
inline void getField(lua_State* state, int position, const std::string& name) {
  lua_getfield(state, position, name.c_str());
}
inline void setField(lua_State* state, int position, const std::string& name) {
  lua_setfield(state, position, name.c_str());
}
inline void rawGet(lua_State* state, int position) { lua_rawget(state, position); }
inline void rawGetI(lua_State* state, int position, int n) { lua_rawgeti(state, position, n); }
inline void rawSet(lua_State* state, int position) { lua_rawset(state, position); }
inline void rawSetI(lua_State* state, int position, int n) { lua_rawseti(state, position, n); }
inline bool rawEqual(lua_State* state, int first, int second) { return lua_rawequal(state, first, second) != 0; }
// lua_next: true when a key and a value were pushed, false at the end (the
// key has been popped). The key must be in the table.
inline bool next(lua_State* state, int position) { return lua_next(state, position) != 0; }

inline bool getMetatable(lua_State* state, int position) { return lua_getmetatable(state, position) != 0; }
inline void setMetatable(lua_State* state, int position) { lua_setmetatable(state, position); }
// 1 when the registry table of that name was created, 0 when it existed.
inline int newMetatable(lua_State* state, const std::string& name) { return luaL_newmetatable(state, name.c_str()); }

}  // namespace tamblor::lua
