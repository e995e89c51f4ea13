/*
 * Builds Lua tables from host strings, pairs and JSON by pushing a key and a value above the table
 * and letting a raw set take both off again. JSON is walked recursively, with each call leaving
 * one value for its caller to store. Stack room and nesting depth are checked on the way down.
 */
#include "scripting/api/lua_tables.h"

#include <string>

#include "foundation/errors.h"
#include "session/game_api.h"

namespace tamblor {
namespace {

// Slots one level of pushJsonValue needs: the table, a key and a value.
constexpr int kSlotsPerJsonLevel = 3;

}  // namespace

void pushStringArray(lua_State* state, const std::vector<std::string>& texts) {
  pushArrayOf(state, texts, [](lua_State* s, const std::string& text) { lua::pushString(s, text); });
}

void pushStringMap(lua_State* state, const std::vector<std::pair<std::string, std::string>>& pairs) {
  lua::createTable(state, 0, tableSizeHint(pairs.size()));
  for (const auto& [key, value] : pairs) {
    lua::pushString(state, key);
    lua::pushString(state, value);
    lua::rawSet(state, -3);
  }
}

namespace {

// One value at the nesting depth of the containers around it.
void pushJsonValueAt(lua_State* state, const rapidjson::Value& value, int depth) {
  // Lua's push functions do not grow the stack themselves. A nested value takes the third slot
  // counted here and then reserves room for its own level.
  if (!lua::checkStack(state, kSlotsPerJsonLevel)) {
    throw UserError("the JSON value is nested too deeply for the Lua stack");
  }
  switch (value.GetType()) {
    case rapidjson::kNullType:
      lua::pushNil(state);
      return;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      lua::pushBoolean(state, value.GetBool());
      return;
    case rapidjson::kNumberType:
      // Integers beyond 2^53 lose exactness: 9007199254740993 arrives as 9007199254740992.
      lua::pushNumber(state, value.GetDouble());
      return;
    case rapidjson::kStringType:
      lua::pushString(state, std::string(value.GetString(), value.GetStringLength()));
      return;
    default:
      break;
  }
  // Scalars have returned by now, so only containers count. With a limit of 2, [[1]] passes
  // (depths 0 and 1) and [[[1]]] fails at depth 2.
  if (depth >= kMaxJsonNesting) {
    throw UserError("the JSON value is nested more than " + std::to_string(kMaxJsonNesting) + " levels deep");
  }
  if (value.IsArray()) {
    // A null element leaves a gap: [1,null,3] fills only keys 1 and 3, so a script cannot rely on
    // the table's length.
    pushArrayOf(state, value.GetArray(),
                [depth](lua_State* s, const rapidjson::Value& element) { pushJsonValueAt(s, element, depth + 1); });
    return;
  }
  lua::createTable(state, 0, tableSizeHint(value.MemberCount()));
  for (const auto& member : value.GetObject()) {
    lua::pushString(state, std::string(member.name.GetString(), member.name.GetStringLength()));
    pushJsonValueAt(state, member.value, depth + 1);
    lua::rawSet(state, -3);
  }
}

}  // namespace

void pushJsonValue(lua_State* state, const rapidjson::Value& value) { pushJsonValueAt(state, value, 0); }

}  // namespace tamblor
