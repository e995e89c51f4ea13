#pragma once
// Test support: a minimal browser on loopback. Sends raw request bytes to
// 127.0.0.1 at a port and reads the answer until the server closes the
// connection, at once or at the test's own pace; every wait is bounded. Also
// finds a free loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tamblor::testing {

// A socket connected to 127.0.0.1 at the port; throws std::runtime_error
// when the connection fails.
inline int connectToLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
  return fd;
}

// Sends the bytes; stops early when the server no longer reads (it may answer
// and close before reading everything). False when not all were sent.
inline bool sendAllBytes(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// What the server sends until it closes the connection; throws
// std::runtime_error when it has not closed within the timeout.
inline std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no end of answer within the timeout; got: " + answer);
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
}

// The answer bytes; throws std::runtime_error when the connection fails or
// the server has not closed the connection within the timeout.
inline std::string sendRawRequest(int port, const std::string& request,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  int fd = connectToLoopback(port);
  try {
    sendAllBytes(fd, request);
    std::string answer = readUntilClosed(fd, timeout);
    ::close(fd);
    return answer;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// A loopback connection of our own that sends at its own pace and reads the
// answer when asked.
class SlowBrowser {
 public:
  explicit SlowBrowser(int port) {
    try {
      fd_ = connectToLoopback(port);
    } catch (const std::runtime_error&) {
      fd_ = -1;
    }
  }
  ~SlowBrowser() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowBrowser(const SlowBrowser&) = delete;
  SlowBrowser& operator=(const SlowBrowser&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends one byte; false once the server has closed the connection.
  bool sendByte(char byte) { return ::send(fd_, &byte, 1, MSG_NOSIGNAL) == 1 && !closedByServer(); }
  // Sends the bytes; false when not all of them could be sent.
  bool send(const std::string& bytes) { return sendAllBytes(fd_, bytes); }
  // True when the server has closed its side (or reset the connection).
  bool closedByServer() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char buffer[256];
    return ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
  }
  // What the server sends from now until it closes (see readUntilClosed).
  std::string answer(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return readUntilClosed(fd_, timeout);
  }

 private:
  int fd_ = -1;
};

// A simple GET with a Host header.
inline std::string getRequest(const std::string& target, const std::string& host,
                              const std::string& extraHeaders = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "\r\n";
}

// A port on 127.0.0.1 that was free a moment ago, from below the system's
// ephemeral range: the kernel picks the local port of every outgoing
// connection (of this test and of the tests running beside it) from that
// range, so a port taken from it could be gone again before the server under
// test binds it. Each call starts from another place, spread by process.
inline int freeLoopbackPort() {
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;  // below 32768, where Linux's ephemeral range starts by default
  static std::atomic<unsigned> calls{0};
  const unsigned start = static_cast<unsigned>(::getpid()) * 7919u + calls.fetch_add(1) * 104729u +
                         static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < kCount; ++attempt) {
    const int port = kFirst + static_cast<int>((start + static_cast<unsigned>(attempt)) % kCount);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

}  // namespace tamblor::testing
