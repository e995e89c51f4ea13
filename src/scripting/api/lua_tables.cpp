#include "scripting/api/lua_tables.h"

#include "foundation/errors.h"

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

void pushJsonValue(lua_State* state, const rapidjson::Value& value) {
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
      lua::pushNumber(state, value.GetDouble());
      return;
    case rapidjson::kStringType:
      lua::pushString(state, std::string(value.GetString(), value.GetStringLength()));
      return;
    case rapidjson::kArrayType: {
      pushArrayOf(state, value.GetArray(), [](lua_State* s, const rapidjson::Value& element) { pushJsonValue(s, element); });
      return;
    }
    case rapidjson::kObjectType: {
      lua::createTable(state, 0, tableSizeHint(value.MemberCount()));
      for (const auto& member : value.GetObject()) {
        lua::pushString(state, std::string(member.name.GetString(), member.name.GetStringLength()));
        pushJsonValue(state, member.value);
        lua::rawSet(state, -3);
      }
      return;
    }
  }
}

}  // namespace tamblor
