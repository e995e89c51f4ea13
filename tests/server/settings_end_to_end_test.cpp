// End-to-end: the settings kept on the game server and the own settings
// pages through the real tamblor binary, against the fake game server with
// its settings storage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/util.h"
#include "support/browser_client.h"
#include "support/fake_game_server.h"
#include "support/fake_settings_storage.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::RecordedRequest;

// The fake character pane hands this value out as its pwdhash and withPwd sends it back, so both
// sides agree on one hash. One test also searches the logs for it, so it must not be a text that
// could turn up there by chance.
const std::string kFormHash = "9a8b7c6d5e4f";
// The key under which storage_ holds the document; a test that plants or reads a document must use
// exactly this text.
const std::string kStorage = "tamblor 2.24-testing by Talvenn";
// The name here and in the character pane must stay Bob, because the tests read the state from
// char-Bob.state.
const std::string kStatus =
    R"({"status":{"name":"Bob","ascensions":"6","rollover":"1700000000"},"inventory":{"1":"2"}})";
const std::string kCharsheet =
    "<table><tr><td><a href=\"x\">Ascensions:</a></td><td><b>6</b></td></tr>"
    "<tr><td align=right>Days Played:</td><td><b>3</b></td></tr></table>";

// Each test drives a running binary over a socket: a request goes to port_, the binary fetches
// what it needs from the routes of game_, and the outcome is checked in the answer, the console,
// the files under work_ and the documents in storage_. Session cookie and turn count come from the
// counters below, so a test plays a turn or a new login by changing them.
class SettingsEndToEnd : public testing::TamblorBinaryTest {
 protected:
  void SetUp() override {
    // The launcher that stands in for the browser exits at once, so no real browser opens during a
    // test.
    installBrowserLauncher("#!/bin/sh\nexit 0\n");
    std::filesystem::create_directories(work_.file("scripts"));
    script("process-page.lua", "return text\n");
    // The appended mark shows which answers went through the printer: game pages and the settings
    // page end with it, while the refusals and the store and load messages compared below do not.
    script("printer.lua", "return text .. '<!-- printed -->'\n");
    script("intercept.lua", "return submit_page(request_type, requestpath)\n");
    script("automate.lua", "return text\n");

    // Every login opens a new game session.
    game_.route("/login.php", [this](const RecordedRequest&) {
      // The counter is raised before use, so the first login hands out settingse2e1 and the second
      // settingse2e2; get() rebuilds the same cookie from the current count.
      return FakeAnswer::redirect("/game.php")
          .withHeader("Set-Cookie", "PHPSESSID=" + sessionCookie(++logins_) + "; path=/");
    });
    game_.route("/game.php", FakeAnswer::ok("<html>frames</html>"));
    game_.route("/api.php", FakeAnswer::ok(kStatus));
    game_.route("/charpane.php", [this](const RecordedRequest&) {
      // The pane moves on by the turns the test plays.
      return FakeAnswer::ok("<html><script>var turnsplayed = " + std::to_string(turns_.load()) +
                            ";\nvar turnsthisrun = 40;\nvar rollover = 1700000000;\nvar pwdhash = \"" + kFormHash +
                            "\";</script><a target=mainpane href=\"charsheet.php\"><b>Bob</b></a></html>");
    });
    game_.route("/charsheet.php", FakeAnswer::ok(kCharsheet));
    game_.route("/logout.php", FakeAnswer::ok("<html>logged out</html>"));
    game_.route("/main.php", FakeAnswer::ok("<html>main</html>"));

    // Scripts and routes are in place before the binary starts, so nothing it asks for early can
    // miss them.
    start();
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // against a binary that does not answer.
    ASSERT_TRUE(waitUntilServing()) << console();
  }

  // The binary stops before the turn count its character pane reads goes away.
  void TearDown() override { process_.reset(); }

  static std::string sessionCookie(int login) { return "settingse2e" + std::to_string(login); }

  // Returns the whole answer, headers included; callers look for the 302 that the game's redirect
  // produces.
  std::string login() {
    std::string body = "loginname=bobby&password=&secure=5ec2e7&challenge=c4a11e";
    std::string request = "POST /login.php HTTP/1.1\r\nHost: " + host() +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    return testing::sendRawRequest(port_, request, 20s);
  }

  // The whole answer of a GET with the cookie of the latest login.
  std::string get(const std::string& target) {
    return testing::sendRawRequest(
        port_, testing::getRequest(target, host(), "Cookie: PHPSESSID=" + sessionCookie(logins_.load()) + "\r\n"),
        20s);
  }

  // The body of a GET with the game's cookie; the status must be 200.
  std::string page(const std::string& target) {
    std::string answer = get(target);
    // rfind with position 0 matches only at the start, so this is a prefix test. It is a non-fatal
    // check: the body is still returned and the caller's comparison reports as well.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << target << "\n" << answer << console();
    std::size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? answer : answer.substr(body + 4);
  }

  // The path gets its question mark here, so further parameters must begin with an ampersand.
  std::string withPwd(const std::string& path, const std::string& more = "") {
    return path + "?pwd=" + kFormHash + more;
  }

  std::string characterFile() { return testing::readFileText(work_.file("data/state/char-Bob.state")); }

  // The names of the state files (the databases beside them left out).
  std::set<std::string> stateFiles() {
    // A sorted set makes two listings comparable whatever order the directory yields its entries
    // in.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work_.file("data/state"))) {
      std::string name = entry.path().filename().string();
      if (name.ends_with(".state")) names.insert(name);
    }
    return names;
  }

  testing::FakeSettingsStorage storage_{game_};
  // Atomic because the test body changes it while the pane's route handler may be reading it.
  std::atomic<std::int64_t> turns_{1000};
  std::atomic<int> logins_{0};
};

TEST_F(SettingsEndToEnd, GuardedPagesWithoutTheFormHashAnswerInvalidPwd) {
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();
  for (std::string path : {"/custom-load-settings", "/custom-store-settings", "/custom-settings",
                           "/tamblor-automation-script"}) {
    // No hash, an empty one, a wrong one, and a complete set request lacking only the hash. The
    // last would write k if it got through, which is what the file check after the loops looks
    // for.
    for (std::string query : {"", "?pwd=", "?pwd=0000", "?action=set+state&stateset=character&name=k&value=v"}) {
      EXPECT_EQ(page(path + query), "Invalid pwd field") << path << query;
    }
  }
  EXPECT_EQ(storage_.sets().size(), 0u);
  EXPECT_EQ(characterFile().find("\"k\""), std::string::npos);
}

TEST_F(SettingsEndToEnd, SettingsPageSetsRemovesAndRefuses) {
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();
  EXPECT_EQ(page(withPwd("/custom-settings")), "Empty page.<!-- printed -->");
  EXPECT_EQ(page(withPwd("/custom-settings", "&action=set+state&stateset=character&name=greeting&value=hi+there")),
            "Empty page.<!-- printed -->");
  EXPECT_NE(characterFile().find(R"(("greeting","hi there"))"), std::string::npos) << characterFile();
  // An empty value removes the key instead of storing an empty text.
  page(withPwd("/custom-settings", "&action=set+state&stateset=character&name=greeting&value="));
  EXPECT_EQ(characterFile().find("greeting"), std::string::npos) << characterFile();

  std::set<std::string> before = stateFiles();
  // An action that is not accepted, a stateset name one letter off, and one that decodes to
  // ../escape. Each must fail with a 500 and leave the set of state files as it was.
  for (std::string query : {"&action=delete", "&action=set+state&stateset=characters&name=k&value=v",
                            "&action=set+state&stateset=..%2Fescape&name=k&value=v"}) {
    std::string answer = get(withPwd("/custom-settings", query));
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << query << "\n" << answer;
    EXPECT_NE(answer.find("\r\n\r\nError:\n\n"), std::string::npos) << answer;
  }
  EXPECT_EQ(stateFiles(), before);
  EXPECT_EQ(characterFile().find("\"k\""), std::string::npos);
}

TEST_F(SettingsEndToEnd, StoreLocalChangeLoadAndAnOlderDocument) {
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();
  EXPECT_NE(console().find("loaded settings: nothing\n"), std::string::npos) << console();
  page(withPwd("/custom-settings", "&action=set+state&stateset=character&name=colour&value=blue"));

  std::string stored = page(withPwd("/custom-store-settings"));
  std::string document = storage_.stored(kStorage).value();
  EXPECT_EQ(stored, "Stored " + std::to_string(document.size()) + " bytes.");
  // The backslashes are really in the document: the state travels as text inside a JSON string, so
  // its quotes are escaped.
  EXPECT_NE(document.find(R"(\"colour\",\"blue\")"), std::string::npos) << document;

  page(withPwd("/custom-settings", "&action=set+state&stateset=character&name=colour&value=red"));
  EXPECT_NE(characterFile().find(R"(("colour","red"))"), std::string::npos);
  // The pane still shows 1000 turns, as it did at the store, so the document counts as current and
  // its blue replaces the local red.
  EXPECT_EQ(page(withPwd("/custom-load-settings")),
            R"(Settings loaded: ["account","skills","ascension flags","day flags"].)");
  EXPECT_NE(characterFile().find(R"(("colour","blue"))"), std::string::npos) << characterFile();

  // One more turn played: the stored document is old and changes nothing.
  page(withPwd("/custom-settings", "&action=set+state&stateset=character&name=colour&value=green"));
  // The document was stored at 1000 turns and the pane now says 1001, so the load must leave the
  // local green alone.
  turns_ = 1001;
  EXPECT_EQ(page(withPwd("/custom-load-settings")), R"(Settings loaded: ["Nothing"].)");
  EXPECT_NE(console().find("server settings are old\n"), std::string::npos) << console();
  EXPECT_NE(characterFile().find(R"(("colour","green"))"), std::string::npos) << characterFile();
}

TEST_F(SettingsEndToEnd, LogoutStoresAndTheNextLoginLoads) {
  // A document with a foreign key only: the login finds nothing to load in it, and the later store
  // must keep that key beside its own.
  storage_.put(kStorage, R"({"x":{"bar":"kept"}})");
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();
  EXPECT_NE(console().find("loaded settings: nothing\n"), std::string::npos) << console();
  // Written straight into the file, so only the stored document carries it.
  testing::writeFileText(work_.file("data/state/char-Bob.state"), "fromList [(\"colour\",\"blue\")]\n");

  EXPECT_EQ(page("/logout.php"), "<html>logged out</html><!-- printed -->");
  // The document is read right after the logout answer, so the store must be complete before that
  // answer is sent.
  std::string document = storage_.stored(kStorage).value();
  EXPECT_EQ(document.rfind(R"({"x":{"bar":"kept"},"tamblor state":{)", 0), 0u) << document;
  EXPECT_NE(console().find("stored settings on server (" + std::to_string(document.size()) + " bytes.)\n"),
            std::string::npos)
      << console();

  // Meanwhile, on another machine: the character file is gone.
  std::filesystem::remove(work_.file("data/state/char-Bob.state"));
  // The turn count has not moved since the logout, so the stored document is still current and
  // brings the removed character file back.
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();
  EXPECT_NE(console().find(R"(loaded settings: ["account","skills","ascension flags","day flags"])"),
            std::string::npos)
      << console();
  EXPECT_NE(characterFile().find(R"(("colour","blue"))"), std::string::npos) << characterFile();

  // Neither the form hash nor the stored state texts reach the console or a
  // text log; the store's length does.
  process_.reset();
  for (std::string log : {"console.txt", "debug-log.txt", "http-log.txt", "timing-log.txt", "files-downloaded.txt"}) {
    ASSERT_TRUE(std::filesystem::exists(work_.file(log))) << log;
    std::string text = testing::readFileText(work_.file(log));
    EXPECT_EQ(text.find(kFormHash), std::string::npos) << log;
    EXPECT_EQ(text.find("colour"), std::string::npos) << log;
  }
  // The foreign value bar is logged as a byte count, and that count is the size of the whole
  // stored document.
  EXPECT_NE(testing::readFileText(work_.file("debug-log.txt"))
                .find("(\"bar\",\"<" + std::to_string(document.size()) + " bytes>\")"),
            std::string::npos);
}

TEST_F(SettingsEndToEnd, HostileStoredDocumentsFailTheirRequestAndTheServerGoesOn) {
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();
  std::string before = characterFile();
  // In order: no JSON, deep nesting at the top, deep nesting under a foreign key, a state that is
  // a list, a turn count of 26 digits that no 64-bit integer holds, and a state text that breaks
  // off. The last carries the pane's own 1000 turns and the name Bob, so only the broken text is
  // left to make it fail.
  std::vector<std::string> documents = {
      "<html>Not JSON</html>",
      std::string(200000, '[') + std::string(200000, ']'),
      "{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + "}",
      R"({"tamblor state":[1,2]})",
      R"({"tamblor state":{"timestamp":{"turnsplayed":"99999999999999999999999999"},"character":{"name":"Bob"}}})",
      R"({"tamblor state":{"timestamp":{"turnsplayed":"1000"},"character":{"name":"Bob","state":"fromList [(\"a\""}}})",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document.substr(0, 80));
    storage_.put(kStorage, document);
    std::string load = get(withPwd("/custom-load-settings"));
    EXPECT_EQ(load.rfind("HTTP/1.1 500 ", 0), 0u) << load.substr(0, 300);
    // A failed load must not apply part of a document, so the file is compared after every one.
    EXPECT_EQ(characterFile(), before);
  }
  // A store over a document that is no object posts nothing.
  storage_.put(kStorage, "[]");
  EXPECT_EQ(get(withPwd("/custom-store-settings")).rfind("HTTP/1.1 500 ", 0), 0u);
  EXPECT_TRUE(storage_.sets().empty());
  EXPECT_EQ(page("/main.php"), "<html>main</html><!-- printed -->");
}

TEST_F(SettingsEndToEnd, AutomationEntryRunsTheInterceptUnlessSwitchedOff) {
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();
  // Scripts are rewritten while the binary runs, and the next request must already use the new
  // text. The script returns two values, the page text and a path.
  script("intercept.lua", "return 'automation for ' .. requestpath, '/main.php'\n");
  EXPECT_EQ(page(withPwd("/tamblor-automation-script")), "automation for /tamblor-automation-script<!-- printed -->");

  script("intercept.lua", "error('broken automation')\n");
  // A failing script still gives status 200, which page() checks; the error is reported inside the
  // page.
  std::string failed = page(withPwd("/tamblor-automation-script"));
  EXPECT_NE(failed.find("intercept.lua error: "), std::string::npos) << failed;
  EXPECT_NE(failed.find("broken automation"), std::string::npos) << failed;
  EXPECT_NE(failed.find("{ Tamblor automation script. }"), std::string::npos) << failed;

  script("intercept.lua", "error('the intercept must not run')\n");
  // The switch is an ordinary key of the character stateset, set through the settings page like
  // any other; the plus signs stand for spaces.
  page(withPwd("/custom-settings", "&action=set+state&stateset=character&name=run+automation+scripts&value=no"));
  EXPECT_EQ(page(withPwd("/tamblor-automation-script")),
            "Automation is currently disabled (scripts are not allowed to download pages). Go to the tamblor "
            "settings to change it.");
  EXPECT_EQ(console().find("must not run"), std::string::npos) << console();
}

}  // namespace
}  // namespace tamblor
