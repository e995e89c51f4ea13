// Start-up: the port setting, and the server run in this process on real
// loopback sockets with injected handlers, data check, browser launcher and
// upstream channels: 503 until the check ends, then answers; a failing check;
// a port in use; the accept loop ending on a broken listening socket.
#include "server/startup.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/logging.h"
#include "server/responses.h"
#include "support/browser_client.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::TempDir;

struct PortCase {
  std::optional<std::string> setting;
  std::optional<int> expected;
};

class PortSetting : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortSetting, ReadsModulo65536) { EXPECT_EQ(listenPortFrom(GetParam().setting).number, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, PortSetting,
                         ::testing::Values(PortCase{std::nullopt, 18481}, PortCase{"18482", 18482},
                                           PortCase{"70000", 4464}, PortCase{"65536", 0}, PortCase{"0018482", 18482},
                                           PortCase{"123456789012345678901234567890", 2770},
                                           PortCase{"-1", 65535}, PortCase{"abc", std::nullopt},
                                           PortCase{"18482x", std::nullopt}, PortCase{"", std::nullopt},
                                           PortCase{"1.5", std::nullopt}));

TEST(PortSetting, AFailedReadFailsWhenThePortIsNeeded) {
  ListenPort port = listenPortFrom("letters");
  EXPECT_THROW(port.require(), UserError);
  EXPECT_EQ(listenPortFrom("18482").require(), 18482);
}

// A server in this process on a free port. The data check waits for the test.
class InProcessServer : public ::testing::Test {
 protected:
  void SetUp() override { previousLogDirectory_ = setTextLogDirectory(temp_.path()); }
  void TearDown() override {
    if (server_) {
      server_->stopAccepting();
      if (acceptThread_.joinable()) acceptThread_.join();
    }
    release();
    // The data-file thread uses this fixture (the browser launcher) until it
    // has opened the browser: wait for that before the fixture goes.
    if (server_) {
      for (int i = 0; i < 500 && browserPorts().empty(); ++i) std::this_thread::sleep_for(10ms);
    }
    setTextLogDirectory(previousLogDirectory_);
  }

  void startServer(std::function<void()> check = {}) {
    ServerHandlers handlers;
    handlers.handleRequest = [this](const Uri& uri, const OptFormParams& parameters, const ConnectionContext& context) {
      if (pageHandler_) return pageHandler_(uri, parameters, context);
      if (uri.path == "/big.php") return makeHtmlResponse(std::string(3000000, 'b') + "END", uri, {});
      return makeHtmlResponse("page " + uri.toString() + " for " + context.connection.serverUri.toString(), uri, {});
    };
    handlers.handleChat = [](const Uri& uri, const OptFormParams&, const ConnectionContext&) {
      return makePlainResponse("chat " + uri.toString(), uri, {});
    };
    std::shared_future<void> released = release_.get_future().share();
    handlers.dataUpdateCheck = check ? check : [released] { released.wait_for(10s); };
    ServerOptions options;
    options.gameServers = {"http://main.test/", "http://dev.test/"};
    options.openBrowser = [this](int port) {
      std::lock_guard<std::mutex> lock(mutex_);
      browserPorts_.push_back(port);
    };
    options.startUpstream = [](const std::string&) -> UpstreamConnectionPtr { return nullptr; };
    options.readSetting = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    server_ = std::make_unique<ProxyServer>(handlers, ListenPort{0, "0"}, options);
    server_->start();
    acceptThread_ = std::thread([this] {
      try {
        server_->acceptLoop();
      } catch (const std::exception& error) {
        acceptError_ = error.what();
      }
    });
  }

  void release() {
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }

  bool waitUntilLoaded() {
    for (int i = 0; i < 500 && !server_->dataFilesLoaded(); ++i) std::this_thread::sleep_for(10ms);
    return server_->dataFilesLoaded();
  }

  std::vector<int> browserPorts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return browserPorts_;
  }

  std::string host() const { return "localhost:" + std::to_string(server_->port()); }

  TempDir temp_;
  testing::ScopedEnv directory_{"TAMBLOR_DIRECTORY", temp_.path() + "/"};
  std::string previousLogDirectory_;
  std::promise<void> release_;
  bool released_ = false;
  RequestHandler pageHandler_;  // replaces the page handler when set
  std::unique_ptr<ProxyServer> server_;
  std::thread acceptThread_;
  std::string acceptError_;
  std::mutex mutex_;
  std::vector<int> browserPorts_;
};

TEST_F(InProcessServer, Answers503UntilTheCheckEndsThenServesAndOpensTheBrowser) {
  startServer();
  ASSERT_NE(server_->port(), 0);
  EXPECT_EQ(testing::sendRawRequest(server_->port(), testing::getRequest("/main.php", host())),
            "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error: Tamblor is still loading data files. Try again in a minute.");
  EXPECT_TRUE(browserPorts().empty());

  release();
  ASSERT_TRUE(waitUntilLoaded());
  EXPECT_EQ(testing::sendRawRequest(server_->port(), testing::getRequest("//main.php?a=1", host())),
            "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "page /main.php?a=1 for http://main.test/");
  EXPECT_EQ(testing::sendRawRequest(server_->port(), testing::getRequest("/favicon.ico", host())),
            "HTTP/1.1 200 \r\n\r\nchat /favicon.ico");
  for (int i = 0; i < 500 && browserPorts().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(browserPorts(), std::vector<int>{server_->port()});
  // The sessions database was created in the state directory.
  EXPECT_TRUE(std::filesystem::exists(temp_.file("state/sessions.sqlite3")));
}

TEST_F(InProcessServer, FailingCheckStillLoadsAndOpensTheBrowser) {
  ConsoleCapture console;
  startServer([] { throw UserError("cannot write cache/data/last_attempt"); });
  ASSERT_TRUE(waitUntilLoaded());
  for (int i = 0; i < 500 && browserPorts().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(browserPorts().size(), 1u);
  EXPECT_EQ(console.lines().at(0), "Failed to update data files: user error (cannot write cache/data/last_attempt)");
  EXPECT_EQ(testing::sendRawRequest(server_->port(), testing::getRequest("/main.php", host())).substr(0, 15),
            "HTTP/1.1 200 \r\n");
}

TEST_F(InProcessServer, ManyConnectionsAtOnceAreAllAnswered) {
  startServer([] {});
  ASSERT_TRUE(waitUntilLoaded());
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return testing::sendRawRequest(server_->port(), testing::getRequest("/p" + std::to_string(i) + ".php", host()));
    }));
  }
  for (int i = 0; i < 20; ++i) {
    std::string answer = answers[i].get();
    EXPECT_NE(answer.find("page /p" + std::to_string(i) + ".php"), std::string::npos) << answer;
  }
}

TEST_F(InProcessServer, LargePostIsReadAndAnsweredCompletely) {
  startServer([] {});
  ASSERT_TRUE(waitUntilLoaded());
  std::string body = "text=" + std::string(200000, 'a');
  std::string answer = testing::sendRawRequest(
      server_->port(), "POST /x.php HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body);
  EXPECT_NE(answer.find("page /x.php for"), std::string::npos) << answer.substr(0, 200);
}

TEST_F(InProcessServer, UnreadBrowserBytesDoNotCutTheAnswerShort) {
  startServer([] {});
  ASSERT_TRUE(waitUntilLoaded());
  // Bytes after the request stay unread; closing over them must not reset the
  // connection before the browser has the whole answer.
  std::string answer = testing::sendRawRequest(
      server_->port(), testing::getRequest("/big.php", host()) + std::string(100000, 'x'), 20s);
  ASSERT_GT(answer.size(), 3000000u);
  EXPECT_EQ(answer.substr(answer.size() - 4), "bEND");
}

TEST_F(InProcessServer, ListensOnTheLoopbackOnly) {
  startServer([] {});
  // Any other IPv4 address of this machine must refuse the connection.
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  int tried = 0;
  for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address.sin_addr.s_addr) >> 24) == 127) continue;
    address.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << entry->ifa_name;
    ::close(fd);
    ++tried;
  }
  ::freeifaddrs(interfaces);
  if (tried == 0) GTEST_SKIP() << "no IPv4 address besides the loopback";
}

// A stop lets the request in progress finish and answer, writes out what it
// queued for the log, refuses new connections and ends with "Stopped.".
TEST_F(InProcessServer, StopLetsTheRequestInProgressFinishAndWritesOutItsLogLines) {
  ConsoleCapture console;
  auto started = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  constexpr int kLines = 20000;
  pageHandler_ = [started, released](const Uri& uri, const OptFormParams&, const ConnectionContext& context) {
    started->set_value();
    released.wait_for(10s);
    RefType logContext = RefType::logOnly(context.logChannel);
    for (int i = 0; i < kLines; ++i) log_debug_msg(logContext, "finishing line " + std::to_string(i));
    return makeHtmlResponse("finished " + uri.path, uri, {});
  };
  startServer([] {});
  ASSERT_TRUE(waitUntilLoaded());
  const int port = server_->port();
  auto page = std::async(std::launch::async, [this, port] {
    return testing::sendRawRequest(port, testing::getRequest("/long.php", host()), 20s);
  });
  ASSERT_EQ(started->get_future().wait_for(10s), std::future_status::ready);

  server_->requestStop();
  acceptThread_.join();
  EXPECT_TRUE(acceptError_.empty()) << acceptError_;
  auto stopped = std::async(std::launch::async, [this] { server_->finishStop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);  // the request still runs
  release.set_value();
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_NE(page.get().find("finished /long.php"), std::string::npos);
  EXPECT_EQ(console.lines().back(), "Stopped.");
  std::string debugLog = testing::readFileText(temp_.file("debug-log.txt"));
  EXPECT_NE(debugLog.find("] finishing line " + std::to_string(kLines - 1) + "\n"), std::string::npos);
  EXPECT_THROW(testing::sendRawRequest(port, testing::getRequest("/after.php", host()), 2s), std::runtime_error);
}

TEST_F(InProcessServer, AcceptLoopEndsWithAnErrorOnABrokenListeningSocket) {
  startServer([] {});
  server_->stopAccepting();
  acceptThread_.join();
  EXPECT_FALSE(acceptError_.empty());
}

TEST(ServerStart, PortInUseFailsTheStart) {
  TempDir temp;
  testing::ScopedEnv directory("TAMBLOR_DIRECTORY", temp.path() + "/");
  std::string previous = setTextLogDirectory(temp.path());
  ServerOptions options;
  options.openBrowser = [](int) {};  // never a real browser from a test
  ProxyServer first({}, ListenPort{0, "0"}, options);
  first.start();
  ProxyServer second({}, ListenPort{first.port(), std::to_string(first.port())}, options);
  EXPECT_THROW(second.start(), std::system_error);
  ProxyServer letters({}, listenPortFrom("letters"), options);
  EXPECT_THROW(letters.start(), UserError);
  setTextLogDirectory(previous);
}

TEST(ServerStart, SessionsDatabaseThatCannotBeOpenedFailsTheStart) {
  TempDir temp;
  testing::writeFileText(temp.file("state"), "a file where the state directory should be");
  testing::ScopedEnv directory("TAMBLOR_DIRECTORY", temp.path() + "/");
  std::string previous = setTextLogDirectory(temp.path());
  ServerOptions options;
  options.openBrowser = [](int) {};
  ProxyServer server({}, ListenPort{0, "0"}, options);
  EXPECT_ANY_THROW(server.start());
  setTextLogDirectory(previous);
}

}  // namespace
}  // namespace tamblor
