#pragma once
// Host values as new Lua tables, for the functions that hand reference data
// and the game's JSON answers to the scripts. Every push leaves exactly one
// new value on the stack. The tables are fresh (no metatable) and are created
// with their sizes; entries are set with raw access, which on a fresh table
// means the same as Lua's ordinary assignment: a nil value leaves no entry and
// a later key replaces an earlier one.
#include <rapidjson/document.h>
#include <lua.hpp>

#include <climits>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "scripting/lua/lua_operations.h"

namespace tamblor {

// A size for lua_createtable, which takes an int; a size is only a hint, so a
// larger one is capped.
inline int tableSizeHint(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// A new table with one value per item at the keys 1, 2, 3, ... in order;
// pushElement(state, item) pushes one value.
template <typename Items, typename PushElement>
void pushArrayOf(lua_State* state, const Items& items, PushElement&& pushElement) {
  const auto count = std::distance(std::begin(items), std::end(items));
  lua::createTable(state, tableSizeHint(static_cast<std::size_t>(count)), 0);
  int key = 0;
  for (const auto& item : items) {
    pushElement(state, item);
    lua::rawSetI(state, -2, ++key);
  }
}

// The texts at the keys 1, 2, 3, ... in order.
void pushStringArray(lua_State* state, const std::vector<std::string>& texts);

// Each key of the pairs mapped to its value, set in order (a later pair with
// the same key wins).
void pushStringMap(lua_State* state, const std::vector<std::pair<std::string, std::string>>& pairs);

// A JSON value as a Lua value: null as nil, booleans, numbers as Lua numbers
// (double precision), strings (NUL bytes kept), arrays as tables with the
// elements at 1, 2, 3, ..., objects as tables keyed by member name in member
// order. A value nested deeper than kMaxJsonNesting (game_api.h), or too deep
// for the room left on the Lua stack, which is checked at every level, fails
// with a UserError instead of overflowing either stack; what was pushed so far
// then stays on the Lua stack.
void pushJsonValue(lua_State* state, const rapidjson::Value& value);

}  // namespace tamblor
