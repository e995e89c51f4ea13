#pragma once
// Test support: a minimal browser on loopback. Sends raw request bytes to
// 127.0.0.1 at a port and reads the answer until the server closes the
// connection; every wait is bounded. Also finds a free loopback port.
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

// The answer bytes; throws std::runtime_error when the connection fails or
// the server has not closed the connection within the timeout.
inline std::string sendRawRequest(int port, const std::string& request,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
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
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the server may answer and close before reading everything
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      throw std::runtime_error("no end of answer within the timeout; got: " + answer);
    }
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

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
