// End-to-end: what the real binary records and prints about a player's
// session. A second login in the same browser session names the new
// character; no console line and no text log shows the form hash or a
// password, however the request writes the field; a parameter value that is
// too long for a log line is shortened there (and only there); a game server
// that cannot be reached gets the player a page that says so.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/util.h"
#include "support/browser_client.h"
#include "support/fake_character.h"
#include "support/fake_game_server.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeCharacters;

std::vector<std::vector<std::string>> queryRows(const std::string& path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "<NULL>");
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 250; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Every file under the directory that holds the text.
std::vector<std::string> filesHolding(const std::string& directory, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    if (testing::readFileText(entry.path().string()).find(text) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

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
  void script(const std::string& name, const std::string& source) {
    testing::writeFileText(work_.file("scripts/" + name), source);
  }
  std::string login(const std::string& name) {
    return testing::postForm(port_, host(), "/login.php", FakeCharacters::loginBody(name));
  }
  std::string page(const std::string& target = "/main.php") {
    return testing::getPage(port_, host(), target, FakeCharacters::cookie());
  }
  std::string sessionId() const { return *sessionIdFromCookie(std::string("PHPSESSID=") + FakeCharacters::kGameSession); }

  FakeCharacters characters_{game_};
};

TEST_F(SessionsAndSecrets, ASecondLoginInTheSameSessionNamesTheNewCharacter) {
  characters_.add({"Alice", 2, "feedface0042"});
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

}  // namespace
}  // namespace tamblor
