// The lowest layer of the Lua binding: kinds, stack values, globals and the
// garbage collector, plus the plain stack and table operations.
#include "scripting/lua/lua_state.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "scripting/lua/lua_operations.h"

namespace tamblor::lua {
namespace {

// These tests move values between C++ and a fresh Lua state and check what each slot holds
// afterwards. Values go in through the push functions and come out through peekValue, which gives
// an empty optional when the slot does not fit the type asked for. Stack heights are compared with
// one taken earlier, since lookups and table operations must leave a known number of values. The
// enum conversions need no scripts and are tested without the fixture.
class LuaStateTest : public ::testing::Test {
 protected:
  void SetUp() override { openLibs(state); }
  // Runs a snippet that must succeed (test setup only).
  void run(const std::string& code) {
    ASSERT_EQ(luaL_dostring(state, code.c_str()), 0) << lua_tostring(state, -1);
  }
  OwnedLuaState owned = newOwnedState();
  lua_State* state = owned.get();
};

TEST(LuaTypeTagTest, CodesNamesAndTypeNames) {
  OwnedLuaState owned = newOwnedState();
  struct Case {
    int code;
    const char* tagName;
    const char* typeName;
  };
  // The codes are Lua's own and run from -1 to 8. Light and full userdata share one type name, so
  // only the tag tells them apart.
  const Case cases[] = {{-1, "TNONE", "no value"},      {0, "TNIL", "nil"},         {1, "TBOOLEAN", "boolean"},
                        {2, "TLIGHTUSERDATA", "userdata"}, {3, "TNUMBER", "number"}, {4, "TSTRING", "string"},
                        {5, "TTABLE", "table"},          {6, "TFUNCTION", "function"}, {7, "TUSERDATA", "userdata"},
                        {8, "TTHREAD", "thread"}};
  for (const Case& c : cases) {
    LuaTypeTag tag = luaTypeTagFromCode(c.code);
    EXPECT_EQ(luaTypeTagCode(tag), c.code);
    EXPECT_EQ(luaTypeTagName(tag), c.tagName);
    EXPECT_EQ(typeName(owned.get(), tag), c.typeName);
  }
  // The values just past both ends, 9 and -2, are refused and not turned into an invalid tag.
  EXPECT_THROW(luaTypeTagFromCode(9), UserError);
  EXPECT_THROW(luaTypeTagFromCode(-2), UserError);
  EXPECT_LT(LuaTypeTag::TNIL, LuaTypeTag::TSTRING);
}

TEST(GcControlTest, CodesStepsAndRange) {
  EXPECT_EQ(gcControlFromCode(0), GCCONTROL::GCSTOP);
  EXPECT_EQ(gcControlFromCode(7), GCCONTROL::GCSETSTEPMUL);
  EXPECT_EQ(gcControlName(GCCONTROL::GCCOUNTB), "GCCOUNTB");
  EXPECT_EQ(gcControlNext(GCCONTROL::GCCOUNT), GCCONTROL::GCCOUNTB);
  EXPECT_EQ(gcControlPrevious(GCCONTROL::GCRESTART), GCCONTROL::GCSTOP);
  // Stepping past either end throws. It does not wrap around.
  EXPECT_THROW(gcControlNext(GCCONTROL::GCSETSTEPMUL), UserError);
  EXPECT_THROW(gcControlPrevious(GCCONTROL::GCSTOP), UserError);
  try {
    gcControlFromCode(8);
    FAIL();
  } catch (const UserError& error) {
    // The message has to name both the refused code and the permitted range.
    EXPECT_NE(error.message().find("8"), std::string::npos);
    EXPECT_NE(error.message().find("0 to 7"), std::string::npos);
  }
}

TEST_F(LuaStateTest, TypeAboveTopIsNone) {
  // Asking about an index above the top is permitted and gives TNONE, which is distinct from nil.
  EXPECT_EQ(luaType(state, getTop(state) + 1), LuaTypeTag::TNONE);
  EXPECT_EQ(typeName(state, LuaTypeTag::TNONE), "no value");
}

TEST_F(LuaStateTest, TextPeekOfNumberConvertsTheSlotInPlace) {
  lua_pushnumber(state, 12);
  EXPECT_EQ(peekValue<std::string>(state, -1), "12");
  // Reading a number as text changes the slot itself. This matters while walking a table, where a
  // numeric key turned into a string would confuse the following next call.
  EXPECT_EQ(luaType(state, -1), LuaTypeTag::TSTRING);
}

TEST_F(LuaStateTest, IntegerPeekAcceptsNumericStringsOnly) {
  pushString(state, "42");
  EXPECT_EQ(peekValue<int>(state, -1), 42);
  // Lua's own number rules apply, so surrounding blanks and hexadecimal are accepted and this
  // gives 16. In "4x" the trailing letter makes the whole text fail.
  pushString(state, " 0x10 ");
  EXPECT_EQ(peekValue<int>(state, -1), 16);
  pushString(state, "4x");
  EXPECT_EQ(peekValue<int>(state, -1), std::nullopt);
  EXPECT_EQ(luaType(state, -1), LuaTypeTag::TSTRING);  // a refused peek leaves the slot
  lua_pushnumber(state, 2.5);
  EXPECT_EQ(peekValue<double>(state, -1), 2.5);
}

TEST_F(LuaStateTest, BooleanAndNoValuePeeks) {
  lua_pushnil(state);
  // The boolean peek is strict: neither nil nor the number 0 counts as false, and both give an
  // empty optional.
  EXPECT_EQ(peekValue<bool>(state, -1), std::nullopt);
  EXPECT_TRUE(peekValue<NoValue>(state, -1).has_value());
  // NoValue matches a slot that holds nil, but not a position where there is no slot.
  EXPECT_FALSE(peekValue<NoValue>(state, getTop(state) + 1).has_value());
  pushValue(state, false);
  EXPECT_EQ(peekValue<bool>(state, -1), false);
  lua_pushinteger(state, 0);
  EXPECT_EQ(peekValue<bool>(state, -1), std::nullopt);
}

TEST_F(LuaStateTest, OtherKindsRoundTrip) {
  int local = 0;
  pushValue<void*>(state, &local);
  EXPECT_EQ(peekValue<void*>(state, -1), static_cast<void*>(&local));
  EXPECT_TRUE(isLightUserdata(state, -1));
  // The pointer passed in is not used. Pushing this type pushes the running thread itself, so even
  // a null pointer reads back as state.
  pushValue<lua_State*>(state, nullptr);
  EXPECT_EQ(peekValue<lua_State*>(state, -1), state);
  getGlobal(state, "print");
  EXPECT_TRUE(peekValue<lua_CFunction>(state, -1).has_value());
  EXPECT_TRUE(isCFunction(state, -1));
  pushString(state, "x");
  EXPECT_EQ(peekValue<lua_CFunction>(state, -1), std::nullopt);
  EXPECT_EQ(valueTypeOf<std::string>(), LuaTypeTag::TSTRING);
  EXPECT_EQ(valueTypeOf<int>(), LuaTypeTag::TNUMBER);
  EXPECT_EQ(valueTypeOf<NoValue>(), LuaTypeTag::TNIL);
}

TEST_F(LuaStateTest, TextsCrossWithTheirLength) {
  // The five bytes are a, NUL, b and the two of one UTF-8 character. Lua must see all of them,
  // with the NUL as byte 2.
  const std::string text("a\0b\xc3\xa9", 5);
  pushString(state, text);
  EXPECT_EQ(lua_objlen(state, -1), 5u);
  EXPECT_EQ(toHostString(state, -1), text);
  setGlobal(state, "t");
  run("n = #t; z = t:byte(2)");
  getGlobal(state, "n");
  EXPECT_EQ(peekValue<int>(state, -1), 5);
  getGlobal(state, "z");
  EXPECT_EQ(peekValue<int>(state, -1), 0);
}

TEST_F(LuaStateTest, ToHostStringOfOtherKindIsEmpty) {
  lua_newtable(state);
  // The empty text can't be told from a real empty string, so a caller who needs the difference
  // must check the type first.
  EXPECT_EQ(toHostString(state, -1), "");
}

TEST_F(LuaStateTest, DottedGlobals) {
  const int top = getTop(state);
  getDottedGlobal(state, "string.format");
  EXPECT_EQ(getTop(state), top + 1);
  getGlobal(state, "string");
  getField(state, -1, "format");
  // The lookup left its value at top + 1 with no intermediate table. It is compared there with the
  // same function fetched step by step.
  EXPECT_TRUE(rawEqual(state, -1, top + 1));
  setTop(state, top);

  // Empty parts between, before and after the dots are skipped, so this still reads as string,
  // then format.
  getDottedGlobal(state, ".string..format.");
  EXPECT_TRUE(isCFunction(state, -1));
  EXPECT_EQ(getTop(state), top + 1);
  pop(state, 1);

  // A missing last name is no failure and gives nil. Only indexing through a missing table fails,
  // as the next test shows.
  getDottedGlobal(state, "no_such_table");
  EXPECT_TRUE(isNil(state, -1));
  pop(state, 1);
}

TEST_F(LuaStateTest, DottedGlobalFailuresLeaveTheStack) {
  const int top = getTop(state);
  // With no name left after the empty parts are skipped, there is nothing to look up and the call
  // throws.
  EXPECT_THROW(getDottedGlobal(state, ""), UserError);
  EXPECT_THROW(getDottedGlobal(state, "..."), UserError);
  EXPECT_EQ(getTop(state), top);
  // Indexing nil raises inside Lua; it must come back as a host failure.
  try {
    getDottedGlobal(state, "missing.field");
    FAIL();
  } catch (const UserError& error) {
    EXPECT_NE(error.message().find("attempt to index"), std::string::npos) << error.message();
  }
  EXPECT_EQ(getTop(state), top);
}

TEST_F(LuaStateTest, RawGlobalsIgnoreAStrictGlobalsTable) {
  // Both metamethods raise an error for unknown names. An ordinary global access from C++ would
  // trigger them outside a protected call, where Lua panics, so the raw functions have to bypass
  // them.
  run("setmetatable(_G, {__index = function(_, k) error('undefined ' .. k) end,"
      " __newindex = function(_, k) error('no new ' .. k) end})");
  rawGetGlobal(state, "not_there");
  EXPECT_TRUE(isNil(state, -1));
  pushString(state, "v");
  rawSetGlobal(state, "fresh");
  rawGetGlobal(state, "fresh");
  EXPECT_EQ(toHostString(state, -1), "v");
}

TEST_F(LuaStateTest, GcCountIsKilobytesInUse) {
  EXPECT_GT(gcControl(state, GCCONTROL::GCCOUNT, 0), 0);
  EXPECT_EQ(gcControl(state, GCCONTROL::GCCOLLECT, 0), 0);
  const int previous = gcControl(state, GCCONTROL::GCSETPAUSE, 150);
  // Setting the pause returns the value it replaces. Putting the old one back therefore yields the
  // 150 set just before.
  EXPECT_EQ(gcControl(state, GCCONTROL::GCSETPAUSE, previous), 150);
}

TEST_F(LuaStateTest, PopAndTableOperations) {
  const int top = getTop(state);
  pop(state, 0);
  EXPECT_EQ(getTop(state), top);
  pushInteger(state, 1);
  pushNil(state);
  pop(state, 2);
  EXPECT_EQ(getTop(state), top);

  newTable(state);
  pushString(state, "k");
  pushString(state, "v");
  // The table lies below key and value, hence -3. Both are consumed, leaving only the table.
  setTable(state, -3);
  EXPECT_EQ(getTop(state), top + 1);
  pushString(state, "k");
  // The key on top is replaced by its value, so the height does not change.
  getTable(state, -2);
  EXPECT_EQ(toHostString(state, -1), "v");
  pop(state, 1);

  // next walks the one entry and then ends with the key popped.
  pushNil(state);
  ASSERT_TRUE(next(state, -2));
  EXPECT_EQ(toHostString(state, -2), "k");
  // Only the value is popped, because the key must stay on top for next to continue from it.
  pop(state, 1);
  EXPECT_FALSE(next(state, -2));
  EXPECT_EQ(getTop(state), top + 1);

  newTable(state);
  pushNil(state);
  EXPECT_FALSE(next(state, -2));
  // The first table is still below the new one. The walk over the empty table consumed its nil and
  // added nothing.
  EXPECT_EQ(getTop(state), top + 2);
}

}  // namespace
}  // namespace tamblor::lua
