#pragma once
// Test support: a fake game server on 127.0.0.1 at a free port.
//
// It serves routes (request path -> answer or handler), records every request
// it reads (raw head, body, connection index) and offers the controls needed
// to drive an HTTP client into its corner cases: hold answers until N requests
// have arrived on a connection (proves pipelining), answer with
// "Connection: close", close without answering, answer chunked or without a
// length, write raw bytes, delay an answer, close idle connections, and refuse
// connections. Its HTTP code is its own (deliberately simple, independent of
// the code under test).
//
// Every wait inside is bounded; the destructor closes all sockets and joins
// all threads.
//
//   #include "support/fake_game_server.h"
//   FakeGameServer server;
//   server.route("/main.php", FakeAnswer::ok("<html>main</html>"));
//   server.route("/login.php", [](const RecordedRequest& r) {
//     return FakeAnswer::redirect("/main.php").withHeader("Set-Cookie", "PHPSESSID=abc; path=/");
//   });
//   ... use server.baseAddress() ("http://127.0.0.1:<port>/") ...
//   ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(5)));
//   EXPECT_EQ(server.requests()[1].path(), "/main.php");
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tamblor::testing {

// One request as the fake server read it.
struct RecordedRequest {
  std::string rawHead;  // request line and header lines, with their CR LF, and the empty line
  std::string method;
  std::string target;  // as on the request line, e.g. "/a.php?x=1"
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  int connection = 0;         // 0 for the first accepted connection, then 1, 2, ...
  int indexOnConnection = 0;  // 0 for the first request on its connection

  // The target without its query.
  std::string path() const;
  // The query of the target, without its "?" ("" when it has none).
  std::string query() const;
  // The first header of this name (ignoring case).
  std::optional<std::string> header(const std::string& name) const;
};

// How the fake server answers one request.
struct FakeAnswer {
  enum class Framing {
    ContentLength,   // adds "Content-Length" (unless the headers already carry one)
    Chunked,         // adds "Transfer-Encoding: chunked", body in chunks of chunkSize
    CloseDelimited,  // no length: body, then the connection is closed
    AsGiven,         // headers and body exactly as given, nothing added
  };
  int code = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::ContentLength;
  std::size_t chunkSize = 4;
  bool connectionClose = false;     // adds "Connection: close" and closes after the answer
  bool closeWithoutAnswer = false;  // closes the connection instead of answering
  std::optional<std::string> raw;   // written verbatim instead of an answer
  std::chrono::milliseconds delay{0};  // waits this long before answering
  std::chrono::milliseconds trickle{0};  // writes the answer one byte per this interval

  static FakeAnswer ok(std::string body);
  static FakeAnswer status(int code, std::string reason, std::string body = "");
  // A 302 with the Location header.
  static FakeAnswer redirect(std::string location, int code = 302);
  static FakeAnswer closeWithout();
  static FakeAnswer rawBytes(std::string bytes);

  FakeAnswer withHeader(std::string name, std::string value) &&;
  FakeAnswer chunked(std::size_t size = 4) &&;
  FakeAnswer withoutLength() &&;
  FakeAnswer closing() &&;
  FakeAnswer delayed(std::chrono::milliseconds wait) &&;
  FakeAnswer trickled(std::chrono::milliseconds interval) &&;
};

using FakeHandler = std::function<FakeAnswer(const RecordedRequest&)>;
// Looks at every request before the routes: an answer stands for the route's.
using FakeGate = std::function<std::optional<FakeAnswer>(const RecordedRequest&)>;

class FakeGameServer {
 public:
  // Listens on 127.0.0.1 at a free port and starts accepting.
  FakeGameServer();
  ~FakeGameServer();
  FakeGameServer(const FakeGameServer&) = delete;
  FakeGameServer& operator=(const FakeGameServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string baseAddress() const;

  // Answers for a request path (the target without its query). A request
  // matching no route gets the fallback (default: 404 "Not Found").
  void route(const std::string& path, FakeAnswer answer);
  void route(const std::string& path, FakeHandler handler);
  void fallback(FakeHandler handler);
  // A gate before the routes (for example a session check that sends
  // requests without the game's cookie to the login page); none by default.
  void gate(FakeGate gate);

  // Holds the answers on each connection until n requests have arrived on it
  // (or holdTimeout passed), then answers them in order. 0 or 1: answer each
  // request at once.
  void holdAnswersUntil(int n, std::chrono::milliseconds holdTimeout = std::chrono::seconds(5));

  // Refuse connections: stops listening, so connects fail at once; false
  // listens again on the same port.
  void refuseConnections(bool refuse);
  // Closes every open connection from the server side (like an idle timeout).
  void closeAllConnections();

  // Every request read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits (bounded) until at least n requests have been read.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clearRequests();
  // Connections accepted so far, and those currently open.
  int connectionsAccepted() const;
  int openConnections() const;
  // Waits (bounded) until at most n connections are open.
  bool waitForOpenConnectionsAtMost(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Connection;
  void listen();
  void acceptLoop();
  void serve(std::shared_ptr<Connection> connection);
  FakeAnswer answerFor(const RecordedRequest& request);
  bool writeAnswer(Connection& connection, const FakeAnswer& answer);

  int port_ = 0;
  std::atomic<int> listenFd_{-1};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, FakeHandler> routes_;
  FakeHandler fallback_;
  FakeGate gate_;
  bool refusing_ = false;
  int holdCount_ = 0;
  std::chrono::milliseconds holdTimeout_{5000};
  std::vector<RecordedRequest> requests_;
  int accepted_ = 0;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> connectionThreads_;
};

}  // namespace tamblor::testing
