// End-to-end: the real tamblor binary attacked from outside. Kills in the
// middle of page loads, stop signals, browsers and game servers that trickle
// their bytes, cookies of other local services, posts from foreign pages and
// many distinct sessions must neither stop the server nor lose or leak
// anything. Deadlines and the idle limit are lowered through the binary's
// test-only settings so that nothing here waits long.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/util.h"
#include "server/server_limits.h"
#include "session/state_files.h"
#include "support/browser_client.h"
#include "support/fake_game_server.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::RecordedRequest;
using testing::SlowBrowser;

const std::string kGameSession = "relsession77";
const std::string kStatus =
    R"({"status":{"name":"Bob","ascensions":"6","rollover":"1700000000"},"inventory":{"1":"2"}})";
const std::string kCharpane =
    "<html><script>var turnsplayed = 1,234;\nvar turnsthisrun = 40;\nvar rollover = 1700000000;\n"
    "var pwdhash = \"0123abcd4567ef\";</script><a target=mainpane href=\"charsheet.php\"><b>Bob</b></a></html>";
const std::string kCharsheet =
    "<table><tr><td><a href=\"x\">Ascensions:</a></td><td><b>6</b></td></tr>"
    "<tr><td align=right>Days Played:</td><td><b>3</b></td></tr></table>";
const std::string kGamePage = "<html><body>page</body></html>";

// Waits (bounded) until the condition holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The entries of a /proc directory of the process (its descriptors, its threads).
int procEntries(pid_t pid, const std::string& what) {
  int count = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/" + what).c_str())) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] == '.' ? 0 : 1;
    ::closedir(dir);
  }
  return count;
}

// Files named like the system's temporary files (safe writes, archives)
// anywhere under the directory.
std::vector<std::string> temporaryFilesUnder(const std::string& directory) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().string();
    const bool writeTemporary = name.rfind("temp-file", 0) == 0 && name.ends_with(".tmp");
    if (writeTemporary || name.ends_with(".bz2.tmp")) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// The spare files a worker makes ahead of its next state write.
std::vector<std::string> spareFilesUnder(const std::string& directory) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("spare-file", 0) == 0 && name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

class Reliability : public testing::TamblorBinaryTest {
 protected:
  void SetUp() override {
    installBrowserLauncher("#!/bin/sh\nexit 0\n");
    std::filesystem::create_directories(work_.file("scripts"));
    script("process-page.lua", "set_state('ascension', 'visits', (get_state('ascension', 'visits') or '') .. 'x')\n"
                               "return text\n");
    script("printer.lua", "return text\n");
    script("intercept.lua", "return submit_page(request_type, requestpath)\n");
    script("automate.lua", "return text\n");
    game_.route("/login.php", [](const RecordedRequest&) {
      return FakeAnswer::redirect("/game.php")
          .withHeader("Set-Cookie", "PHPSESSID=" + kGameSession + "; path=/")
          .withHeader("Set-Cookie", "gamepref=dark; path=/");
    });
    game_.route("/game.php", FakeAnswer::ok("<html>frames</html>"));
    game_.route("/api.php", FakeAnswer::ok(kStatus));
    game_.route("/charpane.php", FakeAnswer::ok(kCharpane));
    game_.route("/charsheet.php", FakeAnswer::ok(kCharsheet));
    game_.route("/main.php", FakeAnswer::ok(kGamePage));
    game_.route("/newchatmessages.php", FakeAnswer::ok("chat"));
  }

  void startServing(const std::string& consoleFile = "console.txt") {
    start(std::nullopt, consoleFile);
    ASSERT_TRUE(waitUntilServing()) << console(consoleFile);
  }

  std::string request(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return testing::sendRawRequest(port_, text, timeout);
  }
  std::string get(const std::string& target, const std::string& extraHeaders = "") {
    return request(testing::getRequest(target, host(), extraHeaders));
  }
  std::string post(const std::string& target, const std::string& body, const std::string& extraHeaders = "") {
    return request("POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extraHeaders +
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::string sessionCookieHeader() const { return "Cookie: PHPSESSID=" + kGameSession + "\r\n"; }

  void logIn() {
    std::string login = post("/login.php", "loginname=bobby&password=&secure=5ec2e7&challenge=c4a11e");
    ASSERT_EQ(login.rfind("HTTP/1.1 302 ", 0), 0u) << login << console();
  }

  // The Cookie headers the game server received for a path.
  std::vector<std::string> cookiesSentFor(const std::string& path) const {
    std::vector<std::string> cookies;
    for (const auto& seen : game_.requests()) {
      if (seen.path() == path) cookies.push_back(seen.header("Cookie").value_or("(none)"));
    }
    return cookies;
  }
};

// Leftovers of kills between creating and renaming a temporary file (the
// system's own name shape) are gone after a restart; files of the same
// directories that are not the system's temporary files stay. Then the same
// from real kills: kill -9 in a loop while pages load, and after the final
// restart no temporary file is left and every state file reads.
TEST_F(Reliability, KillsInTheMiddleOfPageLoadsLeaveNoTemporaryFilesAfterARestart) {
  std::filesystem::create_directories(work_.file("data/state"));
  std::filesystem::create_directories(work_.file("data/logs/detailed"));
  std::filesystem::create_directories(work_.file("cache/data"));
  const std::vector<std::string> leftovers = {"data/state/temp-fileQ1w2E3.tmp", "data/state/spare-fileQ1w2E3.tmp",
                                              "data/logs/detailed/temp-fileabcdef.tmp",
                                              "cache/data/temp-file000000.tmp",
                                              "data/logs/detailed/Bob-3-detailed.txt.bz2.tmp"};
  for (const auto& name : leftovers) testing::writeFileText(work_.file(name), std::string(100000, 'h'));
  const std::vector<std::string> kept = {"data/state/notes-temp-file.tmp", "data/logs/detailed/Bob-3-detailed.txt"};
  for (const auto& name : kept) testing::writeFileText(work_.file(name), "the player's own");
  startServing();
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(work_.file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(work_.file(name))) << name;

  logIn();
  for (int round = 0; round < 8; ++round) {
    std::vector<std::future<void>> loads;
    for (int i = 0; i < 3; ++i) {
      loads.push_back(std::async(std::launch::async, [this] {
        try {
          get("/main.php", sessionCookieHeader());
        } catch (...) {
          // the kill cuts the page short
        }
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(process_->pid(), SIGKILL);
    ASSERT_TRUE(process_->waitForExit(10s).has_value() || !process_->running());
    for (auto& load : loads) load.wait();
    startServing("console" + std::to_string(round) + ".txt");
  }
  EXPECT_NE(get("/main.php", sessionCookieHeader()).find("page"), std::string::npos);
  EXPECT_EQ(temporaryFilesUnder(work_.path()), std::vector<std::string>{}) << "after the last restart";
  // Only the running worker's spare for its next state write: the killed
  // processes' spares (and the old files they held) went at each start.
  EXPECT_LE(spareFilesUnder(work_.file("data/state")).size(), 1u);
  int stateFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(work_.file("data/state"))) {
    if (entry.path().extension() != ".state") continue;
    ++stateFiles;
    EXPECT_NO_THROW(parseStateFileText(testing::readFileText(entry.path()), entry.path().filename()))
        << entry.path();
  }
  EXPECT_GT(stateFiles, 0);
}

// SIGTERM or SIGINT (Ctrl-C) while a page loads: the page is still answered,
// what it logged is written, "Stopped." is printed and the process exits 0.
TEST_F(Reliability, StopSignalLetsThePageInProgressFinishAndWritesItsLogs) {
  for (int signal : {SIGTERM, SIGINT}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    const std::string consoleFile = "console-" + name + ".txt";
    std::filesystem::remove(work_.file("timing-log.txt"));
    std::filesystem::remove(work_.file("debug-log.txt"));
    game_.route("/slow.php", FakeAnswer::ok("<html>slow page</html>").delayed(1500ms));
    startServing(consoleFile);
    game_.clearRequests();
    auto page = std::async(std::launch::async, [this] { return get("/slow.php"); });
    ASSERT_TRUE(eventually([&] { return !cookiesSentFor("/slow.php").empty(); })) << console(consoleFile);
    ASSERT_EQ(::kill(process_->pid(), signal), 0);
    std::string answer = page.get();
    EXPECT_NE(answer.find("slow page"), std::string::npos) << answer;
    std::optional<int> status = process_->waitForExit(20s);
    ASSERT_TRUE(status) << console(consoleFile);
    EXPECT_EQ(*status, 0);
    std::string text = console(consoleFile);
    EXPECT_NE(text.find("\nStopped.\nDone! (main finished)\n"), std::string::npos) << text;
    std::string timing = testing::readFileText(work_.file("timing-log.txt"));
    EXPECT_NE(timing.find("<] creating response for: /slow.php"), std::string::npos) << timing;
    std::string debug = testing::readFileText(work_.file("debug-log.txt"));
    EXPECT_NE(debug.find("logtime interval end: creating response for: /slow.php"), std::string::npos);
  }
}

// A browser that sends one byte every 100 ms never lets a read time out, but
// its request has one deadline; meanwhile other browsers are answered.
TEST_F(Reliability, TricklingBrowserIsCutAtItsDeadlineWhileOthersAreAnswered) {
  extraEnvironment_[kRequestDeadlineTestSetting] = "1500";
  startServing();
  SlowBrowser slow(port_);
  ASSERT_TRUE(slow.connected());
  const std::string head = "GET /main.php HTTP/1.1\r\nHost: " + host() + "\r\nX-Padding: " + std::string(1000, 'p');
  std::size_t sent = 0;
  bool cut = false;
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < bound && sent < head.size()) {
    if (!slow.sendByte(head[sent])) {
      cut = true;
      break;
    }
    ++sent;
    if (sent % 5 == 0) {
      EXPECT_NE(get("/newchatmessages.php").find("chat"), std::string::npos);
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cut || eventually([&] { return slow.closedByServer(); }, 5s)) << "sent " << sent << " bytes";
  EXPECT_LT(sent, head.size());
  EXPECT_TRUE(eventually([&] { return console().find("recverror ErrorMisc \"recv: deadline passed\"") !=
                                      std::string::npos; }))
      << console();
}

// A game server that trickles its answer holds no worker beyond the answer
// deadline: the page fails with the reason, and the next page is served.
TEST_F(Reliability, TricklingGameServerIsCutAtItsDeadline) {
  extraEnvironment_[kAnswerDeadlineTestSetting] = "1500";
  game_.route("/trickle.php", FakeAnswer::ok(std::string(2000, 't')).trickled(20ms));
  startServing();
  auto trickled = std::async(std::launch::async, [this] { return get("/trickle.php"); });
  ASSERT_TRUE(eventually([&] { return !cookiesSentFor("/trickle.php").empty(); }));
  // The chat worker and its own connection go on meanwhile.
  EXPECT_NE(get("/newchatmessages.php").find("chat"), std::string::npos);
  std::string answer = trickled.get();
  EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer.substr(0, 300);
  EXPECT_NE(answer.find("recv: deadline passed"), std::string::npos) << answer.substr(0, 300);
  EXPECT_NE(get("/main.php").find("page"), std::string::npos);
}

// Cookies that other local services set on localhost never leave the
// machine; the game's own, also those it set besides "PHPSESSID", do, and
// still after a restart.
TEST_F(Reliability, ForeignLocalhostCookiesNeverReachTheGameServer) {
  startServing();
  logIn();
  const std::string browserCookies =
      "Cookie: grafana_session=5ecret; PHPSESSID=" + kGameSession + "; gamepref=dark; jupyter=tok3n\r\n";
  EXPECT_NE(get("/main.php", browserCookies).find("page"), std::string::npos);
  process_.reset();
  std::vector<std::string> sent = cookiesSentFor("/main.php");
  ASSERT_FALSE(sent.empty());
  for (const auto& cookie : sent) EXPECT_EQ(cookie, "PHPSESSID=" + kGameSession + "; gamepref=dark");

  game_.clearRequests();
  startServing("console2.txt");
  EXPECT_NE(get("/main.php", browserCookies).find("page"), std::string::npos) << console("console2.txt");
  sent = cookiesSentFor("/main.php");
  ASSERT_FALSE(sent.empty());
  for (const auto& cookie : sent) EXPECT_EQ(cookie, "PHPSESSID=" + kGameSession + "; gamepref=dark");
  for (const auto& seen : game_.requests()) {
    EXPECT_EQ(seen.rawHead.find("5ecret"), std::string::npos) << seen.rawHead;
    EXPECT_EQ(seen.rawHead.find("tok3n"), std::string::npos) << seen.rawHead;
  }
  // The session from before the restart carries on without a new login.
  for (const auto& seen : game_.requests()) EXPECT_NE(seen.path(), "/charpane.php");
}

// A foreign page's big post to localhost is refused before its body is read
// and before any log line is written.
TEST_F(Reliability, CrossSitePostIsRefusedBeforeAnythingIsLogged) {
  startServing();
  game_.clearRequests();
  const std::string body = "which=1&text=" + std::string(2000000, 'z');
  std::string answer = post("/inv_use.php", body, "Origin: http://evil.example\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer.substr(0, 200);
  answer = post("/inv_use.php", "which=1", "Origin: null\r\nSec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer.substr(0, 200);
  // The server's own pages still post.
  game_.route("/inv_use.php", FakeAnswer::ok("used"));
  answer = post("/own_use.php", "which=2", "Origin: http://localhost:" + std::to_string(port_) + "\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u);
  process_.reset();
  for (const auto& seen : game_.requests()) EXPECT_NE(seen.path(), "/inv_use.php");
  for (const char* log : {"debug-log.txt", "timing-log.txt", "files-downloaded.txt"}) {
    std::string text;
    try {
      text = testing::readFileText(work_.file(log));
    } catch (...) {
    }
    EXPECT_EQ(text.find("inv_use"), std::string::npos) << log;
    EXPECT_EQ(text.find("zzzz"), std::string::npos) << log;
  }
  EXPECT_NE(console().find("refused a cross-site request from \"http://evil.example\""), std::string::npos);
}

// 500 distinct session cookies: at most 64 sessions hold game connections,
// so descriptors and threads stay bounded, the player's own session keeps
// working, and idle sessions give their connections up altogether.
TEST_F(Reliability, ManyDistinctCookiesLeaveDescriptorsAndThreadsBounded) {
  extraEnvironment_[kSessionIdleTestSetting] = "3000";
  startServing();
  const int baseFds = procEntries(process_->pid(), "fd");
  const int baseThreads = procEntries(process_->pid(), "task");
  for (int i = 0; i < 500; ++i) {
    std::string answer = get("/newchatmessages.php", "Cookie: PHPSESSID=visitor" + std::to_string(i) + "\r\n");
    ASSERT_NE(answer.find("chat"), std::string::npos) << i << ": " << answer.substr(0, 200);
  }
  const int fds = procEntries(process_->pid(), "fd");
  const int threads = procEntries(process_->pid(), "task");
  const int sessions = static_cast<int>(kMaxSessionsWithConnections);
  // Each session holds two channels: one socket and two threads (writer and
  // reader) each.
  EXPECT_LE(fds, baseFds + 2 * sessions + 16) << "descriptors";
  EXPECT_LE(threads, baseThreads + 4 * sessions + 16) << "threads";
  EXPECT_LE(game_.openConnections(), 2 * sessions + 4);
  EXPECT_NE(get("/newchatmessages.php", sessionCookieHeader()).find("chat"), std::string::npos);

  // Idle for longer than the (lowered) limit: every game connection closes.
  EXPECT_TRUE(game_.waitForOpenConnectionsAtMost(0, 20s)) << game_.openConnections();
  EXPECT_TRUE(eventually([&] { return procEntries(process_->pid(), "task") <= baseThreads + 2; }, 10s))
      << procEntries(process_->pid(), "task") << " threads, " << baseThreads << " at the start";
  // ... and the next request of a session opens them again.
  EXPECT_NE(get("/newchatmessages.php", sessionCookieHeader()).find("chat"), std::string::npos);
}

}  // namespace
}  // namespace tamblor
