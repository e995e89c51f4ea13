#include "scripting/api/params_table.h"

#include <map>
#include <string>

#include "foundation/errors.h"
#include "scripting/lua/lua_state.h"

namespace tamblor {
namespace {

// A stack index that stays valid while values are pushed above it.
int absoluteIndex(lua_State* state, int index) {
  return (index > 0 || index <= LUA_REGISTRYINDEX) ? index : lua_gettop(state) + index + 1;
}

// The string entries of the record on top of the stack. Walking with
// lua_next is raw; keys and values are read only once they are known to be
// strings, so no number is converted in place under the walk.
std::map<std::string, std::string> readRecord(lua_State* state) {
  std::map<std::string, std::string> entries;
  int record = lua_gettop(state);
  lua_pushnil(state);
  while (lua_next(state, record) != 0) {
    lua::LuaTypeTag keyType = lua::luaType(state, -2);
    lua::LuaTypeTag valueType = lua::luaType(state, -1);
    if (keyType != lua::LuaTypeTag::TSTRING || valueType != lua::LuaTypeTag::TSTRING) {
      throw UserError("Table keys/values are not strings: (" + std::string(lua::luaTypeTagName(keyType)) + "," +
                      std::string(lua::luaTypeTagName(valueType)) + ")");
    }
    entries.insert_or_assign(lua::toHostString(state, -2), lua::toHostString(state, -1));
    lua_pop(state, 1);
  }
  return entries;
}

}  // namespace

FormParams readParamsTable(lua_State* state, int index) {
  int array = absoluteIndex(state, index);
  FormParams pairs;
  for (int i = 1;; ++i) {
    lua_rawgeti(state, array, i);
    lua::LuaTypeTag type = lua::luaType(state, -1);
    if (type == lua::LuaTypeTag::TNIL) {
      lua_pop(state, 1);
      return pairs;
    }
    if (type != lua::LuaTypeTag::TTABLE) throw UserError("Wrong types for params table");
    auto entries = readRecord(state);
    auto key = entries.find("key");
    auto value = entries.find("value");
    if (key == entries.end() || value == entries.end()) throw UserError("key or value missing from param table");
    lua_pop(state, 1);
    pairs.emplace_back(key->second, value->second);
  }
}

}  // namespace tamblor
