// The five hook runners: the script each runs, the globals it sets and how it
// judges the returned values.
#include "scripting/hooks.h"

#include <gtest/gtest.h>

#include <system_error>

#include "foundation/errors.h"
#include "scripting/lua/script_limits.h"
#include "support/temp_dir.h"
#include "script_test_support.h"

namespace tamblor {
namespace {

using testing::ScriptTest;

// Runs short Lua scripts through the process, printer, chat, automate and intercept hooks and
// checks the globals they see and how their return values are judged. The hooks read their script
// from a file, so the file has to be written before the run; runPage and runIntercept do both. Two
// tables give the page hooks a common signature, one taking the page as a string and one as a
// LentPage, so a single loop covers them. success and failure unwrap the result; on the wrong
// outcome they record a test failure and return an empty value, so the loop goes on.
template <typename T>
T success(const HookResult<T>& result) {
  if (const auto* failure = std::get_if<ScriptFailure>(&result)) {
    ADD_FAILURE() << "hook failed: " << failure->message;
    return T{};
  }
  return std::get<T>(result);
}

// Returns a copy, because callers pass the result of a hook run directly and that temporary is
// gone after the statement.
template <typename T>
ScriptFailure failure(const HookResult<T>& result) {
  if (const auto* found = std::get_if<ScriptFailure>(&result)) return *found;
  ADD_FAILURE() << "hook did not fail";
  return {};
}

// One of the four page hooks, run with fixed addresses and parameters.
struct PageHook {
  // The name used in the hook's message, "Lua <word> call error", and in the output of a failing
  // case.
  const char* word;
  const char* file;
  std::function<HookResult<std::string>(Ref, const Uri&, const Uri&, const std::string&, const FormParams&)> run;
};

const PageHook pageHooks[] = {
    {"process", "process-page.lua", &runProcessHook},
    {"printer", "printer.lua", &runPrinterHook},
    {"chat", "chat.lua", &runChatHook},
    {"automate", "automate.lua",
     [](Ref ref, const Uri& request, const Uri& page, const std::string& text, const FormParams& params) {
       // Automate takes the function that prints the parameters as an extra first argument; fixing
       // it to printParams gives it the signature of the others.
       return runAutomateHook(&printParams, ref, request, page, text, params);
     }},
};

// The page hooks that may take a lent page over.
struct LendingHook {
  const char* word;
  const char* file;
  // The page goes in as a LentPage around the caller's own string, which the hook may empty, and
  // not as a constant text.
  std::function<HookResult<std::string>(Ref, const Uri&, const Uri&, LentPage, const FormParams&)> run;
};

const LendingHook lendingHooks[] = {
    {"printer", "printer.lua",
     [](Ref ref, const Uri& request, const Uri& page, LentPage text, const FormParams& params) {
       return runPrinterHook(ref, request, page, text, params);
     }},
    {"chat", "chat.lua",
     [](Ref ref, const Uri& request, const Uri& page, LentPage text, const FormParams& params) {
       return runChatHook(ref, request, page, text, params);
     }},
    {"automate", "automate.lua",
     [](Ref ref, const Uri& request, const Uri& page, LentPage text, const FormParams& params) {
       return runAutomateHook(&printParams, ref, request, page, text, params);
     }},
};

class HooksTest : public ScriptTest {
 protected:
  // PageHooksSetTheirGlobals spells out these addresses and the parameter a=1, so a change here
  // has to be made there too.
  HookResult<std::string> runPage(const PageHook& hook, const std::string& code, const std::string& text = "page") {
    writeScript(hook.file, code);
    return hook.run(ref, mkUri("/fight.php?action=attack"), mkUri("/main.php"), text, {{"a", "1"}});
  }
  HookResult<InterceptResult> runIntercept(const std::string& code, const FormParams& params = {},
                                           const std::string& type = "GET") {
    writeScript("intercept.lua", code);
    return runInterceptHook(&printParams, ref, mkUri("/inventory.php?which=2"), params, type);
  }
};

TEST_F(HooksTest, PageHooksJudgeTheirReturnValues) {
  struct Case {
    const char* code;
    std::optional<std::string> result;  // absent: the call error with these printed values
    // Looked at only when result is absent.
    const char* printedValues;
  };
  // A hook accepts exactly one value that is a text or a number; 17 comes back as "17". A table
  // prints as Nothing, just like nil. The values are counted with their nils, so 'a', nil is a
  // list of two and fails, although its first value alone would do.
  const Case cases[] = {
      {"return 'done'", "done", ""},
      {"return 17", "17", ""},
      {"return", std::nullopt, "[]"},
      {"return nil", std::nullopt, "[Nothing]"},
      {"return {}", std::nullopt, "[Nothing]"},
      {"return 'a', 'b'", std::nullopt, "[Just \"a\",Just \"b\"]"},
      {"return 'a', nil", std::nullopt, "[Just \"a\",Nothing]"},
      {"return 'q\"uote'", "q\"uote", ""},
      {"return 'x\"', 1", std::nullopt, "[Just \"x\\\"\",Just \"1\"]"},
  };
  for (const PageHook& hook : pageHooks) {
    for (const Case& c : cases) {
      HookResult<std::string> result = runPage(hook, c.code);
      if (c.result) {
        EXPECT_EQ(success(result), *c.result) << hook.word << ": " << c.code;
      } else {
        // The script itself ended normally and only its values were refused, so the traceback is
        // empty.
        EXPECT_EQ(failure(result),
                  (ScriptFailure{std::string("Lua ") + hook.word + " call error, return values = " + c.printedValues,
                                 ""}))
            << c.code;
      }
    }
  }
}

TEST_F(HooksTest, PageHooksSetTheirGlobals) {
  // table.concat raises an error on a nil element, so a global that was not set would fail the
  // run. That is why request_type, which page hooks do not set, goes in through type(). A query
  // includes its question mark, and is empty when the address has none.
  const char* code =
      "return table.concat({path, query, params, requestpath, requestquery, text, type(request_type)}, '|')";
  for (const PageHook& hook : pageHooks) {
    EXPECT_EQ(success(runPage(hook, code, "<html>\"x\"</html>")),
              "/main.php||[(\"a\",\"1\")]|/fight.php|?action=attack|<html>\"x\"</html>|nil")
        << hook.word;
  }
}

TEST_F(HooksTest, PageHooksRunTheirOwnScriptAndKind) {
  for (const PageHook& hook : pageHooks) {
    // Level 0 keeps Lua from putting the script position in front of the message, so the text can
    // be compared exactly. It contains the hook's own file name, which shows which script ran.
    writeScript(hook.file, "error('in " + std::string(hook.file) + "', 0)");
    ScriptFailure result = failure(hook.run(ref, mkUri("/a.php"), mkUri("/b.php"), "", {}));
    EXPECT_EQ(result.message,
              "error running code (scripts/" + std::string(hook.file) + "):\nin " + std::string(hook.file));
    // An error raised inside the script does come with a traceback, unlike refused return values.
    EXPECT_FALSE(result.traceback.empty());
  }
}

// A lent page that the script returns unchanged becomes the result itself
// (the caller's string is taken over); any other outcome leaves it the
// caller's, with the result the script's own.
TEST_F(HooksTest, ALentPageIsTakenOverOnlyWhenReturnedUnchanged) {
  // One repeated letter, so that text:sub(2) .. 'p' in the cases below drops one p, adds one, and
  // gives the same 100000 characters again.
  const std::string page(100000, 'p');
  struct Case {
    const char* code;
    std::optional<std::string> result;  // absent: the hook fails
    bool takenOver;
  };
  const Case cases[] = {
      {"return text", page, true},
      {"local t = text return t", page, true},
      // Lua keeps one string per text: an equal text made anew is the page's.
      {"return text .. ''", page, true},
      {"return text:sub(2) .. 'p'", page, true},
      {"return string.upper(text)", std::string(100000, 'P'), false},
      // The global's string dropped and collected: a new string of the same
      // length is the script's, whatever address it gets.
      {"local n = #text text = nil collectgarbage() collectgarbage() return string.rep('q', n)",
       std::string(100000, 'q'), false},
      {"return text, 1", std::nullopt, false},
      {"return 1, text", std::nullopt, false},
      {"error('no')", std::nullopt, false},
      // The run ends fine, its finalizer does not: the run fails.
      {"local p = newproxy(true) getmetatable(p).__gc = function() while true do end end return text",
       std::nullopt, false},
  };
  // The last case has a finalizer that loops forever, and only the script time limit ends it. The
  // setting lasts until the end of this test.
  testing::ScopedEnv time(lua::kScriptTimeLimitSetting, "200");
  for (const LendingHook& hook : lendingHooks) {
    for (const Case& c : cases) {
      writeScript(hook.file, c.code);
      // A new copy for each case, since a page that was taken over is left empty.
      std::string lent = page;
      HookResult<std::string> result = hook.run(ref, mkUri("/a.php"), mkUri("/b.php"), LentPage{lent}, {});
      if (c.result) {
        EXPECT_EQ(success(result), *c.result) << hook.word << ": " << c.code;
      } else {
        EXPECT_TRUE(std::holds_alternative<ScriptFailure>(result)) << hook.word << ": " << c.code;
      }
      // Checked for failed runs as well: whenever the page was not taken over, the caller must
      // still have it in full.
      EXPECT_EQ(lent, c.takenOver ? std::string() : page) << hook.word << ": " << c.code;
    }
  }
}

TEST_F(HooksTest, MissingScriptIsThrown) {
  // Calls the hook without writing a script. An error inside a script comes back as a
  // ScriptFailure value, but a script file that is not there is an exception, which callers have
  // to handle separately.
  EXPECT_THROW(runPrinterHook(ref, mkUri("/a.php"), mkUri("/a.php"), "", {}), std::system_error);
}

TEST_F(HooksTest, AutomateUsesTheGivenParameterPrinting) {
  writeScript("automate.lua", "return params .. ' ' .. text");
  // Uses nothing but the number of parameters, so "custom 2" can only come from this function and
  // not from printParams.
  auto printing = [](const FormParams& params) { return "custom " + std::to_string(params.size()); };
  EXPECT_EQ(success(runAutomateHook(printing, ref, mkUri("/login.php"), mkUri("/main.php"),
                                    "tamblor login redirect", {{"a", "1"}, {"b", "2"}})),
            "custom 2 tamblor login redirect");
}

TEST_F(HooksTest, InterceptGlobalsAndJudgement) {
  // Intercept runs before there is a page, so path, query and text are nil and go through type()
  // to keep table.concat from failing. The joined globals are the first of the two returned texts,
  // hence .text.
  EXPECT_EQ(success(runIntercept("return table.concat({requestpath, requestquery, params, request_type,"
                                 " type(path), type(query), type(text)}, '|'), '/main.php'",
                                 {{"pwd", "x y"}}, "POST"))
                .text,
            "/inventory.php|?which=2|[(\"pwd\",\"x y\")]|POST|nil|nil|nil");

  const InterceptResult pair = success(runIntercept("return 'x', '/main.php'"));
  EXPECT_EQ(pair, (InterceptResult{"x", "/main.php"}));
  EXPECT_EQ(pair.address(), mkUri("/main.php"));

  // Intercept needs exactly two texts: one value, a nil as the second, or a third value is refused
  // with the full list in the message.
  EXPECT_EQ(failure(runIntercept("return 'only one'")),
            (ScriptFailure{"Lua intercept call error, return values = [Just \"only one\"]", ""}));
  EXPECT_EQ(failure(runIntercept("return 'x', nil")),
            (ScriptFailure{"Lua intercept call error, return values = [Just \"x\",Nothing]", ""}));
  EXPECT_EQ(failure(runIntercept("return 'a', 'b', 'c'")),
            (ScriptFailure{"Lua intercept call error, return values = [Just \"a\",Just \"b\",Just \"c\"]", ""}));
}

TEST_F(HooksTest, InterceptAddressIsReadOnlyWhenAskedFor) {
  // The bracket is never closed, so this is no valid address. The hook still succeeds and keeps
  // the text; the error comes only when address() parses it, so a caller has to expect it there.
  const InterceptResult pair = success(runIntercept("return 'x', 'http://[bad'"));
  EXPECT_EQ(pair.addressText, "http://[bad");
  EXPECT_THROW(pair.address(), UserError);
}

TEST(HookFormsTest, QueryTextAndPrintedForms) {
  // The question mark belongs to the query text, so an address ending in a bare "?" gives "?" and
  // can be told from one without a query.
  EXPECT_EQ(scriptQueryText(mkUri("/main.php")), "");
  EXPECT_EQ(scriptQueryText(mkUri("/main.php?a=1")), "?a=1");
  EXPECT_EQ(scriptQueryText(mkUri("/main.php?")), "?");
  EXPECT_EQ(printParams({}), "[]");
  EXPECT_EQ(printParams({{"a", "1"}, {"b\\", "x \"y\"\n"}}), "[(\"a\",\"1\"),(\"b\\\\\",\"x \\\"y\\\"\\n\")]");
  EXPECT_EQ(printedScriptValues({}), "[]");
  EXPECT_EQ(printedScriptValues({std::string("a"), std::nullopt}), "[Just \"a\",Nothing]");
}

}  // namespace
}  // namespace tamblor
