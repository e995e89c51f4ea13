/*
 * Drives a login through the request handler and checks what the game receives, what the browser
 * gets back and what is left behind. The form is forwarded to a fake game server; the cookie in
 * its answer then opens a new context, under which the status is read, the session registered, the
 * state loaded and stored, and the automate hook run. The fixture records registrations, status
 * cookies and queued stores, so the tests can tell the old session from the new one. Background
 * tasks have to be joined before the data they write is read.
 */
#include "server/login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/util.h"
#include "road_fixtures.h"
#include "server/routing.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::BackgroundTasks;
using testing::ConsoleCapture;
using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::QueueRecord;
using testing::RecordedRequest;

const std::string kOldCookie = "PHPSESSID=oldsession1";
// The login keeps the whole header value as its cookie, path attribute included, so the stubs and
// expectations compare with this full text.
const std::string kGameCookie = "PHPSESSID=newsession1; path=/";

// A form that passes the clear-text check: the password field is present and empty, and the hash
// travels in another field.
FormParams hashLogin() {
  return {{"loginname", "typedname"}, {"password", ""}, {"secure", "5ec2e7"}, {"challenge", "c4a1"}};
}

using Registration = std::tuple<std::string, std::string, std::string, std::int64_t>;

// The login through the handler: the forward goes to a fake game server, the
// status and the state load are stubs that tell the cookies apart (the old
// session's state cannot be read; the new one's can), the automate hook is a
// real script.
class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
    server_.route("/login.php", [](const RecordedRequest&) {
      return FakeAnswer::redirect("/game.php").withHeader("Set-Cookie", kGameCookie);
    });
    server_.route("/game.php", FakeAnswer::ok("<html>game frames</html>"));
    services_.operations.processPage = [](Ref, const Uri& address, const OptFormParams&) {
      return ProcessedPage::success(PageResult{"game page", address});
    };
    services_.operations.fetchDirect = [](Ref, const Uri& address, const OptFormParams&) {
      return PageResult{"direct", address};
    };
    services_.operations.loadApiStatus = [this](Ref ref) -> std::string {
      std::lock_guard<std::mutex> lock(statusMutex_);
      statusCookies_.push_back(ref.connection().cookie.value_or(""));
      return R"({"status":{"name":"Bob","ascensions":"6","rollover":40},"inventory":{}})";
    };
    services_.operations.loadState = [this](Ref ref) -> StateSets {
      // The handler tries the old session first; this throw then produces the "loadstate
      // exception" line and must not stop the login.
      if (ref.connection().cookie != kGameCookie) throw UserError("old session: no state");
      return state_;
    };
    // The hook leaves its input in the session state, where the stored file can prove that it ran
    // and what text it was given.
    workspace_.script("automate.lua", "set_state('session', 'login page', text)\nreturn 'ignored'\n");
    workspace_.script("printer.lua", "return 'printed:' .. text\n");
    // The old cookie and the typed name both differ from what the game answers, so a value carried
    // over by mistake would be visible in the registration or the stored state.
    context_ = testing::recordingConnectionContext(server_.baseAddress(), queues_, kOldCookie,
                                                   std::string("typedname"));
    context_.connection.registerSession = [this](const std::string& sessionId, const Uri& server,
                                                 const std::string& character, std::int64_t ascension) {
      registrations_.emplace_back(sessionId, server.toString(), character, ascension);
    };
    state_ = testing::storableState("Bob");
  }

  Response login(const FormParams& form = hashLogin(), const std::string& address = "/login.php") {
    return handleRequestWith(services_, mkUri(address), form, context_);
  }

  static std::vector<std::pair<std::string, std::string>> headerList(const Response& response) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& header : response.headers) list.emplace_back(header.name.text(), header.value);
    return list;
  }

  FakeGameServer server_;
  testing::ScriptWorkspace workspace_;
  RequestServices services_;
  StateSets state_;
  std::mutex statusMutex_;  // the status refresher loads on threads of its own
  std::vector<std::string> statusCookies_;
  std::vector<Registration> registrations_;
  std::shared_ptr<QueueRecord> queues_ = std::make_shared<QueueRecord>();
  ConnectionContext context_;
  BackgroundTasks background_;  // last: joined before anything its tasks use is gone
};

TEST_F(LoginTest, ClearTextLoginIsRefusedAndNothingIsForwarded) {
  struct Case {
    const char* name;
    std::string address;
    FormParams form;
  };
  // The password must be in the form and empty. A missing field is refused, an empty one in the
  // query does not count, and an empty second field does not cancel a filled first one.
  std::vector<Case> cases = {
      {"password given", "/login.php", {{"loginname", "Bob"}, {"password", "hunter2"}}},
      {"no password field", "/login.php", {{"loginname", "Bob"}, {"secure", "x"}}},
      {"empty password only in the query", "/login.php?password=", {{"loginname", "Bob"}}},
      {"second password empty", "/login.php", {{"password", "hunter2"}, {"password", ""}}},
  };
  ConsoleCapture console;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = login(c.form, c.address);
    EXPECT_EQ(response.codeNumber(), 200);
    EXPECT_EQ(response.body, kInsecureLoginText);
  }
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(registrations_.empty());
  EXPECT_EQ(console.text().find("hunter2"), std::string::npos);
}

TEST_F(LoginTest, HashLoginRegistersTheGamesCharacterAndRedirectsIntoTheGame) {
  // A status cached for the old cookie must not name the new session.
  context_.sessionData->apiStatusCache->get().slot->status = R"({"status":{"name":"Old","ascensions":"1"}})";
  ConsoleCapture console;
  Response response = login();

  EXPECT_EQ(response.codeNumber(), 302);
  // The forward follows the game's redirect, so the body is that of /game.php, although the
  // browser is itself redirected by the Location header.
  EXPECT_EQ(response.body, "<html>game frames</html>");
  EXPECT_EQ(headerList(response), (std::vector<std::pair<std::string, std::string>>{
                                      {"Set-Cookie", kGameCookie},
                                      {"Location", "game.php"},
                                      {"Content-Type", "text/html; charset=UTF-8"},
                                      {"Cache-Control", "no-cache"}}));
  // The form went to the game unchanged and without the old cookie.
  ASSERT_GE(server_.requestCount(), 1u);
  RecordedRequest forwarded = server_.requests()[0];
  EXPECT_EQ(forwarded.path(), "/login.php");
  EXPECT_EQ(forwarded.body, "loginname=typedname&password=&secure=5ec2e7&challenge=c4a1");
  EXPECT_EQ(forwarded.header("Cookie"), std::nullopt);

  std::string sessionId = *sessionIdFromCookie(kGameCookie);
  ASSERT_EQ(registrations_.size(), 1u);
  // The name comes from the status and not from the typed login name, and six finished ascensions
  // make the current one 6 + 1 = 7.
  EXPECT_EQ(registrations_[0], Registration(sessionId, server_.baseAddress(), "Bob", 7));
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    EXPECT_EQ(statusCookies_.back(), kGameCookie);
  }
  // State: loaded for the new session, stored under the game's character name,
  // and the automate hook saw the login's page text.
  EXPECT_TRUE(workspace_.exists("state/session-" + sessionId + ".state"));
  // Two stores: one once the state is loaded, one after the automate hook has changed it.
  EXPECT_EQ(queues_->stateCharacters, (std::vector<std::string>{"Bob", "Bob"}));
  EXPECT_NE(testing::readFileText(workspace_.file("state/session-" + sessionId + ".state"))
                .find(R"(("login page","tamblor login redirect"))"),
            std::string::npos);

  // The first line belongs to the old session, whose state cannot be read; the login goes on
  // regardless. The cookie is printed masked.
  std::vector<std::string> expected = {
      "loadstate exception: user error (old session: no state)",
      "Logging in...",
      "posting login!",
      "Login fetch \"/login.php\", gave \"/game.php\"",
      "new_cookie: Just \"PHPSESSID=...; path=...\"",
      "login.php getting state",
      "Registering new login: (Just \"" + sessionId + "\"," + server_.baseAddress() + ",\"Bob\",7)",
      "Logging in as Bob (ascension 7)",
      "run automation scripts?: Nothing",
      "login.php redirect",
  };
  auto lines = console.lines();
  // The fetch layer may print lines of its own (cookies masked); ours come in this order.
  std::vector<std::string> ours;
  for (const auto& line : lines) {
    // Keeps repeats and the printed order, so a line that comes twice or too early still fails the
    // comparison.
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) ours.push_back(line);
  }
  EXPECT_EQ(ours, expected) << console.text();
  // The registration line above does print sessionId, so this also requires that the registered id
  // differs from the raw value in the cookie.
  EXPECT_EQ(console.text().find("newsession1"), std::string::npos) << console.text();
  EXPECT_EQ(console.text().find("5ec2e7"), std::string::npos) << console.text();
}

TEST_F(LoginTest, AutomationSwitchedOffSkipsTheHookAndTheSecondStore) {
  state_.character["run automation scripts"] = "no";
  // Were the hook to run, its error would be printed as an "automate.lua login error" line, which
  // is checked for below.
  workspace_.script("automate.lua", "error('must not run')\n");
  ConsoleCapture console;
  Response response = login();
  EXPECT_EQ(response.codeNumber(), 302);
  EXPECT_EQ(queues_->stateActions, 1);
  EXPECT_NE(console.text().find("run automation scripts?: Just \"no\"\n"), std::string::npos);
  EXPECT_EQ(console.text().find("automate.lua login error"), std::string::npos);
}

TEST_F(LoginTest, FailingAutomateHookOnlyPrintsItsLine) {
  // A hook that returns no value counts as failed, hence the empty list in the message.
  workspace_.script("automate.lua", "return\n");
  ConsoleCapture console;
  Response response = login();
  EXPECT_EQ(response.codeNumber(), 302);
  EXPECT_EQ(headerList(response)[1], std::make_pair(std::string("Location"), std::string("game.php")));
  EXPECT_NE(console.text().find("automate.lua login error: Lua automate call error, return values = []\n"),
            std::string::npos);
  // The store after the failed hook has nothing new for the database.
  EXPECT_EQ(queues_->stateActions, 1);
}

TEST_F(LoginTest, AnswerWithoutCookieShowsTheGamesPage) {
  // Replaces the redirect route. Without a Set-Cookie there is no session, so nothing is
  // registered and the game's page goes through printer.lua, which adds "printed:".
  server_.route("/login.php", FakeAnswer::ok("<html>wrong password</html>"));
  ConsoleCapture console;
  Response response = login();
  EXPECT_EQ(response.codeNumber(), 200);
  EXPECT_EQ(response.body, "printed:<html>wrong password</html>");
  EXPECT_TRUE(registrations_.empty());
  std::string text = console.text();
  EXPECT_NE(text.find("new_cookie: Nothing\nError: No cookie from logging in!\n  headers: []\n  url: " +
                      server_.baseAddress() + "login.php\n"),
            std::string::npos)
      << text;
}

TEST_F(LoginTest, FailureAfterTheCookieStillRedirectsWithTheGamesHeaders) {
  // Fails for both cookies, so the login breaks after the registration and before the redirect
  // target is set. The answer stays a 302 but has no Location header, and the new cookie still
  // reaches the browser.
  services_.operations.loadState = [](Ref) -> StateSets { throw UserError("character pane unreadable"); };
  ConsoleCapture console;
  Response response = login();
  EXPECT_EQ(response.codeNumber(), 302);
  EXPECT_EQ(headerList(response), (std::vector<std::pair<std::string, std::string>>{
                                      {"Set-Cookie", kGameCookie},
                                      {"Content-Type", "text/html; charset=UTF-8"},
                                      {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(registrations_.size(), 1u);  // done before the failure, and kept
  std::string text = console.text();
  EXPECT_NE(text.find("Error: Failed to read state. This can happen if you try to log in for the first time in a day "
                      "while in combat, in a choice adventure or in valhalla.\n"
                      "Login error: user error (character pane unreadable)\n"),
            std::string::npos)
      << text;
}

TEST_F(LoginTest, CookieWithoutSessionIdFailsTheLoginButKeepsTheCookie) {
  // The cookie is there but has no PHPSESSID, so the login fails while deriving the session id,
  // before registering; the header is passed on all the same.
  server_.route("/login.php", [](const RecordedRequest&) {
    return FakeAnswer::redirect("/game.php").withHeader("Set-Cookie", "other=1");
  });
  ConsoleCapture console;
  Response response = login();
  EXPECT_EQ(response.codeNumber(), 302);
  EXPECT_TRUE(registrations_.empty());
  EXPECT_EQ(headerList(response)[0], std::make_pair(std::string("Set-Cookie"), std::string("other=1")));
  EXPECT_NE(console.text().find("Login error: user error (login: the game's cookie holds no session id)"),
            std::string::npos);
}

TEST_F(LoginTest, SettingsLoadAndArchivingRunWhenProvided) {
  // Filled by the archiving task in the background, so access takes the mutex, and joinAll() has
  // to come before the list is read and before the test's locals go away.
  std::vector<std::pair<std::string, std::int64_t>> archived;
  std::mutex archivedMutex;
  services_.login.loadSettingsFromServer = [](Ref, StateHolder&) { return std::optional<std::string>("{\"a\":1}"); };
  services_.login.compressOldLogs = [&](const std::string& character, std::int64_t ascension) {
    std::lock_guard<std::mutex> lock(archivedMutex);
    archived.emplace_back(character, ascension);
  };
  ConsoleCapture console;
  login();
  background_.joinAll();
  EXPECT_NE(console.text().find("loaded settings: {\"a\":1}\n"), std::string::npos);
  EXPECT_EQ(archived, (std::vector<std::pair<std::string, std::int64_t>>{{"Bob", 7}}));

  services_.login.loadSettingsFromServer = [](Ref, StateHolder&) { return std::optional<std::string>(); };
  console.clear();
  registrations_.clear();
  login();
  background_.joinAll();  // the archiving task uses this test's locals
  EXPECT_NE(console.text().find("loaded settings: nothing\n"), std::string::npos);
}

TEST(LoginContext, NewCookieAndFreshStatusCacheSharedEverythingElse) {
  auto queues = std::make_shared<QueueRecord>();
  ConnectionContext context = testing::recordingConnectionContext("http://game.test/", queues);
  RefType ref = makePageRequestContext(mkUri("/login.php"), hashLogin(), context);
  RefType loginContext = makeLoginContext(ref, "PHPSESSID=fresh");
  EXPECT_EQ(loginContext.connection().cookie, "PHPSESSID=fresh");
  // The request's own context must be untouched: the new cookie goes into a copy.
  EXPECT_EQ(ref.connection().cookie, "PHPSESSID=abc123");
  // Shared, so that state loaded through the login context is seen by the request it came from.
  EXPECT_EQ(loginContext.stateHolderField, ref.stateHolderField);
  // A cache of its own, since a shared one could answer for the new cookie with the old session's
  // status.
  EXPECT_NE(loginContext.sessionData().apiStatusCache, ref.sessionData().apiStatusCache);
  EXPECT_EQ(loginContext.sessionData().lastRetrievalTime, ref.sessionData().lastRetrievalTime);
  EXPECT_EQ(loginContext.logChannel, ref.logChannel);
  // The queues are the session's own.
  StateHolder holder(testing::storableState());
  loginContext.sessionData().queueStateDbAction(loginContext, [](sqlite3*) {});
  EXPECT_EQ(queues->stateActions, 1);
}

}  // namespace
}  // namespace tamblor
