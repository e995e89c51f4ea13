// End-to-end: the player's scripts, run by the real binary, cannot stop,
// crash or redirect the server. A script that loops for ever (in a hook, in
// the login's automate run, in a finalizer), a pattern too deep for Lua's
// matcher, a memory bomb and os.exit each fail their own page; the next page
// works.
// submit_page never fetches from another host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/browser_client.h"
#include "support/fake_logins.h"
#include "support/fake_game_server.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeLogins;

const std::string kProcessed = "return text .. '<!-- processed -->'\n";

class HostileScripts : public testing::TamblorBinaryTest {
 protected:
  void SetUp() override {
    installBrowserLauncher("#!/bin/sh\nexit 0\n");
    std::filesystem::create_directories(work_.file("scripts"));
    script("process-page.lua", kProcessed);
    script("printer.lua", "return text\n");
    script("intercept.lua", "return submit_page(request_type, requestpath)\n");
    script("automate.lua", "return text\n");
    extraEnvironment_["TAMBLOR_SCRIPT_TIME_LIMIT_MS"] = "500";
    extraEnvironment_["TAMBLOR_SCRIPT_MEMORY_LIMIT_MB"] = "64";
    start();
    ASSERT_TRUE(waitUntilServing()) << console();
  }

  std::string login() { return testing::postForm(port_, host(), "/login.php", FakeLogins::loginBody("bob")); }
  std::string page(const std::string& target = "/main.php") {
    return testing::getPage(port_, host(), target, FakeLogins::cookie());
  }

  // The page is the game's page with the process hook's red box naming the reason.
  void expectFailedPage(const std::string& answer, const std::string& reason) {
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer << console();
    const std::size_t box = answer.find("<pre style=\"color: red\">process-page.lua error: ");
    ASSERT_NE(box, std::string::npos) << answer;
    EXPECT_NE(answer.find(reason, box), std::string::npos) << answer;
    EXPECT_NE(answer.find("adventure"), std::string::npos) << answer;
  }

  void expectNextPageWorks() {
    script("process-page.lua", kProcessed);
    const std::string next = page();
    EXPECT_NE(next.find("<!-- processed -->"), std::string::npos) << next << console();
    EXPECT_TRUE(process_->running());
  }

  FakeLogins logins_{game_};
};

TEST_F(HostileScripts, ScriptsThatNeverEndAreStoppedAndTheNextPageWorks) {
  // The login's automate run loops: the login still completes.
  script("automate.lua", "while true do end\n");
  const std::string loggedIn = login();
  ASSERT_EQ(loggedIn.rfind("HTTP/1.1 302 ", 0), 0u) << loggedIn << console();
  EXPECT_NE(console().find("automate.lua login error: "), std::string::npos) << console();
  EXPECT_NE(console().find("script ran too long"), std::string::npos) << console();
  script("automate.lua", "return text\n");

  const char* const loops[] = {
      "while true do end\n",
      "while true do pcall(function() while true do end end) end\n",
      // a finalizer that never ends, run when the state is closed
      "local p = newproxy(true)\ngetmetatable(p).__gc = function() while true do end end\nreturn text\n",
  };
  for (const char* loop : loops) {
    script("process-page.lua", loop);
    expectFailedPage(page(), "script ran too long");
    expectNextPageWorks();
  }
}

TEST_F(HostileScripts, ADeepPatternFailsItsPageAndDoesNotCrashTheServer) {
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();
  script("process-page.lua",
         "string.find(('a'):rep(300000) .. 'c', ('a?'):rep(300000) .. 'b')\nreturn text\n");
  expectFailedPage(page(), "pattern too complex");
  expectNextPageWorks();
}

TEST_F(HostileScripts, OsExitFailsItsPageAndTheServerKeepsRunning) {
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();
  const char* const exits[] = {
      "os.exit(3)\n",
      "package.loaded.os.exit(0)\n",
      // in a finalizer, run when the state is closed
      "local p = newproxy(true)\ngetmetatable(p).__gc = function() os.exit(1) end\nreturn text\n",
  };
  for (const char* exit : exits) {
    script("process-page.lua", exit);
    const std::string answer = page();
    ASSERT_TRUE(process_->running()) << exit << console();
    if (std::string(exit).find("__gc") == std::string::npos) expectFailedPage(answer, "os.exit is not available");
    expectNextPageWorks();
  }
}

TEST_F(HostileScripts, AMemoryBombFailsItsPage) {
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();
  script("process-page.lua", "local s = 'x'\nwhile true do s = s .. s end\n");
  expectFailedPage(page(), "not enough memory");
  expectNextPageWorks();
}

TEST_F(HostileScripts, AnAddressWhosePathBeginsWithTwoSlashesStaysOnTheGameServer) {
  testing::FakeGameServer other;
  other.fallback([](const testing::RecordedRequest&) { return FakeAnswer::ok("OTHER HOST PAGE"); });
  game_.fallback([](const testing::RecordedRequest& request) { return FakeAnswer::ok("game page " + request.target); });
  ASSERT_EQ(login().rfind("HTTP/1.1 302 ", 0), 0u) << console();

  const std::string elsewhere = "//127.0.0.1:" + std::to_string(other.port()) + "/echo.php";
  script("intercept.lua",
         "local a = submit_page('GET', 'http://x" + elsewhere + "')\n"
         "local b = submit_page('GET', '" + elsewhere + "', {{key = 'q', value = '1'}})\n"
         "local c = submit_page('POST', 'http://x" + elsewhere + "', {{key = 'f', value = '2'}})\n"
         "return a .. '|' .. b .. '|' .. c, requestpath\n");
  const std::string answer = page();
  // A network-path reference ("//host/x") names its path "/x"; an absolute
  // address's path "//host/x" is fetched as that path. Either way, from the
  // game server.
  EXPECT_NE(answer.find("game page " + elsewhere + "<!-- processed -->|game page /echo.php?q=1<!-- processed -->|"
                        "game page " + elsewhere + "<!-- processed -->"),
            std::string::npos)
      << answer << console();
  EXPECT_EQ(answer.find("OTHER HOST PAGE"), std::string::npos) << answer;
  EXPECT_EQ(other.requestCount(), 0u);
  int seen = 0;
  for (const auto& request : game_.requests()) {
    if (request.path() == elsewhere) ++seen;
  }
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace tamblor
