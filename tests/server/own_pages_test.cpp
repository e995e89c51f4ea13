/*
 * Runs tamblor's own pages through the request handler: loading and storing settings, setting
 * state values, the automation entry and the logout that stores settings on the way. Requests use
 * the fixture's context, scripts and fake settings storage. The results are read back from state
 * files, queued store actions, the debug log and the requests the fake game received. Tests for
 * refusals therefore look for the absence of such traces and not just at the answer.
 */
#include "server/own_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "server/responses.h"
#include "session/state_access.h"
#include "session/state_files.h"
#include "settings_fixtures.h"
#include "support/console_capture.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::kSettingsFormHash;

const std::string kStorage = "tamblor 2.24-testing by Talvenn";
const std::string kDisabled =
    "Automation is currently disabled (scripts are not allowed to download pages). Go to the tamblor settings to "
    "change it.";

// The own pages through the request handler with this build's services.
class OwnPagesTest : public testing::SettingsRoadTest {
 protected:
  OwnPagesTest() {
    addSettingsServices(services_);
    services_.operations = operations_;
    // The script returns two values, the page text and the address it is handled as; the text
    // echoes its input for the tests.
    workspace_.script("intercept.lua", "return 'intercepted ' .. requestpath .. ' ' .. params, '/main.php'\n");
  }

  Response handle(const std::string& address, const OptFormParams& form = std::nullopt) {
    return handleRequestWith(services_, mkUri(address), form, context_);
  }

  std::string withPwd(const std::string& path, const std::string& more = "") {
    return path + "?pwd=" + kSettingsFormHash + more;
  }

  bool stateFileExists(const std::string& name) { return workspace_.exists("state/" + name); }

  RequestServices services_;
};

TEST_F(OwnPagesTest, EveryGuardedPageWithoutTheFormHashAnswersInvalidPwdAndDoesNothing) {
  workspace_.script("intercept.lua", "error('the intercept must not run')\n");
  // Switched on, so that the pwd check, and not the switch, is what holds the intercept back.
  state_->character["run automation scripts"] = "yes";
  ConsoleCapture console;
  for (std::string path : {"/custom-load-settings", "/custom-store-settings", "/custom-settings",
                           "/tamblor-automation-script"}) {
    struct Case {
      std::string query;
      OptFormParams form;
    };
    // Missing, wrong, empty, correct in the form but wrong in the query, and correct under a name
    // in other letter case: five ways to fail, tried on four pages.
    for (const Case& c : std::vector<Case>{
             {"?action=set+state&stateset=character&name=k&value=v", std::nullopt},
             {"?pwd=wrong&action=set+state&stateset=character&name=k&value=v", std::nullopt},
             {"?pwd=&action=set+state&stateset=character&name=k&value=v", std::nullopt},
             // The query's pwd is the one compared.
             {"?pwd=wrong", FormParams{{"pwd", kSettingsFormHash}, {"action", "set state"}}},
             {"?PWD=" + kSettingsFormHash, std::nullopt},
         }) {
      SCOPED_TRACE(path + c.query);
      Response response = handle(path + c.query, c.form);
      EXPECT_EQ(response.codeNumber(), 200);
      EXPECT_EQ(response.body, "Invalid pwd field");
    }
  }
  EXPECT_EQ(requestsFor("/actionbar.php"), 0u);
  EXPECT_EQ(queues_->stateActions, 0);
  EXPECT_FALSE(stateFileExists("char-Bob.state"));
  EXPECT_FALSE(console.contains("intercept.lua"));
}

TEST_F(OwnPagesTest, StoreAndLoadPagesReportWhatTheyMoved) {
  ConsoleCapture console;
  Response empty = handle(withPwd("/custom-load-settings"));
  EXPECT_EQ(empty.body, "Error: No tamblor settings stored on server.");

  Response stored = handle(withPwd("/custom-store-settings"));
  std::string document = storage_.stored(kStorage).value();
  EXPECT_EQ(stored.codeNumber(), 200);
  EXPECT_EQ(stored.body, "Stored " + std::to_string(document.size()) + " bytes.");

  Response loaded = handle(withPwd("/custom-load-settings"));
  EXPECT_EQ(loaded.body, R"(Settings loaded: ["account","skills","ascension flags","day flags"].)");
  // The round trip ends in the character's state file, which must equal the fixture's original
  // character state.
  EXPECT_EQ(readStateFile(characterStateFileName("Bob")), testing::settingsState().character);
}

TEST_F(OwnPagesTest, StoreOfAPageThatIsNotJsonFailsTheRequest) {
  storage_.put(kStorage, "<html>down</html>");
  // The store reads what is on the server first. As that is not JSON, it throws before sending
  // anything, and the existing content is left as it was.
  EXPECT_THROW(handle(withPwd("/custom-store-settings")), UserError);
  EXPECT_TRUE(storage_.sets().empty());
}

TEST_F(OwnPagesTest, SettingsPageSetsAndRemovesInTheStoredStatesets) {
  struct Case {
    std::string stateset;
    std::string file;
  };
  // The session's file is named after the id taken from the cookie, the others after the
  // character, ascension and day.
  std::string sessionFile = sessionStateFileName(*sessionIdFromCookie("PHPSESSID=abc123"));
  for (const Case& c : std::vector<Case>{{"session", sessionFile},
                                         {"character", characterStateFileName("Bob")},
                                         {"ascension", ascensionStateFileName("Bob", 7)},
                                         {"day", dayStateFileName("Bob", 7, 2)}}) {
    SCOPED_TRACE(c.stateset);
    Response set = handle(withPwd("/custom-settings"), FormParams{{"action", "set state"},
                                                                  {"stateset", c.stateset},
                                                                  {"name", "new key"},
                                                                  {"value", "new value"}});
    EXPECT_EQ(set.body, "printed:Empty page.");
    StateMap stored = readStateFile(c.file);
    EXPECT_EQ(stored["new key"], "new value");
    // The next request loads what was stored.
    statesetMap(*state_, c.stateset) = stored;

    // An empty value removes the key. The fields come from the query this time, where "new+key"
    // decodes to "new key".
    handle(withPwd("/custom-settings", "&action=set+state&stateset=" + c.stateset + "&name=new+key&value="));
    EXPECT_FALSE(readStateFile(c.file).contains("new key"));
  }
  // The request stateset is one request's: it may be set, and is stored nowhere.
  EXPECT_EQ(handle(withPwd("/custom-settings", "&action=set+state&stateset=request&name=k&value=v")).body,
            "printed:Empty page.");
}

TEST_F(OwnPagesTest, SettingsPageWithoutAllThreeFieldsOnlyShowsThePage) {
  // Each query leaves out at least one of stateset, name and value, the first one the action too.
  // That is no error: the page is shown and the character's file holds the loaded values
  // unchanged.
  for (std::string query : {"", "&action=set+state", "&action=set+state&name=k&value=v",
                            "&action=set+state&stateset=character&value=v", "&action=set+state&stateset=character&name=k"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(handle(withPwd("/custom-settings", query)).body, "printed:Empty page.");
    EXPECT_EQ(readStateFile(characterStateFileName("Bob")), state_->character);
  }
}

TEST_F(OwnPagesTest, SettingsPageRefusesOtherActionsAndStatesetsAndChangesNothing) {
  // Unlike missing fields, wrong ones throw. Names are matched exactly, so "Set state" and
  // "Character" fail, and an empty action is not taken for a missing one.
  for (std::string query : {"&action=reset", "&action=Set+state&stateset=character&name=k&value=v", "&action=",
                            "&action=set+state&stateset=Character&name=k&value=v",
                            "&action=set+state&stateset=fight&name=k&value=v",
                            "&action=set+state&stateset=../x&name=k&value=v"}) {
    SCOPED_TRACE(query);
    EXPECT_THROW(handle(withPwd("/custom-settings", query)), UserError);
  }
  // The exception comes before the store, so no action is queued and no file is written.
  EXPECT_EQ(queues_->stateActions, 0);
  EXPECT_FALSE(stateFileExists("char-Bob.state"));
}

TEST_F(OwnPagesTest, AutomationEntryRunsTheInterceptAndAnswersThroughThePrinter) {
  Response response = handle(withPwd("/tamblor-automation-script", "&x=1"));
  // The request's pwd is part of the parameters that the script sees, but the debug log below
  // shows it as "...".
  EXPECT_EQ(response.body,
            "printed:intercepted /tamblor-automation-script [(\"pwd\",\"" + kSettingsFormHash + "\"),(\"x\",\"1\")]");
  std::string log = testing::debugLogText(context_, workspace_);
  EXPECT_NE(log.find(R"(run-intercept: /tamblor-automation-script?pwd=...&x=1 [[("pwd","..."),("x","1")]])"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ran-intercept: /tamblor-automation-script?pwd=...&x=1 ["), std::string::npos);
  // /main.php is the second value the intercept returned.
  EXPECT_NE(log.find("handling: /main.php  <- /tamblor-automation-script?pwd=...&x=1 ["), std::string::npos);
  EXPECT_EQ(log.find(kSettingsFormHash), std::string::npos) << log;
}

TEST_F(OwnPagesTest, AutomationEntryShowsAnInterceptFailureInThePage) {
  // One value where two are needed: the page address is missing, so the error box is put into a
  // placeholder page and handled as /error.
  workspace_.script("intercept.lua", "return 'only one'\n");
  ConsoleCapture console;
  Response response = handle(withPwd("/tamblor-automation-script"));
  std::string box = "intercept.lua error: Lua intercept call error, return values = [Just \"only one\"]\n";
  EXPECT_EQ(response.codeNumber(), 200);
  EXPECT_EQ(response.body, "printed:" + addErrorMessage(box, "{ Tamblor automation script. }"));
  EXPECT_NE(console.text().find(box), std::string::npos);
  EXPECT_NE(testing::debugLogText(context_, workspace_).find("handling: /error  <- /tamblor-automation-script"),
            std::string::npos);
}

TEST_F(OwnPagesTest, AutomationSwitchedOffRunsNothing) {
  // Both scripts would fail loudly; the plain text without "printed:" shows that the answer does
  // not pass the printer either.
  workspace_.script("intercept.lua", "error('the intercept must not run')\n");
  workspace_.script("printer.lua", "error('the printer must not run')\n");
  state_->character["run automation scripts"] = "no";
  ConsoleCapture console;
  Response response = handle(withPwd("/tamblor-automation-script"));
  EXPECT_EQ(response.codeNumber(), 200);
  EXPECT_EQ(response.body, kDisabled);
  EXPECT_FALSE(console.contains("must not run"));
  EXPECT_EQ(queues_->stateActions, 0);
}

TEST_F(OwnPagesTest, LogoutStoresTheSettingsBeforeTheLogoutPage) {
  server_.route("/logout.php", testing::FakeAnswer::ok("<html>bye</html>"));
  // The intercept has to submit the page itself, otherwise the logout would not reach the game.
  workspace_.script("intercept.lua", "return submit_page(request_type, requestpath)\n");
  workspace_.script("automate.lua", "return text\n");
  ConsoleCapture console;
  Response response = handle("/logout.php");
  EXPECT_EQ(response.body, "printed:<html>bye</html>");
  std::string document = storage_.stored(kStorage).value();
  EXPECT_NE(console.text().find("stored settings on server (" + std::to_string(document.size()) + " bytes.)\n"),
            std::string::npos)
      << console.text();
  std::vector<std::string> order;
  for (const auto& request : server_.requests()) {
    if (request.path() == "/actionbar.php" || request.path() == "/logout.php") order.push_back(request.method + " " + request.path());
  }
  // The storage is read, then written, and the logout is sent after that, since it ends the
  // session that the settings are stored through.
  EXPECT_EQ(order, (std::vector<std::string>{"GET /actionbar.php", "POST /actionbar.php", "GET /logout.php"}));
}

}  // namespace
}  // namespace tamblor
