// End-to-end: after a login through the real tamblor binary the character's
// logs of earlier ascensions become checked bzip2 archives, and
// "/custom-logs" lists and summarises them without a form hash, escaped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "data/bzip2_stream.h"
#include "support/browser_client.h"
#include "support/detailed_log_lines.h"
#include "support/fake_game_server.h"
#include "support/fake_settings_storage.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::pageAt;
using testing::RecordedRequest;

// The fake game hands this id out in its login answer and get() sends it back, so the page
// requests belong to the session that the login registered.
const std::string kGameSession = "logsession7";
const std::string kCharpane =
    "<html><script>var turnsplayed = 1,234;\nvar turnsthisrun = 40;\nvar rollover = 1700000000;\n"
    "var pwdhash = \"0123abcd4567ef\";</script>"
    "<a target=mainpane href=\"charsheet.php\"><b>Bob</b></a></html>";
const std::string kCharsheet =
    "<table><tr><td><a href=\"x\">Ascensions:</a></td><td><b>6</b></td></tr>"
    "<tr><td align=right>Days Played:</td><td><b>3</b></td></tr></table>";
// Six ascensions are reported as finished, here and on the character sheet, which makes the
// current one number 7. Bob-3 is therefore an earlier log to archive, while Bob-7 is still in use.
const std::string kStatus =
    R"({"status":{"name":"Bob","ascensions":"6","rollover":"1700000000"},"inventory":{"1":"2"}})";

// Polls because the archiving may finish after the login's answer has arrived. 500 rounds of 20 ms
// give about 10 seconds, and the condition is tried once more after the last sleep.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class LogPagesEndToEnd : public testing::TamblorBinaryTest {
 protected:
  // Scripts, routes and log files must be in place before start(), since the binary works with
  // them from then on. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    installBrowserLauncher("#!/bin/sh\nexit 0\n");
    std::filesystem::create_directories(work_.file("scripts"));
    testing::writeFileText(work_.file("scripts/process-page.lua"), "return text\n");
    testing::writeFileText(work_.file("scripts/printer.lua"), "return text\n");
    testing::writeFileText(work_.file("scripts/automate.lua"), "return text\n");
    game_.route("/login.php", [](const RecordedRequest&) {
      return FakeAnswer::redirect("/game.php").withHeader("Set-Cookie", "PHPSESSID=" + kGameSession + "; path=/");
    });
    game_.route("/game.php", FakeAnswer::ok("<html>frames</html>"));
    game_.route("/api.php", FakeAnswer::ok(kStatus));
    game_.route("/charpane.php", FakeAnswer::ok(kCharpane));
    game_.route("/charsheet.php", FakeAnswer::ok(kCharsheet));

    std::filesystem::create_directories(logs());
    // A page on turn 5 whose adventure name contains markup, then a page on turn 6. Together they
    // give one summary line, numbered 6, in which the name must come out escaped.
    LoggedPageList earlier = {adventureOf(5, "<script>alert(1)</script>"), pageAt(6, "/main.php")};
    earlierLog_ = testing::detailedLog({earlier[0], earlier[1]});
    testing::writeFileText(logs() + "Bob-3-detailed.txt", earlierLog_);
    testing::writeFileText(logs() + "Bob-7-detailed.txt", testing::detailedLog({pageAt(1, "/main.php")}));
    start();
    ASSERT_TRUE(waitUntilServing()) << console();
  }

  using LoggedPageList = std::vector<testing::LoggedPage>;

  static testing::LoggedPage adventureOf(std::int64_t turns, const std::string& name) {
    testing::LoggedPage page = pageAt(turns, "/adventure.php?snarfblat=15");
    page.lastAdventureName = name;
    return page;
  }

  std::string logs() const { return work_.file("data/logs/detailed/"); }

  // Returns the raw answer, status line and headers included. The request carries the session
  // cookie and adds no pwd of its own.
  std::string get(const std::string& target) {
    return testing::sendRawRequest(
        port_, testing::getRequest(target, host(), "Cookie: PHPSESSID=" + kGameSession + "\r\n"), 20s);
  }

  // The password field is present but empty, because the login refuses a form that gives one in
  // clear text. Content-Length is counted from the body, so the fields can be edited without
  // touching the header.
  std::string login() {
    std::string body = "loginname=bob&password=&secure=5ec2e7&challenge=c4a11e";
    return testing::sendRawRequest(port_,
                                   "POST /login.php HTTP/1.1\r\nHost: " + host() +
                                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body,
                                   20s);
  }

  static std::string bodyOf(const std::string& answer) {
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }

  std::string earlierLog_;
  // The login loads the settings kept on the game server before it archives.
  testing::FakeSettingsStorage settings_{game_};
};

TEST_F(LogPagesEndToEnd, LoginArchivesEarlierLogsAndThePagesShowThem) {
  std::string answer = login();
  ASSERT_EQ(answer.rfind("HTTP/1.1 302 ", 0), 0u) << answer << console();
  // The plain file goes last: the archive is written and checked before it is removed. Waiting for
  // its absence therefore lets the console line and the archive be examined without further
  // waiting.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(logs() + "Bob-3-detailed.txt"); })) << console();
  EXPECT_NE(console().find("compression ok, removing file " + logs() + "Bob-3-detailed.txt"), std::string::npos)
      << console();
  EXPECT_EQ(bzip2Decompress(testing::readFileText(logs() + "Bob-3-detailed.txt.bz2")), earlierLog_);
  EXPECT_TRUE(std::filesystem::exists(logs() + "Bob-7-detailed.txt"));

  // The index and a summary, with no form hash anywhere in the requests.
  std::string index = get("/custom-logs");
  ASSERT_EQ(index.rfind("HTTP/1.1 200 ", 0), 0u) << index << console();
  // The current log 7 comes first and the archived 3 follows in small type, so compression does
  // not take a log out of the index.
  EXPECT_EQ(bodyOf(index),
            "<html><table>\n<tr><td>Bob</td><td><a href=\"custom-logs?which=Bob-7\">7</a>, "
            "<small><a href=\"custom-logs?which=Bob-3\">3</a></small></td></tr>\n</table></html>");
  // The plain Bob-3 file is gone by now, so this summary has to be read from the bzip2 archive.
  std::string summary = get("/custom-logs?which=Bob-3");
  ASSERT_EQ(summary.rfind("HTTP/1.1 200 ", 0), 0u) << summary << console();
  EXPECT_EQ(bodyOf(summary), "<html><pre>[6] &lt;script&gt;alert(1)&lt;/script&gt;</pre></html>");
  // The fake game records what it is asked, which shows that the log pages are answered without
  // passing the request on.
  for (const auto& request : game_.requests()) EXPECT_NE(request.path(), "/custom-logs");

  // Hostile names answer 500 with a clear text and read nothing.
  std::string outside = get("/custom-logs?which=%2E%2E%2F%2E%2E%2Fstate%2Fsessions");
  EXPECT_EQ(outside.rfind("HTTP/1.1 500 ", 0), 0u) << outside;
  EXPECT_NE(outside.find("unsafe file name"), std::string::npos) << outside;
  std::string missing = get("/custom-logs?which=Nobody-1");
  EXPECT_EQ(missing.rfind("HTTP/1.1 500 ", 0), 0u) << missing;
  EXPECT_NE(missing.find("no log named \"Nobody-1\""), std::string::npos) << missing;
  // The server goes on serving.
  EXPECT_EQ(get("/custom-logs").rfind("HTTP/1.1 200 ", 0), 0u);
}

}  // namespace
}  // namespace tamblor
