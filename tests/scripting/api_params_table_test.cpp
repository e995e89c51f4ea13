/*
 * Lua chunks build tables that are read back as lists of key and value pairs, and the tests pin
 * down which shapes are accepted and which message each refused shape gives. A chunk leaves one
 * value on the stack and the reader is pointed at it by index. The read helper assumes that value
 * sits at index 1, so a test that reads again has to empty the stack first. Failures arrive as
 * UserError and are compared by their bare message.
 */
#include "scripting/api/params_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/errors.h"
#include "lua_stack_test_support.h"

namespace tamblor {
namespace {

// A Lua state in which a chunk builds the value to read; the chunk's result
// is left on the stack at index 1.
class ParamsTableTest : public testing::LuaStackTest {
 protected:
  void pushResultOf(const std::string& chunk) { pushResultsOf(chunk, 1); }

  // Index 1 is the new value only if the stack was empty before the chunk ran.
  FormParams read(const std::string& chunk) {
    pushResultOf(chunk);
    return readParamsTable(state_, 1);
  }

  // The params of a successful read are thrown away. The placeholder text then fails the
  // comparison with the expected message.
  std::string failureOf(const std::string& chunk) {
    try {
      read(chunk);
    } catch (const UserError& error) {
      return error.message();
    }
    return "(no failure)";
  }
};

// The result is an ordered list, not a map, so the array order of the records carries over to the
// params.
TEST_F(ParamsTableTest, ReadsRecordsInArrayOrder) {
  EXPECT_EQ(read("return { {key='a', value='1'}, {key='b', value='x y'} }"),
            (FormParams{{"a", "1"}, {"b", "x y"}}));
  EXPECT_EQ(lua_gettop(state_), 1) << "the reader leaves the stack as it found it";
}

TEST_F(ParamsTableTest, EmptyTableAndEmptyTexts) {
  EXPECT_EQ(read("return {}"), FormParams{});
  // Without this the second read would look at index 1 again and find the first, empty table.
  lua_settop(state_, 0);
  EXPECT_EQ(read("return { {key='', value=''} }"), (FormParams{{"", ""}}));
}

// Fields may come in either order within a record, and a third field is harmless as long as its
// key and value are strings. Both entries for k survive, in array order.
TEST_F(ParamsTableTest, FurtherStringFieldsAreIgnoredAndRepeatedKeysKept) {
  EXPECT_EQ(read("return { {key='k', value='v', note='x'}, {value='w', key='k'} }"),
            (FormParams{{"k", "v"}, {"k", "w"}}));
}

// Records are read from index 1 upward until one is nil, so the read stops at 2 and never reaches
// c.
TEST_F(ParamsTableTest, ANilHoleEndsTheRead) {
  EXPECT_EQ(read("return { {key='a', value='1'}, nil, {key='c', value='3'} }"), (FormParams{{"a", "1"}}));
}

// With nil on top the table is at -2. A negative index counts from the top, so it would point
// elsewhere once the reader pushes values of its own, and the reader has to allow for that.
TEST_F(ParamsTableTest, AcceptsANegativeStackIndex) {
  pushResultOf("return { {key='a', value='1'} }");
  lua_pushnil(state_);
  EXPECT_EQ(readParamsTable(state_, -2), (FormParams{{"a", "1"}}));
  EXPECT_EQ(lua_gettop(state_), 2);
}

struct FailureCase {
  std::string chunk;
  std::string message;
};

class ParamsTableFailureTest : public ParamsTableTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ParamsTableFailureTest, FailsWithItsMessage) { EXPECT_EQ(failureOf(GetParam().chunk), GetParam().message); }

// The pair in a message gives the type of the field's key, then of its value. An unnamed 'x' in a
// record sits under the number 1, hence (TNUMBER,TSTRING). The number 1 is refused as a value
// although Lua could convert it. No record has more than one offending field, so the messages do
// not depend on the order in which Lua walks a table. Field names are case-sensitive: Key does not
// count as key.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParamsTableFailureTest,
    ::testing::Values(
        FailureCase{"return { 'a' }", "Wrong types for params table"},
        FailureCase{"return { {key='a', value='1'}, 5 }", "Wrong types for params table"},
        FailureCase{"return { true }", "Wrong types for params table"},
        FailureCase{"return { {key='a', value=1} }", "Table keys/values are not strings: (TSTRING,TNUMBER)"},
        FailureCase{"return { {key='a', value='1', 'x'} }", "Table keys/values are not strings: (TNUMBER,TSTRING)"},
        FailureCase{"return { {key='a', value={}} }", "Table keys/values are not strings: (TSTRING,TTABLE)"},
        FailureCase{"return { {key='a', value=false} }", "Table keys/values are not strings: (TSTRING,TBOOLEAN)"},
        FailureCase{"return { {key='a', value=print} }", "Table keys/values are not strings: (TSTRING,TFUNCTION)"},
        FailureCase{"return { {[true]='a'} }", "Table keys/values are not strings: (TBOOLEAN,TSTRING)"},
        FailureCase{"return { {key='a', value=coroutine.create(function() end)} }",
                    "Table keys/values are not strings: (TSTRING,TTHREAD)"},
        FailureCase{"return { {key='a', value=io.stdout} }", "Table keys/values are not strings: (TSTRING,TUSERDATA)"},
        FailureCase{"return { {key='a'} }", "key or value missing from param table"},
        FailureCase{"return { {value='1'} }", "key or value missing from param table"},
        FailureCase{"return { {} }", "key or value missing from param table"},
        FailureCase{"return { {key='a', value='1'}, {Key='b', value='2'} }",
                    "key or value missing from param table"}));

TEST_F(ParamsTableTest, MetatablesAreNeverConsulted) {
  // An __index that raises would end the process if it ran outside a protected
  // call; raw access never runs it, so the array reads as empty and a record
  // whose fields come only from its metatable lacks them.
  EXPECT_EQ(read("return setmetatable({}, {__index = function() error('boom') end})"), FormParams{});
  // Each further read in this test needs its value back at index 1.
  lua_settop(state_, 0);
  EXPECT_EQ(failureOf("local rec = setmetatable({}, {__index = function() error('boom') end})\n"
                      "return { rec }"),
            "key or value missing from param table");
  lua_settop(state_, 0);
  // Having a metatable does not rule a record out: its own two fields are enough.
  EXPECT_EQ(read("local inherited = setmetatable({key='k', value='v'}, {__index = {key='other'}})\n"
                 "return { inherited }"),
            (FormParams{{"k", "v"}}));
}

}  // namespace
}  // namespace tamblor
