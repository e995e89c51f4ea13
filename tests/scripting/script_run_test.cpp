// Running hook scripts: return values, load and run failures with their
// console lines and traceback, globals, the API table per hook kind, the raw
// function guard, and scripts that try to break the binding.
#include "scripting/script_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "foundation/errors.h"
#include "script_test_support.h"
#include "scripting/lua/lua_state.h"
#include "scripting/lua/prepared_states.h"
#include "support/stored_results.h"

namespace tamblor {
namespace {

using testing::ScriptTest;

// Unwraps a successful run. For a failed script it records a non-fatal test failure carrying the
// script's message and returns an empty list, so the caller's own comparison still runs without
// std::get throwing.
ScriptValues values(const ScriptRunResult& result) {
  if (const auto* failure = std::get_if<ScriptFailure>(&result)) {
    ADD_FAILURE() << "script failed: " << failure->message;
    return {};
  }
  return std::get<ScriptValues>(result);
}

// Counterpart of values() for runs that must fail. It returns a copy, so callers may pass a
// temporary result. An unexpected success yields a ScriptFailure with empty texts after the test
// failure is recorded, and later checks on its message still run.
ScriptFailure failure(const ScriptRunResult& result) {
  if (const auto* found = std::get_if<ScriptFailure>(&result)) return *found;
  ADD_FAILURE() << "script did not fail";
  return {};
}

const ScriptGlobals someGlobals = {{"params", "[]"}};

class ScriptRunTest : public ScriptTest {
 protected:
  // Each call writes its code to the same name, test.lua, which is why the expected messages below
  // all name scripts/test.lua and why a second call in one test replaces the first script.
  ScriptRunResult runText(const std::string& code, const ApiFunctionList& api = {},
                          const std::string& kind = "process", const ScriptGlobals& globals = someGlobals) {
    return run_lua_code(kind, writeScript("test.lua", code), ref, globals, api);
  }
};

TEST_F(ScriptRunTest, ReturnValues) {
  struct Case {
    const char* code;
    ScriptValues expected;
  };
  // Strings and numbers come back as text, while nil, booleans, tables and functions become
  // nullopt yet keep their place in the list. Returning nothing gives an empty list, not one
  // nullopt. In the last case Lua itself reads the \0 escape, and the expected string needs its
  // explicit length 3, or it would end at the null byte.
  const Case cases[] = {
      {"return 'page'", {"page"}},
      {"return 5", {"5"}},
      {"return 1.5", {"1.5"}},
      {"return nil, 'b'", {std::nullopt, "b"}},
      {"return true, {}, print", {std::nullopt, std::nullopt, std::nullopt}},
      {"return", {}},
      {"local x = 1", {}},
      {"return 'a\\0b'", {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) EXPECT_EQ(values(runText(c.code)), c.expected) << c.code;
}

TEST_F(ScriptRunTest, SyntaxError) {
  const ScriptFailure result = failure(runText("return = 1"));
  // The chunk is named after its own source text, so Lua's message quotes the code. The path
  // reaches the reader only through the prefix checked below, where 3 is Lua's status for a syntax
  // error.
  const std::string luaMessage = "[string \"return = 1\"]:1: unexpected symbol near '='";
  EXPECT_EQ(result.message, "error 3 loading code (scripts/test.lua):\n" + luaMessage);
  // Nothing has been called yet when loading fails, so there is no stack to trace.
  EXPECT_EQ(result.traceback, "");
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"luaload error!", "luaload error, top = 2",
                                                       "luaload error: " + luaMessage}));
}

TEST_F(ScriptRunTest, RuntimeErrorWithTraceback) {
  // The error is raised one call deep so that the traceback has an inner frame to show. It can
  // name 'inner' only if it is taken in the error handler, before the protected call unwinds the
  // stack.
  const ScriptFailure result = failure(runText("local function inner() error('boom') end\ninner()\n"));
  // Lua shortens a chunk name with several lines to its first line plus "...".
  const std::string luaMessage = "[string \"local function inner() error('boom') end...\"]:1: boom";
  EXPECT_EQ(result.message, "error running code (scripts/test.lua):\n" + luaMessage);
  // rfind with position 0 can match at the start only, so this is a "starts with" check.
  EXPECT_EQ(result.traceback.rfind("\nstack traceback:\n", 0), 0u) << result.traceback;
  EXPECT_NE(result.traceback.find("in function 'inner'"), std::string::npos) << result.traceback;
  const std::vector<std::string> lines = console.lines();
  // Fatal on purpose: the checks below index the list and must not run if lines are missing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "lua error!");
  EXPECT_EQ(lines[1], "lua error, top = 2");
  EXPECT_EQ(lines[2], "lua error: " + luaMessage);
  EXPECT_EQ(lines[3], "traceback: " + result.traceback);
}

TEST_F(ScriptRunTest, NonTextErrorValues) {
  struct Case {
    const char* code;
    const char* shown;
  };
  // Error values that are not text are described by their type instead of being lost. A number
  // counts as text. The level 0 in error(42, 0) stops Lua from putting the script position in
  // front, which leaves just "42".
  const Case cases[] = {
      {"error({})", "(error object is a table value)"},
      {"error()", "(error object is a nil value)"},
      {"error(true)", "(error object is a boolean value)"},
      {"error(42, 0)", "42"},
  };
  for (const Case& c : cases) {
    const ScriptFailure result = failure(runText(c.code));
    EXPECT_EQ(result.message, std::string("error running code (scripts/test.lua):\n") + c.shown) << c.code;
    EXPECT_NE(result.traceback.find("stack traceback:"), std::string::npos) << c.code;
  }
}

TEST_F(ScriptRunTest, StrictGlobalsTableFailsOnlyThatRun) {
  // Both metamethods raise, so reading or assigning any global that does not exist yet is an error
  // in this run, including an assignment made from the host's side.
  const char* strict =
      "setmetatable(_G, {__index = function(_, k) error('undefined global ' .. k, 2) end,"
      " __newindex = function(_, k) error('assignment to ' .. k, 2) end})\n";
  // The error handler's own assignment is refused: still an ordinary failure.
  const ScriptFailure result = failure(runText(std::string(strict) + "return undefined_thing"));
  EXPECT_EQ(result.message.rfind("error running code (scripts/test.lua):\n", 0), 0u);
  // With the handler's assignment refused, no traceback can be recorded, so the field stays empty
  // while the message still carries the usual prefix.
  EXPECT_EQ(result.traceback, "");
  // A strict script that does not fail returns normally.
  EXPECT_EQ(values(runText(std::string(strict) + "return 'fine'")), (ScriptValues{"fine"}));
  EXPECT_EQ(values(runText("return 'next run'")), (ScriptValues{"next run"}));
}

TEST_F(ScriptRunTest, GlobalsAreStringsInOrderAndLaterPairsWin) {
  // "a" appears twice and ends as "2", the later value. It stays a string, since values are not
  // turned into numbers even when they look like one. The null byte in "b" must survive, so #b is
  // 3.
  const ScriptGlobals globals = {{"params", "[]"}, {"a", "1"}, {"b", std::string("x\0y", 3)}, {"a", "2"}};
  EXPECT_EQ(values(runText("return type(a), a, #b", {}, "printer", globals)), (ScriptValues{"string", "2", "3"}));
}

// Records which raw and typed functions a script could reach.
int rawEcho(Ref, lua_State* state) {
  // A raw function works on the Lua stack itself: argument 1 is read, one value is pushed, and the
  // returned 1 tells Lua how many values from the top are results.
  lua::pushString(state, "raw:" + lua::toHostString(state, 1));
  return 1;
}
// Throws a C++ exception on purpose. It must not pass through Lua's own frames, so the guard
// around raw functions has to turn it into a Lua error that pcall can catch.
int rawFails(lua_State*) { throw UserError("raw failed"); }
// The Ref is supplied by the run, not by the script, so the script's first argument lands in
// `text`. The "/ref" ending shows that a Ref with a log channel arrived.
std::string typedDescribe(Ref ref, const std::string& text, int number) {
  return text + "/" + std::to_string(number) + (ref.logChannel ? "/ref" : "/noref");
}
void typedFails(Ref) { throw UserError("typed failed"); }
// Takes no Ref, so it also covers typed functions that need only script arguments. The cast to
// unsigned char matters because std::toupper is undefined for negative char values.
std::string plainUpper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The entries differ in the kinds that may call them and in the stage at which they are installed.
// "upper" and "late" share one C++ function, so differences between them in the tests come from
// the table alone.
const ApiFunctionList testApi = {
    rawApiFunction("echo", HookKindSet::all(), &rawEcho),
    rawApiFunction("raw_fails", HookKindSet::all(), &rawFails),
    typedApiFunction("describe", {HookKind::Process, HookKind::Printer}, &typedDescribe),
    typedApiFunction("typed_fails", HookKindSet::all(), &typedFails),
    typedApiFunction("upper", {HookKind::Whenever}, &plainUpper),
    typedApiFunction("late", HookKindSet::all(), &plainUpper, ApiStage::AfterGlobals),
};

TEST_F(ScriptRunTest, RawFunctionsAreGuardedAndLogged) {
  // pcall returns false and the message. The false shows up as nullopt, hence three values in all.
  EXPECT_EQ(values(runText("return echo('x'), pcall(raw_fails)", testApi)),
            (ScriptValues{"raw:x", std::nullopt, "user error (raw failed)"}));
  // The guard prints the failure to the console even though the script caught it.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"lua error: user error (raw failed)"}));
  const std::vector<std::string> log = luaLogLines();
  // The first line belongs to the run itself and the second to echo. The call that failed adds no
  // "runluafunction" line.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "[     0.0ms] runluafunction echo");
}

TEST_F(ScriptRunTest, TypedFunctionsConvertArgumentsAndReportFailures) {
  // The text '7' is converted to the int 7, while 'x' cannot be. Argument numbers count what the
  // script passed, so the bad one is #2 although the C++ function has a Ref in front.
  EXPECT_EQ(values(runText("return describe('t', '7'), pcall(describe, 't', 'x')", testApi)),
            (ScriptValues{"t/7/ref", std::nullopt, "bad argument #2 to '?' (number expected, got string)"}));
  EXPECT_EQ(values(runText("return pcall(typed_fails)", testApi)),
            (ScriptValues{std::nullopt, "user error (typed failed)"}));
  EXPECT_TRUE(console.lines().empty());  // typed functions print nothing
  // Two runs so far, so these are the two run lines. Both log and console are checked before the
  // uncaught failure below, which is a third run.
  EXPECT_EQ(luaLogLines().size(), 2u);   // and log no "runluafunction" line
  const ScriptFailure uncaught = failure(runText("typed_fails()", testApi));
  EXPECT_EQ(uncaught.message, "error running code (scripts/test.lua):\nuser error (typed failed)");
}

TEST_F(ScriptRunTest, EachKindGetsItsOwnFunctions) {
  // Host functions are callable userdata rather than Lua functions, so type() says "userdata" for
  // one that is installed and "nil" for one this kind does not get.
  const char* probe = "return type(echo), type(describe), type(upper)";
  EXPECT_EQ(values(runText(probe, testApi, "process")), (ScriptValues{"userdata", "userdata", "nil"}));
  EXPECT_EQ(values(runText(probe, testApi, "whenever")), (ScriptValues{"userdata", "nil", "userdata"}));
  EXPECT_EQ(values(runText(probe, testApi, "automate")), (ScriptValues{"userdata", "nil", "nil"}));
  const ScriptFailure result = failure(runText("return describe('a', 1)", testApi, "whenever"));
  EXPECT_NE(result.message.find("attempt to call global 'describe' (a nil value)"), std::string::npos)
      << result.message;
}

// Runs of one kind with different API lists (one of them the system's, made
// ahead of time) each get their own list's functions, however they alternate.
TEST_F(ScriptRunTest, ARunGetsTheFunctionsOfItsOwnApiListOnly) {
  // Shares the name "late" with testApi but installs it at the default stage, so one name is
  // present in both lists through different entries.
  const ApiFunctionList otherApi = {
      typedApiFunction("other", HookKindSet::all(), &plainUpper),
      typedApiFunction("late", HookKindSet::all(), &plainUpper),
  };
  const std::string probe = writeScript(
      "lists.lua", "return type(echo), type(other), type(make_href), type(late), type(tamblor_debug_print)");
  struct Case {
    const ApiFunctionList* api;
    ScriptValues expected;
  };
  // Each row follows the order of names in the probe: echo, other, make_href, late,
  // tamblor_debug_print. A state prepared for one list and handed to a run with another would show
  // up as a "userdata" in the wrong column.
  const Case cases[] = {
      {&testApi, {"userdata", "nil", "nil", "userdata", "nil"}},
      {&otherApi, {"nil", "userdata", "nil", "userdata", "nil"}},
      {&scriptApiFunctions(), {"nil", "nil", "userdata", "nil", "userdata"}},
  };
  for (int round = 0; round < 4; ++round) {
    for (const Case& c : cases) {
      EXPECT_EQ(values(run_lua_code("printer", probe, ref, someGlobals, *c.api)), c.expected) << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time for the stock to fill
  }
}

TEST_F(ScriptRunTest, GlobalsReplaceEarlyFunctionsButNotLateOnes) {
  // "echo" is installed before the globals, so the global of that name replaces it. "late" is
  // installed after them and wins, which is why it can still be called and gives "X".
  const ScriptGlobals globals = {{"params", "[]"}, {"echo", "shadowed"}, {"late", "shadowed"}};
  EXPECT_EQ(values(runText("return echo, type(late), late('x')", testApi, "process", globals)),
            (ScriptValues{"shadowed", "userdata", "X"}));
}

// What a script does to the system's functions stays in its own run.
TEST_F(ScriptRunTest, ABrokenHostFunctionFailsThatRunOnly) {
  const ScriptFailure broken =
      failure(runText("local mt = debug.getmetatable(echo); mt.__call = nil; return echo('x')", testApi));
  // Without __call the function is an ordinary userdata, and Lua's own error for calling a value
  // results.
  EXPECT_NE(broken.message.find("attempt to call global 'echo' (a userdata value)"), std::string::npos)
      << broken.message;
  // Calling the metatable's "__call" with anything but the function itself.
  const ScriptFailure foreign =
      failure(runText("local call = debug.getmetatable(echo).__call; return call(newproxy(), 'x')", testApi));
  // newproxy() also makes a userdata, so checking only that the first argument is a userdata would
  // not be enough. The call has to recognize its own kind of object before it uses the memory
  // behind it.
  EXPECT_NE(foreign.message.find("host function call on a value that is not a host function"), std::string::npos)
      << foreign.message;
  // The damage was done to a metatable that echo uses, so this passes only if a later run does not
  // share that metatable.
  EXPECT_EQ(values(runText("return echo('again')", testApi)), (ScriptValues{"raw:again"}));
}

// A script can leave finalizers behind that raise once they are armed, and
// bring the collector to within a few bytes of its next step, so that the
// step falls into host code: the host reading a returned number, or a host
// function pushing its results. `padding` sets how close; the exact distance
// depends on a run's own allocations, so the tests try a range.
std::string armedFinalizerScript(int padding, const std::string& last) {
  // The order in the script matters. The collector is stopped while the garbage is made, then
  // stepped by hand until a first finalizer has run, which leaves others waiting. Finalizers that
  // run in that loop only count, because `armed` is still false. The padding is allocated before
  // arming, so its own allocation cannot set off the error.
  return "collectgarbage('stop')\n"
         "armed = false\n"
         "finalized = 0\n"
         "for i = 1, 300 do\n"
         "  local p = newproxy(true)\n"
         "  getmetatable(p).__gc = function() finalized = finalized + 1; if armed then error('finalizer boom') end end\n"
         "end\n"
         "while finalized == 0 do collectgarbage('step', 0) end\n"
         "local padding = string.rep('x', " +
         std::to_string(padding) + ")\narmed = true\n" + last;
}

// Either outcome is sound: the finalizer's error failed the script inside its
// protected call, or the script returned before any finalizer ran.
void expectFinalizerRunSurvived(const ScriptRunResult& result, const ScriptValues& expected, int padding) {
  if (const auto* failed = std::get_if<ScriptFailure>(&result)) {
    EXPECT_NE(failed->message.find("finalizer boom"), std::string::npos) << padding << ": " << failed->message;
  } else {
    EXPECT_EQ(std::get<ScriptValues>(result), expected) << padding;
  }
}

TEST_F(ScriptRunTest, FinalizerErrorAfterTheRunCannotEndTheProcess) {
  // Returns a number because reading it as text makes Lua allocate a string, and that allocation
  // can start a collector step after the script has finished. An error raised there outside a
  // protected call would reach Lua's panic handler and end the process. The loop tries 42
  // paddings, from 900 to 1023.
  for (int padding = 900; padding < 1024; padding += 3) {
    expectFinalizerRunSurvived(runText(armedFinalizerScript(padding, "return 5")), {"5"}, padding);
  }
}

// A raw function that owns C++ objects while it pushes two results.
int liveHostObjects = 0;
// Counts constructions minus destructions. If a Lua error jumped over the C++ frame that owns one,
// the destructor would be skipped and the counter would stay above 0.
struct CountedHostObject {
  CountedHostObject() { ++liveHostObjects; }
  ~CountedHostObject() { --liveHostObjects; }
};
int rawPushesTwo(lua_State* state) {
  CountedHostObject counted;
  const std::string text(200, 'r');
  lua::pushString(state, text);
  lua::pushString(state, text);
  return 2;
}

TEST_F(ScriptRunTest, FinalizerErrorNeverUnwindsAHostFunction) {
  const ApiFunctionList api = {rawApiFunction("two", HookKindSet::all(), &rawPushesTwo)};
  for (int padding = 700; padding < 1024; padding += 4) {
    // Reset for each padding, so a leak in one round is not reported again in the later ones.
    liveHostObjects = 0;
    const ScriptRunResult result = runText(armedFinalizerScript(padding, "local a, b = two(); return #a + #b"), api);
    EXPECT_EQ(liveHostObjects, 0) << "a Lua error skipped the host function's destructors, padding " << padding;
    // Two results of 200 characters each give #a + #b = 400.
    expectFinalizerRunSurvived(result, {"400"}, padding);
  }
}

// A host function that hands the script a large text and offers it to the run.
const char* offeredBuffer = nullptr;  // where the offered text's characters lie
int rawGivesPage(lua_State* state) {
  // The text must be long. A short std::string keeps its characters inside the object, so moving
  // it would change their address, and the comparison with offeredBuffer would say nothing about
  // copying.
  std::string page(100000, 'g');
  offeredBuffer = page.data();
  // Pushed before the move below, which leaves `page` with unspecified contents. The index -1 in
  // the offer then refers to the string just pushed.
  lua::pushString(state, page);
  offerReturnedText(state, -1, std::move(page));
  return 1;
}

// A host function that makes a new text of the given length: after a
// collection it may well lie where a freed one lay.
int rawFreshText(lua_State* state) {
  lua::pushString(state, std::string(static_cast<std::size_t>(luaL_checkinteger(state, 1)), 'f'));
  return 1;
}

// A text a host function offered comes back as the very same text (moved,
// not copied out of Lua) only when the script returns it unchanged.
TEST_F(ScriptRunTest, AnOfferedTextReturnedUnchangedIsHandedBackWithoutACopy) {
  const ApiFunctionList api = {rawApiFunction("give", HookKindSet::all(), &rawGivesPage),
                               rawApiFunction("fresh", HookKindSet::all(), &rawFreshText)};
  const std::string page(100000, 'g');
  struct Case {
    const char* code;
    std::string expected;
    bool sameBuffer;
  };
  // The last three cases let the collector run once the offered string is unreachable, then return
  // another text of the same length. Recognizing the offer by address or length alone could then
  // hand back 'g' characters where 'x' or 'f' are expected. The single step leaves a collection
  // possibly half done, which the full collections do not cover.
  const Case cases[] = {
      {"return give()", page, true},
      {"local p = give() return p", page, true},
      {"local p = give() return p .. ''", page, true},  // one string per text in Lua
      {"return give():upper()", std::string(100000, 'G'), false},
      {"local n = #give() collectgarbage() collectgarbage() return string.rep('x', n)", std::string(100000, 'x'),
       false},
      {"local n = #give() collectgarbage() return fresh(n)", std::string(100000, 'f'), false},
      {"local n = #give() collectgarbage('step') return fresh(n)", std::string(100000, 'f'), false},
  };
  for (const Case& c : cases) {
    const ScriptRunResult result = runText(c.code, api);
    // Fatal checks, since the std::get and the indexing below rely on them. The local `values`
    // hides the helper function of that name inside this loop.
    ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << c.code;
    const ScriptValues& values = std::get<ScriptValues>(result);
    ASSERT_EQ(values.size(), 1u) << c.code;
    ASSERT_TRUE(values[0]) << c.code;
    EXPECT_EQ(*values[0], c.expected) << c.code;
    // The addresses agree only if the string was moved at every stage from the host function to
    // this result. give() sets offeredBuffer anew in each run.
    EXPECT_EQ(values[0]->data() == offeredBuffer, c.sameBuffer) << c.code;
  }
  // Only the latest offer is kept: the text returned twice is handed back once.
  const ScriptRunResult twice = runText("local p = give() return p, p", api);
  ASSERT_TRUE(std::holds_alternative<ScriptValues>(twice));
  // Moving the offer out for both values would leave one of them empty, so the other has to be
  // copied from Lua.
  EXPECT_EQ(std::get<ScriptValues>(twice), (ScriptValues{page, page}));
}

TEST_F(ScriptRunTest, RunLogLine) {
  // The first run has "path", so it is shown as Just. The params text [("a","1")] is 11 characters
  // and "body" is 4. The second has "requestpath" but no "path", which gives Nothing, and without
  // "text" the line says so instead of giving a length of 0.
  runText("return 1", {}, "process", {{"path", "/main.php"}, {"params", "[(\"a\",\"1\")]"}, {"text", "body"}});
  runText("return 1", {}, "intercept", {{"requestpath", "/x"}, {"params", "[]"}});
  EXPECT_EQ(luaLogLines(),
            (std::vector<std::string>{
                "[     0.0ms] run_lua_code:scripts/test.lua [Just \"/main.php\", param length 11, text length 4]",
                "[     0.0ms] run_lua_code:scripts/test.lua [Nothing, param length 2, no text]"}));
}

TEST_F(ScriptRunTest, MissingScriptIsThrownAfterTheLogLine) {
  // An unreadable script is thrown as an exception, unlike load and run errors, which come back as
  // a ScriptFailure.
  EXPECT_THROW(run_lua_code("process", "scripts/none.lua", ref, someGlobals, {}), std::system_error);
  EXPECT_EQ(luaLogLines().size(), 1u);
}

TEST_F(ScriptRunTest, UnknownHookKindFails) {
  // runText writes the script first, so the file exists and the kind is the only thing wrong.
  EXPECT_THROW(runText("return 1", {}, "sometimes"), UserError);
}

TEST_F(ScriptRunTest, StandardLibrariesAndLuaPath) {
  testing::writeFileText(dir.file("mymodule.lua"), "return {answer = 'forty-two'}");
  // Must be in place before the run. Lua puts the module name where the ? stands, so
  // require('mymodule') finds the file written above.
  testing::ScopedEnv path("LUA_PATH", dir.path() + "/?.lua");
  EXPECT_EQ(values(runText("return require('mymodule').answer, type(io.open), type(os.time), "
                           "type(debug.traceback), string.format('%03d', 7), type(table.concat), math.floor(2.5)")),
            (ScriptValues{"forty-two", "function", "function", "function", "007", "function", "2"}));
}

TEST_F(ScriptRunTest, NothingSurvivesARun) {
  EXPECT_EQ(values(runText("leftover = 'x'; return 'set'")), (ScriptValues{"set"}));
  EXPECT_EQ(values(runText("return type(leftover)")), (ScriptValues{"nil"}));
}

// A text is compiled once and loaded precompiled afterwards: the second and
// third runs of a script give exactly what the first gave, messages, line
// numbers and tracebacks included, and an edited script is compiled anew.
TEST_F(ScriptRunTest, ARepeatedScriptRunsAsItDidTheFirstTime) {
  const char* const scripts[] = {
      "local n = 0 for i = 1, 10 do n = n + i end return n, debug.getinfo(1, 'S').source:sub(1, 16)",
      "local function inner() error('boom') end\n\ninner()\n",
      "return = 1",
      "local t = setmetatable({}, {__index = function(_, k) return k .. '!' end}) return t.x, "
      "debug.getinfo(1, 'l').currentline",
      "return 'a\0b'",
  };
  // Flattens either outcome into one text, so a single comparison covers values and failures
  // alike. A missing value is written as "<nil>" to keep it distinct from an empty string.
  auto shown = [](const ScriptRunResult& result) {
    if (const auto* failed = std::get_if<ScriptFailure>(&result)) return failed->message + "|" + failed->traceback;
    std::string text;
    for (const auto& value : std::get<ScriptValues>(result)) text += value.value_or("<nil>") + "|";
    return text;
  };
  for (const char* script : scripts) {
    const std::string first = shown(runText(script));
    for (int again = 0; again < 2; ++again) EXPECT_EQ(shown(runText(script)), first) << script;
  }
  // The three runs use one file name with changing contents. Reusing compiled code by path alone
  // would return 'old' from the second run, so the text has to decide, also when it changes back.
  EXPECT_EQ(values(runText("return 'old'")), (ScriptValues{"old"}));
  EXPECT_EQ(values(runText("return 'new'")), (ScriptValues{"new"}));
  EXPECT_EQ(values(runText("return 'old'")), (ScriptValues{"old"}));
}

TEST_F(ScriptRunTest, TheSystemTableInstallsMakeHrefEverywhere) {
  // The API list is left out here, so each kind gets the system's functions.
  for (const char* kind : {"automate", "intercept", "printer", "process", "whenever"}) {
    EXPECT_EQ(values(run_lua_code(kind, writeScript("probe.lua", "return type(make_href)"), ref, someGlobals)),
              (ScriptValues{"userdata"}))
        << kind;
  }
}

TEST_F(ScriptRunTest, RunsOnSeveralThreadsAreIndependent) {
  // `counter` starts out nil in a fresh state, so each run must return "raw:1". A state shared or
  // reused between runs would give "raw:2" or more.
  const std::string script = writeScript("threads.lua", "counter = (counter or 0) + 1; return echo(tostring(counter))");
  constexpr int runsPerThread = 25;
  // One slot per thread, sized before any thread starts, so the threads never write to the same
  // element and the vector does not move under them.
  std::vector<int> good(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < runsPerThread; ++i) {
        ScriptRunResult result = run_lua_code("process", script, ref, someGlobals, testApi);
        const auto* got = std::get_if<ScriptValues>(&result);
        // Threads only count their successes. The comparison is made once, after the join.
        if (got && *got == ScriptValues{"raw:1"}) ++good[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(4, runsPerThread));
}

TEST(HookKindTest, TextsRoundTrip) {
  for (HookKind kind :
       {HookKind::Automate, HookKind::Intercept, HookKind::Printer, HookKind::Process, HookKind::Whenever}) {
    EXPECT_EQ(hookKindFromText(hookKindText(kind)), kind);
  }
  EXPECT_EQ(hookKindText(HookKind::Whenever), "whenever");
  // An unknown text gives nullopt here; the caller decides what to do, and run_lua_code answers
  // with a UserError.
  EXPECT_EQ(hookKindFromText("chat"), std::nullopt);
  // Being constexpr, this also checks that a set can be built at compile time.
  constexpr HookKindSet some{HookKind::Printer};
  EXPECT_TRUE(some.contains(HookKind::Printer));
  EXPECT_FALSE(some.contains(HookKind::Process));
}

}  // namespace
}  // namespace tamblor

namespace tamblor {
namespace {

class SystemApiTest : public testing::ScriptTest {
 protected:
  SystemApiTest() {
    StateSets state;
    // Stored in the day set under a dotted key, yet scripts read it as get_state('fight',
    // 'round').
    state.day["fight.round"] = "3";
    ref.stateHolderField = std::make_shared<StateHolder>(state);
  }
  // Runs with the system's API list and expects success, so a script that must fail has to call
  // run_lua_code directly.
  ScriptValues runAs(const std::string& kind, const std::string& code) {
    ScriptRunResult result = run_lua_code(kind, writeScript("api.lua", code), ref, someGlobals);
    return values(result);
  }
};

TEST_F(SystemApiTest, EachHookKindGetsItsFunctions) {
  // The probe walks its own list of names, so the expected texts follow that order, not the order
  // in which functions are installed.
  const char* probe =
      "local names = {'make_href', 'can_read_state', 'set_state', 'get_state', 'submit_page', 'reset_fight_state',"
      " 'get_character_name', 'get_player_id', 'set_chat_state', 'get_chat_state'}\n"
      "local got = {}\n"
      "for _, name in ipairs(names) do if _G[name] ~= nil then got[#got + 1] = name end end\n"
      "return table.concat(got, ',')";
  struct Case {
    const char* kind;
    const char* functions;
  };
  const Case cases[] = {
      {"automate", "make_href,can_read_state,set_state,get_state,submit_page"},
      {"intercept", "make_href,can_read_state,set_state,get_state,submit_page"},
      {"printer", "make_href,can_read_state,get_state,reset_fight_state"},
      {"process", "make_href,can_read_state,set_state,get_state,reset_fight_state"},
      {"whenever", "make_href,can_read_state,get_character_name,get_player_id,set_chat_state,get_chat_state"},
  };
  for (const Case& c : cases) EXPECT_EQ(runAs(c.kind, probe), (ScriptValues{c.functions})) << c.kind;
}

// The system's API is set up in states made ahead of time: whichever state
// a run gets, it has exactly its kind's functions, and they serve that run.
TEST_F(SystemApiTest, StatesMadeAheadHaveTheKindsFunctionsForTheRunThatTakesThem) {
  const char* probe =
      "local names = {'make_href', 'set_state', 'get_state', 'submit_page', 'reset_fight_state',"
      " 'get_character_name', 'set_chat_state', 'tamblor_debug_print'}\n"
      "local got = {}\n"
      "for _, name in ipairs(names) do if _G[name] ~= nil then got[#got + 1] = name end end\n"
      "return table.concat(got, ','), get_state and get_state('day', 'who')";
  struct Case {
    const char* kind;
    const char* functions;
    bool readsState;
  };
  const Case cases[] = {
      {"automate", "make_href,set_state,get_state,submit_page,tamblor_debug_print", true},
      {"intercept", "make_href,set_state,get_state,submit_page,tamblor_debug_print", true},
      {"printer", "make_href,get_state,reset_fight_state,tamblor_debug_print", true},
      {"process", "make_href,set_state,get_state,reset_fight_state,tamblor_debug_print", true},
      {"whenever", "make_href,get_character_name,set_chat_state,tamblor_debug_print", false},
  };
  // Two runs with different state behind the same key, so a function bound to the wrong run would
  // return the other name.
  RefType refs[] = {RefType::logOnly(channel), RefType::logOnly(channel)};
  const char* const names[] = {"first", "second"};
  for (int i = 0; i < 2; ++i) {
    StateSets state;
    state.day["who"] = names[i];
    refs[i].stateHolderField = std::make_shared<StateHolder>(state);
  }
  const std::string script = writeScript("probe.lua", probe);
  // The counter covers earlier tests too, so only its growth from here on is meaningful.
  const std::size_t takenBefore = lua::statesTakenFromStock();
  int round = 0;
  // Until the stock has served every kind a few times.
  EXPECT_TRUE(testing::eventually([&] {
    for (const Case& c : cases) {
      // A pass covers five kinds, an odd number, so each kind switches refs from one pass to the
      // next: "automate" takes round 0 and the first ref, then round 5 and the second.
      const int which = round++ % 2;
      const ScriptValues got = values(run_lua_code(c.kind, script, refs[which], someGlobals));
      // "whenever" has no get_state, so the probe's `get_state and ...` gives nil there.
      const ScriptValues expected = {c.functions, c.readsState ? ScriptValue(names[which]) : std::nullopt};
      EXPECT_EQ(got, expected) << c.kind << " for the " << names[which] << " run";
    }
    // Done once 15 states, three per kind on average, have come from the stock. The expectations
    // above are checked on each pass, whether or not a state came from there.
    return lua::statesTakenFromStock() - takenBefore >= 3 * std::size(cases);
  }));
}

// A script can keep the functions of its run (in a coroutine, in a table, in
// a finalizer that runs as its state is closed): they serve that run to its
// end, and no later run ever sees them.
TEST_F(SystemApiTest, AFunctionAScriptKeepsServesOnlyItsOwnRun) {
  RefType first = RefType::logOnly(channel);
  RefType second = RefType::logOnly(channel);
  for (RefType* run : {&first, &second}) {
    StateSets state;
    state.day["who"] = run == &first ? "first" : "second";
    run->stateHolderField = std::make_shared<StateHolder>(state);
  }
  // `anchor` keeps the proxy reachable, so its finalizer runs only when the state is closed. It
  // then calls the kept coroutine and set_state, so both must still serve this run at that point.
  // The returned table shows up as nullopt.
  const std::string keeper = writeScript(
      "keeper.lua",
      "kept = coroutine.wrap(function() while true do coroutine.yield(get_state('day', 'who')) end end)\n"
      "local p = newproxy(true)\n"
      "getmetatable(p).__gc = function() set_state('session', 'closed by', kept()) end\n"
      "anchor = p\n"
      "return kept(), {get_state}");
  const std::string later =
      writeScript("later.lua", "return type(kept), type(anchor), get_state('day', 'who'), get_state('session', 'closed by')");
  const std::size_t takenBefore = lua::statesTakenFromStock();
  EXPECT_TRUE(testing::eventually([&] {  // made on the spot, then from the stock
    EXPECT_EQ(values(run_lua_code("process", keeper, first, someGlobals)), (ScriptValues{"first", std::nullopt}));
    // Written by the finalizer, so the state has been closed, with its run's Ref still usable, by
    // the time the call returns.
    EXPECT_EQ(first.stateHolder().get()->session.at("closed by"), "first");
    // The second run finds neither kept global, reads its own "who", and gets an empty text for
    // the key that only the first run's state has.
    EXPECT_EQ(values(run_lua_code("process", later, second, someGlobals)),
              (ScriptValues{"nil", "nil", "second", ""}));
    EXPECT_FALSE(second.stateHolder().get()->session.contains("closed by"));
    return lua::statesTakenFromStock() - takenBefore >= 4;
  }));
}

TEST_F(SystemApiTest, StateFunctionFailuresAreCatchable) {
  // tostring(ok) makes the false visible, since a plain boolean would come back as nullopt. The
  // calls after the caught failure show that the state functions go on working in the same run.
  EXPECT_EQ(runAs("process",
                  "local ok, e = pcall(get_state, 'request', 'x')\n"
                  "set_state('session', 'k', 'v')\n"
                  "return tostring(ok), e, get_state('session', 'k'), get_state('fight', 'round'), can_read_state()"),
            (ScriptValues{"false", "user error (cannot read stateset \"request\")", "v", "3", "yes"}));
}

TEST_F(SystemApiTest, ChatHookHasNoGetState) {
  ScriptRunResult result = run_lua_code("whenever", writeScript("chat.lua", "return get_state('day', 'x')"), ref,
                                        someGlobals);
  EXPECT_NE(failure(result).message.find("attempt to call global 'get_state' (a nil value)"), std::string::npos);
}

}  // namespace
}  // namespace tamblor
