#pragma once
// The records passed between all subsystems: the per-request context RefType,
// the upstream side of a browser request, the per-session entries, the
// page-load record and the page-access exception. Records carry no behaviour:
// their operation fields are filled by the code that builds them, which is how
// the foundation calls into later subsystems without depending on them.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/channel.h"
#include "foundation/state_sets.h"
#include "foundation/time.h"
#include "foundation/uri.h"

namespace tamblor {

// Form parameters: (name, value) pairs in the order they arrived.
using FormParams = std::vector<std::pair<std::string, std::string>>;
using OptFormParams = std::optional<FormParams>;

// A fetched page: its text and the address the answer finally came from.
struct PageResult {
  std::string text;
  Uri finalUri;
  bool operator==(const PageResult&) const = default;
};

// What the page pipeline yields: the failure page (the fetched page with a red
// message box, shown wrapped as preformatted text by callers that want text) or
// the success page (the process hook's text, used unchanged).
struct ProcessedPage {
  enum class Kind { Failure, Success };
  Kind kind;
  PageResult page;
  static ProcessedPage failure(PageResult page) { return {Kind::Failure, std::move(page)}; }
  static ProcessedPage success(PageResult page) { return {Kind::Success, std::move(page)}; }
  bool isFailure() const { return kind == Kind::Failure; }
};

// The single log queue: actions that each perform one file write.
using LogAction = std::function<void()>;
using LogChannel = Channel<LogAction>;
using LogChannelPtr = std::shared_ptr<LogChannel>;

// An operation on one open database, run by that database's writer thread.
using DatabaseAction = std::function<void(sqlite3*)>;
using DatabaseQueue = Channel<DatabaseAction>;
using DatabaseQueuePtr = std::shared_ptr<DatabaseQueue>;

// The persistent pipelined game-server connection channel; defined with the
// HTTP client, named here so records can hold one.
class UpstreamConnection;
using UpstreamConnectionPtr = std::shared_ptr<UpstreamConnection>;

// The game status cache: a generation is a locked slot holding an optional
// status text, with a label; the cell holding the current generation is replaced
// whole on each raw fetch.
struct StatusSlot {
  std::mutex mutex;                   // held while this generation's status is fetched
  std::optional<std::string> status;  // the checked JSON text once fetched
};
using StatusSlotPtr = std::shared_ptr<StatusSlot>;
struct StatusGeneration {
  StatusSlotPtr slot;
  std::string label;
};

// A shared cell read and replaced as a whole value.
template <typename T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct RefType;
using Ref = const RefType&;

// The parsed item tables kept per session; filled by the scripting API.
struct ItemData;
using ItemDataPtr = std::shared_ptr<const ItemData>;

struct SessionDataType {
  std::shared_ptr<Cell<StatusGeneration>> apiStatusCache;
  std::shared_ptr<Cell<std::optional<UtcTime>>> lastRetrievalTime;
  std::shared_ptr<Cell<ItemDataPtr>> itemDataCache;
  std::function<void(Ref, DatabaseAction)> queueLogDbAction;
  std::function<void(Ref, DatabaseAction)> queueStateDbAction;
};
using SessionDataPtr = std::shared_ptr<const SessionDataType>;

// Makes fresh session data: an empty "start" status generation and empty cells.
SessionDataType makeSessionData(std::function<void(Ref, DatabaseAction)> queueLogDbAction,
                                std::function<void(Ref, DatabaseAction)> queueStateDbAction);

struct ConnectionType {
  std::optional<std::string> cookie;
  std::string userAgent;
  Uri serverUri;
  UpstreamConnectionPtr upstream;
  std::optional<std::string> characterName;
  std::optional<std::int64_t> sessionAscension;
  std::function<void(const std::string& sessionId, const Uri& server, const std::string& characterName,
                     std::int64_t ascension)>
      registerSession;
};

struct ServerSessionType {
  UpstreamConnectionPtr chatConnection;
  UpstreamConnectionPtr pageConnection;
  SessionDataPtr serverSessionData;
};

// The request context. A log-only context holds only a logChannel; reading any
// other field of it throws (a programming error that fails the reading call).
struct RefType {
  using FetchProcessed = std::function<ProcessedPage(Ref, const Uri&, const OptFormParams&)>;
  using Fetch = std::function<PageResult(Ref, const Uri&, const OptFormParams&)>;

  FetchProcessed fetchProcessedPage;
  Fetch fetchRawPage;
  Fetch fetchDirect;
  std::function<std::string(Ref)> getApiStatus;
  std::function<std::function<std::string()>(Ref)> apiStatusAction;
  std::function<void(Ref)> prefetchApiStatus;
  std::optional<ConnectionType> connectionField;
  StateHolderPtr stateHolderField;
  SessionDataPtr sessionDataField;
  LogChannelPtr logChannel;

  const ConnectionType& connection() const;
  StateHolder& stateHolder() const;
  const SessionDataType& sessionData() const;

  // A context whose only usable field is the log queue.
  static RefType logOnly(LogChannelPtr channel);
};

// The one exception type of game-page access; its what() is the display text.
class ConnectionException : public std::runtime_error {
 protected:
  explicit ConnectionException(const std::string& text) : std::runtime_error(text) {}
};

class UrlMismatchException : public ConnectionException {
 public:
  UrlMismatchException(std::string requestedPath, Uri receivedUri)
      : ConnectionException("Error loading URL: " + requestedPath + ", received: " + receivedUri.printed()),
        requestedPath_(std::move(requestedPath)),
        receivedUri_(std::move(receivedUri)) {}
  const std::string& requestedPath() const { return requestedPath_; }
  const Uri& receivedUri() const { return receivedUri_; }

 private:
  std::string requestedPath_;
  Uri receivedUri_;
};

class NotLoggedInException : public ConnectionException {
 public:
  NotLoggedInException() : ConnectionException("Not logged in") {}
};

class ApiPageException : public ConnectionException {
 public:
  explicit ApiPageException(std::string apiPageText)
      : ConnectionException("Error loading API, page returned: " + apiPageText), apiPageText_(std::move(apiPageText)) {}
  const std::string& apiPageText() const { return apiPageText_; }

 private:
  std::string apiPageText_;
};

// One page load, in the column order of the pageloads table.
struct LogItem {
  ZonedTime loadTime;
  std::string statusBefore;
  std::string statusAfter;
  std::optional<StateSets> stateBefore;
  std::optional<StateSets> stateAfter;
  std::string sessionId;
  Uri requestedUrl;
  OptFormParams parameters;
  Uri retrievedUrl;
  std::string pageText;
  // Held until the item is written (its share of a ByteBudget, or nothing):
  // whoever writes the item keeps it until the row is in its table.
  std::shared_ptr<const void> heldUntilWritten;
};

}  // namespace tamblor
