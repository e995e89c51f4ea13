// End-to-end: a player logs in through the real tamblor binary against the
// fake game server and plays: every page goes through the hooks, state
// persists in the state files, and each page load reaches both logs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/printed_form.h"
#include "foundation/state_sets.h"
#include "foundation/util.h"
#include "support/browser_client.h"
#include "support/stored_results.h"
#include "support/fake_game_server.h"
#include "support/fake_settings_storage.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::queryRows;
using testing::FakeAnswer;
using testing::RecordedRequest;

// These texts are made up so that they cannot turn up by chance: the tests search every file the
// server leaves for the session cookie, the password and the login hash, and a hit has to mean a
// leak.
const std::string kGameSession = "e2esession42";
const std::string kClearPassword = "hunter2secret";
const std::string kLoginHash = "5ec2e7ha5h";
const std::string kFormHash = "0123abcd4567ef";

// kFormHash is joined in while the file's globals are initialised, which happens in order of
// definition, so this constant has to stay below it.
const std::string kCharpane =
    "<html><script>var turnsplayed = 1,234;\nvar turnsthisrun = 40;\nvar rollover = 1700000000;\n"
    "var pwdhash = \"" + kFormHash + "\";</script>"
    "<a target=mainpane href=\"charsheet.php\"><b>Bob</b></a></html>";
// Both this page and kStatus give 6 ascensions, while the tests expect 7 in the sessions row and
// in names such as Bob-7 and ascension_7. Change the two numbers together, along with those
// expectations.
const std::string kCharsheet =
    "<table><tr><td><a href=\"x\">Ascensions:</a></td><td><b>6</b></td></tr>"
    "<tr><td align=right>Days Played:</td><td><b>3</b></td></tr></table>";
const std::string kStatus =
    R"({"status":{"name":"Bob","ascensions":"6","rollover":"1700000000"},"inventory":{"1":"2"}})";
// LoginThenPlay checks that an error box lands after "top" and before the div, so both pieces of
// this markup are part of that test.
const std::string kGamePage =
    "<html><body>top<div style='overflow: auto'><center><table><tr><td>adventure</td></tr></table></center></div>"
    "</body></html>";

// Finds the text in any file under the directory; the file's path or "".
std::string fileHolding(const std::string& directory, const std::string& text) {
  // Files are read whole and searched as bytes, so a text inside a database file is found as well
  // as one in a log. Directories and other special entries are skipped.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    // Returning the path rather than a bool makes a failed comparison with "" print which file
    // holds the text.
    if (testing::readFileText(entry.path().string()).find(text) != std::string::npos) return entry.path().string();
  }
  return "";
}


// Fixture for a logged-in player's road through the real server. SetUp writes the scripts and
// routes before it starts the process; a test then overwrites scripts, data files or routes while
// the server runs and relies on the next page using the new ones. A test that needs another
// environment must stop the process and start it again.
class PageRoad : public testing::TamblorBinaryTest {
 protected:
  void SetUp() override {
    installBrowserLauncher("#!/bin/sh\nexit 0\n");
    std::filesystem::create_directories(work_.file("scripts"));
    // Each of the process, automate and printer hooks appends its own marker to the text it is
    // given, so the order of the markers at the end of an answer shows the order in which the
    // hooks ran.
    script("process-page.lua", "return text .. '<!-- processed ' .. path .. ' -->'\n");
    script("printer.lua", "return text .. '<!-- printed -->'\n");
    // Passes the request on unchanged. The process hook runs inside submit_page, so its marker is
    // already in the text that this script returns.
    script("intercept.lua", "return submit_page(request_type, requestpath)\n");
    script("automate.lua", "return text .. '<!-- automated -->'\n");

    // "password=&" matches only an empty password field with another field after it. Any other
    // body gets a 200 instead of the redirect, so a login that is not in the expected form cannot
    // pass for a successful one.
    game_.route("/login.php", [](const RecordedRequest& request) {
      if (request.body.find("password=&") == std::string::npos) return FakeAnswer::ok("clear-text login seen");
      return FakeAnswer::redirect("/game.php").withHeader("Set-Cookie", "PHPSESSID=" + kGameSession + "; path=/");
    });
    game_.route("/game.php", FakeAnswer::ok("<html>frames</html>"));
    game_.route("/api.php", FakeAnswer::ok(kStatus));
    game_.route("/charpane.php", FakeAnswer::ok(kCharpane));
    game_.route("/charsheet.php", FakeAnswer::ok(kCharsheet));
    game_.route("/main.php", FakeAnswer::ok(kGamePage));

    start();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // that is not up.
    ASSERT_TRUE(waitUntilServing()) << console();
  }

  // extraHeaders is placed directly before Content-Type, so each header in it must end with its
  // own \r\n. The result is the raw answer, status line and headers included, which is why callers
  // test its beginning for "HTTP/1.1 ...".
  std::string post(const std::string& target, const std::string& body, const std::string& extraHeaders = "") {
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extraHeaders +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    return testing::sendRawRequest(port_, request, 20s);
  }

  // The cookie is written out for each request, since nothing here keeps the one set by the login
  // answer.
  std::string getWithCookie(const std::string& target) {
    return testing::sendRawRequest(
        port_, testing::getRequest(target, host(), "Cookie: PHPSESSID=" + kGameSession + "\r\n"), 20s);
  }

  // The empty password must be followed by another field: the /login.php route looks for
  // "password=&".
  std::string loginBody() const {
    return "loginname=bobby&password=&secure=" + kLoginHash + "&challenge=c4a11e";
  }

  // The id under which the server files the session, derived from the cookie. State files, the
  // sessions table and the logs carry this id, while LoginThenPlay checks that the cookie value
  // itself is in no file. The optional is dereferenced unchecked because the cookie text is fixed
  // and well formed.
  std::string sessionId() const { return *sessionIdFromCookie("PHPSESSID=" + kGameSession); }

  // The login loads the settings kept on the game server.
  testing::FakeSettingsStorage storage_{game_};
};

// The refusal is an ordinary 200 page, so the status alone proves nothing; the text, the game's
// request list and the files on disk are checked too.
TEST_F(PageRoad, ClearTextLoginIsRefusedAndTheGameSeesNothing) {
  std::string answer = post("/login.php", "loginname=bobby&password=" + kClearPassword);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Non-secure login rejected."), std::string::npos) << answer;
  for (const auto& request : game_.requests()) EXPECT_NE(request.path(), "/login.php");
  process_.reset();  // everything the server wrote is on disk
  EXPECT_EQ(fileHolding(work_.path(), kClearPassword), "");
}

// The steps build on each other: the login creates the session that later pages use, and each
// later part replaces scripts left by the one before.
TEST_F(PageRoad, LoginThenPlay) {
  // The login: forwarded, registered under the game's name, redirected.
  std::string login = post("/login.php", loginBody());
  ASSERT_EQ(login.rfind("HTTP/1.1 302 ", 0), 0u) << login << console();
  // The game redirected to /game.php; the player's browser gets the relative game.php, with the
  // game's cookie passed on unchanged.
  EXPECT_NE(login.find("\r\nSet-Cookie: PHPSESSID=" + kGameSession + "; path=/\r\nLocation: game.php\r\n"),
            std::string::npos)
      << login;
  auto sessions = queryRows(work_.file("data/state/sessions.sqlite3"),
                            "SELECT sessionid, serverurl, charactername, ascension FROM sessions;");
  ASSERT_EQ(sessions.size(), 1u) << console();
  // The login was sent as "bobby", but the row holds "Bob", the name the game's own pages give.
  EXPECT_EQ(sessions[0], (std::vector<std::string>{sessionId(), game_.baseAddress(), "Bob", "7"}));
  std::string sessionFile = work_.file("data/state/session-" + sessionId() + ".state");
  ASSERT_TRUE(std::filesystem::exists(sessionFile)) << console();
  std::string sessionState = testing::readFileText(sessionFile);
  EXPECT_NE(sessionState.find(R"(("character","Bob"))"), std::string::npos) << sessionState;
  EXPECT_NE(sessionState.find(R"(("ascension number","7"))"), std::string::npos) << sessionState;

  // A page: intercept fetches it through the pipeline (process hook), then
  // automate and printer.
  std::string page = getWithCookie("/main.php");
  ASSERT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page << console();
  EXPECT_NE(page.find("</html><!-- processed /main.php --><!-- automated --><!-- printed -->"), std::string::npos)
      << page;

  // Both logs of that page load.
  std::string detailed = work_.file("data/logs/detailed/Bob-7-detailed.txt");
  // The answer does not wait for the logs, so the file is polled for, first for its existence and
  // then for the record.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(detailed); })) << console();
  std::string line;
  // line is captured by reference, so it keeps the last text read for the failure message and for
  // the checks below.
  ASSERT_TRUE(eventually([&] {
    line = testing::readFileText(detailed);
    return line.find(R"(("requested url","/main.php"))") != std::string::npos;
  })) << line;
  EXPECT_EQ(line.rfind(R"([("time",")", 0), 0u) << line;
  // The value is itself a printed text, so its quotes are escaped once more inside the record:
  // page load becomes "\"page load\"".
  EXPECT_NE(line.find(R"(("type","\"page load\""))"), std::string::npos);
  EXPECT_NE(line.find(R"(("session id","\")" + sessionId() + R"(\""))"), std::string::npos);
  std::string logDb = work_.file("data/logs/raw/Bob-7.ascension-log.sqlite3");
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(eventually([&] {
    rows = queryRows(logDb, "SELECT requestedurl, retrievedurl, sessionid, pagetext, parameters FROM pageloads;");
    for (const auto& row : rows) {
      if (row[0] == "/main.php") return true;
    }
    return false;
  })) << console();
  for (const auto& row : rows) {
    if (row[0] != "/main.php") continue;
    EXPECT_EQ(row[2], sessionId());
    EXPECT_EQ(row[3], kGamePage);  // as fetched, before the process hook
    EXPECT_EQ(row[4], "<NULL>");
  }

  // A failing process hook: the red box inside the game page.
  script("process-page.lua", "error('process broke')\n");
  std::string broken = getWithCookie("/main.php");
  ASSERT_EQ(broken.rfind("HTTP/1.1 200 ", 0), 0u) << broken;
  auto box = broken.find("<pre style=\"color: red\">process-page.lua error: ");
  ASSERT_NE(box, std::string::npos) << broken;
  EXPECT_NE(broken.find("process broke", box), std::string::npos);
  // The box has to sit inside the body, between the leading text and the game's first block, not
  // in front of the whole page.
  EXPECT_LT(broken.find("top"), box);
  EXPECT_LT(box, broken.find("<div style='overflow: auto'><center><table>"));
  EXPECT_NE(console().find("Error processing page: "), std::string::npos);

  // Hooks switched off: no intercept, no automate.
  script("process-page.lua", "return text .. '<!-- processed ' .. path .. ' -->'\n");
  script("intercept.lua", "error('intercept must not run')\n");
  // Written straight to disk under the running server; the next page must already obey it.
  testing::writeFileText(work_.file("data/state/char-Bob.state"), "fromList [(\"run automation scripts\",\"no\")]\n");
  std::string plain = getWithCookie("/main.php");
  // The setting turns off intercept and automate only: the process and printer markers are still
  // expected.
  EXPECT_NE(plain.find("</html><!-- processed /main.php --><!-- printed -->"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("intercept.lua error"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("automated"), std::string::npos);

  // Nothing secret reached a file in clear.
  process_.reset();
  if (std::getenv("ROAD_SHOW_CONSOLE")) std::cout << console();
  // The hash went through the login and the cookie through each page request, so both had the
  // chance to be logged or stored.
  EXPECT_EQ(fileHolding(work_.path(), kLoginHash), "");
  EXPECT_EQ(fileHolding(work_.path(), kGameSession), "");
}

TEST_F(PageRoad, ScriptsReadReferenceDataAndTheGamesApi) {
  std::filesystem::create_directories(work_.file("cache/data"));
  // The raw string leaves the escapes to the server: \195\169 are decimal byte values, C3 A9 in
  // hex, the UTF-8 form of the accented e that the page is searched for below.
  testing::writeFileText(work_.file("cache/data/items"),
                         R"([[("name","seal-clubbing club"),("id","1")],[("name","caf\195\169"),("id","2")]])");
  testing::writeFileText(work_.file("cache/data/semirares"), R"(["All The Rave"])");
  game_.route("/api.php", [](const RecordedRequest& request) {
    // Replaces the route from SetUp, so requests that are not for an item must still get the
    // status, which the login and the page's scripts use.
    if (request.target.find("what=item") == std::string::npos) return FakeAnswer::ok(kStatus);
    // A hostile item answer: nested deeper than any game answer.
    if (request.target.find("&id=666") != std::string::npos) {
      return FakeAnswer::ok(std::string(1000, '[') + std::string(1000, ']'));
    }
    // The null sits in the middle of the list on purpose: the script prints #item.uses and 3 is
    // expected, so a null must not shorten the list.
    return FakeAnswer::ok(R"({"name":"seal-clubbing club","power":null,"uses":[1,null,3]})");
  });
  // pcall turns the failing call into false plus a message, so the script can go on. The first 33
  // characters of the message end exactly at the colon of "Error loading API, page returned:". The
  // session state carries the result to the printer script.
  script("intercept.lua", R"(
local item = get_api_itemid_info(1)
local ok, message = pcall(get_api_itemid_info, 666)
set_state("session", "seen", item.name .. " " .. #item.uses .. " " .. tostring(ok) .. " " .. message:sub(1, 33))
return submit_page(request_type, requestpath)
)");
  // select("#", ...) counts the returned values: the expected 0 for the unknown id 3 means that
  // nothing at all is returned, where a nil would count as 1.
  script("printer.lua", R"(
local status = get_status_info()
return text .. "<!-- " .. get_item_data_by_id(2).name .. " " .. get_item_data_by_name("seal-clubbing club").id ..
       " " .. status.name .. " " .. get_inventory_counts()[1] .. " " .. get_semirare_encounters()[1] .. " " ..
       select("#", get_item_data_by_id(3)) .. " " .. get_state("session", "seen") .. " -->"
)");
  ASSERT_EQ(post("/login.php", loginBody()).rfind("HTTP/1.1 302 ", 0), 0u) << console();
  std::string page = getWithCookie("/main.php");
  EXPECT_NE(page.find("<!-- caf\xC3\xA9 1 Bob 2 All The Rave 0 seal-clubbing club 3 false Error loading API, "
                      "page returned: -->"),
            std::string::npos)
      << page << console();

  // A broken items file is the printer's failure inside the page; the server goes on.
  testing::writeFileText(work_.file("cache/data/semirares"), "[\"unterminated]");
  std::string broken = getWithCookie("/main.php");
  EXPECT_NE(broken.find("does not hold a printed list of texts"), std::string::npos) << broken;
  // The same process now has to read the repaired file: an empty list gives 0, with no trace of
  // the earlier failure.
  testing::writeFileText(work_.file("cache/data/semirares"), "[]");
  script("printer.lua", "return text .. '<!-- ' .. #get_semirare_encounters() .. ' -->'\n");
  EXPECT_NE(getWithCookie("/main.php").find("<!-- 0 -->"), std::string::npos) << console();
}

TEST_F(PageRoad, ScriptsReadBothVersionTexts) {
  // The release site is the fake game server here; its answer is checked
  // before a script sees it.
  std::mutex mutex;
  // The route's handler runs while the test waits for a page, outside the test's own thread, so
  // the counter and the text are touched under the mutex.
  int latestVersionRequests = 0;
  // The blanks and the newline around the version must be gone when the script gets it: the page
  // is expected to hold "v2.25-beta" with single spaces.
  std::string latestVersion = " v2.25-beta \n";
  game_.route("/tamblor/latest-version", [&](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(mutex);
    ++latestVersionRequests;
    return FakeAnswer::ok(latestVersion);
  });
  // The environment is handed over when the process starts, so the server from SetUp is stopped
  // before the release site is set.
  process_.reset();
  extraEnvironment_["TAMBLOR_RELEASE_SITE"] = game_.baseAddress();
  start(std::nullopt, "console2.txt");
  ASSERT_TRUE(waitUntilServing()) << console("console2.txt");
  script("printer.lua",
         "return text .. '<!-- ' .. get_current_tamblor_version() .. ' ' .. get_latest_tamblor_version() .. ' -->'\n");
  ASSERT_EQ(post("/login.php", loginBody()).rfind("HTTP/1.1 302 ", 0), 0u) << console("console2.txt");
  EXPECT_NE(getWithCookie("/main.php").find("<!-- v" + versionNumber + " v2.25-beta -->"), std::string::npos)
      << console("console2.txt");
  {
    // The inner block releases the lock before the next page is requested; the handler needs the
    // same mutex to answer.
    std::lock_guard<std::mutex> lock(mutex);
    latestVersion = "<html>not found</html>";
  }
  EXPECT_NE(getWithCookie("/main.php").find("<!-- v" + versionNumber + " ? -->"), std::string::npos);
  std::lock_guard<std::mutex> lock(mutex);
  // One request for each of the two pages: the answer is not kept between them, and the login asks
  // for none.
  EXPECT_EQ(latestVersionRequests, 2);
}

TEST_F(PageRoad, StateSurvivesARestart) {
  ASSERT_EQ(post("/login.php", loginBody()).rfind("HTTP/1.1 302 ", 0), 0u) << console();
  // Adds one x for each processed page, starting from an empty text. One page before the restart
  // and one after give "xx"; a lost state would give "x".
  script("process-page.lua", "set_state('ascension', 'visits', (get_state('ascension', 'visits') or '') .. 'x')\n"
                             "return text\n");
  getWithCookie("/main.php");
  process_.reset();
  // A new process: the session row and the state files carry on.
  start(std::nullopt, "console2.txt");
  ASSERT_TRUE(waitUntilServing());
  // The login has already asked for the character pane, so the list is emptied to leave only
  // requests made after the restart.
  game_.clearRequests();
  getWithCookie("/main.php");
  std::string ascension = testing::readFileText(work_.file("data/state/ascension-Bob-7.state"));
  EXPECT_NE(ascension.find(R"(("visits","xx"))"), std::string::npos) << ascension;
  // The stored session needed no character pane.
  for (const auto& request : game_.requests()) EXPECT_NE(request.path(), "/charpane.php");
}

// What a page's job leaves until it has answered (the status refresh, the
// page-load loggers, the state table's write) still happens, for the last
// page too, with no request after it; and the state table keeps within one
// page of the answers, also with two pages fetched in one request.
TEST_F(PageRoad, WhatAPageLeavesUntilItHasAnsweredStillHappens) {
  ASSERT_EQ(post("/login.php", loginBody()).rfind("HTTP/1.1 302 ", 0), 0u) << console();
  script("process-page.lua",
         "set_state('ascension', 'pages', tostring((tonumber(get_state('ascension', 'pages')) or 0) + 1))\n"
         "return text\n");
  // Every request now processes two pages, so the counter stands at 2 * n after request n.
  script("intercept.lua", "submit_page('GET', '/charsheet.php')\nreturn submit_page(request_type, requestpath)\n");
  const std::string stateDb = work_.file("data/state/character-Bob.state.sqlite3");
  auto pagesInTable = [&]() -> long {
    auto rows = queryRows(stateDb, "SELECT value FROM ascension_7 WHERE name = 'pages';");
    return rows.empty() ? 0 : std::stol(rows[0][0]);
  };
  constexpr int kRequests = 3;
  for (int request = 1; request <= kRequests; ++request) {
    ASSERT_EQ(getWithCookie("/main.php").rfind("HTTP/1.1 200 ", 0), 0u) << console();
    // After request 3 the counter is 6 and the table may be one page behind, so at least 5 is
    // required at once; the full 6 is waited for after the loop.
    EXPECT_GE(pagesInTable(), 2 * request - 1) << "request " << request;
  }
  EXPECT_TRUE(eventually([&] { return pagesInTable() == 2 * kRequests; })) << pagesInTable();

  const std::string detailed = work_.file("data/logs/detailed/Bob-7-detailed.txt");
  auto loggedPages = [&] {
    if (!std::filesystem::exists(detailed)) return 0;
    std::istringstream lines(testing::readFileText(detailed));
    int count = 0;
    // Each record takes one line, and the comparison adds 1 for a line that holds the key and 0
    // otherwise.
    for (std::string line; std::getline(lines, line);) count += line.find(R"(("requested url",)") != std::string::npos;
    return count;
  };
  EXPECT_TRUE(eventually([&] { return loggedPages() == 2 * kRequests; })) << loggedPages();
  const std::string logDb = work_.file("data/logs/raw/Bob-7.ascension-log.sqlite3");
  EXPECT_TRUE(eventually([&] {
    return std::filesystem::exists(logDb) &&
           queryRows(logDb, "SELECT requestedurl FROM pageloads;").size() == std::size_t{2 * kRequests};
  })) << console();

  // The status was asked for after the last page, whose refresher no later
  // request could have started.
  EXPECT_TRUE(eventually([&] {
    std::vector<RecordedRequest> seen = game_.requests();
    // Starting at seen.size() makes the second loop empty, and the result false, if no page was
    // requested. /main.php marks the end of a request because the intercept script fetches
    // /charsheet.php first.
    std::size_t lastPage = seen.size();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i].path() == "/main.php") lastPage = i;
    }
    for (std::size_t i = lastPage + 1; i < seen.size(); ++i) {
      if (seen[i].path() == "/api.php") return true;
    }
    return false;
  }));
}

// The value of the "pages" counter in a printed state map, or -1.
long pagesIn(const std::string& stateText) {
  // Without a newline find gives npos and the whole text is read. An unreadable map gives -1 just
  // as a missing counter does, which fails any comparison with a count of answers.
  auto map = maybeRead<StateMap>(stateText.substr(0, stateText.find('\n')));
  if (!map || !map->contains("pages")) return -1;
  return std::stol(map->at("pages"));
}

TEST_F(PageRoad, AKillAtAnyMomentLosesNothingAnAnswerShowedAndTearsNoFile) {
  ASSERT_EQ(post("/login.php", loginBody()).rfind("HTTP/1.1 302 ", 0), 0u) << console();
  script("process-page.lua",
         "set_state('ascension', 'pages', tostring((tonumber(get_state('ascension', 'pages')) or 0) + 1))\n"
         "set_state('day', 'bulk', string.rep('state text ', 200))\n"
         "return text\n");
  const std::string stateFile = work_.file("data/state/ascension-Bob-7.state");
  const std::string detailed = work_.file("data/logs/detailed/Bob-7-detailed.txt");
  const std::string stateDb = work_.file("data/state/character-Bob.state.sqlite3");
  // Summed over all rounds, because the stored counter also carries on across the restarts.
  long answered = 0;
  for (int round = 0; round < 8; ++round) {
    std::atomic<bool> killed{false};
    std::atomic<long> seen{0};
    std::thread browser([&] {
      // The limit ends the thread even if the kill never comes; otherwise it stops at the first
      // check after killed is set.
      for (int i = 0; i < 2000 && !killed; ++i) {
        try {
          std::string page = testing::sendRawRequest(
              port_, testing::getRequest("/main.php", host(), "Cookie: PHPSESSID=" + kGameSession + "\r\n"), 5s);
          // Only a complete answer counts as shown: the printer's marker is the last text of the
          // page, so an answer cut off by the kill is left out.
          if (page.rfind("HTTP/1.1 200 ", 0) == 0 && page.ends_with("<!-- printed -->")) ++seen;
        } catch (const std::exception&) {
          // the server went down under the request
        }
      }
    });
    // Kill once pages are flowing (a slow build may need a while for the
    // first), at a different moment of the page road in each round.
    for (int i = 0; i < 500 && seen == 0; ++i) std::this_thread::sleep_for(20ms);
    // The delay grows from 3 ms in the first round to 262 ms in the last.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 37 * round));
    ::kill(process_->pid(), SIGKILL);
    killed = true;
    // seen is read only after the join, so an answer that arrived just before the kill is
    // included.
    browser.join();
    process_.reset();
    answered += seen;

    // Every state file reads whole and holds every page an answer showed.
    for (const auto& entry : std::filesystem::directory_iterator(work_.file("data/state"))) {
      std::string name = entry.path().filename().string();
      if (!name.ends_with(".state")) continue;
      std::string text = testing::readFileText(entry.path().string());
      EXPECT_TRUE(maybeRead<StateMap>(text.substr(0, text.size() - 1)) && text.ends_with("\n"))
          << name << " torn in round " << round;
    }
    // At least, not exactly: a page may be stored and the server killed before its answer gets
    // out.
    EXPECT_GE(pagesIn(testing::readFileText(stateFile)), answered) << "round " << round;

    start(std::nullopt, "console" + std::to_string(round) + ".txt");
    ASSERT_TRUE(waitUntilServing()) << console("console" + std::to_string(round) + ".txt");
    // The state table is at most one page behind the answers.
    auto rows = queryRows(stateDb, "SELECT value FROM ascension_7 WHERE name = 'pages';");
    ASSERT_LE(rows.size(), 1u) << "round " << round;
    long inTable = rows.empty() ? 0 : std::stol(rows[0][0]);
    EXPECT_GE(inTable, answered - 1) << "round " << round;
    EXPECT_EQ(queryRows(stateDb, "PRAGMA integrity_check;"), (std::vector<std::vector<std::string>>{{"ok"}}));
  }
  // Without a single answer the lower bounds above would hold trivially.
  EXPECT_GT(answered, 0);

  // One more page after the last restart: a detailed line cut by a kill
  // costs only itself; every other line is one whole record.
  ASSERT_EQ(getWithCookie("/main.php").rfind("HTTP/1.1 200 ", 0), 0u);
  std::string lastLine;
  ASSERT_TRUE(eventually([&] {
    std::string text = testing::readFileText(detailed);
    if (!text.ends_with("\n")) return false;
    // The search starts before the final newline, so it finds the end of the previous line. For
    // "ab\ncd\n" it starts at index 4, finds 2, and the last line is "cd" once its newline is
    // removed.
    std::size_t start = text.rfind('\n', text.size() - 2);
    lastLine = text.substr(start == std::string::npos ? 0 : start + 1);
    lastLine.pop_back();
    return maybeRead<std::vector<std::pair<std::string, std::string>>>(lastLine).has_value();
  })) << lastLine.substr(0, 200);
  std::istringstream lines(testing::readFileText(detailed));
  int whole = 0;
  int torn = 0;
  for (std::string line; std::getline(lines, line);) {
    auto record = maybeRead<std::vector<std::pair<std::string, std::string>>>(line);
    if (record) {
      EXPECT_EQ(record->size(), 9u);
      ++whole;
    } else {
      // A torn record is a beginning of one: never two glued together.
      EXPECT_EQ(line.find("[(\"time\"", 1), std::string::npos) << line.substr(0, 200);
      ++torn;
    }
  }
  EXPECT_GT(whole, 0);
  // Eight rounds with one kill each, and a kill may cut one line at most.
  EXPECT_LE(torn, 8);
  RecordProperty("answered", static_cast<int>(answered));
  RecordProperty("torn", torn);
  auto logRows = queryRows(work_.file("data/logs/raw/Bob-7.ascension-log.sqlite3"), "PRAGMA integrity_check;");
  EXPECT_EQ(logRows, (std::vector<std::vector<std::string>>{{"ok"}}));
}

}  // namespace
}  // namespace tamblor
