// End-to-end: what the real binary records and prints about a player's
// session. A second login in the same browser session names the new
// character; no console line and no text log shows the form hash or a
// password, however the request writes the field; a parameter value that is
// too long for a log line is shortened there (and only there); a game server
// that cannot be reached gets the player a page that says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/util.h"
#include "support/browser_client.h"
#include "support/fake_logins.h"
#include "support/fake_game_server.h"
#include "support/stored_results.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeLogins;
using testing::queryRows;

class SessionsAndSecrets : public testing::TamblorBinaryTest {
 protected:
  void SetUp() override {
    installBrowserLauncher("#!/bin/sh\nexit 0\n");
    std::filesystem::create_directories(work_.file("scripts"));
    script("process-page.lua", "set_state('ascension', 'seen', (get_state('ascension', 'seen') or '') .. 'x')\n"
                               "return text\n");
    script("printer.lua", "return text\n");
    script("intercept.lua", "return submit_page(request_type, requestpath)\n");
    script("automate.lua", "return text\n");
  }

  void startServing() {
    start();
    ASSERT_TRUE(waitUntilServing()) << console();
  }
  std::string login(const std::string& name) {
    return testing::postForm(port_, host(), "/login.php", FakeLogins::loginBody(name));
  }
  std::string page(const std::string& target = "/main.php") {
    return testing::getPage(port_, host(), target, FakeLogins::cookie());
  }
  std::string sessionId() const { return *sessionIdFromCookie(std::string("PHPSESSID=") + FakeLogins::kGameSession); }

  FakeLogins logins_{game_};
};

TEST_F(SessionsAndSecrets, ASecondLoginInTheSameSessionNamesTheNewCharacter) {
  logins_.add({"Alice", 2, "feedface0042"});
  startServing();
  ASSERT_EQ(login("bob").rfind("HTTP/1.1 302 ", 0), 0u) << console();
  page();
  // The game keeps the browser's session id for the next login.
  ASSERT_EQ(login("alice").rfind("HTTP/1.1 302 ", 0), 0u) << console();
  EXPECT_EQ(console().find("Login error"), std::string::npos) << console();
  auto sessions = queryRows(work_.file("data/state/sessions.sqlite3"),
                            "SELECT sessionid, charactername, ascension FROM sessions;");
  EXPECT_EQ(sessions, (std::vector<std::vector<std::string>>{{sessionId(), "Alice", "3"}}));

  page();
  // The page after the second login kept Alice's state, not Bob's.
  std::string alice = testing::readFileText(work_.file("data/state/ascension-Alice-3.state"));
  EXPECT_NE(alice.find(R"(("seen","x"))"), std::string::npos) << alice << console();
  std::string bob = testing::readFileText(work_.file("data/state/ascension-Bob-7.state"));
  EXPECT_NE(bob.find(R"(("seen","x"))"), std::string::npos) << bob;
  std::string session = testing::readFileText(work_.file("data/state/session-" + sessionId() + ".state"));
  EXPECT_NE(session.find(R"(("character","Alice"))"), std::string::npos) << session;
}

// The text logs of the working directory, then the console, as one text.
std::string textLogsAndConsole(const testing::TempDir& work, const std::string& console) {
  std::string all;
  for (const char* log : {"debug-log.txt", "timing-log.txt", "files-downloaded.txt", "http-log.txt", "lua-log.txt"}) {
    if (std::filesystem::exists(work.file(log))) all += testing::readFileText(work.file(log));
  }
  return all + console;
}

TEST_F(SessionsAndSecrets, NoConsoleLineOrTextLogShowsTheFormHashOrAPassword) {
  const std::string hash = "0123abcd4567ef";  // Bob's form hash
  startServing();
  ASSERT_EQ(login("bob").rfind("HTTP/1.1 302 ", 0), 0u) << console();

  // A request line that does not parse (browsers send "|" unencoded).
  testing::getPage(port_, host(), "/inv_use.php?pwd=" + hash + "&x=a|b", FakeLogins::cookie());
  // The field written in every way the game still reads as the form hash.
  for (const std::string& query : {"PWD=" + hash, "%70wd=" + hash, "x=1;pwd=" + hash, "Pwd=" + hash + "&y=2"}) {
    EXPECT_EQ(page("/main.php?" + query).rfind("HTTP/1.1 200 ", 0), 0u) << query << console();
  }
  for (const std::string& body : {"PWD=" + hash, "x=1;pwd=" + hash, "%70wd=" + hash,
                                  std::string("newpassword=n3wS3cret&oldpassword=0ldS3cret&confirmPassword=n3wS3cret")}) {
    EXPECT_EQ(testing::postForm(port_, host(), "/account.php", body, FakeLogins::cookie()).rfind("HTTP/1.1 ", 0),
              0u)
        << body;
  }
  // A status answer that does not decode: dumped on the console, and in the
  // errors of the page and of the refresher.
  logins_.answerStatusWith(R"({"status":{"name":"Bob"},"pwd":")" + hash + R"(","inventory":{"1":)");
  page("/main.php");
  page("/main.php?which=2");
  logins_.answerStatusWith(std::nullopt);
  ASSERT_TRUE(eventually([&] { return console().find("API status,inventory returned:") != std::string::npos; }))
      << console();

  process_.reset();  // everything queued is written
  const std::string shown = textLogsAndConsole(work_, console());
  EXPECT_NE(shown.find("pwd=..."), std::string::npos);
  for (const std::string& secret : {hash, std::string("n3wS3cret"), std::string("0ldS3cret")}) {
    const std::size_t at = shown.find(secret);
    EXPECT_EQ(at, std::string::npos) << secret << "\n" << shown.substr(at == std::string::npos ? 0 : (at > 600 ? at - 600 : 0), 1200);
  }
}

TEST_F(SessionsAndSecrets, LongParameterValuesAreShortenedInTheTextLogsOnly) {
  startServing();
  ASSERT_EQ(login("bob").rfind("HTTP/1.1 302 ", 0), 0u) << console();
  // Without the intercept hook the post goes to the game as it is.
  testing::writeFileText(work_.file("data/state/char-Bob.state"), "fromList [(\"run automation scripts\",\"no\")]\n");
  const std::string value(100'000, 'v');
  ASSERT_EQ(testing::postForm(port_, host(), "/main.php", "note=" + value, FakeLogins::cookie()).rfind("HTTP/1.1 200 ", 0),
            0u)
      << console();
  const std::string detailed = work_.file("data/logs/detailed/Bob-7-detailed.txt");
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(detailed) && testing::readFileText(detailed).find(value) != std::string::npos;
  })) << "the page-load log keeps the whole value";
  process_.reset();
  const std::string shown = textLogsAndConsole(work_, console());
  // Inside a printed (quoted) value the ellipsis's bytes are escaped.
  const std::string cut = std::string(1024, 'v') + "\\226\\128\\166 (98976 bytes)";
  EXPECT_NE(shown.find(cut), std::string::npos) << shown.substr(0, 3000);
  EXPECT_EQ(shown.find(std::string(1025, 'v')), std::string::npos);
  for (const char* log : {"debug-log.txt", "timing-log.txt", "files-downloaded.txt", "http-log.txt"}) {
    EXPECT_LT(std::filesystem::file_size(work_.file(log)), 64u * 1024) << log;
  }
}

TEST_F(SessionsAndSecrets, AGameServerThatRefusesConnectionsGetsThePlayerA502Page) {
  extraEnvironment_["TAMBLOR_SERVER"] = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/";
  startServing();
  const std::string answer = page();
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("Error: Tamblor could not reach the game server."), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection refused"), std::string::npos) << answer;
  EXPECT_NE(console().find("proxyError IO: "), std::string::npos) << console();
}

TEST_F(SessionsAndSecrets, AGameServerWhoseNameDoesNotResolveIsAnIoFailure) {
  extraEnvironment_["TAMBLOR_SERVER"] = "http://no-such-host.invalid/";
  startServing();
  const std::string answer = page();
  EXPECT_EQ(answer.rfind("HTTP/1.1 502 ", 0), 0u) << answer;
  EXPECT_NE(answer.find("no-such-host.invalid"), std::string::npos) << answer;
  EXPECT_NE(console().find("proxyError IO: openTCPConnection: "), std::string::npos) << console();
  EXPECT_EQ(console().find("proxyError Some: "), std::string::npos) << console();
}

}  // namespace
}  // namespace tamblor
