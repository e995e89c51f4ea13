#pragma once
// Accepting browser connections: one thread at a time accepts, and the thread
// that accepted a connection serves it.
//
// Exactly one thread holds the accepting role. It waits in poll on the
// listening socket beside the stop signal, so no other thread is woken by a
// connection, and a stop ends accepting at once however busy the other
// threads are. Having accepted a connection, the holder first hands the role
// to another thread (a reused one, woken now) and then serves the connection
// itself: the request is read without waiting for a second thread to wake
// up, that thread's wake-up happens while this one reads and answers, and a
// browser that sends slowly never holds up the next connection.
//
// When no thread can be started to take the role over, the holder keeps it
// and, as for any connection it cannot serve itself, gives the connection to
// a thread of its own; when that fails too, the connection is dropped with a
// "proxyError IO: " line and accepting goes on after a short pause.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "foundation/channel.h"

namespace tamblor {

// Runs the task on another thread at once; throws (std::system_error) only
// when no thread could be started, and the task is then not run.
using ThreadStarter = std::function<void(std::function<void()>)>;

// The pause after a shortage (descriptors, memory, threads): it clears up
// only when other connections end.
inline constexpr std::chrono::milliseconds kAcceptShortagePause{100};

// What accepting works with.
struct AcceptingParts {
  // The non-blocking listening socket, read before every wait; -1 once it was
  // closed, which ends accepting with EBADF.
  const std::atomic<int>* listeningSocket = nullptr;
  // Becomes readable once a stop is requested (the read end of a pipe that is
  // never read, so it stays readable).
  int stopSignal = -1;
  // Counts every accepted connection, from its accept until it was served.
  std::shared_ptr<ActivityCount> openConnections;
  ThreadStarter startThread;
  // Serves one accepted connection and closes its socket; reports its own
  // failures (whatever escapes is dropped).
  std::function<void(int socketFd)> serve;
};

// Accepts connections until a stop is requested, then returns, or until the
// listening socket breaks, then throws its error; transient accept failures
// (interrupted, aborted connections, descriptor or memory shortage, the
// latter after kAcceptShortagePause) are survived. The calling thread gives
// the role to a started thread and waits; when none can be started, it
// accepts itself and gives every connection to a thread of its own.
void acceptConnections(AcceptingParts parts);

}  // namespace tamblor
