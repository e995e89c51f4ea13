// make_href called directly on a Lua stack: the arguments are pushed the way
// Lua passes them (argument 1 at index 1) and the result is read back.
#include <gtest/gtest.h>

#include <string>

#include "foundation/errors.h"
#include "lua_stack_test_support.h"
#include "scripting/api/page_functions.h"

namespace tamblor {
namespace {

// Each test gets its own Lua state from the base fixture. The helpers split by outcome: href for
// calls that must succeed, failure for calls that must be refused.
class MakeHrefTest : public testing::LuaStackTest {
 protected:
  // The stack height is taken after the arguments are in place, so the checks cover just what
  // make_href adds: one string on top, with the arguments left below it.
  std::string href(const std::string& chunk) {
    arguments(chunk);
    int top = lua_gettop(state_);
    int count = makeHrefFunction(state_);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(lua_gettop(state_), top + 1);
    EXPECT_EQ(lua_type(state_, -1), LUA_TSTRING);
    return lua_tostring(state_, -1);
  }

  // Only UserError is caught, so an exception of another type escapes and fails the test. A call
  // that succeeds gives the placeholder text, which matches none of the expected messages.
  std::string failure(const std::string& chunk) {
    arguments(chunk);
    try {
      makeHrefFunction(state_);
    } catch (const UserError& error) {
      // message() is the bare text. what() on the same exception type wraps it as "user error
      // (...)", which is the form the submit_page tests compare.
      return error.message();
    }
    return "(no failure)";
  }
};

struct HrefCase {
  std::string arguments;  // a chunk returning the arguments
  std::string expected;
};

class MakeHrefResultTest : public MakeHrefTest, public ::testing::WithParamInterface<HrefCase> {};

TEST_P(MakeHrefResultTest, BuildsTheAddress) { EXPECT_EQ(href(GetParam().arguments), GetParam().expected); }

// An empty table still counts as params and leaves a bare "?", while nil or a missing second
// argument adds nothing. Keys and values are both form-encoded: in 'x y&z=w' the space becomes
// "+", "&" becomes %26 and "=" becomes %3D. A nil at position 2 ends the params, so the record for
// c after it is dropped.
INSTANTIATE_TEST_SUITE_P(
    Addresses, MakeHrefResultTest,
    ::testing::Values(
        HrefCase{"return '/inventory.php'", "/inventory.php"},
        HrefCase{"return '/inventory.php', nil", "/inventory.php"},
        HrefCase{"return '/inventory.php', {{key='which', value='3'}}", "/inventory.php?which=3"},
        HrefCase{"return '/inventory.php', {}", "/inventory.php?"},
        HrefCase{"return '/a.php', {{key='v', value='x y&z=w'}}", "/a.php?v=x+y%26z%3Dw"},
        HrefCase{"return '/a.php', {{key='v', value=' &=['}}", "/a.php?v=+%26%3D%5B"},
        HrefCase{"return '/a.php', {{key='v', value='a#b'}}", "/a.php?v=a%23b"},
        HrefCase{"return '/a.php', {{key='which[]', value='1'}, {key='b', value='2'}}",
                 "/a.php?which%5B%5D=1&b=2"},
        HrefCase{"return '/a.php', {{key='a', value='1'}, nil, {key='c', value='3'}}", "/a.php?a=1"},
        // An absolute address comes back whole without params; with params
        // only its path is kept.
        HrefCase{"return 'http://game.example:8080/a.php'", "http://game.example:8080/a.php"},
        HrefCase{"return 'http://game.example:8080/a.php', {{key='x', value='1'}}", "/a.php?x=1"},
        HrefCase{"return '/a.php#top'", "/a.php#top"}));

struct FailureCase {
  std::string arguments;
  std::string message;
};

class MakeHrefFailureTest : public MakeHrefTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MakeHrefFailureTest, FailsWithItsMessage) { EXPECT_EQ(failure(GetParam().arguments), GetParam().message); }

// An address that already has a query is refused even when that query is empty, as in '/a.php?'.
// An address needs a path starting with a slash, so 'a.php' and a bare host fail too. The text
// with a space is shown in quotes, the other refused addresses without.
INSTANTIATE_TEST_SUITE_P(
    Messages, MakeHrefFailureTest,
    ::testing::Values(
        FailureCase{"return", "Not enough parameters to make_href"},
        FailureCase{"return nil", "Wrong parameters to make_href"},
        FailureCase{"return {}", "Wrong parameters to make_href"},
        FailureCase{"return '/a.php', 'x=1'", "make_href parameter 2 is not a table"},
        FailureCase{"return '/a.php?x=1'", "make_href error: unknown url /a.php?x=1"},
        FailureCase{"return '/a.php?'", "make_href error: unknown url /a.php?"},
        FailureCase{"return 'a.php'", "make_href error: unknown url a.php"},
        FailureCase{"return 'http://game.example'", "make_href error: unknown url http://game.example"},
        FailureCase{"return '/a b.php'", "make_href error: unknown url \"/a b.php\""},
        // The form hash never shows in a message (the guard prints it).
        FailureCase{"return '/a.php?pwd=0f3e&x=1'", "make_href error: unknown url /a.php?pwd=...&x=1"},
        FailureCase{"return '/a.php', {{key='a', value=1}}", "Table keys/values are not strings: (TSTRING,TNUMBER)"},
        FailureCase{"return '/a.php', {'x'}", "Wrong types for params table"},
        FailureCase{"return '/a.php', {{key='a'}}", "key or value missing from param table"}));

// Lua treats a number as convertible to a string, so 5 gets past the type check that stops nil and
// a table. It fails later, as the address "5" without a leading slash.
TEST_F(MakeHrefTest, ANumberAddressIsTakenAsText) {
  EXPECT_EQ(failure("return 5"), "make_href error: unknown url 5");
}

// Four arguments are pushed and two are used. href also checks that the unused ones stay on the
// stack.
TEST_F(MakeHrefTest, ExtraArgumentsAreIgnored) {
  EXPECT_EQ(href("return '/a.php', {{key='k', value='v'}}, 'ignored', 7"), "/a.php?k=v");
}

}  // namespace
}  // namespace tamblor
