// The state and page functions as the player's scripts see them: registered
// by the script runs for their hook kinds, called from Lua through the
// binding, and driven through the real hook runners.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "foundation/printed_form.h"
#include "foundation/util.h"
#include "scripting/hooks.h"
#include "session/state_load_store.h"
#include "scripting/script_run.h"
#include "scripting/script_test_support.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

// The defaulted equality lets a test compare a whole list of calls in order, so a missing, extra
// or reordered fetch fails it. PrintTo is found by googletest through the argument type and makes
// a failed comparison show address and params as text.
struct FetchCall {
  std::string address;
  OptFormParams params;
  bool operator==(const FetchCall&) const = default;
  friend void PrintTo(const FetchCall& call, std::ostream* out) {
    *out << call.address << " with " << printed(call.params);
  }
};

// A script fixture whose request context holds state, a character and a page
// access that records what it was asked to fetch.
class ApiScriptTest : public testing::ScriptTest {
 protected:
  // Runs anew for each test, because googletest builds a fresh fixture every time; state changes
  // and recorded fetches do not carry over from one test to the next.
  ApiScriptTest() {
    StateSets state;
    state.session = {{"character", "Hero"}};
    // Fight values live in the day set under keys starting with "fight.", so get_state('fight',
    // 'round') finds the "2" stored here as "fight.round".
    state.day = {{"fight.round", "2"}, {"turns", "7"}};
    ref.stateHolderField = std::make_shared<StateHolder>(state);
    ConnectionType connection;
    connection.characterName = "Hero";
    ref.connectionField = connection;
    // The callback captures the fixture, so no copy of the context may be used after the fixture
    // is gone. The answer repeats the requested address both in the text and as the final address:
    // "/craft.php" gives "<html>page of /craft.php</html>" at "/craft.php".
    ref.fetchProcessedPage = [this](Ref, const Uri& address, const OptFormParams& params) {
      fetches.push_back({address.toString(), params});
      return ProcessedPage::success({"<html>page of " + address.toString() + "</html>", address});
    };
    // State files such as state/chat-Hero.state are then looked for below the temporary directory.
    // The setting is a member because it has to last for the whole test; a local would end with
    // the constructor.
    env_ = std::make_unique<testing::ScopedEnv>("TAMBLOR_DIRECTORY", dir.path() + "/");
  }

  // Runs the script text for the hook kind; the script's single result.
  std::string runFor(const std::string& kind, const std::string& script) {
    // The kind is part of the file name, so scripts of different kinds do not overwrite each
    // other, while a second run of the same kind writes its file again.
    std::string file = writeScript("test-" + kind + ".lua", script);
    ScriptRunResult result = run_lua_code(kind, file, ref, {{"params", "[]"}});
    // A failure becomes text instead of a failed assertion, so tests can match its message; the
    // prefix tells it apart from a script that returned the same words.
    if (auto* failure = std::get_if<ScriptFailure>(&result)) return "failure: " + failure->message;
    const auto& values = std::get<ScriptValues>(result);
    // An entry can be absent as well as the count wrong, so both are checked before the value is
    // dereferenced.
    if (values.size() != 1 || !values[0]) return "(not one text)";
    return *values[0];
  }

  std::vector<FetchCall> fetches;

 private:
  std::unique_ptr<testing::ScopedEnv> env_;
};

// Lists the functions of this module that the run has as globals.
const char* kListFunctions = R"(
local names = {"get_state", "set_state", "reset_fight_state", "can_read_state", "get_chat_state",
               "set_chat_state", "submit_page", "make_href", "get_player_id", "get_character_name"}
local seen = {}
for _, name in ipairs(names) do
  if rawget(_G, name) ~= nil then seen[#seen + 1] = name end
end
return table.concat(seen, ",")
)";

TEST_F(ApiScriptTest, EachHookKindGetsExactlyItsFunctions) {
  // The expected text follows the order of the names table in the script, not the order of
  // registration. Only names in that table are probed, so a newly added script function has to be
  // added there to be covered. The lookup uses rawget, which bypasses any metatable on the
  // globals.
  EXPECT_EQ(runFor("automate", kListFunctions), "get_state,set_state,can_read_state,submit_page,make_href");
  EXPECT_EQ(runFor("intercept", kListFunctions), "get_state,set_state,can_read_state,submit_page,make_href");
  EXPECT_EQ(runFor("printer", kListFunctions), "get_state,reset_fight_state,can_read_state,make_href");
  EXPECT_EQ(runFor("process", kListFunctions), "get_state,set_state,reset_fight_state,can_read_state,make_href");
  // The chat hook trades the stateset functions and submit_page for its own store and the two
  // player lookups.
  EXPECT_EQ(runFor("whenever", kListFunctions),
            "can_read_state,get_chat_state,set_chat_state,make_href,get_player_id,get_character_name");
}

TEST_F(ApiScriptTest, AChatScriptCallingGetStateFailsOnTheNilGlobal) {
  std::string result = runFor("whenever", "return get_state('day', 'turns')");
  // The message is matched in two pieces because the text between them is not fixed by this test.
  EXPECT_NE(result.find("failure: error running code ("), std::string::npos) << result;
  EXPECT_NE(result.find("attempt to call global 'get_state' (a nil value)"), std::string::npos) << result;
}

TEST_F(ApiScriptTest, FailuresReachTheScriptAsCatchableLuaErrors) {
  // Concatenating e works only if the error value is text, so this also shows that scripts receive
  // a string and not some other object.
  EXPECT_EQ(runFor("process", "local ok, e = pcall(get_state, 'request', 'x') return tostring(ok) .. ' ' .. e"),
            "false user error (cannot read stateset \"request\")");
  EXPECT_EQ(runFor("process", "local ok, e = pcall(set_state, 'character', 'x', '1') return e"),
            "user error (cannot write to stateset \"character\")");
  // A wrongly typed argument is reported in Lua's own wording, without the "user error (...)"
  // wrapper that refused statesets get.
  EXPECT_EQ(runFor("process", "local ok, e = pcall(get_state, nil, 'x') return e"),
            "bad argument #1 to '?' (string expected, got nil)");
  // 5 + 2 reaches the function as the number 7 and is looked up as key "7". The day set has no
  // such key, and a missing key reads as empty text, hence nothing after the slash.
  EXPECT_EQ(runFor("process", "return get_state('fight', 'round') .. '/' .. get_state('day', 5 + 2)"), "2/")
      << "a number argument is taken as its text";
  // The raw functions print their failures on the console as well.
  console.clear();
  // make_href refuses a path that already carries a query; parameters belong in its table
  // argument.
  EXPECT_EQ(runFor("process", "local ok, e = pcall(make_href, '/a.php?x=1') return e"),
            "user error (make_href error: unknown url /a.php?x=1)");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"lua error: user error (make_href error: unknown url /a.php?x=1)"});
}

TEST_F(ApiScriptTest, ScriptsSeeYesOrNoForTheState) {
  EXPECT_EQ(runFor("whenever", "return can_read_state()"), "yes");
  // The holder is emptied in place, so the runs below see the missing state through the same
  // context.
  ref.stateHolder().set(std::nullopt);
  EXPECT_EQ(runFor("whenever", "return can_read_state()"), "no");
  // The stateset name is invalid too, yet the message is about the missing state: availability is
  // checked before the name.
  EXPECT_EQ(runFor("printer", "local ok, e = pcall(get_state, 'nonsense', 'k') return e"),
            "user error (Error: Trying to get state \"k\" before state is available.)");
}

TEST_F(ApiScriptTest, SetAndResetChangeTheRequestsStatesets) {
  // A value written as fight/monster is read back as day/"fight.monster", showing that both names
  // lead to the same entry.
  EXPECT_EQ(runFor("process",
                   "set_state('fight', 'monster', 'goblin') set_state('session', 'note', 'x')\n"
                   "set_state('day', 'turns', '')\n"
                   "return get_state('day', 'fight.monster')"),
            "goblin");
  // A second run of another kind sees what the first one wrote, because both use the state holder
  // of the same context. After the reset the monster reads as empty text, while the session note
  // stays.
  EXPECT_EQ(runFor("printer", "reset_fight_state() return get_state('fight', 'monster') .. '|' .. "
                              "get_state('session', 'note')"),
            "|x");
  // The day set is expected to be empty: the reset takes the fight entries, and "turns", written
  // as empty text, must not linger as an entry with an empty value.
  StateSets expected;
  expected.session = {{"character", "Hero"}, {"note", "x"}};
  EXPECT_EQ(ref.stateHolder().get(), expected);
}

TEST_F(ApiScriptTest, TheChatHookKeepsItsOwnStore) {
  EXPECT_EQ(runFor("whenever", "set_chat_state('last', '12') return get_chat_state('last')"), "12");
  // This is a new script run, so "12" has to come from the store and not from a Lua variable of
  // the first run.
  EXPECT_EQ(runFor("whenever", "return get_character_name() .. ':' .. get_chat_state('last')"), "Hero:12");
  EXPECT_EQ(testing::readFileText(dir.file("state/chat-Hero.state")), "fromList [(\"last\",\"12\")]\n");
}

TEST_F(ApiScriptTest, MakeHrefInEveryHook) {
  for (const std::string kind : {"automate", "intercept", "printer", "process", "whenever"}) {
    EXPECT_EQ(runFor(kind, "return make_href('/inventory.php', {{key='which', value='3'}})"),
              "/inventory.php?which=3")
        << kind;
  }
}

// ---------------------------------------------------------------- through the hook runners

// One page request after another, as the request handler serves them: a
// fresh context whose state is loaded from the state files, the hook, and the
// state stored again at the end of the request.
class PageRequestsTest : public ApiScriptTest {
 protected:
  // The session file is named after the hash of the cookie's value alone, without "PHPSESSID=".
  // Its character and ascension number give the name of the ascension file the test reads later:
  // "Hero" and "3" make ascension-Hero-3.state.
  PageRequestsTest() {
    std::filesystem::create_directories(dir.file("state"));
    testing::writeFileText(dir.file("state/session-" + md5Hex("0123abcd") + ".state"),
                           "fromList [(\"ascension number\",\"3\"),(\"character\",\"Hero\"),(\"day\",\"2\")]\n");
  }

  // A request's context with its state loaded as the context builder loads it.
  RefType loadedRequest() {
    // The connection is filled in before loadState runs, since the cookie in it decides which
    // session file belongs to the request.
    RefType request;
    request.logChannel = channel;
    ConnectionType connection;
    connection.cookie = "PHPSESSID=0123abcd";
    connection.characterName = "Hero";
    request.connectionField = connection;
    // The second callback only counts the database actions handed to it and runs none of them.
    request.sessionDataField = std::make_shared<SessionDataType>(makeSessionData(
        [](Ref, DatabaseAction) {}, [this](Ref, DatabaseAction) { ++queuedDatabaseActions; }));
    request.stateHolderField = std::make_shared<StateHolder>();
    request.stateHolder().set(loadState(request));
    return request;
  }

  int queuedDatabaseActions = 0;
};

TEST_F(PageRequestsTest, ProcessCountsPagesAndThePrinterShowsTheCount) {
  // Scripts may read the "character" stateset but not write it, so the count
  // is kept in the "ascension" stateset; the process script checks both.
  writeScript("process-page.lua", R"(
local count = tonumber(get_state("ascension", "pages seen")) or 0
set_state("ascension", "pages seen", tostring(count + 1))
local ok, message = pcall(set_state, "character", "pages seen", "1")
if ok then error("the character stateset took a write") end
return text
)");
  writeScript("printer.lua", R"(
return text .. "<!-- pages seen: " .. get_state("ascension", "pages seen") .. " -->"
)");
  const Uri page = mkUri("/main.php");
  // Each round starts from a new context, so the count survives only through the files. In the
  // first round the value is missing, tonumber yields nil and the script starts from 0; three
  // rounds store 1, 2 and 3.
  for (int i = 0; i < 3; ++i) {
    RefType request = loadedRequest();
    // The unchanged page also proves the refused write: had set_state accepted the character
    // stateset, the script would have raised an error.
    EXPECT_EQ(testing::hookOutcome(runProcessHook(request, page, page, "<html>main</html>", {})), "<html>main</html>");
    storeState(request);
  }
  EXPECT_EQ(testing::readFileText(dir.file("state/ascension-Hero-3.state")),
            "fromList [(\"pages seen\",\"3\")]\n");

  RefType request = loadedRequest();
  EXPECT_EQ(testing::hookOutcome(runPrinterHook(request, page, page, "<html>main</html>", {})),
            "<html>main</html><!-- pages seen: 3 -->");
  EXPECT_TRUE(request.stateHolder().get()->character.empty());
  // Only the presence of queued work is checked, so the test does not depend on how many actions a
  // request causes.
  EXPECT_GT(queuedDatabaseActions, 0);
}

TEST_F(ApiScriptTest, AutomateFetchesAGamePageWithSubmitPage) {
  writeScript("automate.lua", R"(
local inventory, from = submit_page("GET", "/inventory.php", {{key = "which", value = "3"}})
local posted = submit_page("POST", "/craft.php", {{key = "mode", value = "cook"}, {key = "qty", value = "2"}})
return inventory .. " from " .. from .. "; " .. posted
)");
  const Uri page = mkUri("/main.php");
  // The first call keeps both results, page and address; the second keeps just the page, since Lua
  // drops results without a variable.
  EXPECT_EQ(testing::hookOutcome(runAutomateHook(printParams, ref, page, page, "tamblor login redirect", {})),
            "<html>page of /inventory.php?which=3</html> from /inventory.php?which=3; "
            "<html>page of /craft.php</html>");
  // GET parameters end up in the address and leave the form absent, while POST parameters stay out
  // of the address and travel as the form.
  EXPECT_EQ(fetches, (std::vector<FetchCall>{{"/inventory.php?which=3", std::nullopt},
                                             {"/craft.php", FormParams{{"mode", "cook"}, {"qty", "2"}}}}));
}

TEST_F(ApiScriptTest, InterceptCanFetchAndReturnTheAddress) {
  // The script takes method and path from the globals the hook sets, here "GET" and
  // "/account.php". Its second result becomes the address text of the intercept result.
  writeScript("intercept.lua", R"(
local page, from = submit_page(request_type, requestpath)
return page, from
)");
  auto result = runInterceptHook(printParams, ref, mkUri("/account.php"), {}, "GET");
  // An assertion that stops the test is needed here, because std::get below would throw if the
  // result held another alternative.
  ASSERT_TRUE(std::holds_alternative<InterceptResult>(result)) << testing::hookOutcome(result);
  EXPECT_EQ(std::get<InterceptResult>(result).text, "<html>page of /account.php</html>");
  EXPECT_EQ(std::get<InterceptResult>(result).addressText, "/account.php");
}

}  // namespace
}  // namespace tamblor
