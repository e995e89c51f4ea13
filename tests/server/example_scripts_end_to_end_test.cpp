// End-to-end: the example hook scripts that `make run` puts into a fresh
// working directory. The real binary starts in a directory prepared by the
// same script `make run` uses, prints no warning about missing scripts, and
// every page, form post and chat answer comes back from the game unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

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
using testing::RecordedRequest;

const std::string kGameSession = "examplesession9";

// Runs the preparation script of `make run` on the directory; its exit status.
int prepareRunDirectory(const std::string& directory) {
  std::string command = "bash '" + std::string(TAMBLOR_SOURCE_DIR) + "/scripts/prepare-run-directory.sh' '" +
                        directory + "' > /dev/null";
  return std::system(command.c_str());
}

class ExampleScripts : public testing::TamblorBinaryTest {
 protected:
  void SetUp() override {
    installBrowserLauncher("#!/bin/sh\nexit 0\n");
    ASSERT_EQ(prepareRunDirectory(work_.path()), 0);
    game_.route("/login.php", [](const RecordedRequest&) {
      return FakeAnswer::redirect("/game.php").withHeader("Set-Cookie", "PHPSESSID=" + kGameSession + "; path=/");
    });
    game_.route("/game.php", FakeAnswer::ok("<html>frames</html>"));
    game_.route("/inventory.php", [](const RecordedRequest& request) {
      return FakeAnswer::ok("<html>inventory " + request.method + " " + request.target + " [" + request.body +
                            "]</html>");
    });
    start();
    ASSERT_TRUE(waitUntilServing()) << console();
  }

  std::string send(const std::string& method, const std::string& target, const std::string& body = "") {
    return sendWithSession(kGameSession, method, target, body);
  }

  static std::string bodyOf(const std::string& answer) {
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }

  testing::FakeGameWorld world_{game_};
  testing::FakeSettingsStorage settings_{game_};
};

TEST_F(ExampleScripts, PreparedDirectoryHoldsTheFiveHooksAndTheCacheDirectory) {
  for (const char* name : {"intercept.lua", "automate.lua", "process-page.lua", "printer.lua", "chat.lua"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(work_.file(std::string("scripts/") + name))) << name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(work_.file("cache/data")));
  EXPECT_NE(console().find("Starting...\n"), std::string::npos) << console();
  EXPECT_EQ(console().find("WARNING"), std::string::npos) << console();
}

TEST_F(ExampleScripts, APlayersScriptIsNeverOverwritten) {
  testing::writeFileText(work_.file("scripts/printer.lua"), "return 'mine'\n");
  std::filesystem::remove(work_.file("scripts/chat.lua"));
  ASSERT_EQ(prepareRunDirectory(work_.path()), 0);
  EXPECT_EQ(testing::readFileText(work_.file("scripts/printer.lua")), "return 'mine'\n");
  // A folder that already holds scripts gets no examples added.
  EXPECT_FALSE(std::filesystem::exists(work_.file("scripts/chat.lua")));
}

TEST_F(ExampleScripts, PagesFormsAndChatPassThroughUnchanged) {
  std::string login = send("POST", "/login.php", "loginname=bob&password=&secure=5ec2&challenge=c4a1");
  ASSERT_EQ(login.rfind("HTTP/1.1 302 ", 0), 0u) << login << console();

  std::string page = send("GET", "/main.php");
  ASSERT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page << console();
  EXPECT_EQ(bodyOf(page), world_.mainPageText());

  // The query and the form reach the game as the browser sent them.
  std::string query = send("GET", "/inventory.php?which=2&pwd=" + world_.character().pwd);
  EXPECT_EQ(bodyOf(query), "<html>inventory GET /inventory.php?which=2&pwd=" + world_.character().pwd + " []</html>")
      << console();
  std::string form = send("POST", "/inventory.php", "action=use&whichitem=7&note=a%20b");
  EXPECT_EQ(bodyOf(form), "<html>inventory POST /inventory.php [action=use&whichitem=7&note=a+b]</html>")
      << console();

  EXPECT_EQ(bodyOf(send("GET", "/newchatmessages.php?lasttime=3")), "<!--lasttime:3--><b>Alice</b>: hello");
  EXPECT_EQ(console().find("error"), std::string::npos) << console();
}

}  // namespace
}  // namespace tamblor
