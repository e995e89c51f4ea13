/*
 * Runs a small HTTP server on the loopback address, with one thread that accepts and one thread
 * per connection. A connection thread collects bytes, cuts complete requests out of them and
 * records them; once enough are waiting or the hold has run out, it answers them in order through
 * the gate, then the route or the fallback. One mutex guards the routes, the settings, the records
 * and the connection list, and handlers run outside it. Threads notice a stop or a changed setting
 * by polling in short steps, which is what keeps shutdown bounded.
 */
#include "fake_game_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tamblor::testing {
namespace {

// The longest a thread sits in poll() before it looks at the flags again. A larger step slows down
// shutdown, refuseConnections() and the release of held answers.
constexpr std::chrono::milliseconds kPollStep{50};

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, and a plain char can hold those.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

// send() may take only part of the bytes, so each turn goes on from where the last one stopped.
// MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of a SIGPIPE, which would
// end the test process.
bool sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- records

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query() const {
  std::size_t mark = target.find('?');
  return mark == std::string::npos ? "" : target.substr(mark + 1);
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

FakeAnswer FakeAnswer::ok(std::string body) {
  FakeAnswer answer;
  answer.body = std::move(body);
  return answer;
}

FakeAnswer FakeAnswer::status(int code, std::string reason, std::string body) {
  FakeAnswer answer;
  answer.code = code;
  answer.reason = std::move(reason);
  answer.body = std::move(body);
  return answer;
}

FakeAnswer FakeAnswer::redirect(std::string location, int code) {
  FakeAnswer answer = status(code, "Found");
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

FakeAnswer FakeAnswer::closeWithout() {
  FakeAnswer answer;
  answer.closeWithoutAnswer = true;
  return answer;
}

// The bytes replace the status line, headers and body, but delay, trickle and the choice to close
// afterwards still apply.
FakeAnswer FakeAnswer::rawBytes(std::string bytes) {
  FakeAnswer answer;
  answer.raw = std::move(bytes);
  return answer;
}

// The trailing && lets these calls be chained on a temporary, as in
// FakeAnswer::ok("x").chunked(3).closing(); a named answer needs std::move first.
FakeAnswer FakeAnswer::withHeader(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}
FakeAnswer FakeAnswer::chunked(std::size_t size) && {
  framing = Framing::Chunked;
  chunkSize = size;
  return std::move(*this);
}
// Sets the same field as chunked(), so the later of the two calls wins.
FakeAnswer FakeAnswer::withoutLength() && {
  framing = Framing::CloseDelimited;
  return std::move(*this);
}
FakeAnswer FakeAnswer::closing() && {
  connectionClose = true;
  return std::move(*this);
}
FakeAnswer FakeAnswer::delayed(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}
FakeAnswer FakeAnswer::trickled(std::chrono::milliseconds interval) && {
  trickle = interval;
  return std::move(*this);
}

// ---------------------------------------------------------------- server

struct FakeGameServer::Connection {
  int fd = -1;
  int index = 0;
  std::atomic<bool> open{true};
  std::string buffer;  // bytes read and not yet parsed
  int requestsRead = 0;
  std::mutex fdMutex;  // orders shutdown from other threads before the close
  // After the close the system may give the same descriptor number to another socket. This flag,
  // used under fdMutex, keeps shutDown() from hitting that one.
  bool fdClosed = false;

  // Ends the connection from another thread: the shutdown wakes the serving thread out of poll(),
  // and the close is left to that thread.
  void shutDown() {
    std::lock_guard<std::mutex> lock(fdMutex);
    open = false;
    if (!fdClosed) ::shutdown(fd, SHUT_RDWR);
  }
  void closeFd() {
    std::lock_guard<std::mutex> lock(fdMutex);
    open = false;
    if (!fdClosed) ::close(fd);
    fdClosed = true;
  }
};

FakeGameServer::FakeGameServer() {
  // The fallback and the listening socket must be ready before the accept thread starts, since it
  // and the threads it creates use them.
  fallback_ = [](const RecordedRequest&) { return FakeAnswer::status(404, "Not Found", "not found"); };
  listen();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread is joined first, so no connection can be added after the list has been walked.
// The connection threads are joined without the mutex, because serve() takes it and the join would
// otherwise never end.
FakeGameServer::~FakeGameServer() {
  stopping_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_) connection->shutDown();
    threads = std::move(connectionThreads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  int fd = listenFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Also runs on the accept thread when connections are allowed again. On the first call port_ is 0
// and the system picks a free port, which is read back below; later calls bind that same port, so
// baseAddress() stays valid.
void FakeGameServer::listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake game server: socket failed");
  // Without SO_REUSEADDR, binding the port again could fail while earlier connections on it are
  // still in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("fake game server: bind/listen failed: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listenFd_ = fd;
}

std::string FakeGameServer::baseAddress() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakeGameServer::route(const std::string& path, FakeAnswer answer) {
  route(path, [answer](const RecordedRequest&) { return answer; });
}

void FakeGameServer::route(const std::string& path, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(handler);
}

void FakeGameServer::fallback(FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(handler);
}

void FakeGameServer::gate(FakeGate gate) {
  std::lock_guard<std::mutex> lock(mutex_);
  gate_ = std::move(gate);
}

// The count is read on each pass of serve(), but the deadline is fixed when the first request of a
// batch arrives, so a new timeout counts from the next batch on.
void FakeGameServer::holdAnswersUntil(int n, std::chrono::milliseconds holdTimeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdCount_ = n;
  holdTimeout_ = holdTimeout;
}

void FakeGameServer::refuseConnections(bool refuse) {
  // The accept thread owns the listening socket; it closes or reopens it on
  // its next turn. Wait (bounded) until it has.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects the listening socket only; connections already accepted go on being served.
    refusing_ = refuse;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return (listenFd_.load() < 0) == refuse; });
}

void FakeGameServer::closeAllConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes fdMutex while holding mutex_. Code that needs both must keep this order, or two threads
  // could block each other.
  for (auto& connection : connections_) connection->shutDown();
}

std::vector<RecordedRequest> FakeGameServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t FakeGameServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// Counts from the last clearRequests(), not from the start of the server.
bool FakeGameServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeGameServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

int FakeGameServer::connectionsAccepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

// Closed connections stay in the list, so the open flags are counted rather than the entries.
int FakeGameServer::openConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(
      std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c->open.load(); }));
}

// Polls instead of waiting on changed_, because shutDown() clears the open flag without a
// notification.
bool FakeGameServer::waitForOpenConnectionsAtMost(int n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (openConnections() > n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void FakeGameServer::acceptLoop() {
  while (!stopping_) {
    bool refuse;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refuse = refusing_;
    }
    // Settles the listening state before accepting: close if refusing with a socket, reopen if not
    // refusing without one, idle if refusing without one. Because only this thread closes the
    // socket while the loop runs, poll() never works on a descriptor closed under it.
    int fd = listenFd_.load();
    if (refuse && fd >= 0) {
      listenFd_ = -1;
      ::close(fd);
      changed_.notify_all();
      continue;
    }
    if (!refuse && fd < 0) {
      // An exception leaving the thread would end the process, so a failed listen() is tried again
      // after a pause.
      try {
        listen();
      } catch (...) {
        std::this_thread::sleep_for(kPollStep);
      }
      changed_.notify_all();
      continue;
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kPollStep.count())) <= 0) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto connection = std::make_shared<Connection>();
    connection->fd = client;
    std::lock_guard<std::mutex> lock(mutex_);
    // Number and list entry are set under one lock, so a connection's index is also its position
    // in connections_.
    connection->index = accepted_++;
    connections_.push_back(connection);
    connectionThreads_.emplace_back([this, connection] { serve(connection); });
    changed_.notify_all();
  }
}

namespace {

// Request means only that bytes arrived; whether they make a whole request is for takeRequest() to
// find out.
enum class ReadOutcome { Request, Timeout, Closed };

// Reads more bytes into the buffer, waiting at most one poll step.
ReadOutcome readMore(int fd, std::string& buffer) {
  pollfd entry{fd, POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(kPollStep.count()));
  if (ready == 0) return ReadOutcome::Timeout;
  // An interrupted poll() says nothing about the peer, so it counts as a timeout and the caller
  // tries again.
  if (ready < 0) return errno == EINTR ? ReadOutcome::Timeout : ReadOutcome::Closed;
  char chunk[8192];
  ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got <= 0) return ReadOutcome::Closed;
  buffer.append(chunk, static_cast<std::size_t>(got));
  return ReadOutcome::Request;
}

// Takes one complete request off the front of the buffer, if there is one.
std::optional<RecordedRequest> takeRequest(std::string& buffer) {
  // The buffer stays untouched until head and body are both complete, so a request split over
  // several reads is parsed afresh each time.
  std::size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  RecordedRequest request;
  request.rawHead = buffer.substr(0, headEnd + 4);
  std::size_t lineEnd = request.rawHead.find("\r\n");
  std::string requestLine = request.rawHead.substr(0, lineEnd);
  std::size_t first = requestLine.find(' ');
  // Without a first space, npos + 1 would wrap to 0 and search from the start, so npos is passed
  // on as it is.
  std::size_t second = requestLine.find(' ', first == std::string::npos ? first : first + 1);
  request.method = requestLine.substr(0, first);
  if (first != std::string::npos) {
    // For "GET /a.php?x=1 HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
    // from 4 on.
    request.target = requestLine.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  if (second != std::string::npos) request.version = requestLine.substr(second + 1);
  std::size_t position = lineEnd + 2;
  // The last header line ends at headEnd, and stepping over its CR LF gives headEnd + 2, which
  // ends the loop. Without headers position starts there and the loop does not run.
  while (position < headEnd + 2) {
    std::size_t next = request.rawHead.find("\r\n", position);
    std::string line = request.rawHead.substr(position, next - position);
    position = next + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  std::size_t length = 0;
  // Without the header the body counts as empty. std::stoul throws when the value has no number,
  // and serve() then ends the connection.
  if (auto text = request.header("Content-Length")) length = std::stoul(*text);
  if (buffer.size() < headEnd + 4 + length) return std::nullopt;
  request.body = buffer.substr(headEnd + 4, length);
  // Removes this request only; pipelined ones behind it move to the front for the next call.
  buffer.erase(0, headEnd + 4 + length);
  return request;
}

std::string encodeAnswer(const FakeAnswer& answer) {
  if (answer.raw) return *answer.raw;
  std::string out = "HTTP/1.1 " + std::to_string(answer.code) + " " + answer.reason + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : answer.headers) {
    out += name + ": " + value + "\r\n";
    // A length given by the test is kept even if it does not match the body.
    if (lower(name) == "content-length") hasLength = true;
  }
  if (answer.connectionClose) out += "Connection: close\r\n";
  switch (answer.framing) {
    case FakeAnswer::Framing::ContentLength:
      if (!hasLength) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
      out += "\r\n" + answer.body;
      break;
    case FakeAnswer::Framing::Chunked: {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      // A step of 0 would never advance the loop, hence at least 1. A body of 10 bytes with step 4
      // goes out as chunks of 4, 4 and 2, then the zero chunk; sizes are hexadecimal, so 16 bytes
      // are announced as "10".
      std::size_t step = std::max<std::size_t>(answer.chunkSize, 1);
      for (std::size_t i = 0; i < answer.body.size(); i += step) {
        std::string piece = answer.body.substr(i, step);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
      }
      out += "0\r\n\r\n";
      break;
    }
    // Both write the same bytes; they differ in writeAnswer(), which closes the connection after
    // CloseDelimited.
    case FakeAnswer::Framing::CloseDelimited:
    case FakeAnswer::Framing::AsGiven:
      out += "\r\n" + answer.body;
      break;
  }
  return out;
}

}  // namespace

// Handler and gate are copied under the lock and called after it is released, so they may call
// requests() or route() without blocking on mutex_.
FakeAnswer FakeGameServer::answerFor(const RecordedRequest& request) {
  FakeHandler handler;
  FakeGate gate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = routes_.find(request.path());
    handler = found != routes_.end() ? found->second : fallback_;
    gate = gate_;
  }
  if (gate) {
    if (std::optional<FakeAnswer> answer = gate(request)) return *answer;
  }
  return handler(request);
}

// Writes one answer; false when the connection is to be closed after it.
bool FakeGameServer::writeAnswer(Connection& connection, const FakeAnswer& answer) {
  // Sleeps in slices of 10 ms, so that a long delay does not hold up the destructor. Later
  // requests on the same connection wait as well.
  if (answer.delay.count() > 0) {
    auto until = std::chrono::steady_clock::now() + answer.delay;
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kPollStep / 5);
  }
  // Comes after the delay, so a delayed answer of this kind closes the connection late.
  if (answer.closeWithoutAnswer) return false;
  const std::string bytes = encodeAnswer(answer);
  if (answer.trickle.count() > 0) {
    // One byte at a time, until the answer is out, the peer is gone or the
    // server stops.
    for (char byte : bytes) {
      // Looking at open before each byte lets closeAllConnections() cut off a trickled answer
      // midway.
      if (stopping_ || !connection.open || !sendAll(connection.fd, std::string(1, byte))) return false;
      std::this_thread::sleep_for(answer.trickle);
    }
  } else if (!sendAll(connection.fd, bytes)) {
    return false;
  }
  // Without a length or chunks the client can tell the end of the body only by the close.
  return !answer.connectionClose && answer.framing != FakeAnswer::Framing::CloseDelimited;
}

void FakeGameServer::serve(std::shared_ptr<Connection> connection) {
  try {
    std::vector<RecordedRequest> pending;
    std::chrono::steady_clock::time_point holdDeadline{};
    bool peerGone = false;
    while (!stopping_ && connection->open && !peerGone) {
      // One read can bring several pipelined requests, so the buffer is emptied of complete ones
      // before any is answered.
      while (auto request = takeRequest(connection->buffer)) {
        request->connection = connection->index;
        request->indexOnConnection = connection->requestsRead++;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Recorded before it is answered, so waitForRequests() sees a request whose answer is
          // still held.
          requests_.push_back(*request);
          if (pending.empty()) holdDeadline = std::chrono::steady_clock::now() + holdTimeout_;
        }
        changed_.notify_all();
        pending.push_back(std::move(*request));
      }
      int hold;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        hold = holdCount_;
      }
      // With a hold of 3 and two requests waiting, reading goes on until the third arrives or the
      // deadline passes; a hold of 0 or 1 releases at once.
      bool release = !pending.empty() && (static_cast<int>(pending.size()) >= hold ||
                                          std::chrono::steady_clock::now() >= holdDeadline);
      if (release) {
        bool keepOpen = true;
        for (const auto& request : pending) {
          if (!writeAnswer(*connection, answerFor(request))) {
            keepOpen = false;
            break;
          }
        }
        pending.clear();
        // Requests behind the one that closed the connection get no answer, though they stay
        // recorded.
        if (!keepOpen) break;
        continue;
      }
      // Once the peer has closed, the loop ends and requests still held are dropped.
      if (readMore(connection->fd, connection->buffer) == ReadOutcome::Closed) peerGone = true;
    }
  } catch (...) {
    // A broken request ends this connection only.
  }
  // Reached on every way out, exceptions included, so the descriptor is closed by its own thread.
  connection->shutDown();
  connection->closeFd();
  changed_.notify_all();
}

}  // namespace tamblor::testing
