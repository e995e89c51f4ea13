/*
 * Sends afterlife requests to a fake game and compares the answers, the state files and the
 * console output. The fixture puts a counting loader in front of the real one; it notes the
 * ascension the game reports and can fail at a chosen load. Load numbers carry the tests: play()
 * is load 1, the start of the following afterlife request is load 2 and the reload after an
 * ascension is load 3. The final test calls the route directly, with a canned page and a loader
 * that throws.
 */
#include "server/afterlife.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/http/upstream_connection.h"
#include "foundation/util.h"
#include "road_fixtures.h"
#include "server/routing.h"
#include "session/game_api.h"
#include "session/state_files.h"
#include "session/state_load_store.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/fake_game_world.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::FakeGameServer;
using testing::FakeGameWorld;
using testing::QueueRecord;

// sessionFile() derives the state file name from this value, so the tests read the same file as
// the requests made with the cookie.
const std::string kCookie = "PHPSESSID=afterlife1";
// The text the automate hook receives in its first run after an ascension, before it gets the
// page. The scripts below splice it between single quotes, so it must not contain one itself.
const std::string kEvent = "tamblor afterlife ascension";

// The whole request road (routing, page pipeline, state files, hook scripts)
// against the fake game: a first page loads the character's state (ascension
// 7, day 3), then a post to "/afterlife.php" ascends into ascension 8. The
// state loads are the real ones, counted, with the ascension the game's
// status names at each load.
class AfterlifeTest : public ::testing::Test {
 protected:
  AfterlifeTest() {
    services_ = defaultRequestServices();
    // The lambda holds this and reads the fixture's members, so services_ must not be used once
    // the fixture is gone.
    services_.operations.loadState = [this](Ref ref) -> StateSets {
      // Asked before the lock is taken and before the load is counted: if the status call throws,
      // statusAscensions_ does not grow and the load numbers do not move.
      std::int64_t statusAscension = apiCharInfo(ref).ascension();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        statusAscensions_.push_back(statusAscension);
        // The size is compared after the push, so the numbers start at 1 and a failing load is
        // counted too. With failLoadNumber_ 2, the second call adds its ascension and then throws.
        if (failLoadNumber_ == static_cast<int>(statusAscensions_.size())) {
          throw UserError("character pane unreadable");
        }
      }
      // Runs after the inner block has released the mutex, so statusAscensions() can be called
      // while a load is under way.
      return loadState(ref);
    };
    workspace_.script("process-page.lua", "return text\n");
    // The mark shows whether the request still had readable state when the printer ran: "yes"
    // after a successful load, "no" when the holder was empty.
    workspace_.script("printer.lua", "return text .. '<!--printed ' .. can_read_state() .. '-->'\n");
    workspace_.script("intercept.lua", "return submit_page(request_type, requestpath)\n");
    // The event branch stores the requested path and the final path, then returns a text that must
    // not reach the player. The page branch writes a session value and appends the ascension
    // number, so one answer and two files show what both runs saw.
    workspace_.script("automate.lua",
                      "if text == '" + kEvent + "' then\n"
                      "  set_state('ascension', 'event', requestpath .. ' ' .. path)\n"
                      "  return 'not used'\n"
                      "end\n"
                      "set_state('session', 'seen', 'yes')\n"
                      "return text .. '<!--automated ' .. get_state('session', 'ascension number') .. '-->'\n");
    context_ = testing::recordingConnectionContext(server_.baseAddress(), queues_, kCookie, std::string("Bob"),
                                                   startUpstreamConnection(server_.baseAddress()));
  }

  Response handle(const std::string& address, const OptFormParams& form = std::nullopt) {
    return handleRequestWith(services_, mkUri(address), form, context_);
  }
  // The first page of the day: loads (and stores) the state of ascension 7.
  void play() {
    // The "seen" value proves that the automate hook ran and its change was stored. A failing
    // ASSERT here leaves play() but not the test that called it.
    Response page = handle("/main.php");
    ASSERT_EQ(page.codeNumber(), 200) << page.body;
    ASSERT_EQ(stateFile("session"), (StateMap{{"ascension number", "7"}, {"character", "Bob"}, {"day", "3"},
                                              {"pwd", world_.character().pwd}, {"seen", "yes"}}));
  }
  Response ascend() {
    // The form carries the character's current pwd; the fake game refuses a post with a wrong one,
    // as a case further down shows.
    return handle("/afterlife.php", FormParams{{"action", "ascend"}, {"pwd", world_.character().pwd}});
  }

  // The optional is dereferenced unchecked, which holds as long as kCookie carries a session id.
  std::string sessionFile() const { return sessionStateFileName(*sessionIdFromCookie(kCookie)); }
  // The content of a state file: "session", or the file name.
  StateMap stateFile(const std::string& name) const {
    return readStateFile(name == "session" ? sessionFile() : name);
  }
  std::vector<std::int64_t> statusAscensions() {
    // Returns a copy made under the lock, so a test can compare the list while loads may still add
    // to it.
    std::lock_guard<std::mutex> lock(mutex_);
    return statusAscensions_;
  }

  FakeGameServer server_;
  // Built on server_, so it must be declared after it.
  FakeGameWorld world_{server_};
  testing::ScriptWorkspace workspace_;
  RequestServices services_;
  std::mutex mutex_;
  std::vector<std::int64_t> statusAscensions_;
  int failLoadNumber_ = 0;  // the load (1, 2, ...) that fails; 0: none
  std::shared_ptr<QueueRecord> queues_ = std::make_shared<QueueRecord>();
  ConnectionContext context_;
  testing::BackgroundTasks background_;  // last: joined before anything its tasks use is gone
};

// The full course of an ascension. The loader should see {7, 7, 8}: the first page, the start of
// the afterlife request, and the reload. The automate hook then runs on the event text and on the
// main page, both times with the new state.
TEST_F(AfterlifeTest, AscensionReloadsTheStateOfTheNewAscensionAndRunsTheAutomateHookTwice) {
  play();
  ConsoleCapture console;
  Response response = ascend();
  EXPECT_EQ(response.codeNumber(), 200);
  // One automate mark with an 8: the event run's 'not used' is dropped, and the page run read the
  // reloaded session stateset.
  EXPECT_EQ(response.body, world_.mainPageText() + "<!--automated 8--><!--printed yes-->");
  // The character counts finished ascensions, one less than the number of the current one: 7
  // finished means ascension 8 is being played.
  EXPECT_EQ(world_.character().ascensions, 7);

  // The reload saw the game's status after the ascension, never the one
  // cached at the start of the request.
  EXPECT_EQ(statusAscensions(), (std::vector<std::int64_t>{7, 7, 8}));
  // The session stateset was rebuilt from the game: the earlier session
  // values are gone, ascension and day are the new ones.
  EXPECT_EQ(stateFile("session"), (StateMap{{"ascension number", "8"}, {"character", "Bob"}, {"day", "1"},
                                            {"pwd", world_.character().pwd}, {"seen", "yes"}}));
  // What the hook set on the event text is in the new ascension's stateset.
  EXPECT_EQ(stateFile("ascension-Bob-8.state"),
            (StateMap{{"event", "/afterlife.php " + std::string("/main.php")}}));
  EXPECT_FALSE(stateFile("ascension-Bob-7.state").contains("event"));
  // The name holds character, ascension and day, so this file exists only if state was kept for
  // day 1 of ascension 8.
  EXPECT_TRUE(workspace_.exists("state/day-Bob-8-1.state"));
  auto lines = console.lines();
  // The hook ran twice, yet the setting is reported once: it is looked up once for both runs.
  // "Nothing" means the character's state has no such key, and automation runs in that case.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "run automation scripts?: Nothing"), 1) << console.text();
  EXPECT_EQ(console.text().find("automate.lua"), std::string::npos) << console.text();
}

// A failed load at the start does not stop the ascension. Load 2 throws and is reported once, then
// load 3 succeeds, so both hook runs and the store work as usual.
TEST_F(AfterlifeTest, StateUnreadableAtTheStartIsLoadedAfterTheAscension) {
  play();
  failLoadNumber_ = 2;  // the load at the start of the afterlife request
  ConsoleCapture console;
  Response response = ascend();
  EXPECT_EQ(response.body, world_.mainPageText() + "<!--automated 8--><!--printed yes-->");
  EXPECT_EQ(stateFile("ascension-Bob-8.state").count("event"), 1u);
  EXPECT_EQ(stateFile("session").at("ascension number"), "8");
  EXPECT_EQ(console.count("loadstate exception: user error (character pane unreadable)"), 1u) << console.text();
}

// The reload and the hooks depend on where the fetch ends, not on the address asked for. Neither
// case reaches the main page, so the only hook that leaves a mark is the printer.
TEST_F(AfterlifeTest, PageNotEndingOnMainIsAnsweredLikeAnyPageWithoutReloadOrHook) {
  play();
  // Both scripts raise an error, so a run by mistake would put the script's name on the console,
  // where the checks at the end look for it.
  workspace_.script("automate.lua", "error('the automate hook must not run')\n");
  workspace_.script("intercept.lua", "error('the intercept hook must not run')\n");
  ConsoleCapture console;
  struct Case {
    std::string name;
    OptFormParams form;
    std::string page;
  };
  std::vector<Case> cases = {
      {"the valhalla page", std::nullopt, FakeGameWorld::valhallaText()},
      {"a refused post", FormParams{{"pwd", "wrong"}}, "<html><body>valhalla: that did not work</body></html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew in each case because the list keeps growing: the first case goes from 1 load to
    // 2, the second from 2 to 3.
    std::size_t loads = statusAscensions().size();
    Response response = handle("/afterlife.php", c.form);
    EXPECT_EQ(response.codeNumber(), 200);
    EXPECT_EQ(response.body, c.page + "<!--printed yes-->");
    EXPECT_EQ(statusAscensions().size(), loads + 1);  // only the load of the request's start
  }
  // Still 6 finished ascensions, so the refused post changed nothing in the game.
  EXPECT_EQ(world_.character().ascensions, 6);
  EXPECT_EQ(console.text().find("automate.lua"), std::string::npos) << console.text();
  EXPECT_EQ(console.text().find("intercept.lua"), std::string::npos) << console.text();
  EXPECT_EQ(console.text().find("run automation scripts?"), std::string::npos) << console.text();
}

TEST_F(AfterlifeTest, SessionFileIsResetWhateverThePage) {
  // A session without a recorded character: its state cannot be read, so
  // nothing is stored over the emptied file at the end of the request.
  context_.connection.characterName.reset();
  // Filled by hand since play() is not called here; without content, the empty file expected at
  // the end would prove nothing.
  writeStateFile(sessionFile(), StateMap{{"character", "Bob"}, {"day", "3"}});
  ConsoleCapture console;
  Response response = handle("/afterlife.php");
  EXPECT_EQ(response.body, FakeGameWorld::valhallaText() + "<!--printed no-->");
  EXPECT_EQ(stateFile("session"), StateMap{});
}

TEST_F(AfterlifeTest, AutomationSwitchedOffReloadsTheStateButRunsNoHook) {
  play();
  // The setting lives in the character's stateset, which outlasts an ascension. It is edited in
  // the file between two requests, and the loads of the next request pick it up.
  StateMap character = stateFile("char-Bob.state");
  character["run automation scripts"] = "no";
  writeStateFile("char-Bob.state", character);
  workspace_.script("automate.lua", "error('the automate hook must not run')\n");
  ConsoleCapture console;
  Response response = ascend();
  // No automate mark, but "printed yes": the reload is independent of the setting.
  EXPECT_EQ(response.body, world_.mainPageText() + "<!--printed yes-->");
  EXPECT_EQ(stateFile("session").at("ascension number"), "8");
  EXPECT_EQ(console.count("run automation scripts?: Just \"no\""), 1u) << console.text();
  EXPECT_EQ(console.text().find("automate.lua"), std::string::npos) << console.text();
}

TEST_F(AfterlifeTest, FailingEventRunStillLetsThePageRun) {
  play();
  // The event run raises before it sets anything, while the page run writes 'page'. The stored
  // file then holds that one key and shows that the second run worked on the new ascension's
  // state.
  workspace_.script("automate.lua",
                    "if text == '" + kEvent + "' then error('event broke') end\n"
                    "set_state('ascension', 'page', 'seen')\n"
                    "return text .. '<!--second run-->'\n");
  ConsoleCapture console;
  Response response = ascend();
  EXPECT_EQ(response.body, world_.mainPageText() + "<!--second run--><!--printed yes-->");
  EXPECT_EQ(stateFile("ascension-Bob-8.state"), (StateMap{{"page", "seen"}}));
  std::string text = console.text();
  EXPECT_NE(text.find("automate.lua afterlife error: error running code (scripts/automate.lua):\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("event broke"), std::string::npos) << text;
}

TEST_F(AfterlifeTest, FailingPageRunAnswersThePageAsFetchedAndStillStores) {
  play();
  // A bare return gives no values, which counts as a failed call. The event run before it
  // succeeds, so its change must survive the failure of the page run.
  workspace_.script("automate.lua",
                    "if text == '" + kEvent + "' then set_state('ascension', 'event', 'seen') return 'x' end\n"
                    "return\n");
  ConsoleCapture console;
  Response response = ascend();
  EXPECT_EQ(response.codeNumber(), 200);
  EXPECT_EQ(response.body, world_.mainPageText() + "<!--printed yes-->");
  EXPECT_EQ(stateFile("ascension-Bob-8.state"), (StateMap{{"event", "seen"}}));
  EXPECT_EQ(console.count("automate.lua afterlife error: Lua automate call error, return values = []\n"), 1u)
      << console.text();
}

TEST_F(AfterlifeTest, FailedReloadAnswersThePageAndWritesNothingIntoTheOldAscension) {
  play();
  // Snapshots taken before the ascension. The game has moved on to ascension 8 by the time the
  // reload fails, so any later store of the old state would be seen as a difference from these.
  StateMap oldAscension = stateFile("ascension-Bob-7.state");
  StateMap oldDay = stateFile("day-Bob-7-3.state");
  workspace_.script("automate.lua", "set_state('ascension', 'written', 'yes')\nreturn text\n");
  failLoadNumber_ = 3;  // the reload after the ascension
  ConsoleCapture console;
  Response response = ascend();
  EXPECT_EQ(response.codeNumber(), 200);
  // "printed no" shows that the state loaded at the start was dropped, so the printer could not
  // read old values either.
  EXPECT_EQ(response.body, world_.mainPageText() + "<!--printed no-->");
  EXPECT_EQ(console.count("loadstate exception: user error (character pane unreadable)"), 1u) << console.text();
  EXPECT_EQ(stateFile("ascension-Bob-7.state"), oldAscension);
  EXPECT_EQ(stateFile("day-Bob-7-3.state"), oldDay);
  // The emptied session file is not filled with the old ascension again: the
  // next request retrieves the new one.
  EXPECT_EQ(stateFile("session"), StateMap{});
  // The setting cannot be asked without state, so neither automate run is attempted.
  EXPECT_EQ(console.text().find("run automation scripts?"), std::string::npos) << console.text();
  failLoadNumber_ = 0;
  // Replaced so that the next request no longer sets 'written'. That request is load 4, which
  // finds the session file empty and builds it from the game.
  workspace_.script("automate.lua", "return text\n");
  handle("/main.php");
  EXPECT_EQ(stateFile("session").at("ascension number"), "8");
}

TEST_F(AfterlifeTest, RequestWithoutASessionIdFails) {
  context_.connection.cookie.reset();
  // The session file's name needs the session id, so without a cookie the request ends in an
  // exception instead of a page.
  EXPECT_THROW(handle("/afterlife.php"), UserError);
}

// The route on its own: a failed reload leaves the request's holder as it was.
TEST(AfterlifeRoute, FailedReloadLeavesTheHolderAsItWas) {
  FakeGameServer server;
  FakeGameWorld world(server);
  testing::ScriptWorkspace workspace;
  workspace.script("printer.lua", "return text\n");
  testing::BackgroundTasks background;
  auto queues = std::make_shared<QueueRecord>();
  ConnectionContext context = testing::recordingConnectionContext(server.baseAddress(), queues, kCookie,
                                                                  std::string("Bob"),
                                                                  startUpstreamConnection(server.baseAddress()));
  RefType ref = makePageRequestContext(mkUri("/afterlife.php"), std::nullopt, context);
  StateSets held = testing::storableState();
  // The holder starts with state, so the comparison below can tell an untouched holder from one
  // that was emptied or replaced.
  ref.stateHolder().set(held);
  // The canned fetch ends on /main.php, which makes the route try a reload, and the loader always
  // throws. No game request is needed to reach the failure.
  RouteRequest request{mkUri("/afterlife.php"), std::nullopt, {}, ref, true, [] { return false; },
                       [&] { return PageTriple{"valhalla left", mkUri("/main.php"), {}}; },
                       [](Ref) -> StateSets { throw UserError("no pane"); }};
  ConsoleCapture console;
  Response response = handleAfterlife(request);
  EXPECT_EQ(response.body, "valhalla left");
  EXPECT_EQ(ref.stateHolder().get(), held);
  // Counts the state work queued through the context: a failed reload must queue none.
  EXPECT_EQ(queues->stateActions, 0);
  EXPECT_EQ(console.count("loadstate exception: user error (no pane)"), 1u) << console.text();
}

}  // namespace
}  // namespace tamblor
