// submit_page, get_player_id and get_character_name over a stub request
// context that records what it was asked to fetch and answers from a table.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/logging.h"
#include "lua_stack_test_support.h"
#include "scripting/api/page_functions.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

// An absent form and an empty one are different values here, so a test can tell a fetch without a
// form from one that posts no fields.
struct FetchCall {
  std::string address;  // the requested address as text
  OptFormParams params;
  bool operator==(const FetchCall&) const = default;
  friend void PrintTo(const FetchCall& call, std::ostream* out) {
    *out << call.address << " with " << printed(call.params);
  }
};

// A request context whose fetch operations record each call. The processed
// fetch answers with `processedAnswer`; the raw fetch answers the page text
// of `rawAnswers` for the requested path, at the requested address.
class StubContext {
 public:
  // The callbacks below capture this object, so it must stay where it was built: in a copy, ref
  // would still record into the original.
  StubContext() {
    ref.logChannel = std::make_shared<LogChannel>();
    // The holder starts without a state. Tests that need a form hash from the session set one; the
    // others exercise the case without state.
    ref.stateHolderField = std::make_shared<StateHolder>();
    ref.connectionField = ConnectionType{};
    ref.fetchProcessedPage = [this](Ref, const Uri& address, const OptFormParams& params) {
      processedCalls.push_back({address.toString(), params});
      // The call is recorded before the failure is raised, so a test can still see that a fetch
      // was attempted.
      if (processedFailure) std::rethrow_exception(processedFailure);
      return processedAnswer;
    };
    ref.fetchRawPage = [this](Ref, const Uri& address, const OptFormParams& params) {
      rawCalls.push_back({address.toString(), params});
      // Only the path is compared, so an entry matches whatever query the address carries; the
      // first matching entry answers.
      for (const auto& [path, text] : rawAnswers) {
        if (path == address.path) return PageResult{text, rawFinal.value_or(address)};
      }
      // An unlisted path gets a harmless page instead of a failure, so tests have to check the
      // recorded calls to notice a wrong address.
      return PageResult{"unexpected page", address};
    };
  }

  RefType ref;
  std::vector<FetchCall> processedCalls;
  std::vector<FetchCall> rawCalls;
  ProcessedPage processedAnswer = ProcessedPage::success({"page text", mkUri("/final.php")});
  std::exception_ptr processedFailure;
  std::vector<std::pair<std::string, std::string>> rawAnswers;
  std::optional<Uri> rawFinal;  // where the raw answers end; the requested address when absent
};

class SubmitPageTest : public testing::LuaStackTest {
 protected:
  // The log directory is a process-wide setting, so its previous value is kept and put back in
  // TearDown; otherwise later tests would write into a directory that no longer exists.
  void SetUp() override {
    LuaStackTest::SetUp();
    previousLogDirectory_ = setTextLogDirectory(logDir_.path());
  }
  void TearDown() override {
    LuaStackTest::TearDown();
    setTextLogDirectory(previousLogDirectory_);
  }

  // The two results of a successful call.
  std::pair<std::string, std::string> submit(const std::string& chunk) {
    // The chunk's return values become the call's arguments on the stack. The function adds its
    // two results and leaves the arguments in place: for "return 'GET', '/a.php'" the height goes
    // from 2 to 4.
    arguments(chunk);
    int top = lua_gettop(state_);
    EXPECT_EQ(submitPageFunction(stub_.ref, state_), 2);
    EXPECT_EQ(lua_gettop(state_), top + 2);
    return {lua_tostring(state_, -2), lua_tostring(state_, -1)};
  }

  std::string failure(const std::string& chunk) {
    arguments(chunk);
    // The function is called directly and not through Lua, so its failures arrive here as C++
    // exceptions.
    try {
      submitPageFunction(stub_.ref, state_);
    } catch (const std::exception& error) {
      return error.what();
    }
    // Gives an unexpected success a text that matches none of the expected messages.
    return "(no failure)";
  }

  // The lines written to the script log so far.
  std::string luaLog() {
    // Log lines wait in the channel's queue, so they must be drained before the file is read.
    drainLogQueue(*stub_.ref.logChannel);
    try {
      return testing::readFileText(textLogPath("lua-log.txt"));
    } catch (const std::exception&) {
      // A log file that cannot be read counts as an empty log, so a test then fails on its own
      // expectation and shows the text.
      return "";
    }
  }

  StubContext stub_;
  testing::TempDir logDir_;
  std::string previousLogDirectory_;
  testing::ConsoleCapture console_;
};

TEST_F(SubmitPageTest, GetWithoutParamsFetchesThePath) {
  auto [text, final] = submit("return 'GET', '/inventory.php'");
  EXPECT_EQ(text, "page text");
  // The stub always ends at "/final.php", so this shows that the script gets the address of the
  // answer and not the one it asked for.
  EXPECT_EQ(final, "/final.php");
  EXPECT_EQ(stub_.processedCalls, (std::vector<FetchCall>{{"/inventory.php", std::nullopt}}));
}

TEST_F(SubmitPageTest, GetWithParamsFetchesTheEncodedQuery) {
  // The value "a b&[c]#" contains characters that would otherwise split or cut off the query: the
  // space becomes "+", "&" becomes "%26", the brackets "%5B" and "%5D", and "#" becomes "%23".
  submit("return 'GET', '/inventory.php', {{key='which', value='3'}, {key='q', value='a b&[c]#'}}");
  EXPECT_EQ(stub_.processedCalls,
            (std::vector<FetchCall>{{"/inventory.php?which=3&q=a+b%26%5Bc%5D%23", std::nullopt}}));
}

TEST_F(SubmitPageTest, ANilThirdArgumentMeansNoParams) {
  submit("return 'GET', '/a.php', nil");
  EXPECT_EQ(stub_.processedCalls, (std::vector<FetchCall>{{"/a.php", std::nullopt}}));
}

TEST_F(SubmitPageTest, AnAbsoluteAddressFetchesOnlyItsPathFromTheSessionsServer) {
  // Host and port are dropped for both methods, so a script cannot direct the fetch to another
  // server by naming one.
  submit("return 'GET', 'http://elsewhere.example:81/a.php'");
  submit("return 'POST', 'http://elsewhere.example:81/b.php', {{key='k', value='v'}}");
  EXPECT_EQ(stub_.processedCalls,
            (std::vector<FetchCall>{{"/a.php", std::nullopt}, {"/b.php", FormParams{{"k", "v"}}}}));
}

TEST_F(SubmitPageTest, PostSendsTheParamsAsTheForm) {
  auto [text, final] = submit("return 'POST', '/craft.php', {{key='mode', value='cook'}, {key='a', value='x y'}}");
  EXPECT_EQ(text, "page text");
  EXPECT_EQ(stub_.processedCalls,
            (std::vector<FetchCall>{{"/craft.php", FormParams{{"mode", "cook"}, {"a", "x y"}}}}));
}

TEST_F(SubmitPageTest, AFailurePageComesBackPreformatted) {
  // The text is wrapped in a pre element without escaping the markup inside it, and the final
  // address keeps its query.
  stub_.processedAnswer = ProcessedPage::failure({"<b>broken</b>", mkUri("/main.php?x=1")});
  auto [text, final] = submit("return 'GET', '/main.php'");
  EXPECT_EQ(text, "<pre><b>broken</b></pre>");
  EXPECT_EQ(final, "/main.php?x=1");
}

TEST_F(SubmitPageTest, PageAccessFailuresPassThroughWithTheirOwnText) {
  stub_.processedFailure = std::make_exception_ptr(NotLoggedInException());
  // The text arrives bare, without the "user error (...)" wrapper that submit_page's own argument
  // failures carry.
  EXPECT_EQ(failure("return 'GET', '/main.php'"), "Not logged in");
}

// The first field is a Lua chunk whose return values are the arguments, so "return" alone stands
// for a call without arguments.
struct FailureCase {
  std::string arguments;
  std::string message;
};

// Combines the stub and log setup of the base fixture with the parameter interface, so each case
// runs with its own stub.
class SubmitPageFailureTest : public SubmitPageTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SubmitPageFailureTest, FailsWithoutFetching) {
  EXPECT_EQ(failure(GetParam().arguments), "user error (" + GetParam().message + ")");
  // A refusal has to come before the fetch, because a page request may already have changed
  // something in the game.
  EXPECT_TRUE(stub_.processedCalls.empty());
}

// The cases follow the stages of a call: argument count, argument kinds, the param table, the
// address, the method, and the form that POST requires. An omitted third argument and an explicit
// nil count as the same missing form. Methods are case-sensitive, so "get" is refused, and a path
// with a space is shown in quotes.
INSTANTIATE_TEST_SUITE_P(
    Messages, SubmitPageFailureTest,
    ::testing::Values(
        FailureCase{"return", "Not enough parameters to submit_page"},
        FailureCase{"return 'GET'", "Not enough parameters to submit_page"},
        FailureCase{"return 'GET', nil", "Wrong parameters to submit_page"},
        FailureCase{"return {}, '/a.php'", "Wrong parameters to submit_page"},
        FailureCase{"return 'GET', '/a.php', 'x=1'", "submit_page parameter 3 is not a table"},
        FailureCase{"return 'GET', '/a.php', {{key='a', value=1}}",
                    "Table keys/values are not strings: (TSTRING,TNUMBER)"},
        FailureCase{"return 'GET', '/a.php', {{value='1'}}", "key or value missing from param table"},
        FailureCase{"return 'GET', '/a.php?x=1'", "submit_page error: unknown url /a.php?x=1"},
        FailureCase{"return 'GET', 'a.php'", "submit_page error: unknown url a.php"},
        FailureCase{"return 'GET', '/a b'", "submit_page error: unknown url \"/a b\""},
        FailureCase{"return 'get', '/a.php'", "submit_page error: unknown method \"get\", should be GET or POST"},
        FailureCase{"return 'PUT', '/a.php', {}", "submit_page error: unknown method \"PUT\", should be GET or POST"},
        FailureCase{"return 'POST', '/a.php'", "submit_page error: parameters Nothing not recognized."},
        FailureCase{"return 'POST', '/a.php', nil", "submit_page error: parameters Nothing not recognized."}));

TEST_F(SubmitPageTest, LogsTheCallWithTheFormHashMasked) {
  // The hash appears both in the params and in the final address, so the test covers the request
  // as well as the answer.
  stub_.processedAnswer = ProcessedPage::success({"ok", mkUri("/inv.php?pwd=0f3e9a&which=2")});
  auto [text, final] = submit("return 'GET', '/inv.php', {{key='pwd', value='0f3e9a'}, {key='which', value='2'}}");
  EXPECT_EQ(final, "/inv.php?pwd=0f3e9a&which=2") << "the script gets the address unchanged";
  std::string log = luaLog();
  EXPECT_NE(log.find("ms] > submit_page_func\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ms] submit_page\n"), std::string::npos) << log;
  // Only the value of pwd is replaced by "..."; the other parameters stay readable in the log.
  EXPECT_NE(log.find("ms] < submit_page_func /inv.php?pwd=...&which=2\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("0f3e9a"), std::string::npos) << log;
}

TEST_F(SubmitPageTest, AFailedCallLogsOnlyItsStart) {
  failure("return 'get', '/a.php'");
  std::string log = luaLog();
  EXPECT_NE(log.find("> submit_page_func"), std::string::npos) << log;
  // The inner "submit_page" timing line is missing too, so the refusal happens before the timed
  // fetch.
  EXPECT_EQ(log.find("ms] submit_page\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("< submit_page_func"), std::string::npos) << log;
}

// ---------------------------------------------------------------- get_player_id

std::string playerLinks(int count) {
  std::string page = "<html>";
  for (int i = 0; i < count; ++i) {
    page += "<a target=mainpane href=\"showplayer.php?who=" + std::to_string(1234567 + i) + "\">Someone</a>";
  }
  return page + "</html>";
}

class PlayerIdTest : public ::testing::TestWithParam<std::pair<int, std::string>> {};

TEST_P(PlayerIdTest, AnswersTheOnlyLinkedPlayer) {
  StubContext stub;
  StateSets state;
  state.session = {{"pwd", "0f3e"}};
  stub.ref.stateHolder().set(state);
  stub.rawAnswers = {{"/submitnewchat.php", playerLinks(GetParam().first)}};
  EXPECT_EQ(getPlayerIdForScript(stub.ref, "Some One"), GetParam().second);
  ASSERT_EQ(stub.rawCalls.size(), 1u);
  // The query carries the form hash from the session state, and the spaces in the name become "+":
  // "Some One" turns into "/whois+Some+One".
  EXPECT_EQ(stub.rawCalls[0].address, "/submitnewchat.php?pwd=0f3e&graf=/whois+Some+One");
}

// Exactly one link gives its number; no link and several links both give "-1", since neither names
// a single player.
INSTANTIATE_TEST_SUITE_P(Links, PlayerIdTest,
                         ::testing::Values(std::pair<int, std::string>{1, "1234567"},
                                           std::pair<int, std::string>{0, "-1"},
                                           std::pair<int, std::string>{2, "-1"}));

TEST(PlayerIdFailureTest, TheFormHashNeverShowsInTheFailureOrOnTheConsole) {
  testing::ConsoleCapture console;
  StubContext stub;
  StateSets state;
  state.session = {{"pwd", "0f3e9a"}};
  stub.ref.stateHolder().set(state);
  stub.rawAnswers = {{"/submitnewchat.php", playerLinks(1)}};
  // Ending on another path than the requested one triggers the mismatch failure. This address
  // carries the hash as well, so both the requested and the final address must be masked.
  stub.rawFinal = mkUri("/main.php?pwd=0f3e9a");
  std::string text;
  try {
    getPlayerIdForScript(stub.ref, "x");
  } catch (const UrlMismatchException& error) {
    text = error.what();
  }
  EXPECT_NE(text.find("Error loading URL: /submitnewchat.php?pwd=...&graf="), std::string::npos) << text;
  EXPECT_EQ(text.find("0f3e9a"), std::string::npos) << text;
  EXPECT_EQ(console.text().find("0f3e9a"), std::string::npos) << console.text();
  // Without console output the check above would pass trivially, so this makes sure that something
  // was printed.
  EXPECT_FALSE(console.lines().empty());
}

TEST(PlayerIdTest, NumbersBeyond64BitsAreAnsweredAsTheGameWritesThem) {
  StubContext stub;
  StateSets state;
  state.session = {{"pwd", "0f3e"}};
  stub.ref.stateHolder().set(state);
  // This number exceeds the largest unsigned 64-bit value, 18446744073709551615, so it has to be
  // carried as text or a big integer to come back unchanged.
  stub.rawAnswers = {{"/submitnewchat.php", "<a target=mainpane href=\"showplayer.php?who=98765432109876543210\">"}};
  EXPECT_EQ(getPlayerIdForScript(stub.ref, "x"), "98765432109876543210");
}

TEST(PlayerIdWithoutStateTest, TakesTheFormHashFromTheCharacterPane) {
  // The chat hook has no loaded state.
  StubContext stub;
  // With no state to take the hash from, the lookup first fetches the character pane and uses its
  // pwdhash value, "abc123", in the chat request. That makes two raw calls in this order.
  stub.rawAnswers = {{"/charpane.php", "<script>var pwdhash = \"abc123\";</script>"},
                     {"/submitnewchat.php", playerLinks(1)}};
  EXPECT_EQ(getPlayerIdForScript(stub.ref, "x"), "1234567");
  // Stops the test if the count is wrong, because the next line reads the second element.
  ASSERT_EQ(stub.rawCalls.size(), 2u);
  EXPECT_EQ(stub.rawCalls[1].address, "/submitnewchat.php?pwd=abc123&graf=/whois+x");
}

TEST(CharacterNameTest, IsTheNameRecordedForTheSession) {
  StubContext stub;
  stub.ref.connectionField->characterName = "Hero Person";
  EXPECT_EQ(getCharacterNameForScript(stub.ref), "Hero Person");
  // A session without a recorded name is an error for the script, not an empty text.
  stub.ref.connectionField->characterName.reset();
  EXPECT_THROW(getCharacterNameForScript(stub.ref), UserError);
}

}  // namespace
}  // namespace tamblor
