// Host functions callable from Lua: typed argument conversion, the guard that
// turns failures into Lua errors, the binding of a body to its context, the
// shared metatable, and the safety of the userdata against a script that
// calls its metamethod directly or rewrites the metatable.
#include "scripting/lua/host_function.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "scripting/lua/bounded_state.h"
#include "scripting/lua/chunk.h"
#include "scripting/lua/lua_operations.h"

namespace tamblor::lua {
namespace {

using Texts = std::vector<std::string>;

// Runs the chunk protected and returns its results as texts (by tostring);
// a failure gives {"<error>", message}.
Texts runIn(lua_State* state, const std::string& code) {
  const int top = getTop(state);
  Texts out;
  if (loadString(state, code) != 0 || protectedCall(state, 0, LUA_MULTRET, 0) != 0) {
    out = {"<error>", toHostString(state, -1)};
  } else {
    for (int i = top + 1; i <= getTop(state); ++i) {
      getGlobal(state, "tostring");
      pushCopy(state, i);
      lua_call(state, 1, 1);
      out.push_back(toHostString(state, -1));
      pop(state, 1);
    }
  }
  setTop(state, top);
  return out;
}

// The bodies outlive every state of a test: they are declared before the
// states, so they are destroyed after them.
class HostFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override { openLibs(state); }

  // Keeps the body for the test's life and returns it.
  const BoundHostBody& keep(BoundHostBody body) { return bodies.emplace_back(std::move(body)); }

  // Stores a host function bound to the context in the global.
  void define(lua_State* into, const std::string& name, const BoundHostBody& body, const void* context = nullptr) {
    pushBoundHostFunction(into, body, context);
    setGlobal(into, name);
  }

  // A typed function R(Args...) behind guardHostCall in the global.
  template <typename R, typename... Args, typename Function>
  void defineTyped(const std::string& name, Function function) {
    define(state, name, keep([function](const void*, lua_State* s) { return guardHostCall<R, Args...>(function, s); }));
  }

  Texts run(const std::string& code) { return runIn(state, code); }

  std::deque<BoundHostBody> bodies;
  OwnedLuaState owned = newOwnedState();
  lua_State* state = owned.get();
};

TEST_F(HostFunctionTest, TextArgumentConversionAndErrors) {
  defineTyped<std::string, std::string>("echo", [](std::string s) { return "<" + s + ">"; });
  struct Case {
    const char* code;
    Texts expected;
  };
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
  defineTyped<int, int, std::string>("two", [&calls](int n, std::string s) {
    ++calls;
    return n + static_cast<int>(s.size());
  });
  EXPECT_EQ(run("return two(' 40 ', 'ab')"), (Texts{"42"}));
  EXPECT_EQ(run("return pcall(two, 'x', {})"), (Texts{"false", "bad argument #1 to '?' (number expected, got string)"}));
  EXPECT_EQ(run("return pcall(two, 1, {})"), (Texts{"false", "bad argument #2 to '?' (string expected, got table)"}));
  EXPECT_EQ(calls, 1);
}

TEST_F(HostFunctionTest, FunctionWithoutResultReturnsOneNil) {
  std::string seen;
  defineTyped<void, std::string>("store", [&seen](std::string s) { seen = s; });
  EXPECT_EQ(run("return select('#', store('v')), store('w')"), (Texts{"1", "nil"}));
  EXPECT_EQ(seen, "w");
}

TEST_F(HostFunctionTest, HostFailureBecomesACatchableLuaError) {
  defineTyped<std::string>("fail", []() -> std::string { throw UserError("X"); });
  defineTyped<std::string>("crash", []() -> std::string { throw std::runtime_error("plain"); });
  defineTyped<std::string>("odd", []() -> std::string { throw 42; });
  EXPECT_EQ(run("return pcall(fail)"), (Texts{"false", "user error (X)"}));
  EXPECT_EQ(run("return pcall(crash)"), (Texts{"false", "plain"}));
  EXPECT_EQ(run("return pcall(odd)"), (Texts{"false", "unknown error"}));
  EXPECT_EQ(run("fail()"), (Texts{"<error>", "user error (X)"}));
  // The state stays usable.
  EXPECT_EQ(run("return 1 + 1"), (Texts{"2"}));
}

TEST_F(HostFunctionTest, RawBodiesSeeTheirContextAndReportErrorsWithANegativeCount) {
  const std::string prefix = "got ";
  define(state, "raw", keep([](const void* context, lua_State* s) {
           if (getTop(s) == 0) {
             pushString(s, "raw needs an argument");
             return -1;
           }
           pushString(s, *static_cast<const std::string*>(context) + toHostString(s, 1));
           pushInteger(s, getTop(s));
           return 2;
         }),
         &prefix);
  // The userdata itself is removed before the body runs: the body sees only the arguments.
  EXPECT_EQ(run("return raw('a')"), (Texts{"got a", "2"}));
  EXPECT_EQ(run("return pcall(raw)"), (Texts{"false", "raw needs an argument"}));
}

TEST_F(HostFunctionTest, AnExceptionEscapingARawBodyIsAnError) {
  define(state, "user", keep([](const void*, lua_State*) -> int { throw UserError("escaped"); }));
  define(state, "odd", keep([](const void*, lua_State*) -> int { throw 42; }));
  EXPECT_EQ(run("return pcall(user)"), (Texts{"false", "user error (escaped)"}));
  EXPECT_EQ(run("return pcall(odd)"), (Texts{"false", "unknown error"}));
  EXPECT_EQ(run("return 'still running'"), (Texts{"still running"}));
}

TEST_F(HostFunctionTest, MetatableIsSharedAndHasOnlyCall) {
  defineTyped<int>("f", [] { return 1; });
  defineTyped<int>("g", [] { return 2; });
  EXPECT_EQ(run("local mt = debug.getregistry().HostBoundFunction; "
                "local n = 0; for k in pairs(mt) do n = n + 1 end; "
                "return n, type(mt.__call), type(mt.__gc), rawequal(debug.getmetatable(f), debug.getmetatable(g)), "
                "rawequal(debug.getmetatable(f), mt), type(f), rawequal(f, g)"),
            (Texts{"1", "function", "nil", "true", "true", "userdata", "false"}));
}

TEST_F(HostFunctionTest, EachPushIsANewUserdataBoundToItsContext) {
  const int seven = 7;
  const int eight = 8;
  const BoundHostBody& body = keep([](const void* context, lua_State* s) {
    pushInteger(s, *static_cast<const int*>(context));
    return 1;
  });
  define(state, "first", body, &seven);
  define(state, "again", body, &seven);
  define(state, "other", body, &eight);
  EXPECT_EQ(run("return rawequal(first, again), first(), again(), other()"), (Texts{"false", "7", "7", "8"}));
  // Collecting one leaves the body to the others.
  run("first = nil");
  gcControl(state, GCCONTROL::GCCOLLECT, 0);
  EXPECT_EQ(run("return again(), other()"), (Texts{"7", "8"}));
  // The same body serves another state.
  OwnedLuaState second = newOwnedState();
  openLibs(second.get());
  define(second.get(), "there", body, &eight);
  EXPECT_EQ(runIn(second.get(), "return there()"), (Texts{"8"}));
}

// A function bound to the state's run serves whichever run fills the cell
// at the time of the call, and no one while it is empty.
TEST_F(HostFunctionTest, ARunBoundFunctionServesTheRunInItsCellAndNoOneElse) {
  const int seven = 7;
  const int eight = 8;
  const BoundHostBody& body = keep([](const void* context, lua_State* s) {
    pushInteger(s, *static_cast<const int*>(context));
    return 1;
  });
  RunContextCell cell;
  const int metatable = pushBoundHostFunctionMetatable(state);
  pushRunBoundHostFunction(state, body, cell, metatable);
  setGlobal(state, "f");
  pop(state, 1);
  const Texts noRun = {"false", "host function called while no run has its Lua state"};
  EXPECT_EQ(run("return pcall(f)"), noRun);
  cell.fill(&seven);
  EXPECT_EQ(run("return f(), rawequal(debug.getmetatable(f), debug.getregistry().HostBoundFunction)"),
            (Texts{"7", "true"}));
  cell.fill(&eight);
  EXPECT_EQ(run("return f()"), (Texts{"8"}));
  cell.empty();
  EXPECT_EQ(run("return pcall(f)"), noRun);
  EXPECT_EQ(run("return pcall(debug.getmetatable(f).__call, f)"), noRun);
}

TEST_F(HostFunctionTest, RemovingOrReplacingCallBreaksOnlyThatState) {
  const BoundHostBody& body = keep([](const void*, lua_State* s) {
    pushString(s, "ok");
    return 1;
  });
  OwnedLuaState other = newOwnedState();
  openLibs(other.get());
  define(state, "f", body);
  define(other.get(), "f", body);
  EXPECT_EQ(run("debug.getmetatable(f).__call = function() return 'mine' end return f()"), (Texts{"mine"}));
  EXPECT_EQ(runIn(other.get(), "return f()"), (Texts{"ok"}));
  EXPECT_EQ(run("debug.getmetatable(f).__call = nil return pcall(f)"),
            (Texts{"false", "attempt to call a userdata value"}));
  EXPECT_EQ(runIn(other.get(), "return f()"), (Texts{"ok"}));
}

TEST_F(HostFunctionTest, ForeignValuesGivenToTheMetamethodAreSafe) {
  defineTyped<std::string>("f", [] { return std::string("ok"); });
  const std::string notHost = "host function call on a value that is not a host function";
  struct Case {
    const char* code;
    Texts expected;
  };
  const Case cases[] = {
      {"local mt = debug.getmetatable(f); return pcall(mt.__call, {}, 1)", {"false", notHost}},
      {"local mt = debug.getmetatable(f); return pcall(mt.__call)", {"false", notHost}},
      {"local mt = debug.getmetatable(f); return pcall(mt.__call, io.stdout)", {"false", notHost}},
      // our metatable on a userdata of another size
      {"local mt = debug.getmetatable(f); local p = newproxy(); debug.setmetatable(p, mt); return pcall(p)",
       {"false", notHost}},
      {"local mt = debug.getmetatable(f); local h = io.tmpfile(); debug.setmetatable(h, mt); "
       "local ok, e = pcall(h); debug.setmetatable(h, getmetatable(io.stdout)); h:close(); return ok, e",
       {"false", notHost}},
      // the metamethod called directly with a host function works
      {"local mt = debug.getmetatable(f); return mt.__call(f)", {"ok"}},
      {"return f()", {"ok"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.code), c.expected) << c.code;
}

// In a bounded state the finalizer guard removes a "__gc" a script puts in
// the metatable at every sweep, so it never runs: not at a collection, not
// when the state is closed.
TEST_F(HostFunctionTest, AFinalizerAScriptAddsNeverRuns) {
  int finalized = 0;
  const BoundHostBody& note = keep([](const void* context, lua_State*) {
    ++*static_cast<int*>(const_cast<void*>(context));
    return 0;
  });
  const BoundHostBody& plain = keep([](const void*, lua_State*) { return 0; });
  const char* const finalizers[] = {"function() note() end", "note", "print"};
  for (const char* finalizer : finalizers) {
    finalized = 0;
    BoundedState bounded(ScriptLimits{});
    ASSERT_EQ(bounded.openLibraries(), 0);
    define(bounded.get(), "note", note, &finalized);
    define(bounded.get(), "f", plain);
    define(bounded.get(), "g", plain);
    const std::string code = std::string("local mt = getmetatable(f) mt.__gc = ") + finalizer +
                             " f = nil collectgarbage() local afterCollect = type(mt.__gc) "
                             "mt.__gc = " + finalizer + " g = nil return afterCollect";
    EXPECT_EQ(bounded.runScript([&] { return runIn(bounded.get(), code); }), (Texts{"nil"})) << finalizer;
    bounded.close();
    EXPECT_EQ(finalized, 0) << finalizer;
  }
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
