#include "server/connection_acceptor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/console.h"
#include "foundation/errors.h"

namespace tamblor {
namespace {

// Accept failures that do not mean the listening socket is broken.
bool isTransientAcceptError(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // refused by a firewall rule for this one connection
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Shortages clear up only when other connections end: wait a moment first.
bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

std::exception_ptr systemFailure(int error, const char* operation) {
  return std::make_exception_ptr(std::system_error(error, std::generic_category(), operation));
}

// An accepted connection, counted open until it has been served.
struct AcceptedConnection {
  int socketFd = -1;
  std::shared_ptr<ActivityCount::Scope> open;
};

// The accepting role and the threads that hold it in turn. Each holder keeps
// the acceptor alive through its task, so a thread that has handed the role
// on may still serve through it after acceptConnections has returned; the
// listening socket is read only while holding the role, which ends before
// acceptConnections returns.
class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  explicit Acceptor(AcceptingParts parts) : parts_(std::move(parts)) {}

  // On the thread of acceptConnections.
  void run() {
    if (!handOverRole()) holdRole(/*servesItself=*/false);
    std::unique_lock<std::mutex> lock(mutex_);
    endedChanged_.wait(lock, [this] { return ended_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Starts a thread that holds the role from now on; false when none could
  // be started (this thread still holds it then).
  bool handOverRole() {
    try {
      parts_.startThread([self = shared_from_this()] { self->holdRole(/*servesItself=*/true); });
      return true;
    } catch (...) {
      return false;
    }
  }

  // Accepts while this thread holds the role. A thread that serves itself
  // hands the role on with the connection it accepted and then serves that
  // connection; otherwise, or when the hand-over fails, the connection goes
  // to a thread of its own and this thread accepts the next one.
  void holdRole(bool servesItself) {
    while (std::optional<AcceptedConnection> connection = acceptNext()) {
      if (servesItself && handOverRole()) {
        serve(*connection);
        return;
      }
      serveOnAnotherThread(std::move(*connection));
    }
  }

  // The next connection; nothing once accepting has ended (a stop was
  // requested or the listening socket broke), which has then been signalled.
  std::optional<AcceptedConnection> acceptNext() {
    for (;;) {
      const int listening = parts_.listeningSocket->load();
      if (listening < 0) return endAccepting(systemFailure(EBADF, "accept"));
      pollfd waiting[2] = {{listening, POLLIN, 0}, {parts_.stopSignal, POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return endAccepting(systemFailure(errno, "poll"));
      }
      if (waiting[1].revents != 0) return endAccepting(nullptr);  // a stop was requested
      if (waiting[0].revents == 0) continue;
      const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) continue;  // gone again before accept
        if (!isTransientAcceptError(error)) return endAccepting(systemFailure(error, "accept"));
        if (isShortage(error)) std::this_thread::sleep_for(kAcceptShortagePause);
        continue;
      }
      try {
        return AcceptedConnection{fd, std::make_shared<ActivityCount::Scope>(parts_.openConnections)};
      } catch (...) {
        drop(fd, std::current_exception());
      }
    }
  }

  std::nullopt_t endAccepting(std::exception_ptr failure) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      failure_ = std::move(failure);
    }
    endedChanged_.notify_all();
    return std::nullopt;
  }

  void serve(const AcceptedConnection& connection) {
    try {
      parts_.serve(connection.socketFd);
    } catch (...) {
      // Serving reports its own failures; the thread goes on.
    }
  }

  void serveOnAnotherThread(AcceptedConnection connection) {
    const int fd = connection.socketFd;
    try {
      parts_.startThread([self = shared_from_this(), connection = std::move(connection)] { self->serve(connection); });
    } catch (...) {
      drop(fd, std::current_exception());
    }
  }

  // No thread or memory for this connection: say why, close it and keep
  // accepting after a pause.
  static void drop(int fd, std::exception_ptr reason) {
    try {
      consoleLine("proxyError IO: " + errorText(reason));
    } catch (...) {
    }
    ::close(fd);
    std::this_thread::sleep_for(kAcceptShortagePause);
  }

  const AcceptingParts parts_;
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  bool ended_ = false;
  std::exception_ptr failure_;
};

}  // namespace

void acceptConnections(AcceptingParts parts) { std::make_shared<Acceptor>(std::move(parts))->run(); }

}  // namespace tamblor
