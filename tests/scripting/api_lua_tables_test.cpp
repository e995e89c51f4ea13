// JSON values and text lists as Lua tables, on a bare Lua stack: the shapes
// scripts get, and values too deep for the stacks.
#include "scripting/api/lua_tables.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "foundation/errors.h"
#include "scripting/lua_stack_test_support.h"
#include "session/game_api.h"

namespace tamblor {
namespace {

class LuaTablesTest : public testing::LuaStackTest {
 protected:
  // Runs a Lua function of one argument over the value on top and returns
  // its text result; the value is popped.
  std::string inspect(const std::string& function) {
    // The function lands above the value, but lua_pcall expects it below its argument, hence the
    // swap. The call consumes both and leaves one result or error message, so a single pop
    // restores the stack.
    pushResultsOf("return " + function, 1);
    lua_insert(state_, -2);
    EXPECT_EQ(lua_pcall(state_, 1, 1, 0), 0) << lua_tostring(state_, -1);
    // Taking the length from Lua keeps text with zero bytes whole. Numbers count as strings here
    // and come back as text; other kinds give empty text.
    std::string result = lua_isstring(state_, -1) ? std::string(lua_tostring(state_, -1), lua_objlen(state_, -1)) : "";
    lua_pop(state_, 1);
    return result;
  }

  static rapidjson::Document parse(const std::string& json) {
    rapidjson::Document document;
    document.Parse(json.data(), json.size());
    EXPECT_FALSE(document.HasParseError()) << json;
    return document;
  }

  // [[[...1...]]] with the given number of arrays.
  static rapidjson::Document nested(int levels) {
    return parse(std::string(levels, '[') + "1" + std::string(levels, ']'));
  }
};

TEST_F(LuaTablesTest, JsonValuesBecomeTheirLuaKinds) {
  // The key list in the result lacks "n" and "k": a null member leaves no key, and the later null
  // for "k" also removes the 1 set before it. In the array a null leaves a hole, so 3 stays at
  // index 3. The text has length 3 because its zero byte is kept.
  pushJsonValue(state_, parse(R"({"n":null,"t":true,"f":false,"i":-12,"d":2.5,"big":18446744073709551615,)"
                              R"("s":"a\u0000b","arr":[1,null,3,null],"o":{},"k":1,"k":null})"));
  EXPECT_EQ(inspect(R"(function(v)
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys)
    return table.concat(keys, ",") .. " " .. tostring(v.t) .. tostring(v.f) .. " " .. v.i .. " " .. v.d .. " " ..
           string.format("%.0f", v.big) .. " " .. #v.s .. " " .. tostring(v.arr[1]) .. tostring(v.arr[2]) ..
           tostring(v.arr[3]) .. " " .. type(v.o) .. " " .. tostring(next(v.o))
  end)"),
            "arr,big,d,f,i,o,s,t truefalse -12 2.5 18446744073709551616 3 1nil3 table nil")
      << "numbers are doubles: 2^64 - 1 rounds to 2^64";
  // One push and one inspect cancel out, so anything left here would be a leftover of the
  // conversion.
  EXPECT_EQ(lua_gettop(state_), 0);
}

TEST_F(LuaTablesTest, ScalarsAtTheTopAreSingleValues) {
  // At the top level null still takes a slot, as nil, so the caller can count on one pushed value;
  // the two pushes here give a height of 2.
  pushJsonValue(state_, parse("null"));
  EXPECT_TRUE(lua_isnil(state_, -1));
  pushJsonValue(state_, parse("\"text\""));
  EXPECT_EQ(std::string(lua_tostring(state_, -1)), "text");
  EXPECT_EQ(lua_gettop(state_), 2);
}

TEST_F(LuaTablesTest, AWideArrayKeepsEveryElement) {
  std::string json = "[";
  for (int i = 1; i <= 100'000; ++i) json += (i > 1 ? "," : "") + std::to_string(i);
  json += "]";
  pushJsonValue(state_, parse(json));
  EXPECT_EQ(inspect("function(v) return #v .. ' ' .. v[1] .. ' ' .. v[100000] end"), "100000 1 100000");
}

TEST_F(LuaTablesTest, NestingUpToTheLimitIsPushedAndDeeperIsRefused) {
  // The limit is inclusive: a value with exactly this many arrays passes, and the script counts
  // them by stepping into the first element until it meets the number.
  pushJsonValue(state_, nested(kMaxJsonNesting));
  EXPECT_EQ(inspect("function(v) local d = 0 while type(v) == 'table' do v = v[1] d = d + 1 end return d end"),
            std::to_string(kMaxJsonNesting));
  EXPECT_THROW(pushJsonValue(state_, nested(kMaxJsonNesting + 1)), UserError);
}

TEST_F(LuaTablesTest, AFullLuaStackFailsInsteadOfOverflowing) {
  // Leaves less room than one more level needs (Lua allows 8000 slots).
  ASSERT_TRUE(lua_checkstack(state_, 7990));
  // With 7999 slots filled, three nested containers cannot fit. The nesting is far from deep, so
  // the refusal comes from the stack space.
  for (int i = 0; i < 7999; ++i) lua_pushboolean(state_, 1);
  try {
    pushJsonValue(state_, parse(R"({"a":[[1]]})"));
    // Reached only if nothing was thrown; without it a successful push would pass unnoticed.
    ADD_FAILURE() << "pushed";
  } catch (const UserError& error) {
    EXPECT_EQ(error.message(), "the JSON value is nested too deeply for the Lua stack");
  }
}

TEST_F(LuaTablesTest, TextListsAndMaps) {
  // The explicit length is needed because a string built from the bare literal would end at the
  // zero byte.
  pushStringArray(state_, {"a", std::string("b\0c", 3), ""});
  EXPECT_EQ(inspect("function(v) return #v .. v[1] .. #v[2] .. '[' .. v[3] .. ']' end"), "3a3[]");
  // For a repeated key the later entry wins: k reads "3", and with j the result is "32".
  pushStringMap(state_, {{"k", "1"}, {"j", "2"}, {"k", "3"}});
  EXPECT_EQ(inspect("function(v) return v.k .. v.j end"), "32");
}

}  // namespace
}  // namespace tamblor
