// Loading chunks, dumping functions, protected calls and calling global Lua
// functions by name.
#include "scripting/lua/chunk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/change_watch.h"
#include "foundation/errors.h"
#include "scripting/lua/lua_operations.h"
#include "support/temp_dir.h"

namespace tamblor::lua {
namespace {

// These tests load Lua source onto the stack of a fresh state, run it and check the status, the
// result and the stack height together. A load pushes one value, either the function or the error
// message, and a call then replaces the function with its results or with a message. That is why
// the tests pop between steps. The calls by name work a level higher: they restore the stack
// themselves and report Lua errors as UserError.
class ChunkTest : public ::testing::Test {
 protected:
  void SetUp() override { openLibs(state); }
  // Members are initialised in the order they are declared, so owned has to stand before state,
  // which borrows its pointer.
  OwnedLuaState owned = newOwnedState();
  lua_State* state = owned.get();
};

TEST_F(ChunkTest, SyntaxErrorNamesTheChunkByItsFirstLine) {
  const int top = getTop(state);
  EXPECT_EQ(loadString(state, "x = = 1\nsecond line"), LUA_ERRSYNTAX);
  // A failed load also leaves one value, the message, which the caller must pop.
  EXPECT_EQ(getTop(state), top + 1);
  // The chunk is named after its first source line, and the dots show that more text followed.
  EXPECT_EQ(toHostString(state, -1).rfind("[string \"x = = 1...\"]:1:", 0), 0u) << toHostString(state, -1);
  pop(state, 1);
  EXPECT_EQ(loadString(state, "return 1"), 0);
  EXPECT_EQ(getTop(state), top + 1);
  EXPECT_TRUE(isFunction(state, -1));
}

TEST_F(ChunkTest, LoadStringStopsAtNulButLoadChunkTakesAll) {
  // The length is given because the constructor would otherwise stop at the NUL. loadString does
  // stop there and sees only return 'a', while loadChunk reads all 22 bytes and meets a syntax
  // error.
  const std::string text("return 'a'\0 + nonsense", 22);
  ASSERT_EQ(loadString(state, text), 0);
  ASSERT_EQ(call(state, 0, 1), 0);
  EXPECT_EQ(toHostString(state, -1), "a");
  pop(state, 1);

  EXPECT_EQ(loadChunk(state, text, "named"), LUA_ERRSYNTAX);
  EXPECT_EQ(toHostString(state, -1).rfind("[string \"named\"]:1:", 0), 0u) << toHostString(state, -1);
  pop(state, 1);

  // Inside a Lua string literal the NUL is ordinary data, so a, NUL and b give length 3.
  const std::string withNulString("return #'a\0b'", 13);
  ASSERT_EQ(loadChunk(state, withNulString, "nul"), 0);
  ASSERT_EQ(call(state, 0, 1), 0);
  EXPECT_EQ(peekValue<int>(state, -1), 3);
}

TEST_F(ChunkTest, LoadFileUsesThePathAsChunkName) {
  testing::TempDir dir;
  testing::writeFileText(dir.file("good.lua"), "return 6 * 7");
  testing::writeFileText(dir.file("bad.lua"), "return +");
  ASSERT_EQ(loadFile(state, dir.file("good.lua")), 0);
  ASSERT_EQ(call(state, 0, 1), 0);
  EXPECT_EQ(peekValue<int>(state, -1), 42);
  pop(state, 1);
  EXPECT_EQ(loadFile(state, dir.file("bad.lua")), LUA_ERRSYNTAX);
  EXPECT_NE(toHostString(state, -1).find("[string \"" ), std::string::npos) << toHostString(state, -1);
  pop(state, 1);
  const int top = getTop(state);
  // A file that can't be read throws before anything is pushed, whereas a syntax error comes back
  // as a status with a message on the stack.
  EXPECT_THROW(loadFile(state, dir.file("missing.lua")), std::system_error);
  EXPECT_THROW(loadFile(state, dir.path()), std::system_error);  // a directory is no script
  EXPECT_EQ(getTop(state), top);
}

TEST(ReadChunkFile, AScriptEditedAfterItWasReadIsReadAgain) {
  testing::TempDir dir;
  const std::string script = dir.file("hook.lua");
  testing::writeFileText(script, "return 'first'");
  EXPECT_EQ(readChunkFile(script), "return 'first'");
  // Edited at once, to a text of the same length: within the kernel clock's
  // step, so only the text can tell.
  testing::writeFileText(script, "return 'other'");
  EXPECT_EQ(readChunkFile(script), "return 'other'");
  // A file left alone for a moment is read once and then known by its
  // identity: what changes it afterwards is still seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(readChunkFile(script), "return 'other'");
  EXPECT_EQ(readChunkFile(script), "return 'other'");
  testing::writeFileText(script, "return 'third'");
  EXPECT_EQ(readChunkFile(script), "return 'third'");
  testing::writeFileText(dir.file("next.lua"), "return 'fifth'");
  std::filesystem::rename(dir.file("next.lua"), script);
  EXPECT_EQ(readChunkFile(script), "return 'fifth'");
  std::filesystem::remove(script);
  EXPECT_THROW(readChunkFile(script), std::system_error);
}

// Script files in a directory the change watch can watch: texts it vouches
// for are not looked at again, whatever their age.
class WatchedScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("scripts"));
    // Earlier tests' directories removed reset the watch: taken in first.
    ChangeWatch::shared().catchUp();
    if (ChangeWatch::shared().beforeLook(dir.file("scripts/probe.lua")) == ChangeWatch::kUnwatched) {
      GTEST_SKIP() << "the test directory cannot be watched here";
    }
  }
  // The looks and reads of script files while the action runs.
  template <typename Action>
  ScriptFileVisits visitsOf(Action&& action) {
    const ScriptFileVisits before = scriptFileVisits();
    action();
    const ScriptFileVisits after = scriptFileVisits();
    return ScriptFileVisits{after.looks - before.looks, after.reads - before.reads};
  }
  // The script read and then kept: the next read makes no look.
  void readUntilVouched(const std::string& expected) {
    ChangeWatch::shared().catchUp();  // a reset the setting-up caused is not this read's
    ASSERT_EQ(readChunkFile(script), expected);
    const ScriptFileVisits again = visitsOf([&] { EXPECT_EQ(readChunkFile(script), expected); });
    ASSERT_EQ(again.looks, 0u) << "an unchanged script was looked at";
  }
  // The failure the file's absence gives.
  std::string missingFailure() {
    try {
      (void)readChunkFile(script);
    } catch (const std::system_error& error) {
      return error.what();
    }
    return "no failure";
  }

  testing::TempDir dir;
  std::string script = dir.file("scripts/hook.lua");
};

TEST_F(WatchedScriptTest, AnUnchangedScriptIsReadOnceAndNotLookedAtAgain) {
  testing::writeFileText(script, "return 'fresh'");  // just written: its identity has not settled
  const ScriptFileVisits first = visitsOf([&] { EXPECT_EQ(readChunkFile(script), "return 'fresh'"); });
  EXPECT_EQ(first.looks, 1u);
  EXPECT_EQ(first.reads, 1u);
  const ScriptFileVisits next = visitsOf([&] {
    for (int run = 0; run < 4; ++run) EXPECT_EQ(readChunkFile(script), "return 'fresh'");
  });
  EXPECT_EQ(next.looks, 0u);
  EXPECT_EQ(next.reads, 0u);
}

TEST_F(WatchedScriptTest, AScriptNamedFromTheWorkingDirectoryIsVouchedForToo) {
  testing::writeFileText(script, "return 'relative'");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(readChunkFile("scripts/hook.lua"), "return 'relative'");
  const ScriptFileVisits next = visitsOf([&] { EXPECT_EQ(readChunkFile("scripts/hook.lua"), "return 'relative'"); });
  testing::writeFileText(script, "return 'edited!'");
  const ScriptFileVisits edited = visitsOf([&] { EXPECT_EQ(readChunkFile("scripts/hook.lua"), "return 'edited!'"); });
  std::filesystem::current_path(previous);
  EXPECT_EQ(next.looks, 0u);
  EXPECT_EQ(edited.reads, 1u);
}

// Whatever happens to a script the watch vouched for, the next read gives
// what the file gives then: at once, without waiting for an identity to settle.
TEST_F(WatchedScriptTest, EveryChangeIsSeenByTheNextRead) {
  // Each case in a directory of its own (script names the case's file).
  std::string base, scripts;
  struct Change {
    const char* name;
    std::function<void()> apply;
    std::string expected;  // the text, or "missing" for the failure of a missing file
  };
  const std::vector<Change> changes = {
      {"edited in place, same size", [&] { testing::writeFileText(script, "return 'other'"); }, "return 'other'"},
      {"appended to", [&] { std::ofstream(script, std::ios::app) << " "; }, "return 'first' "},
      {"replaced by a rename",
       [&] {
         testing::writeFileText(scripts + "/next.lua", "return 'renamed'");
         std::filesystem::rename(scripts + "/next.lua", script);
       },
       "return 'renamed'"},
      {"removed", [&] { std::filesystem::remove(script); }, "missing"},
      {"moved away", [&] { std::filesystem::rename(script, scripts + "/away.lua"); }, "missing"},
      {"made a link",
       [&] {
         testing::writeFileText(base + "/other.lua", "return 'linked'");
         std::filesystem::remove(script);
         std::filesystem::create_symlink(base + "/other.lua", script);
       },
       "return 'linked'"},
      {"its directory renamed", [&] { std::filesystem::rename(scripts, base + "/scripts-old"); }, "missing"},
      {"its directory replaced",
       [&] {
         std::filesystem::rename(scripts, base + "/scripts-old");
         std::filesystem::create_directories(scripts);
         testing::writeFileText(script, "return 'second'");
       },
       "return 'second'"},
      {"a directory above it renamed", [&] { std::filesystem::rename(base, base + "-old"); }, "missing"},
  };
  int number = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    base = dir.file("case" + std::to_string(++number));
    scripts = base + "/scripts";
    script = scripts + "/hook.lua";
    std::filesystem::create_directories(scripts);
    testing::writeFileText(script, "return 'first'");
    readUntilVouched("return 'first'");
    change.apply();
    if (change.expected == "missing") {
      EXPECT_EQ(missingFailure(), "cannot open " + script + ": No such file or directory");
    } else {
      EXPECT_EQ(readChunkFile(script), change.expected);
    }
  }
}

TEST_F(WatchedScriptTest, ALinkedScriptIsLookedAtOnEveryRead) {
  const std::string target = dir.file("target.lua");
  testing::writeFileText(target, "return 'target'");
  std::filesystem::create_symlink(target, script);
  EXPECT_EQ(readChunkFile(script), "return 'target'");
  const ScriptFileVisits next = visitsOf([&] { EXPECT_EQ(readChunkFile(script), "return 'target'"); });
  EXPECT_EQ(next.looks, 1u);
  testing::writeFileText(target, "return 'edited'");  // through the link's target: no report for the link
  EXPECT_EQ(readChunkFile(script), "return 'edited'");
}

TEST_F(WatchedScriptTest, AfterTheWatchStartsAfreshTheScriptIsLookedAtAgain) {
  testing::writeFileText(script, "return 'kept'");
  readUntilVouched("return 'kept'");
  // A directory on the way moved (and back) resets the watch: reports may
  // have been lost, so the kept text is vouched for no more.
  const std::uint64_t resets = ChangeWatch::shared().resets();
  std::filesystem::rename(dir.file("scripts"), dir.file("scripts-old"));
  std::filesystem::rename(dir.file("scripts-old"), dir.file("scripts"));
  const ScriptFileVisits afterReset = visitsOf([&] { EXPECT_EQ(readChunkFile(script), "return 'kept'"); });
  EXPECT_GT(ChangeWatch::shared().resets(), resets);
  EXPECT_EQ(afterReset.looks, 1u);
  // Its identity had not settled when it was read: only the text can tell
  // that no second write came within the same clock step.
  EXPECT_EQ(afterReset.reads, 1u);
  // Looked at anew, it is vouched for again.
  const ScriptFileVisits next = visitsOf([&] { EXPECT_EQ(readChunkFile(script), "return 'kept'"); });
  EXPECT_EQ(next.looks, 0u);
}

TEST_F(WatchedScriptTest, ReadsOnSeveralThreadsWhileTheScriptIsReplacedEndWithTheLastText) {
  testing::writeFileText(script, "return 0");
  std::atomic<bool> writing{true};
  std::atomic<int> strayTexts{0};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&] {
      while (writing.load()) {
        const std::string text = readChunkFile(script);
        if (text.rfind("return ", 0) != 0 || text.size() < 8) strayTexts.fetch_add(1);
      }
    });
  }
  for (int version = 1; version <= 200; ++version) {
    testing::writeFileText(dir.file("scripts/next.lua"), "return " + std::to_string(version));
    std::filesystem::rename(dir.file("scripts/next.lua"), script);
  }
  writing.store(false);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(strayTexts.load(), 0);
  EXPECT_EQ(readChunkFile(script), "return 200");
}

TEST_F(ChunkTest, ProtectedCallWithAndWithoutHandler) {
  // The handler wraps the error value, so its effect is visible.
  ASSERT_EQ(loadString(state, "return function(e) return 'handled:' .. e end"), 0);
  // The handler stays at index 1 for the whole test. The later calls name it by that absolute
  // position, which pushing and popping above it does not move.
  ASSERT_EQ(call(state, 0, 1), 0);  // handler at 1
  ASSERT_EQ(loadString(state, "error('X', 0)"), 0);
  // A handler index of 0 means none, so the error value arrives unchanged.
  EXPECT_EQ(protectedCall(state, 0, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(toHostString(state, -1), "X");
  pop(state, 1);
  ASSERT_EQ(loadString(state, "error('X', 0)"), 0);
  EXPECT_EQ(protectedCall(state, 0, 0, 1), LUA_ERRRUN);
  EXPECT_EQ(toHostString(state, -1), "handled:X");
  pop(state, 1);
  ASSERT_EQ(loadString(state, "error('X', 0)"), 0);
  EXPECT_EQ(call(state, 0, 0), LUA_ERRRUN);
  EXPECT_EQ(toHostString(state, -1), "X");
  pop(state, 1);
  ASSERT_EQ(loadString(state, "return 1, 2, 3"), 0);
  EXPECT_EQ(protectedCall(state, 0, LUA_MULTRET, 0), 0);
  // The handler and the three results make four values.
  EXPECT_EQ(getTop(state), 4);
}

TEST_F(ChunkTest, CProtectedCallPassesThePointer) {
  int value = 5;
  EXPECT_EQ(cProtectedCall(
                state,
                [](lua_State* s) -> int {
                  *static_cast<int*>(lua_touserdata(s, 1)) += 1;
                  // The pointer reaches the C function as light userdata at index 1, so the change
                  // is made to the caller's own variable: 5 becomes 6.
                  return 0;
                },
                &value),
            0);
  EXPECT_EQ(value, 6);
  EXPECT_EQ(cProtectedCall(
                state, [](lua_State* s) -> int { return luaL_error(s, "inside"); }, nullptr),
            LUA_ERRRUN);
  // luaL_error adds a position only for Lua code. Here the caller is a C function, so the message
  // stays bare.
  EXPECT_EQ(toHostString(state, -1), "inside");
}

TEST_F(ChunkTest, DumpFunction) {
  ASSERT_EQ(loadString(state, "return 'dumped'"), 0);
  const std::string bytes = dumpFunction(state);
  EXPECT_TRUE(isFunction(state, -1));  // stays on top
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.substr(0, 4), "\x1bLua");
  // The dump is binary and can contain NUL bytes, so it has to be loaded with loadChunk, which
  // takes the full length.
  ASSERT_EQ(loadChunk(state, bytes, "=dump"), 0);
  ASSERT_EQ(call(state, 0, 1), 0);
  EXPECT_EQ(toHostString(state, -1), "dumped");
  getGlobal(state, "print");
  // A C function has no Lua bytecode to dump, and the result is an empty string.
  EXPECT_EQ(dumpFunction(state), "");
}

TEST_F(ChunkTest, CallFunctionResults) {
  ASSERT_EQ(luaL_dostring(state, "lib = {seven = function() return 7 end, tab = function() return {} end,"
                                 " join = function(a, b) return a .. '+' .. b end}"),
            0);
  const int top = getTop(state);
  // The requested type decides the conversion: the same Lua number 7 is read as text here and as
  // an int below.
  EXPECT_EQ(callFunction<std::string>(state, "lib.seven"), "7");
  EXPECT_EQ(callFunction<int>(state, "lib.seven"), 7);
  EXPECT_EQ(callFunction<std::string>(state, "lib.join", std::string("a"), 2), "a+2");
  try {
    callFunction<std::string>(state, "lib.tab");
    FAIL();
  } catch (const UserError& error) {
    // A table has no text form, so the result is refused by type, and the stack is still restored
    // afterwards.
    EXPECT_EQ(error.message(), "Incorrect result type (string expected, got table)");
  }
  EXPECT_EQ(getTop(state), top);
}

TEST_F(ChunkTest, CallProcedureErrors) {
  // Level 0 leaves out the position, so the caught message can be compared exactly as "boom now".
  ASSERT_EQ(luaL_dostring(state, "lib = {boom = function(x) error('boom ' .. x, 0) end,"
                                 " set = function(v) lib.value = v end}"),
            0);
  const int top = getTop(state);
  callProcedure(state, "lib.set", std::string("v1"));
  EXPECT_EQ(callFunction<std::string>(state, "string.upper", std::string("v1")), "V1");
  EXPECT_EQ(getTop(state), top);
  try {
    callProcedure(state, "lib.boom", std::string("now"));
    FAIL();
  } catch (const UserError& error) {
    EXPECT_EQ(error.message(), "boom now");
  }
  EXPECT_EQ(getTop(state), top);
  // Looking up through a missing table is a failure, not a panic.
  EXPECT_THROW(callProcedure(state, "nothere.fn"), UserError);
  EXPECT_EQ(getTop(state), top);
}

}  // namespace
}  // namespace tamblor::lua
