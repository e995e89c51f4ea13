// Start-up: the port setting, and the server run in this process on real
// loopback sockets with injected handlers, data check, browser launcher,
// upstream channels and thread starter: 503 until the check ends, then
// answers; a failing check; a port in use; many connections open at once; a
// stop while every connection thread is busy; failing thread starts; the
// accept loop ending on a broken listening socket.
#include "server/startup.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/logging.h"
#include "foundation/reusable_threads.h"
#include "server/responses.h"
#include "support/browser_client.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::TempDir;

// An empty expected value means that the setting cannot be read as a number.
struct PortCase {
  std::optional<std::string> setting;
  std::optional<int> expected;
};

class PortSetting : public ::testing::TestWithParam<PortCase> {};

// Looks at the number without calling require, so an unreadable setting shows up as an empty value
// here, not as an exception.
TEST_P(PortSetting, ReadsModulo65536) { EXPECT_EQ(listenPortFrom(GetParam().setting).number, GetParam().expected); }

// Numbers wrap at 65536: 70000 - 65536 = 4464, 65536 gives 0 and -1 gives 65535. Digits beyond the
// range of an int wrap the same way, and leading zeros are accepted. A missing setting gives
// 18481, while trailing letters or a decimal point make the whole text unreadable.
INSTANTIATE_TEST_SUITE_P(Cases, PortSetting,
                         ::testing::Values(PortCase{std::nullopt, 18481}, PortCase{"18482", 18482},
                                           PortCase{"70000", 4464}, PortCase{"65536", 0}, PortCase{"0018482", 18482},
                                           PortCase{"123456789012345678901234567890", 2770},
                                           PortCase{"-1", 65535}, PortCase{"abc", std::nullopt},
                                           PortCase{"18482x", std::nullopt}, PortCase{"", std::nullopt},
                                           PortCase{"1.5", std::nullopt}));

// Parsing bad text does not throw. The failure is held in the ListenPort until require is called.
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
      if (acceptThread_.joinable()) {
        if (acceptEnded_.wait_for(20s) == std::future_status::ready) {
          acceptThread_.join();
        } else {
          // No thread accepts any more: fail instead of hanging the suite.
          ADD_FAILURE() << "acceptLoop did not end on a broken listening socket";
          acceptThread_.detach();
        }
      }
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
    if (startThread_) options.startThread = startThread_;
    server_ = std::make_unique<ProxyServer>(handlers, ListenPort{0, "0"}, options);
    server_->start();
    acceptEnded_ = acceptEnd_.get_future();
    acceptThread_ = std::thread([this] {
      try {
        server_->acceptLoop();
      } catch (const std::exception& error) {
        acceptError_ = error.what();
      }
      acceptEnd_.set_value();
    });
  }

  // Connections that have sent the head of a request to the path but not the
  // blank line that ends it: each keeps a connection thread reading. Once a
  // later complete request is answered, all of them have been accepted
  // (connections are accepted in the order they came).
  std::vector<std::unique_ptr<testing::SlowBrowser>> holdUnfinishedRequests(int count, const std::string& path) {
    std::vector<std::unique_ptr<testing::SlowBrowser>> held;
    for (int i = 0; i < count; ++i) {
      held.push_back(std::make_unique<testing::SlowBrowser>(server_->port()));
      EXPECT_TRUE(held.back()->connected());
      held.back()->send("GET " + path + std::to_string(i) + ".php HTTP/1.1\r\nHost: " + host() + "\r\n");
    }
    return held;
  }

  // Ends each held request and expects its own page as the answer.
  void finishHeldRequests(std::vector<std::unique_ptr<testing::SlowBrowser>>& held, const std::string& path) {
    for (auto& browser : held) EXPECT_TRUE(browser->send("\r\n"));
    for (std::size_t i = 0; i < held.size(); ++i) {
      std::string answer = held[i]->answer();
      EXPECT_NE(answer.find("page " + path + std::to_string(i) + ".php for"), std::string::npos) << i << ": " << answer;
    }
  }

  // Setting a promise twice throws, and both a test and TearDown may call this, hence the flag.
  void release() {
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }

  // Polls for about five seconds at most (500 times 10 ms) and returns the last state, so the
  // caller has to assert on the result.
  bool waitUntilLoaded() {
    for (int i = 0; i < 500 && !server_->dataFilesLoaded(); ++i) std::this_thread::sleep_for(10ms);
    return server_->dataFilesLoaded();
  }

  std::vector<int> browserPorts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return browserPorts_;
  }

  // Valid only once the server has started, because it needs the chosen port.
  std::string host() const { return "localhost:" + std::to_string(server_->port()); }

  TempDir temp_;
  testing::ScopedEnv directory_{"TAMBLOR_DIRECTORY", temp_.path() + "/"};
  std::string previousLogDirectory_;
  std::promise<void> release_;
  bool released_ = false;
  RequestHandler pageHandler_;  // replaces the page handler when set
  ThreadStarter startThread_;  // replaces the server's thread starter when set
  std::unique_ptr<ProxyServer> server_;
  std::thread acceptThread_;
  std::promise<void> acceptEnd_;
  std::future<void> acceptEnded_;  // ready once acceptLoop has returned or thrown
  std::string acceptError_;
  std::mutex mutex_;
  std::vector<int> browserPorts_;
};

TEST_F(InProcessServer, Answers503UntilTheCheckEndsThenServesAndOpensTheBrowser) {
  startServer();
  ASSERT_NE(server_->port(), 0);
  // Compares the complete bytes. The status line has no reason phrase but keeps the space after
  // the code.
  EXPECT_EQ(testing::sendRawRequest(server_->port(), testing::getRequest("/main.php", host())),
            "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error: Tamblor is still loading data files. Try again in a minute.");
  EXPECT_TRUE(browserPorts().empty());

  release();
  ASSERT_TRUE(waitUntilLoaded());
  // The doubled slash at the start reaches the handler as a single one, and the query is kept.
  EXPECT_EQ(testing::sendRawRequest(server_->port(), testing::getRequest("//main.php?a=1", host())),
            "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "page /main.php?a=1 for http://main.test/");
  // The icon request goes to the chat handler, and its plain response carries no headers.
  EXPECT_EQ(testing::sendRawRequest(server_->port(), testing::getRequest("/favicon.ico", host())),
            "HTTP/1.1 200 \r\n\r\nchat /favicon.ico");
  // Polled separately from the loaded flag, as the browser launch may come slightly later.
  for (int i = 0; i < 500 && browserPorts().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(browserPorts(), std::vector<int>{server_->port()});
  // The sessions database was created in the state directory.
  EXPECT_TRUE(std::filesystem::exists(temp_.file("state/sessions.sqlite3")));
}

// A check that throws is reported on the console but does not keep the server at 503. The capture
// starts before the server so that the message is its first line.
TEST_F(InProcessServer, FailingCheckStillLoadsAndOpensTheBrowser) {
  ConsoleCapture console;
  startServer([] { throw UserError("cannot write cache/data/last_attempt"); });
  ASSERT_TRUE(waitUntilLoaded());
  for (int i = 0; i < 500 && browserPorts().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(browserPorts().size(), 1u);
  EXPECT_EQ(console.lines().at(0), "Failed to update data files: user error (cannot write cache/data/last_attempt)");
  // The status line with its line break is exactly 15 characters long.
  EXPECT_EQ(testing::sendRawRequest(server_->port(), testing::getRequest("/main.php", host())).substr(0, 15),
            "HTTP/1.1 200 \r\n");
}

TEST_F(InProcessServer, ManyConnectionsAtOnceAreAllAnswered) {
  startServer([] {});
  ASSERT_TRUE(waitUntilLoaded());
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 20; ++i) {
    // The async policy forces a separate thread for each request; the default could delay them and
    // run them one by one. Each answer must name its own path, so mixed-up connections would show.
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
  // The body is 200005 bytes, the size given in Content-Length, so the server has to collect it
  // over the socket before the handler can answer.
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
  // The last payload byte and the marker together show that nothing was lost at the end.
  EXPECT_EQ(answer.substr(answer.size() - 4), "bEND");
}

TEST_F(InProcessServer, ListensOnTheLoopbackOnly) {
  startServer([] {});
  // Any other IPv4 address of this machine must refuse the connection.
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  int tried = 0;
  for (ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
    // An interface can have no address at all, so the pointer is tested before its family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    // Works on a copy, so setting the port leaves the system's list unchanged.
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
  // With no other address nothing was tested, so the result is reported as skipped and not as
  // passed.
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

// Every connection is served on a thread of its own while the next one is
// accepted: many requests still being sent at once hold up neither another
// request nor each other.
TEST_F(InProcessServer, ManyConnectionsHeldOpenAtOnceAreAllServed) {
  startServer([] {});
  ASSERT_TRUE(waitUntilLoaded());
  auto held = holdUnfinishedRequests(40, "/held");
  EXPECT_NE(testing::sendRawRequest(server_->port(), testing::getRequest("/meanwhile.php", host()))
                .find("page /meanwhile.php for"),
            std::string::npos);
  finishHeldRequests(held, "/held");
}

// A stop ends accepting at once although every connection thread is busy
// reading; the connections accepted before it are still served.
TEST_F(InProcessServer, StopEndsAcceptingWhileEveryThreadIsBusyServing) {
  ConsoleCapture console;
  startServer([] {});
  ASSERT_TRUE(waitUntilLoaded());
  const int port = server_->port();
  auto held = holdUnfinishedRequests(8, "/busy");
  ASSERT_NE(testing::sendRawRequest(port, testing::getRequest("/last.php", host())).find("page /last.php for"),
            std::string::npos);

  server_->requestStop();
  ASSERT_EQ(acceptEnded_.wait_for(10s), std::future_status::ready);
  acceptThread_.join();
  EXPECT_TRUE(acceptError_.empty()) << acceptError_;
  finishHeldRequests(held, "/busy");
  server_->finishStop();
  EXPECT_EQ(console.lines().back(), "Stopped.");
  EXPECT_THROW(testing::sendRawRequest(port, testing::getRequest("/after.php", host()), 2s), std::runtime_error);
}

// A thread starter like the server's own whose next `failures` starts fail
// as when no thread can be had.
ThreadStarter startsThatFail(std::shared_ptr<std::atomic<int>> failures) {
  return [failures](std::function<void()> task) {
    int left = failures->load();
    while (left > 0 && !failures->compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    ReusableThreads::shared().run(std::move(task));
  };
}

const std::string kNoThreadLine = "proxyError IO: no thread: " + std::string(std::strerror(EAGAIN));

struct FailedStartCase {
  bool beforeAccepting;  // the starts fail from the start of acceptLoop, else from a later connection on
  int failures;
  bool answered;  // whether the connection that met the failures is still served
};

void PrintTo(const FailedStartCase& given, std::ostream* out) {
  *out << given.failures << " failed starts " << (given.beforeAccepting ? "from the first" : "after a page");
}

class FailedThreadStarts : public InProcessServer, public ::testing::WithParamInterface<FailedStartCase> {};

// The first failed start is the hand-over of accepting: the thread that holds
// it (the pooled acceptor, or the thread of acceptLoop when the very first
// hand-over fails) goes on accepting and gives the connection a thread of its
// own; when that start fails too, the connection is dropped with the line.
// Either way the connections after it are served and a stop ends accepting.
TEST_P(FailedThreadStarts, AcceptingGoesOnAndTheConnectionIsServedOrDropped) {
  const FailedStartCase& given = GetParam();
  ConsoleCapture console;
  auto failures = std::make_shared<std::atomic<int>>(given.beforeAccepting ? given.failures : 0);
  startThread_ = startsThatFail(failures);
  startServer([] {});
  ASSERT_TRUE(waitUntilLoaded());
  const int port = server_->port();
  if (!given.beforeAccepting) {
    ASSERT_NE(testing::sendRawRequest(port, testing::getRequest("/first.php", host())).find("page /first.php"),
              std::string::npos);
    failures->store(given.failures);
  }

  std::string answer = testing::sendRawRequest(port, testing::getRequest("/failed.php", host()));
  EXPECT_EQ(failures->load(), 0);
  if (given.answered) {
    EXPECT_NE(answer.find("page /failed.php for"), std::string::npos) << answer;
    EXPECT_EQ(console.count(kNoThreadLine), 0u);
  } else {
    EXPECT_EQ(answer, "");
    EXPECT_EQ(console.count(kNoThreadLine), 1u) << console.text();
  }
  for (const std::string path : {"/next1.php", "/next2.php", "/next3.php"}) {
    EXPECT_NE(testing::sendRawRequest(port, testing::getRequest(path, host())).find("page " + path + " for"),
              std::string::npos);
  }
  server_->requestStop();
  ASSERT_EQ(acceptEnded_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(acceptError_.empty()) << acceptError_;
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedThreadStarts,
                         ::testing::Values(FailedStartCase{false, 1, true}, FailedStartCase{false, 2, false},
                                           FailedStartCase{true, 1, true}, FailedStartCase{true, 2, false}));

// With no thread to be had at all, the thread of acceptLoop accepts every
// connection and drops it with the line; a stop still ends accepting.
TEST_F(InProcessServer, WithoutAnyThreadEveryConnectionIsDroppedAndAStopStillEndsAccepting) {
  ConsoleCapture console;
  startThread_ = startsThatFail(std::make_shared<std::atomic<int>>(std::numeric_limits<int>::max()));
  startServer([] {});
  ASSERT_TRUE(waitUntilLoaded());
  for (const std::string path : {"/a.php", "/b.php"}) {
    EXPECT_EQ(testing::sendRawRequest(server_->port(), testing::getRequest(path, host())), "");
  }
  EXPECT_EQ(console.count(kNoThreadLine), 2u) << console.text();
  server_->requestStop();
  ASSERT_EQ(acceptEnded_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(acceptError_.empty()) << acceptError_;
}

// Stopping makes the loop leave through an exception, whose text is read after the join. TearDown
// then finds the thread no longer joinable.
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
  // Asks for the exact port that the first server holds while that one is still alive, so binding
  // has to fail.
  ProxyServer second({}, ListenPort{first.port(), std::to_string(first.port())}, options);
  EXPECT_THROW(second.start(), std::system_error);
  // An unreadable port setting gets through the constructor and fails only at start, where the
  // number is needed.
  ProxyServer letters({}, listenPortFrom("letters"), options);
  EXPECT_THROW(letters.start(), UserError);
  setTextLogDirectory(previous);
}

TEST(ServerStart, SessionsDatabaseThatCannotBeOpenedFailsTheStart) {
  TempDir temp;
  // A plain file takes the name of the state directory, so state/sessions.sqlite3 cannot be
  // created below it. Any exception type is accepted.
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
