#include "foundation/http/upstream_connection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/spin.h"

namespace tamblor {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// One opened game-server connection and what was written on it.
struct Link {
  std::unique_ptr<UpstreamHandle> handle;
  SteadyTime started;
  // Requests written on this connection whose answers the reader has not yet
  // taken, in write order; the front one is the answer being read.
  std::deque<UpstreamRequest> inFlight;
  // Requests whose write failed while answers were still due here. If one of
  // those answers says the server closes, the server never read them and
  // they go out again; otherwise they fail with writeError.
  std::deque<UpstreamRequest> unsent;
  std::exception_ptr writeError;
  // The server has announced that it closes after the answer being read
  // ("Connection: close", or a body delimited by the close): nothing more is
  // written here.
  bool closing = false;
  bool retired = false;   // closed for good: nothing more is written on it
  bool finished = false;  // the reader has left its loop (set last, under the lock)
  // Set (under the lock) whenever the reader has something new to look at:
  // a request written, or the connection retired. The reader, watching for
  // the next request without the lock, reads it; it clears it under the lock.
  std::atomic<bool> attention{false};
  std::condition_variable wake;
  std::thread reader;
};
using LinkPtr = std::shared_ptr<Link>;

std::exception_ptr closedChannelError() {
  return std::make_exception_ptr(UserError("upstream connection closed"));
}

bool asksToClose(const Response& response) {
  // The first header named exactly "Connection" decides; its value must be
  // exactly "close".
  for (const auto& header : response.headers) {
    if (header.name.text() == "Connection") return header.value == "close";
  }
  return false;
}

}  // namespace

struct UpstreamConnection::Core {
  std::string server;
  UpstreamOptions options;
  Channel<std::optional<UpstreamRequest>> queue;
  std::thread dispatcher;
  // Requests put in the queue and not yet written by the dispatcher. While
  // there are none, a putting thread writes its request itself (putHere).
  std::atomic<std::size_t> queued{0};

  // connectionState: the current connection and every connection whose reader
  // has not been joined yet. Held by the dispatcher for one write (a connect
  // included) and by a reader for the handling of one answer.
  mutable std::mutex mutex;
  LinkPtr current;
  std::vector<LinkPtr> links;
  int opened = 0;
  bool stopping = false;

  using Lock = std::unique_lock<std::mutex>;

  // Closes the connection for good and wakes its reader, which fails whatever
  // is still due on it and ends.
  void retire(const LinkPtr& link) {
    if (link->retired) return;
    link->retired = true;
    link->handle->close();
    if (current == link) current.reset();
    link->attention.store(true, std::memory_order_release);
    link->wake.notify_all();
  }

  // Joins the readers that have ended and drops their connections (which
  // releases their sockets).
  void reapFinished() {
    for (auto it = links.begin(); it != links.end();) {
      if ((*it)->finished) {
        if ((*it)->reader.joinable()) (*it)->reader.join();
        it = links.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The connect step: opens a connection, starts its reader, makes it current.
  LinkPtr connect() {
    if (stopping) throw UserError("upstream connection closed");
    reapFinished();
    auto link = std::make_shared<Link>();
    link->started = options.clock();  // taken before connecting
    link->handle = options.connector(server);
    link->reader = std::thread([this, link] { readerLoop(link); });
    links.push_back(link);
    ++opened;
    current = link;
    return link;
  }

  // The connection to write the next request on: the current one unless it is
  // too old, or idle with its peer gone; otherwise a new one.
  LinkPtr usableConnection() {
    if (current && !current->retired && !current->closing) {
      bool aged = options.clock() - current->started > kConnectionMaxAge;
      // Only an idle connection can be checked: with answers due, unread
      // bytes are expected.
      bool stale = current->inFlight.empty() && current->handle->peerClosed();
      if (!aged && !stale) return current;
      LinkPtr old = current;
      current.reset();
      // An idle old connection is closed at once; a busy one is closed by its
      // reader after the last answer due on it.
      if (old->inFlight.empty()) retire(old);
    }
    return connect();
  }

  // Writes head and body in one write, then hands the item to the reader. A
  // failed write ends writing on the connection. With answers still due, the
  // item waits for them: a server that answers with "Connection: close" and
  // closes makes the writes behind that answer fail although nothing reached
  // it, so the item then goes out again with the others (onAnswerHead).
  // Otherwise the write fails the item. The reader closes the connection
  // after its last answer.
  bool send(const LinkPtr& link, UpstreamRequest item) {
    try {
      link->handle->write(requestWireText(item.request));
      link->handle->flush();
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      if (current == link) current.reset();
      if (!link->inFlight.empty()) {
        link->unsent.push_back(std::move(item));
        link->writeError = error;
        return false;
      }
      consoleLine("connchan error: " + errorText(error));
      item.slot.fail(error);
      retire(link);
      return false;
    }
    link->inFlight.push_back(std::move(item));
    link->attention.store(true, std::memory_order_release);
    link->wake.notify_all();  // costs no system call while the reader watches
    return true;
  }

  // A usable connection for the item. When none can be had, the item fails
  // with the reason (printed unless the channel is stopping), `failure` holds
  // it and the result is null.
  LinkPtr connectionFor(UpstreamRequest& item, std::exception_ptr& failure) {
    try {
      return usableConnection();
    } catch (...) {
      failure = std::current_exception();
      if (!stopping) consoleLine("connchan error: " + errorText(failure));
      item.slot.fail(failure);
      return nullptr;
    }
  }

  // Writes an item on a usable connection; a failed connect fails the item.
  bool dispatch(UpstreamRequest item) {
    std::exception_ptr failure;
    LinkPtr link = connectionFor(item, failure);
    if (!link) return false;
    return send(link, std::move(item));
  }

  void failAll(std::deque<UpstreamRequest>& items, const std::exception_ptr& error) {
    for (auto& item : items) item.slot.fail(error);
    items.clear();
  }

  // Fails the requests whose write failed on a connection that ended without
  // saying it closes: they may have reached the server in part.
  void failUnsent(const LinkPtr& link) {
    if (link->unsent.empty()) return;
    if (!stopping) consoleLine("connchan error: " + errorText(link->writeError));
    failAll(link->unsent, link->writeError ? link->writeError : closedChannelError());
  }

  // Sends the items again, in order, on another connection; if none can be
  // had, each of them gets the error.
  void resend(std::deque<UpstreamRequest> waiting) {
    while (!waiting.empty()) {
      UpstreamRequest item = std::move(waiting.front());
      waiting.pop_front();
      std::exception_ptr failure;
      LinkPtr target = connectionFor(item, failure);
      if (!target) {
        failAll(waiting, failure);
        return;
      }
      send(target, std::move(item));
    }
  }

  // The requests of a connection that will never be answered there: those
  // written behind the answer being read (kept when keepFront) and those
  // whose write failed, in their order.
  std::deque<UpstreamRequest> takeUnanswerable(const LinkPtr& link, bool keepFront) {
    std::deque<UpstreamRequest> waiting;
    std::optional<UpstreamRequest> front;
    if (keepFront && !link->inFlight.empty()) {
      front = std::move(link->inFlight.front());
      link->inFlight.pop_front();
    }
    waiting = std::move(link->inFlight);
    link->inFlight.clear();
    if (front) link->inFlight.push_back(std::move(*front));
    for (auto& item : link->unsent) waiting.push_back(std::move(item));
    link->unsent.clear();
    return waiting;
  }

  // Told that the server closes after the answer being read (its head says
  // so): nothing more is written on this connection from now on.
  void onAnswerHead(const LinkPtr& link) {
    if (link->retired || link->closing) return;
    // The server reads no request written behind this answer: those go out
    // again on another connection, in their order, before anything the
    // dispatcher writes next.
    link->closing = true;
    if (current == link) current.reset();
    resend(takeUnanswerable(link, /*keepFront=*/true));
  }

  void readerLoop(const LinkPtr& link) {
    Lock lock(mutex);
    try {
      readAnswers(link, lock);
    } catch (...) {
      // Nothing may escape a thread; whatever is still due here fails.
      if (!lock.owns_lock()) lock.lock();
      std::exception_ptr error = std::current_exception();
      failAll(link->inFlight, error);
      failAll(link->unsent, error);
      retire(link);
    }
    link->finished = true;
  }

  void readAnswers(const LinkPtr& link, Lock& lock) {
    // Only an answer after which the server closes takes the lock before its
    // body is read: any other would wait there for a dispatcher whose write
    // the server may read only after it has sent this body.
    HeadObserver observeHead = [&](const Response& head, BodyFraming framing) {
      if (!asksToClose(head) && framing != BodyFraming::UntilClose) return;
      lock.lock();
      try {
        onAnswerHead(link);
      } catch (...) {
        lock.unlock();
        throw;
      }
      lock.unlock();
    };
    auto due = [&] { return !link->inFlight.empty() || link->retired; };
    while (true) {
      link->attention.store(false, std::memory_order_relaxed);
      if (!due()) {
        // The next request of the page comes soon: watched for, it is read
        // at once and its writer wakes no one.
        lock.unlock();
        spinUntil(options.readerLinger, [&] { return link->attention.load(std::memory_order_acquire); });
        lock.lock();
      }
      link->wake.wait(lock, due);
      if (link->retired) {
        failAll(link->inFlight, closedChannelError());
        failAll(link->unsent, closedChannelError());
        return;
      }
      Request request = link->inFlight.front().request;
      lock.unlock();
      ResponseResult result = readWholeResponse(*link->handle, request, options.answerDeadline, observeHead);
      lock.lock();

      UpstreamRequest item = std::move(link->inFlight.front());
      link->inFlight.pop_front();
      if (auto* error = std::get_if<StreamError>(&result)) {
        // The connection is out of step: nothing more can be read on it.
        std::exception_ptr failure = std::make_exception_ptr(error->unshared());
        item.slot.fail(failure);
        failAll(link->inFlight, failure);
        failUnsent(link);
        retire(link);
        return;
      }
      item.slot.set(toAnswer(item.address, std::move(std::get<Response>(result))));

      if (link->retired) {  // closed under us (shutting down)
        failAll(link->inFlight, closedChannelError());
        failAll(link->unsent, closedChannelError());
        return;
      }
      if (link->closing || link->handle->isClosed()) {
        // Whatever was still waiting went out again when the head was seen;
        // anything left (a close without that announcement) goes now.
        retire(link);
        resend(takeUnanswerable(link, /*keepFront=*/false));
        return;
      }
      if (link != current && link->inFlight.empty()) {  // replaced: its last answer is in
        failUnsent(link);
        retire(link);
        return;
      }
    }
  }

  // Writes the item on the calling thread when nothing queued is waiting for
  // the dispatcher and no other thread holds the connections: the request
  // then goes out without waiting for the dispatcher to wake up, and still
  // behind every request put before it. False (the item untouched) otherwise.
  bool putHere(UpstreamRequest& item) {
    if (queued.load() != 0) return false;
    Lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock() || queued.load() != 0 || stopping) return false;
    UpstreamReplySlot slot = item.slot;  // the item itself moves on
    try {
      dispatch(std::move(item));
    } catch (...) {
      // dispatch handles its own failures; this guards the caller.
      slot.fail(std::current_exception());
    }
    return true;
  }

  void put(UpstreamRequest item) {
    if (putHere(item)) return;
    ++queued;  // counted before it is queued: from now on no request overtakes it
    try {
      queue.put(std::move(item));
    } catch (...) {
      --queued;
      throw;
    }
  }

  void dispatcherLoop() {
    while (true) {
      std::optional<UpstreamRequest> next;
      try {
        next = queue.take();
      } catch (...) {
        continue;
      }
      if (!next) return;
      UpstreamReplySlot slot = next->slot;  // the item itself moves on
      try {
        Lock lock(mutex);
        if (stopping) {
          slot.fail(closedChannelError());
        } else {
          dispatch(std::move(*next));
        }
        --queued;  // still under the lock: the next putHere sees it written
      } catch (...) {
        // dispatch handles its own failures; this guards the thread itself.
        --queued;
        slot.fail(std::current_exception());
      }
    }
  }

  void shutDown() {
    queue.put(std::nullopt);
    if (dispatcher.joinable()) dispatcher.join();
    while (auto item = queue.tryTake()) {
      if (*item) (*item)->slot.fail(closedChannelError());
    }
    std::vector<LinkPtr> all;
    {
      Lock lock(mutex);
      stopping = true;
      for (const auto& link : links) retire(link);
      current.reset();
      all = links;
    }
    for (const auto& link : all) {
      if (link->reader.joinable()) link->reader.join();
    }
    Lock lock(mutex);
    links.clear();
  }
};

UpstreamConnection::UpstreamConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

UpstreamConnection::~UpstreamConnection() {
  try {
    core_->shutDown();
  } catch (...) {
    // A destructor must not throw; the threads are joined above in any case.
  }
}

UpstreamConnectionPtr UpstreamConnection::start(const std::string& serverAddress, UpstreamOptions options) {
  auto core = std::make_shared<Core>();
  core->server = serverAddress;
  core->options = std::move(options);
  if (!core->options.clock) core->options.clock = [] { return std::chrono::steady_clock::now(); };
  if (!core->options.connector) {
    core->options.connector = [](const std::string& server) { return openTCPConnection(server); };
  }
  {
    Core::Lock lock(core->mutex);
    core->connect();  // a failure leaves no channel
  }
  Core* raw = core.get();
  core->dispatcher = std::thread([raw] { raw->dispatcherLoop(); });
  return UpstreamConnectionPtr(new UpstreamConnection(std::move(core)));
}

void UpstreamConnection::put(UpstreamRequest request) { core_->put(std::move(request)); }

int UpstreamConnection::connectionsOpened() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->opened;
}

int UpstreamConnection::openConnections() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  int open = 0;
  for (const auto& link : core_->links) open += link->retired ? 0 : 1;
  return open;
}

int UpstreamConnection::readerThreads() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  int running = 0;
  for (const auto& link : core_->links) running += link->finished ? 0 : 1;
  return running;
}

UpstreamConnectionPtr startUpstreamConnection(const std::string& serverAddress) {
  return UpstreamConnection::start(serverAddress);
}

UpstreamWait pipeRequest(const UpstreamConnectionPtr& channel, AddressedRequest request) {
  UpstreamReplySlot slot;
  channel->put(UpstreamRequest{std::move(request.address), std::move(request.request), slot});
  // The game server's answer takes a while: a waiting thread does its idle
  // work meanwhile, then watches for an answer that comes quickly (a server
  // on this machine or next to it) before it sleeps (ReplySlot::takeSoon).
  return [slot] { return slot.takeSoon(kQuickAnswerSpin); };
}

}  // namespace tamblor
