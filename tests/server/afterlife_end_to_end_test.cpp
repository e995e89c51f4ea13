// End-to-end: a player logs in through the real tamblor binary, plays a page,
// ascends on the afterlife page and goes on in the new ascension, with chat
// beside it; the fake game world plays the game.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/util.h"
#include "support/browser_client.h"
#include "support/fake_game_server.h"
#include "support/fake_game_world.h"
#include "support/fake_settings_storage.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeGameWorld;
using testing::RecordedRequest;

// Handed out by the fake login's Set-Cookie and sent back by send(). The name of the session's
// state file is derived from it as well, so the three uses must agree.
const std::string kGameSession = "ascendingsession5";

class AfterlifeEndToEnd : public testing::TamblorBinaryTest {
 protected:
  void SetUp() override {
    installBrowserLauncher("#!/bin/sh\nexit 0\n");
    std::filesystem::create_directories(work_.file("scripts"));
    script("process-page.lua", "return text\n");
    script("printer.lua", "return text .. '<!-- printed -->'\n");
    script("intercept.lua", "return submit_page(request_type, requestpath)\n");
    // On the event text the script copies the session's ascension number into the ascension
    // stateset; on a page it appends the session's day. The stored number and the day mark then
    // show which state each run worked on.
    script("automate.lua",
           "if text == 'tamblor afterlife ascension' then\n"
           "  set_state('ascension', 'began', get_state('session', 'ascension number'))\n"
           "  return 'unused'\n"
           "end\n"
           "return text .. '<!-- automated day ' .. get_state('session', 'day') .. ' -->'\n");
    script("chat.lua", "return 'chat:' .. text\n");
    game_.route("/login.php", [](const RecordedRequest&) {
      return FakeAnswer::redirect("/game.php").withHeader("Set-Cookie", "PHPSESSID=" + kGameSession + "; path=/");
    });
    game_.route("/game.php", FakeAnswer::ok("<html>frames</html>"));
    start();
    // A fatal failure in SetUp keeps the test body from running, so no request goes to a binary
    // that is not serving.
    ASSERT_TRUE(waitUntilServing()) << console();
  }

  std::string send(const std::string& method, const std::string& target, const std::string& body = "") {
    return sendWithSession(kGameSession, method, target, body);
  }

  std::string stateFile(const std::string& name) { return testing::readFileText(work_.file("data/state/" + name)); }

  // game_ comes from the base class, so it exists before these two members and outlives them.
  FakeGameWorld world_{game_};
  // The login loads the settings kept on the game server.
  testing::FakeSettingsStorage settings_{game_};
};

TEST_F(AfterlifeEndToEnd, AscendingContinuesWithTheNewAscensionsState) {
  std::string login = send("POST", "/login.php", "loginname=bob&password=&secure=5ec2&challenge=c4a1");
  ASSERT_EQ(login.rfind("HTTP/1.1 302 ", 0), 0u) << login << console();
  EXPECT_NE(console().find("loaded settings: nothing\n"), std::string::npos) << console();
  std::string page = send("GET", "/main.php");
  // The marks stand in the order of the hooks: automate appends first and the printer works on its
  // result. Day 3 is the state before the ascension.
  EXPECT_NE(page.find("<!-- automated day 3 --><!-- printed -->"), std::string::npos) << page;

  std::string ascended = send("POST", "/afterlife.php", "action=ascend&pwd=" + world_.character().pwd);
  ASSERT_EQ(ascended.rfind("HTTP/1.1 200 ", 0), 0u) << ascended << console();
  // The day fell from 3 to 1 inside one request, so the state was loaded again before the page
  // run. Matching page and marks as one piece also shows that the event run's 'unused' did not get
  // between them.
  EXPECT_NE(ascended.find(world_.mainPageText() + "<!-- automated day 1 --><!-- printed -->"), std::string::npos)
      << ascended;
  EXPECT_NE(console().find("run automation scripts?: Nothing\n"), std::string::npos) << console();

  std::string sessionId = *sessionIdFromCookie("PHPSESSID=" + kGameSession);
  std::string session = stateFile("session-" + sessionId + ".state");
  EXPECT_NE(session.find(R"(("ascension number","8"))"), std::string::npos) << session;
  EXPECT_NE(session.find(R"(("day","1"))"), std::string::npos) << session;
  // The 8 in the file name and the 8 in the value come from different statesets; both are right
  // only if the reload came before the event run.
  EXPECT_NE(stateFile("ascension-Bob-8.state").find(R"(("began","8"))"), std::string::npos);
  EXPECT_EQ(stateFile("ascension-Bob-7.state").find("began"), std::string::npos);

  // The next page and the chat go on in the new ascension.
  EXPECT_NE(send("GET", "/main.php").find("<!-- automated day 1 -->"), std::string::npos);
  // The status line ends in a space because the reason is empty, and the blank line follows at
  // once because a chat answer has no headers.
  EXPECT_EQ(send("GET", "/newchatmessages.php?lasttime=7"),
            "HTTP/1.1 200 \r\n\r\nchat:<!--lasttime:7--><b>Alice</b>: hello");
  process_.reset();
  EXPECT_EQ(console().find(world_.character().pwd), std::string::npos) << console();
}

}  // namespace
}  // namespace tamblor
