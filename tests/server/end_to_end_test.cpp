// End-to-end: the real tamblor binary in a temporary working directory, with
// TAMBLOR_DIRECTORY, TAMBLOR_SERVER (the fake game server) and TAMBLOR_PORT (a
// free port), a stub browser launcher first on PATH, stopped by its process id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "foundation/util.h"
#include "support/browser_client.h"
#include "support/fake_game_server.h"
#include "support/tamblor_binary_test.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;

// Tests configure the fake game server, call start(), wait until the binary serves, then send raw
// requests and compare the answers byte for byte. The game_, process_, work_ and port_ members are
// inherited. Scripts and launcher stubs are put in place before start(), because the binary checks
// for the scripts while starting and then opens the browser. Routes can also be added to game_
// while the server runs.
class EndToEnd : public testing::TamblorBinaryTest {
 protected:
  // The file browser.txt doubles as a sign that the launcher ran at all: one test waits for it to
  // appear, another checks that it never did.
  void SetUp() override {
    // The stub launcher records the address it was asked to open.
    installBrowserLauncher("#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + work_.file("browser.txt") + "'\n");
  }

  // Hook scripts that pass every page through unchanged.
  void withScripts() {
    std::filesystem::create_directories(work_.file("scripts"));
    testing::writeFileText(work_.file("scripts/process-page.lua"), "return text\n");
    testing::writeFileText(work_.file("scripts/printer.lua"), "return text\n");
    // The intercept hook has to fetch the page itself, so passing through means calling
    // submit_page with the request's own method and path, not returning a text it was given.
    testing::writeFileText(work_.file("scripts/intercept.lua"), "return submit_page(request_type, requestpath)\n");
    testing::writeFileText(work_.file("scripts/automate.lua"), "return text\n");
    // Chat text is marked, not passed through bare, so an answer such as "chat:chat lines" proves
    // that this script ran.
    testing::writeFileText(work_.file("scripts/chat.lua"), "return 'chat:' .. text\n");
  }

  // Waits until the server serves; every "still loading" answer on the way
  // must be the fixed 503 text.
  bool waitUntilServing() {
    // The base class must be named here: this method hides the inherited one, and an unqualified
    // call with an argument would not compile.
    return TamblorBinaryTest::waitUntilServing([](const std::string& answer) {
      EXPECT_EQ(answer,
                "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
                "Error: Tamblor is still loading data files. Try again in a minute.");
    });
  }

  // Returns the whole answer, status line and headers included. Each line in extraHeaders must
  // bring its own "\r\n", as the callers' strings do.
  std::string get(const std::string& target, const std::string& extraHeaders = "") {
    return testing::sendRawRequest(port_, testing::getRequest(target, host(), extraHeaders));
  }
};

TEST_F(EndToEnd, PassesPagesBetweenBrowserAndGameServer) {
  withScripts();
  game_.route("/main.php", FakeAnswer::ok("<html>main page</html>"));
  game_.route("/favicon.ico", FakeAnswer::ok("icon"));
  start();
  ASSERT_TRUE(waitUntilServing()) << console();

  // Without a logged-in state the page is fetched as it is; its own HTML
  // content type comes before the fixed headers.
  EXPECT_EQ(get("/main.php?x=1", "User-Agent: TestBrowser/2\r\n"),
            "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nContent-Type: text/html; charset=UTF-8\r\n"
            "Cache-Control: no-cache\r\n\r\n<html>main page</html>");
  // An absolute-form target only names the path: it still goes to the game server.
  EXPECT_NE(get("http://elsewhere.example//main.php").find("<html>main page</html>"), std::string::npos);

  auto requests = game_.requests();
  std::vector<std::string> mains;
  for (const auto& request : requests) {
    if (request.path() == "/main.php") mains.push_back(request.target);
  }
  // This has to be an ASSERT, since mains[0] is read next. The count of two covers both requests
  // above, the one with a query and the absolute-form one.
  ASSERT_EQ(mains.size(), 2u);
  EXPECT_EQ(mains[0], "/main.php?x=1");
  // The check inside the loop cannot pass by matching nothing: mains[0] has just shown that a
  // request with this target exists.
  for (const auto& request : requests) {
    if (request.target == "/main.php?x=1") {
      EXPECT_EQ(request.header("User-Agent"), versionString + " (windows) TestBrowser/2");
    }
  }
  // Searching backwards from position 0 can only match at the very start, so rfind(prefix, 0) == 0
  // means "begins with". The other tests use the same idiom.
  EXPECT_EQ(console().rfind("Starting...\n", 0), 0u) << console();
  // The launcher is a process of its own and may finish after the server already answers, so this
  // polls for up to 250 * 20 ms = 5 s.
  for (int i = 0; i < 250 && !std::filesystem::exists(work_.file("browser.txt")); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(testing::readFileText(work_.file("browser.txt")), "http://localhost:" + std::to_string(port_) + "/\n");
  EXPECT_TRUE(std::filesystem::exists(work_.file("data/state/sessions.sqlite3")));
}

TEST_F(EndToEnd, TheLaunchedBrowserInheritsNoSocket) {
  // The stub lists the descriptors it was started with.
  testing::writeFileText(work_.file("bin/xdg-open"), "#!/bin/sh\nls -l /proc/$$/fd > '" + work_.file("fds.txt") +
                                                         ".part'; mv '" + work_.file("fds.txt") + ".part' '" +
                                                         work_.file("fds.txt") + "'\n");
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  for (int i = 0; i < 250 && !std::filesystem::exists(work_.file("fds.txt")); ++i) std::this_thread::sleep_for(20ms);
  std::string fds = testing::readFileText(work_.file("fds.txt"));
  // Linux shows a socket under /proc as a link to "socket:[number]", so one inherited descriptor
  // is enough to put this text in the list. An inherited listening socket would keep the port
  // taken for as long as the browser runs.
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
}

TEST_F(EndToEnd, HandlerFailureGivesThe500Text) {
  withScripts();
  game_.route("/broken.php", FakeAnswer::closeWithout());
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  std::string answer = get("/broken.php");
  // Only the beginning is compared; the error's own message follows "Error:\n\n" and is left open.
  EXPECT_EQ(answer.rfind("HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
                         "Error:\n\n",
                         0),
            0u)
      << answer;
  // The worker goes on with the next request.
  game_.route("/main.php", FakeAnswer::ok("fine"));
  EXPECT_NE(get("/main.php").find("fine"), std::string::npos);
}

TEST_F(EndToEnd, SlowPageRequestDoesNotHoldBackChat) {
  withScripts();
  game_.route("/slow.php", FakeAnswer::ok("slow page").delayed(3s));
  game_.route("/newchatmessages.php", FakeAnswer::ok("chat lines"));
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  // Forgets whatever arrived during startup, so that waitForRequests(1, ...) below counts the slow
  // request and nothing earlier.
  game_.clearRequests();

  // get() blocks until the answer is complete, so the slow request needs its own thread. Without
  // launch::async the call could be deferred, and wait_for() would then report deferred instead of
  // timeout.
  auto slow = std::async(std::launch::async, [this] { return get("/slow.php"); });
  // The chat request is sent only once the slow one has reached the game server; otherwise chat
  // might simply have been served first and the test would prove nothing.
  ASSERT_TRUE(game_.waitForRequests(1, 5s));
  std::string chat = get("/newchatmessages.php?lasttime=1");
  // A wait of zero only asks for the state: timeout means the slow answer, held back for 3 s, is
  // still outstanding although chat has been answered.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the chat answer waited for the slow page";
  EXPECT_EQ(chat, "HTTP/1.1 200 \r\n\r\nchat:chat lines");
  EXPECT_NE(slow.get().find("slow page"), std::string::npos);
}

TEST_F(EndToEnd, WarnsWithoutTheScriptsAndStillServes) {
  game_.route("/newchatmessages.php", FakeAnswer::ok("ok"));
  game_.route("/submitnewchat.php", FakeAnswer::ok("said"));
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  EXPECT_EQ(console().rfind("WARNING: Trying to start without required files in the \"scripts\" directory.\n"
                            "         Did you unzip the files correctly?\n",
                            0),
            0u)
      << console();
  // New chat messages need the chat script: without it the chat worker
  // answers 500 and goes on.
  std::string missing = get("/newchatmessages.php");
  EXPECT_EQ(missing.rfind("HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
                          "Error:\n\n",
                          0),
            0u)
      << missing;
  EXPECT_NE(missing.find("scripts/chat.lua"), std::string::npos) << missing;
  // Sending a chat line does not depend on chat.lua: the game's answer comes back without the
  // "chat:" mark, even while the script is missing.
  EXPECT_EQ(get("/submitnewchat.php"), "HTTP/1.1 200 \r\n\r\nsaid");
  // The script is added while the server runs, and the next request already uses it, so a missing
  // script is looked for again without a restart.
  std::filesystem::create_directories(work_.file("scripts"));
  testing::writeFileText(work_.file("scripts/chat.lua"), "return 'chat:' .. text\n");
  EXPECT_EQ(get("/newchatmessages.php"), "HTTP/1.1 200 \r\n\r\nchat:ok");
}

TEST_F(EndToEnd, ChatPostGoesOverTheSessionsChatConnection) {
  withScripts();
  const std::string formHash = "0123abcd4567ef";
  game_.route("/main.php", FakeAnswer::ok("<html>main page</html>"));
  // Echoes the form, so the comparison below shows that the body went through the server byte for
  // byte.
  game_.route("/submitnewchat.php", [](const testing::RecordedRequest& request) {
    return FakeAnswer::ok("said: " + request.body);
  });
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  const std::string cookie = "Cookie: PHPSESSID=chatsession9\r\n";
  EXPECT_NE(get("/main.php", cookie).find("<html>main page</html>"), std::string::npos);
  std::string body = "pwd=" + formHash + "&graf=hello";
  std::string answer = testing::sendRawRequest(
      port_, "POST /submitnewchat.php HTTP/1.1\r\nHost: " + host() + "\r\n" + cookie +
                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer, "HTTP/1.1 200 \r\n\r\nsaid: " + body);

  // -1 stands for "not seen", so the ASSERT_GE checks below fail if either request never arrived,
  // instead of letting two unset values be compared.
  int pageConnection = -1, chatConnection = -1;
  for (const auto& request : game_.requests()) {
    if (request.path() == "/main.php") pageConnection = request.connection;
    if (request.path() == "/submitnewchat.php") {
      chatConnection = request.connection;
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.header("Cookie"), "PHPSESSID=chatsession9");
    }
  }
  ASSERT_GE(pageConnection, 0);
  ASSERT_GE(chatConnection, 0);
  // Both requests carry the same session cookie, so the differing connections come from the kind
  // of request, not from the session.
  EXPECT_NE(pageConnection, chatConnection);
  // The form hash reached no console line and no log.
  process_.reset();
  EXPECT_EQ(console().find(formHash), std::string::npos) << console();
  // Searches every regular file below the working directory, whatever its name, so a newly added
  // log or state file is covered without changing this test.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work_.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::readFileText(entry.path().string()).find(formHash), std::string::npos) << entry.path();
  }
}

TEST_F(EndToEnd, ForeignHostIsRefusedAndNothingReachesTheGameServer) {
  game_.route("/main.php", FakeAnswer::ok("secret page"));
  start();
  ASSERT_TRUE(waitUntilServing()) << console();
  game_.clearRequests();
  std::string answer = testing::sendRawRequest(port_, testing::getRequest("/main.php", "attacker.example:" +
                                                                                            std::to_string(port_)));
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 ", 0), 0u) << answer;
  EXPECT_EQ(answer.find("secret page"), std::string::npos);
  // The wait is expected to run out: 300 ms without any request shows that the refusal came from
  // the server itself.
  EXPECT_FALSE(game_.waitForRequests(1, 300ms));
}

TEST_F(EndToEnd, BadPortSettingEndsWithMainError) {
  start("not-a-port");
  std::optional<int> status = process_->waitForExit(10s);
  ASSERT_TRUE(status) << console();
  EXPECT_EQ(*status, 1);
  std::string text = console();
  // The leading "\n" requires the message to start a line of its own.
  EXPECT_NE(text.find("\nmainError: user error ("), std::string::npos) << text;
  EXPECT_NE(text.find("\nDone! (main finished)\n"), std::string::npos) << text;
  // A start that fails on its port setting must not open a browser.
  EXPECT_FALSE(std::filesystem::exists(work_.file("browser.txt")));
}

TEST_F(EndToEnd, PortInUseEndsWithMainError) {
  // Hold the port with a listening socket of our own.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The server has to fail on its own bind: SOCK_CLOEXEC keeps the test's socket out of the
  // started process, while the test holds the port until that process has ended.
  start();
  std::optional<int> status = process_->waitForExit(10s);
  ::close(fd);
  // Checked only after the socket is closed, because a failing ASSERT returns from the test at
  // once and would skip the close.
  ASSERT_TRUE(status) << console();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(console().find("\nmainError: "), std::string::npos) << console();
  EXPECT_NE(console().find("\nDone! (main finished)\n"), std::string::npos) << console();
}

TEST_F(EndToEnd, PortSettingIsTakenModulo65536) {
  withScripts();
  game_.route("/main.php", FakeAnswer::ok("wrapped"));
  int wanted = port_;
  // For example, port 40000 is passed as 105536, and 105536 mod 65536 is 40000 again. The requests
  // below still go to port_, so an answer proves the wrap.
  start(std::to_string(wanted + 65536));
  ASSERT_TRUE(waitUntilServing()) << console();
  EXPECT_NE(get("/main.php").find("wrapped"), std::string::npos);
}

}  // namespace
}  // namespace tamblor
