// Host functions callable from Lua: typed argument conversion, the guard that
// turns failures into Lua errors, the shared metatable, and the safety of the
// userdata against a script that calls its metamethods directly.
#include "scripting/lua/host_function.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/errors.h"
#include "scripting/lua/chunk.h"
#include "scripting/lua/lua_operations.h"

namespace tamblor::lua {
namespace {

// Each test puts C++ callables into a Lua state as userdata and drives them from scripts,
// comparing the results as text. A call goes through the shared metatable's __call, which checks
// the value, runs the callable and turns a C++ exception into a Lua error that pcall can catch.
// Typed functions have their arguments converted first, while raw bodies work on the stack
// themselves. The callable lives until __gc releases it, which happens through the collector, a
// script or the closing of the state.
class HostFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override { openLibs(state); }

  // Runs the chunk protected and returns its results as texts ("nil",
  // "true"/"false" for other kinds by tostring); a failure gives
  // {"<error>", message}.
  std::vector<std::string> run(const std::string& code) {
    // Results are counted from this height, so values already on the stack are neither reported
    // nor removed.
    const int top = getTop(state);
    std::vector<std::string> out;
    // The call is tried only when the load succeeded. Whichever step fails leaves its message on
    // top, so one branch serves both.
    if (loadString(state, code) != 0 || protectedCall(state, 0, LUA_MULTRET, 0) != 0) {
      out = {"<error>", toHostString(state, -1)};
    } else {
      // The upper bound is read again on every round, so each round must pop all that it pushed.
      // Otherwise the loop would go on to treat its own leftovers as results.
      for (int i = top + 1; i <= getTop(state); ++i) {
        getGlobal(state, "tostring");
        pushCopy(state, i);
        // This call is unprotected, so a test script must leave the global tostring working.
        lua_call(state, 1, 1);
        out.push_back(toHostString(state, -1));
        pop(state, 1);
      }
    }
    setTop(state, top);
    return out;
  }

  OwnedLuaState owned = newOwnedState();
  lua_State* state = owned.get();
};

using Texts = std::vector<std::string>;

TEST_F(HostFunctionTest, TextArgumentConversionAndErrors) {
  registerHostFunction(state, "echo", std::function<std::string(std::string)>([](std::string s) { return "<" + s + ">"; }));
  struct Case {
    const char* code;
    Texts expected;
  };
  // A number is accepted as text, but a table, nil and a missing argument are refused. The message
  // tells an explicit nil from no value at all. Lua has no name for a function called through
  // pcall, hence the '?'.
  const Case cases[] = {
      {"return echo('a')", {"<a>"}},
      {"return echo(5)", {"<5>"}},
      {"return echo('a', {}, 3)", {"<a>"}},  // extra arguments are ignored
      {"return pcall(echo, {})", {"false", "bad argument #1 to '?' (string expected, got table)"}},
      {"return pcall(echo)", {"false", "bad argument #1 to '?' (string expected, got no value)"}},
      {"return pcall(echo, nil)", {"false", "bad argument #1 to '?' (string expected, got nil)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
}

TEST_F(HostFunctionTest, ArgumentErrorNamesTheFirstBadPositionOnly) {
  int calls = 0;
  registerHostFunction(state, "two", std::function<int(int, std::string)>([&](int n, std::string s) {
                         ++calls;
                         return n + static_cast<int>(s.size());
                       }));
  // The numeric string ' 40 ' converts to 40, and the two characters of 'ab' bring the sum to 42.
  EXPECT_EQ(run("return two(' 40 ', 'ab')"), (Texts{"42"}));
  EXPECT_EQ(run("return pcall(two, 'x', {})"), (Texts{"false", "bad argument #1 to '?' (number expected, got string)"}));
  EXPECT_EQ(run("return pcall(two, 1, {})"), (Texts{"false", "bad argument #2 to '?' (string expected, got table)"}));
  // Only the good call reached the body, since the arguments are all converted before it runs.
  EXPECT_EQ(calls, 1);
}

TEST_F(HostFunctionTest, FunctionWithoutResultReturnsOneNil) {
  std::string seen;
  registerHostFunction(state, "store", std::function<void(std::string)>([&](std::string s) { seen = s; }));
  // select counts one value for a void function, so such a call still yields a nil and not an
  // empty list.
  EXPECT_EQ(run("return select('#', store('v')), store('w')"), (Texts{"1", "nil"}));
  EXPECT_EQ(seen, "w");
}

TEST_F(HostFunctionTest, HostFailureBecomesACatchableLuaError) {
  // The three throws cover the three kinds of failure: a UserError gets the "user error" wrapping,
  // another standard exception gives its plain text, and a thrown value that is no exception has
  // no text to give.
  registerHostFunction(state, "fail", std::function<std::string()>([]() -> std::string { throw UserError("X"); }));
  registerHostFunction(state, "crash",
                       std::function<std::string()>([]() -> std::string { throw std::runtime_error("plain"); }));
  registerHostFunction(state, "odd", std::function<std::string()>([]() -> std::string { throw 42; }));
  EXPECT_EQ(run("return pcall(fail)"), (Texts{"false", "user error (X)"}));
  EXPECT_EQ(run("return pcall(crash)"), (Texts{"false", "plain"}));
  EXPECT_EQ(run("return pcall(odd)"), (Texts{"false", "unknown error"}));
  EXPECT_EQ(run("fail()"), (Texts{"<error>", "user error (X)"}));
  // The state stays usable.
  EXPECT_EQ(run("return 1 + 1"), (Texts{"2"}));
}

TEST_F(HostFunctionTest, RawBodiesReportErrorsWithANegativeCount) {
  pushRawHostFunction(state, "raw", [](lua_State* s) {
    if (getTop(s) == 0) {
      pushString(s, "raw needs an argument");
      // A negative count means that the value on top of the stack is an error to raise, not a
      // result.
      return -1;
    }
    pushString(s, "got " + toHostString(s, 1));
    // The height is read before the integer is pushed: the argument and the "got a" text make 2.
    // Had the userdata still been there, it would be 3.
    pushInteger(s, getTop(s));
    return 2;
  });
  setGlobal(state, "raw");
  // The userdata itself is removed before the body runs: the body sees only the arguments.
  EXPECT_EQ(run("return raw('a')"), (Texts{"got a", "2"}));
  EXPECT_EQ(run("return pcall(raw)"), (Texts{"false", "raw needs an argument"}));
}

TEST_F(HostFunctionTest, AnEscapingExceptionFromARawBodyIsAnError) {
  // A raw body may throw as well as return a negative count. Both end as a Lua error.
  pushRawHostFunction(state, "raw", [](lua_State*) -> int { throw UserError("escaped"); });
  setGlobal(state, "raw");
  EXPECT_EQ(run("return pcall(raw)"), (Texts{"false", "user error (escaped)"}));
}

TEST_F(HostFunctionTest, MetatableIsSharedAndHasExactlyTwoFields) {
  registerHostFunction(state, "f", std::function<int()>([] { return 1; }));
  registerHostFunction(state, "g", std::function<int()>([] { return 2; }));
  // The walk counts the metatable's fields, and rawequal compares identity: f and g share one
  // metatable but are separate userdata. Their type is "userdata", so a script testing for
  // "function" would not recognise them.
  EXPECT_EQ(run("local n = 0; for k in pairs(debug.getregistry().HostImportedFunction) do n = n + 1 end; "
                "local mt = debug.getregistry().HostImportedFunction; "
                "return n, type(mt.__gc), type(mt.__call), rawequal(debug.getmetatable(f), debug.getmetatable(g)), "
                "rawequal(debug.getmetatable(f), mt), type(f), rawequal(f, g)"),
            (Texts{"2", "function", "function", "true", "true", "userdata", "false"}));
}

TEST_F(HostFunctionTest, EachPushOwnsItsCallableUntilCollected) {
  auto token = std::make_shared<int>(7);
  RawHostBody body = [token](lua_State* s) {
    pushInteger(s, *token);
    return 1;
  };
  pushHostFunction(state, body);
  setGlobal(state, "first");
  pushHostFunction(state, body);
  setGlobal(state, "second");
  body = nullptr;
  // The local token and one copy in each of the two userdata make three owners, now that body has
  // given up its own.
  EXPECT_EQ(token.use_count(), 3);
  EXPECT_EQ(run("return rawequal(first, second), first(), second()"), (Texts{"false", "7", "7"}));

  run("first = nil");
  // A full collection runs the pending __gc at once, so the count can be checked on the next line.
  gcControl(state, GCCONTROL::GCCOLLECT, 0);
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_EQ(run("return second()"), (Texts{"7"}));

  // From here on state points to a closed Lua state and must not be used.
  owned.reset();  // closing the state collects the rest
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(HostFunctionTest, CallAfterAScriptReleasedTheFunctionIsALuaError) {
  registerHostFunction(state, "f", std::function<std::string()>([] { return std::string("ok"); }));
  // The second __gc call must find nothing left to release. The collector will also call it once
  // more when the state closes.
  EXPECT_EQ(run("local mt = debug.getmetatable(f); mt.__gc(f); mt.__gc(f); return pcall(f)"),
            (Texts{"false", "host function called after it was released"}));
  EXPECT_EQ(run("return 'still running'"), (Texts{"still running"}));
}

TEST_F(HostFunctionTest, ForeignValuesGivenToTheMetamethodsAreSafe) {
  registerHostFunction(state, "f", std::function<std::string()>([] { return std::string("ok"); }));
  const std::string notHost = "host function call on a value that is not a host function";
  struct Case {
    const char* code;
    Texts expected;
  };
  // The metamethods are reachable through debug, so they may be given a table, nothing, or the
  // userdata of another library. The newproxy case even carries the right metatable, which shows
  // that the metatable alone does not prove a host function. __call answers these with an error
  // and __gc ignores them. The last case checks that f still works.
  const Case cases[] = {
      {"local mt = debug.getmetatable(f); return pcall(mt.__call, {}, 1)", {"false", notHost}},
      {"local mt = debug.getmetatable(f); return pcall(mt.__call)", {"false", notHost}},
      {"local mt = debug.getmetatable(f); return pcall(mt.__call, io.stdout)", {"false", notHost}},
      {"local mt = debug.getmetatable(f); local p = newproxy(); debug.setmetatable(p, mt); return pcall(p)",
       {"false", notHost}},
      {"local mt = debug.getmetatable(f); mt.__gc(io.stdout); mt.__gc({}); mt.__gc(); return io.stdout ~= nil",
       {"true"}},
      {"return f()", {"ok"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
  // The proxy is unreachable by now, so this has the collector itself call __gc on it.
  gcControl(state, GCCONTROL::GCCOLLECT, 0);
}

TEST_F(HostFunctionTest, RaiseArgErrorLeavesLuasMessage) {
  const int top = getTop(state);
  // The message is pushed and -1 returned without leaving the C++ frame, which fits the negative
  // count that raw bodies use to report errors.
  EXPECT_EQ(raiseArgError(state, 3, "custom"), -1);
  EXPECT_EQ(getTop(state), top + 1);
  EXPECT_EQ(toHostString(state, -1), "bad argument #3 to '?' (custom)");
}

TEST_F(HostFunctionTest, RegisteredCFunction) {
  registerCFunction(state, "cf", [](lua_State* s) -> int {
    lua_pushinteger(s, lua_gettop(s));
    return 1;
  });
  EXPECT_EQ(run("return cf(1, 2, 3)"), (Texts{"3"}));
}

}  // namespace
}  // namespace tamblor::lua
