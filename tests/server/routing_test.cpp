/*
 * Sends requests through the handler with stubbed game operations and real Lua scripts, then
 * checks the response, the console and the debug log. The stubs read the fixture's members at call
 * time, so a test sets the state, canned pages, scripts or service functions first and calls
 * handle afterwards. With hooks on, a page passes through intercept.lua, automate.lua and
 * printer.lua, and each script adds its own prefix, so the body shows which steps ran and in what
 * order. Calls that reach the page pipeline are recorded, which tells a fetched page from one a
 * script made up.
 */
#include "server/routing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "road_fixtures.h"
#include "server/responses.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::BackgroundTasks;
using testing::ConsoleCapture;
using testing::QueueRecord;

// The second console line expected when the state load fails. It is compared as a whole line, so
// the wording must match exactly.
const std::string kUnreadState =
    "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
    "don't log in while in valhalla!";

// Matching is by whole path and case-sensitive, so a trailing slash or a capital letter gives
// Default. The form flag changes the result only for /login.php, which is Login with a form and
// Default without one.
TEST(RouteSelection, ExactPathsInTableOrder) {
  struct Case {
    std::string path;
    bool form;
    Route route;
  };
  std::vector<Case> cases = {
      {"/afterlife.php", false, Route::Afterlife},
      {"/afterlife.php", true, Route::Afterlife},
      {"/custom-load-settings", false, Route::LoadSettings},
      {"/custom-logs", true, Route::Logs},
      {"/custom-settings", false, Route::Settings},
      {"/custom-store-settings", true, Route::StoreSettings},
      {"/tamblor-automation-script", false, Route::AutomationScript},
      {"/login.php", true, Route::Login},
      {"/login.php", false, Route::Default},
      {"/Custom-settings", false, Route::Default},
      {"/custom-settings/", false, Route::Default},
      {"/login.php/", true, Route::Default},
      {"/main.php", true, Route::Default},
      {"", false, Route::Default},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectRoute(c.path, c.form), c.route) << c.path << (c.form ? " with form" : "");
  }
  // Login and Afterlife can run before a state has been read. Settings cannot, which is why a
  // request for it goes to the game when the load fails.
  EXPECT_TRUE(routeRunsWithoutState(Route::Login));
  EXPECT_TRUE(routeRunsWithoutState(Route::Afterlife));
  EXPECT_FALSE(routeRunsWithoutState(Route::Settings));
}

// Duplicate names are kept rather than merged: ?x=1&pwd=q with a form pwd=b gives x=1, pwd=q,
// pwd=b in that order. A missing form adds nothing.
TEST(RouteSelection, AllParamsAreQueryThenForm) {
  EXPECT_EQ(allParamsOf(mkUri("/a.php?x=1&pwd=q"), FormParams{{"pwd", "b"}}),
            (FormParams{{"x", "1"}, {"pwd", "q"}, {"pwd", "b"}}));
  EXPECT_EQ(allParamsOf(mkUri("/a.php"), std::nullopt), FormParams{});
}

// The handler over stub operations: the page pipeline answers canned pages
// per path and records what it was asked; the state load gives the test's
// state (or fails); the hooks are real scripts.
class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() {
    services_.operations.processPage = [this](Ref, const Uri& address, const OptFormParams& params) {
      // Recorded before the failure check, so a fetch that throws still counts as a call.
      pipelineCalls_.emplace_back(address.toString(), params);
      if (failFetch_) throw std::runtime_error("game unreachable");
      // Canned pages are found by path alone, so a query string makes no difference. A path
      // without an entry gets "game:" plus the path as a successful page.
      auto found = pages_.find(address.path);
      if (found != pages_.end()) return found->second;
      return ProcessedPage::success(PageResult{"game:" + address.path, address});
    };
    services_.operations.fetchDirect = [](Ref, const Uri& address, const OptFormParams&) {
      return PageResult{"direct", address};
    };
    services_.operations.loadApiStatus = [](Ref) { return std::string("{}"); };
    // An empty state_ stands for an unreadable state. Resetting it between two calls of handle
    // switches the handler to that case within one test.
    services_.operations.loadState = [this](Ref) -> StateSets {
      if (!state_) throw UserError("cannot read the character pane");
      return *state_;
    };
    // intercept.lua has to return two values, the page text and its path. This default makes up a
    // page and never calls submit_page, so the pipeline stays unused while the hooks run.
    workspace_.script("intercept.lua", "return 'intercepted:' .. requestpath, requestpath\n");
    workspace_.script("automate.lua", "return 'automated:' .. text\n");
    workspace_.script("printer.lua", "return 'printed:' .. text\n");
    workspace_.script("process-page.lua", "return text\n");
    context_ = testing::recordingConnectionContext("http://game.test/", queues_);
    state_ = testing::storableState();
  }

  // Uses the services and context as they are at the moment of the call, so changes made after
  // construction take effect on the next request.
  Response handle(const std::string& address, const OptFormParams& params = std::nullopt) {
    return handleRequestWith(services_, mkUri(address), params, context_);
  }

  // Runs the queued log writes before reading the file. Without that, lines from the last request
  // could still be waiting.
  std::string debugLog() { return testing::debugLogText(context_, workspace_); }

  // Declared first and so destroyed last: the directory with the scripts and logs outlives the
  // context and the background tasks.
  testing::ScriptWorkspace workspace_;
  RequestServices services_;
  std::map<std::string, ProcessedPage> pages_;
  std::vector<std::pair<std::string, OptFormParams>> pipelineCalls_;
  bool failFetch_ = false;
  std::optional<StateSets> state_;
  std::shared_ptr<QueueRecord> queues_ = std::make_shared<QueueRecord>();
  ConnectionContext context_;
  BackgroundTasks background_;  // last: joined before anything its tasks use is gone
};

// The prefixes nest from the inside out: intercept gives "intercepted:/main.php", automate puts
// "automated:" before it and the printer "printed:". In the log, [Nothing] is a request without a
// form and [[]] an empty parameter list.
TEST_F(RoutingTest, OrdinaryPageRunsInterceptAutomateAndPrinter) {
  Response response = handle("/main.php");
  EXPECT_EQ(response.codeNumber(), 200);
  EXPECT_EQ(response.body, "printed:automated:intercepted:/main.php");
  EXPECT_TRUE(pipelineCalls_.empty());
  std::string log = debugLog();
  EXPECT_NE(log.find("proxy handler: /main.php [Nothing]"), std::string::npos);
  EXPECT_NE(log.find("proxy handler: state{True}, allparams [[]]"), std::string::npos);
  EXPECT_NE(log.find("handling: /main.php  <- /main.php [[]]"), std::string::npos);
}

TEST_F(RoutingTest, RunAutomationScriptsNoSkipsTheHooks) {
  struct Case {
    std::string value;
    bool hooksRun;
  };
  // Only the exact text "no" turns the hooks off. A capital letter or a trailing space leaves them
  // on.
  for (const auto& c : std::vector<Case>{{"no", false}, {"No", true}, {"no ", true}, {"yes", true}}) {
    SCOPED_TRACE(c.value);
    state_->character["run automation scripts"] = c.value;
    // The record grows over the whole test, so it is emptied each round to count just this
    // request.
    pipelineCalls_.clear();
    Response response = handle("/main.php");
    if (c.hooksRun) {
      EXPECT_EQ(response.body, "printed:automated:intercepted:/main.php");
      EXPECT_TRUE(pipelineCalls_.empty());
    } else {
      // Without hooks the page comes from the pipeline stub, but printer.lua still runs on it.
      EXPECT_EQ(response.body, "printed:game:/main.php");
      ASSERT_EQ(pipelineCalls_.size(), 1u);
      // The fetched page's content type goes with it, before the fixed one.
      ASSERT_GE(response.headers.size(), 3u);
      EXPECT_EQ(response.headers[0].name.text(), "Content-Type");
      EXPECT_EQ(response.headers[1].name.text(), "Content-Type");
    }
  }
}

// One return value instead of two makes intercept fail. The error box then goes over a placeholder
// page, automate is skipped and the printer still runs. The replacement automate.lua would raise
// an error if called, and its name would show on the console.
TEST_F(RoutingTest, InterceptFailureShowsNoPageAndSkipsAutomate) {
  workspace_.script("intercept.lua", "return 'only one'\n");
  workspace_.script("automate.lua", "error('automate must not run')\n");
  ConsoleCapture console;
  Response response = handle("/main.php");
  std::string box = "intercept.lua error: Lua intercept call error, return values = [Just \"only one\"]\n";
  EXPECT_EQ(response.body, "printed:" + addErrorMessage(box, "{No page loaded.}"));
  EXPECT_NE(console.text().find(box), std::string::npos);
  EXPECT_EQ(console.text().find("automate.lua"), std::string::npos);
  EXPECT_NE(debugLog().find("handling: /error  <- /main.php"), std::string::npos);
}

// An automate.lua that returns nothing costs only its own changes: the page and path from
// intercept are kept under the error box. The log line has the resulting path on the left and the
// requested one on the right.
TEST_F(RoutingTest, AutomateFailureKeepsTheInterceptedPage) {
  workspace_.script("intercept.lua", "return 'intercepted', '/elsewhere.php'\n");
  workspace_.script("automate.lua", "return\n");
  ConsoleCapture console;
  Response response = handle("/main.php");
  std::string box = "automate.lua error: Lua automate call error, return values = []\n";
  EXPECT_EQ(response.body, "printed:" + addErrorMessage(box, "intercepted"));
  EXPECT_NE(console.text().find(box), std::string::npos);
  EXPECT_NE(debugLog().find("handling: /elsewhere.php  <- /main.php"), std::string::npos);
}

// Without a state, the address where the page ended up decides, not the one requested.
// /adventure.php lands on /choice.php, so it gets the plain error box and bypasses the printer,
// while /main.php is still printed. A failed page is wrapped in pre tags first.
TEST_F(RoutingTest, UnreadableStateProtectsFightAndChoicePages) {
  state_.reset();
  pages_["/adventure.php"] = ProcessedPage::success(PageResult{"a choice", mkUri("/choice.php")});
  pages_["/main.php"] = ProcessedPage::success(PageResult{"main", mkUri("/main.php")});
  pages_["/broken.php"] = ProcessedPage::failure(PageResult{"broken", mkUri("/broken.php")});
  ConsoleCapture console;

  Response choice = handle("/adventure.php");
  EXPECT_EQ(choice.body, addErrorMessage("Error: tamblor can't read state!", "a choice"));
  EXPECT_EQ(choice.headers.size(), 2u);  // no extra headers: the fixed two only

  EXPECT_EQ(handle("/main.php").body, "printed:main");
  EXPECT_EQ(handle("/broken.php").body, "printed:<pre>broken</pre>");

  auto lines = console.lines();
  // One line for each of the three requests. No state action may be queued, since there is no
  // state to store.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "can't currently read state"), 3);
  EXPECT_EQ(queues_->stateActions, 0);
}

// A path that needs the state is passed on to the game when the load fails, with its address and
// form unchanged, even though a handler is set.
TEST_F(RoutingTest, OwnPathWhileStateIsUnreadableGoesToTheGame) {
  state_.reset();
  bool handlerRan = false;
  services_.settings = [&handlerRan](const RouteRequest&) {
    handlerRan = true;
    return makeHtmlResponse("settings", mkUri("/custom-settings"), {});
  };
  ConsoleCapture console;
  FormParams form{{"a", "1"}};
  Response response = handle("/custom-settings", form);
  EXPECT_FALSE(handlerRan);
  ASSERT_EQ(pipelineCalls_.size(), 1u);
  EXPECT_EQ(pipelineCalls_[0].first, "/custom-settings");
  EXPECT_EQ(pipelineCalls_[0].second, form);
  EXPECT_EQ(response.body, "printed:game:/custom-settings");
  // Compares the whole console output, so the exception must come first and the advice second,
  // with nothing else printed.
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"loadstate exception: user error (cannot read the character pane)",
                                                       kUnreadState}));
}

// The state is readable here but no service function is set for these paths. They answer 404
// themselves and are not forwarded to the game.
TEST_F(RoutingTest, OwnPathsWithoutAHandlerSayTheyAreNotAvailable) {
  for (std::string path : {"/custom-load-settings", "/custom-logs", "/custom-settings", "/custom-store-settings",
                           "/tamblor-automation-script"}) {
    Response response = handle(path);
    EXPECT_EQ(response.codeNumber(), 404) << path;
    EXPECT_NE(response.body.find(path + " is not available in this version"), std::string::npos) << response.body;
  }
  EXPECT_TRUE(pipelineCalls_.empty());
}

TEST_F(RoutingTest, OwnPathHandlerGetsTheDerivedValues) {
  state_->session["pwd"] = "cafe";
  std::optional<RouteRequest> seen;
  bool pwdMatches = false;
  services_.logs = [&](const RouteRequest& request) {
    // Keeps a copy of the request so that its values can be checked after the handler has
    // returned.
    seen.emplace(request);
    pwdMatches = request.checkPwdField();
    return makeHtmlResponse("logs", request.requestUri, {});
  };
  // The query's pwd is the one compared, not the body's.
  EXPECT_EQ(handle("/custom-logs?pwd=cafe", FormParams{{"pwd", "other"}}).body, "logs");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(pwdMatches);
  EXPECT_TRUE(seen->stateReadable);
  EXPECT_EQ(seen->allParams, (FormParams{{"pwd", "cafe"}, {"pwd", "other"}}));
  // The matching value is now only in the body, so the check must fail. A request with no pwd in
  // its query fails as well.
  handle("/custom-logs?pwd=other", FormParams{{"pwd", "cafe"}});
  EXPECT_FALSE(pwdMatches);
  handle("/custom-logs");
  EXPECT_FALSE(pwdMatches);
}

// Login without a form selects the default route. Afterlife without a handler falls back to the
// default path too, unlike the tool's own pages, which answer 404.
TEST_F(RoutingTest, LoginWithoutBodyAndAfterlifeWithoutHandlerGoTheDefaultPath) {
  EXPECT_EQ(handle("/login.php").body, "printed:automated:intercepted:/login.php");
  EXPECT_EQ(handle("/afterlife.php").body, "printed:automated:intercepted:/afterlife.php");
}

// The handler is called even though the load failed, and stateReadable tells it which case it is
// in.
TEST_F(RoutingTest, AfterlifeHandlerRunsWhileStateIsUnreadable) {
  state_.reset();
  services_.afterlife = [](const RouteRequest& request) {
    return makeHtmlResponse(request.stateReadable ? "readable" : "unreadable", request.requestUri, {});
  };
  EXPECT_EQ(handle("/afterlife.php").body, "unreadable");
}

TEST_F(RoutingTest, LogoutStoresTheSettingsFirstWhenStateIsReadable) {
  std::vector<std::string> order;
  // The five characters returned here give the "5 bytes" in the console message.
  services_.storeSettingsOnServer = [&order](Ref, StateHolder&) {
    order.push_back("store");
    return std::string("12345");
  };
  // Replaces the fixture's stub so that the store and the fetch write into one list, which makes
  // their order visible.
  services_.operations.processPage = [&order](Ref, const Uri& address, const OptFormParams&) {
    order.push_back("fetch");
    return ProcessedPage::success(PageResult{"bye", address});
  };
  // The default intercept.lua never fetches, so this one submits the page for the logout to reach
  // the pipeline.
  workspace_.script("intercept.lua", "return submit_page('GET', requestpath)\n");
  ConsoleCapture console;
  EXPECT_EQ(handle("/logout.php").body, "printed:automated:bye");
  EXPECT_EQ(order, (std::vector<std::string>{"store", "fetch"}));
  EXPECT_NE(console.text().find("stored settings on server (5 bytes.)\n"), std::string::npos);

  // With no readable state there is nothing to store, and the logout page is still fetched.
  state_.reset();
  order.clear();
  handle("/logout.php");
  EXPECT_EQ(order, std::vector<std::string>{"fetch"});
}

TEST_F(RoutingTest, FailedFetchFailsTheRequest) {
  // Turning the hooks off makes the handler fetch the page itself. The default intercept.lua would
  // answer without a fetch, and the failure would never occur.
  state_->character["run automation scripts"] = "no";
  failFetch_ = true;
  EXPECT_THROW(handle("/main.php"), std::runtime_error);
}

// Masking covers the query and the form: the values of pwd and password become "..." while x keeps
// its 1. The names stay readable in the log.
TEST_F(RoutingTest, LogLinesMaskSecrets) {
  handle("/inv_use.php?pwd=d00d", FormParams{{"password", "hunter2"}, {"x", "1"}});
  std::string log = debugLog();
  EXPECT_EQ(log.find("d00d"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(proxy handler: /inv_use.php?pwd=... [Just [("password","..."),("x","1")]])"),
            std::string::npos)
      << log;
}

TEST_F(RoutingTest, EveryRequestStartsTheDataCheck) {
  std::atomic<int> checks{0};
  services_.dataUpdateCheck = [&checks] { ++checks; };
  handle("/main.php");
  handle("/main.php");
  // The checks run on background threads, so they are joined before the count is read. The join
  // also ends their use of the local counter.
  background_.joinAll();
  EXPECT_EQ(checks.load(), 2);
}

}  // namespace
}  // namespace tamblor
