#pragma once
// The persistent pipelined game-server connection channel. A channel is a FIFO
// of requests, each written on the channel's current connection without
// waiting for earlier answers: by the putting thread itself when no earlier
// request waits to be written, else by the dispatcher thread; each open
// connection has one reader thread that reads the answers in write order and
// puts each into the reply slot of its own request.
//
// The channel keeps every connection in step:
// - a connection older than kConnectionMaxAge is replaced before the next write;
//   one with nothing in flight whose peer has closed it is replaced too;
// - an answer with "Connection: close" (value exactly "close") or without a
//   length retires its connection: from the moment its head is read nothing
//   more is written there, and the requests still waiting on it, and only
//   those, are written again in order on a new connection (if that connect
//   fails each of them gets the error);
// - a failure to read an answer (bad head, bad framing, end of stream, reset,
//   timeout, the answer deadline passed) fails that request and every request
//   still waiting on that connection, and retires it; a failed write retires
//   the connection once the answers already due on it are read: if one of
//   them says the server closes, the server never read the failed request and
//   it goes out again like the waiting ones, otherwise it fails;
// - each answer has one deadline (answerDeadline) for its head and body,
//   whatever the pace of its bytes;
// - a retired connection is closed and its reader ends, so neither sockets nor
//   threads grow with uptime.
// No request ever receives another request's answer, and every reply slot is
// filled exactly once (destroying the channel fails what is still pending).
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "foundation/channel.h"
#include "foundation/http/upstream.h"
#include "foundation/records.h"

namespace tamblor {

// A connection is replaced when it is older than this at the next write.
inline constexpr std::chrono::seconds kConnectionMaxAge{60};
// How long a thread waiting for an answer (pipeRequest) watches for it before
// it sleeps: a game server on the same machine answers a page within this.
inline constexpr std::chrono::microseconds kQuickAnswerSpin{200};
// How long a connection's reader that has read every answer due watches for
// the next request before it sleeps: a page asks the game for several things
// a few hundred µs apart (the page, the status, the next page).
inline constexpr std::chrono::microseconds kNextRequestLinger{500};

using UpstreamReplySlot = ReplySlot<UpstreamAnswer>;

// One queued request: (absolute address, request, reply slot).
struct UpstreamRequest {
  Uri address;
  Request request;
  UpstreamReplySlot slot;
};

// The injectable collaborators of a channel (tests replace them).
struct UpstreamOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Connector = std::function<std::unique_ptr<UpstreamHandle>(const std::string& serverAddress)>;
  Clock clock;          // default: std::chrono::steady_clock::now
  Connector connector;  // default: openTCPConnection
  // The time one answer may take, from the start of its reading.
  std::chrono::milliseconds answerDeadline = kGameAnswerDeadline;
  // How long a reader with no answer due watches for the next request.
  std::chrono::microseconds readerLinger = kNextRequestLinger;
};

class UpstreamConnection {
 public:
  // Connects at once (the failure is thrown; no channel exists then) and
  // starts the dispatcher.
  static UpstreamConnectionPtr start(const std::string& serverAddress, UpstreamOptions options = {});
  // Stops the dispatcher, closes every connection, joins every thread and
  // fails the requests still pending with a UserError.
  ~UpstreamConnection();
  UpstreamConnection(const UpstreamConnection&) = delete;
  UpstreamConnection& operator=(const UpstreamConnection&) = delete;

  // Writes the request on the calling thread when no request put earlier
  // waits to be written and no other thread is using the connections (a
  // connect included, when one is due: its failure goes to the reply slot);
  // otherwise appends it to the queue for the dispatcher. Never waits for an
  // answer.
  void put(UpstreamRequest request);

  // Observations for tests and diagnostics.
  int connectionsOpened() const;  // connects that succeeded, the first included
  int openConnections() const;    // connections not yet closed
  int readerThreads() const;      // reader threads not yet joined

  struct Core;

 private:
  explicit UpstreamConnection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// startUpstreamConnection(text) = UpstreamConnection::start(text).
UpstreamConnectionPtr startUpstreamConnection(const std::string& serverAddress);

// A wait operation: blocks until the request's slot is filled and returns
// the answer or throws the stored failure.
using UpstreamWait = std::function<UpstreamAnswer()>;

// Queues the request on the channel and returns its wait operation without
// waiting. Several requests may be queued before any is waited for.
UpstreamWait pipeRequest(const UpstreamConnectionPtr& channel, AddressedRequest request);

}  // namespace tamblor
