#include "scripting/api/params_table.h"

#include <map>
#include <string>

#include "foundation/errors.h"

namespace tamblor {
namespace {

const char* kindName(int type) {
  switch (type) {
    case LUA_TNONE: return "TNONE";
    case LUA_TNIL: return "TNIL";
    case LUA_TBOOLEAN: return "TBOOLEAN";
    case LUA_TLIGHTUSERDATA: return "TLIGHTUSERDATA";
    case LUA_TNUMBER: return "TNUMBER";
    case LUA_TSTRING: return "TSTRING";
    case LUA_TTABLE: return "TTABLE";
    case LUA_TFUNCTION: return "TFUNCTION";
    case LUA_TUSERDATA: return "TUSERDATA";
    case LUA_TTHREAD: return "TTHREAD";
    default: return "TNONE";
  }
}

std::string stringAt(lua_State* state, int index) { return std::string(lua_tostring(state, index)); }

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
    int keyType = lua_type(state, -2);
    int valueType = lua_type(state, -1);
    if (keyType != LUA_TSTRING || valueType != LUA_TSTRING) {
      throw UserError(std::string("Table keys/values are not strings: (") + kindName(keyType) + "," +
                      kindName(valueType) + ")");
    }
    entries.insert_or_assign(stringAt(state, -2), stringAt(state, -1));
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
    int type = lua_type(state, -1);
    if (type == LUA_TNIL) {
      lua_pop(state, 1);
      return pairs;
    }
    if (type != LUA_TTABLE) throw UserError("Wrong types for params table");
    auto entries = readRecord(state);
    auto key = entries.find("key");
    auto value = entries.find("value");
    if (key == entries.end() || value == entries.end()) throw UserError("key or value missing from param table");
    lua_pop(state, 1);
    pairs.emplace_back(key->second, value->second);
  }
}

}  // namespace tamblor
