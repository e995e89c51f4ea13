#include "server/connections.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "foundation/ascii.h"
#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/http/upstream.h"
#include "foundation/http/upstream_connection.h"
#include "foundation/platform.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "foundation/sql.h"
#include "foundation/util.h"
#include "server/responses.h"

// The game's two servers; the build may set other ones.
#ifndef TAMBLOR_MAIN_SERVER
#define TAMBLOR_MAIN_SERVER "http://www.game.invalid/"
#endif
#ifndef TAMBLOR_DEVELOPMENT_SERVER
#define TAMBLOR_DEVELOPMENT_SERVER "http://dev.game.invalid/"
#endif

namespace tamblor {

namespace {

std::string lowerCased(std::string text) {
  for (char& c : text) c = lowerAscii(c);
  return text;
}

std::string trimmed(const std::string& text) { return std::string(trimBlanks(text)); }

}  // namespace

// ---- request address and form parameters

Uri normaliseRequestAddress(const Uri& requestTarget) {
  std::string text;
  if (requestTarget.isAbsolute()) {
    // Only the path and query of an absolute-form target are kept: the game
    // server is chosen by the session, never by the browser.
    text = requestTarget.path.empty() ? "/" : requestTarget.path;
    if (requestTarget.query) text += "?" + *requestTarget.query;
  } else {
    text = requestTarget.toString();
  }
  while (text.size() >= 2 && text[0] == '/' && text[1] == '/') text.erase(0, 1);
  return mkUri(text);
}

OptFormParams formParamsFromBody(const std::string& body) {
  if (body.empty()) return std::nullopt;
  return decodeFormData(body);
}

// ---- host check

bool isLoopbackHost(const std::optional<std::string>& host, int listeningPort) {
  if (!host) return true;
  std::string value = trimmed(*host);
  std::string name = value;
  std::size_t colon = value.rfind(':');
  if (colon != std::string::npos) {
    name = value.substr(0, colon);
    if (value.substr(colon + 1) != std::to_string(listeningPort)) return false;
  }
  name = lowerCased(name);
  return name == "localhost" || name == "127.0.0.1";
}

// ---- cross-site requests

bool isOwnOrigin(const std::string& origin, int listeningPort) {
  const std::string lowered = lowerCased(trimmed(origin));
  const std::string scheme = "http://";
  if (lowered.rfind(scheme, 0) != 0) return false;
  const std::string authority = lowered.substr(scheme.size());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    if (authority == host + ":" + std::to_string(listeningPort)) return true;
    if (authority == host && listeningPort == 80) return true;
  }
  return false;
}

bool isCrossSiteRequest(const Headers& headers, int listeningPort) {
  if (std::optional<std::string> origin = findHeaderValue(headers, "Origin")) {
    if (trimmed(*origin) != "null" && !isOwnOrigin(*origin, listeningPort)) return true;
  }
  std::optional<std::string> site = findHeaderValue(headers, "Sec-Fetch-Site");
  return site && lowerCased(trimmed(*site)) == "cross-site";
}

// ---- chat path, login post, character

bool isChatPath(const std::string& path) {
  return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

bool isLoginPost(const Uri& requestUri, const OptFormParams& parameters) {
  return requestUri.path == "/login.php" && parameters.has_value();
}

std::optional<std::string> loginName(const OptFormParams& parameters) {
  if (!parameters) return std::nullopt;
  return firstValue(*parameters, "loginname");
}

// ---- game server choice

GameServerAddresses configuredGameServers() { return {TAMBLOR_MAIN_SERVER, TAMBLOR_DEVELOPMENT_SERVER}; }

bool isDeveloperName(const std::string& characterName) {
  const std::string name = lowerCased(characterName);
  for (int number = 1; number <= 10; ++number) {
    if (name == "morvask" + std::to_string(number)) return true;
  }
  return false;
}

std::string chooseGameServer(const std::optional<std::string>& overrideSetting,
                             const std::optional<std::string>& storedServer,
                             const std::optional<std::string>& characterName, const GameServerAddresses& servers) {
  if (overrideSetting) return *overrideSetting;
  if (storedServer) return *storedServer;
  if (characterName && isDeveloperName(*characterName)) return servers.developmentServer;
  return servers.mainServer;
}

std::string upstreamUserAgent(const std::optional<std::string>& browserUserAgent) {
  std::string agent = versionString + " (" + platformName + ")";
  if (browserUserAgent) agent += " " + *browserUserAgent;
  return agent;
}

// ---- the connection thread

ServerSessionType findOrCreateServerSession(ConnectionServices& services, const ServerSessionKey& key) {
  return services.serverSessions->acquire(
      key,
      [&] {
        UpstreamConnectionPtr page = services.startUpstream(key.second);
        UpstreamConnectionPtr chat = services.startUpstream(key.second);
        return std::make_pair(page, chat);
      },
      [&] {
        return std::make_shared<const SessionDataType>(makeSessionData(
            makeQueueLogDbAction(services.databaseQueues), makeQueueStateDbAction(services.databaseQueues)));
      });
}

namespace {

Uri absoluteServerUri(const std::string& base) {
  Uri uri = mkUri(base);
  if (!uri.isAbsolute()) throw UserError("game server address is not absolute: " + quoteText(base));
  return uri;
}

// A read failure as the console shows it: a request line that did not parse
// is part of the text, with its form hash.
std::string shownReadFailure(const StreamError& failure) {
  switch (failure.kind()) {
    case StreamError::Kind::ErrorParse: return StreamError::parse(maskQuerySecrets(failure.detail())).textForm();
    case StreamError::Kind::ErrorMisc: return StreamError::misc(maskQuerySecrets(failure.detail())).textForm();
    default: return failure.textForm();
  }
}

// An answer the worker may start writing (EarlyAnswerWriter): what it wrote,
// or how that failed, for the connection thread to finish once the reply slot
// hands the answer over (which orders the worker's writes before its reads).
class EarlyAnswer {
 public:
  EarlyAnswer(HttpStream& stream, GameCookieNames& cookies) : stream_(stream), cookies_(cookies) {}

  // On the worker: the game's cookie names are learnt before the browser can
  // see the answer, as when the connection thread writes it; an answer that
  // goes out whole ends the sending direction, so the browser has its end.
  void writeWithoutWaiting(const Response& response) noexcept {
    try {
      started_ = true;
      cookies_.learnFrom(response.headers);
      head_ = responseHeadText(response);
      sent_ = stream_.writeWithoutWaiting(head_, response.body);
      if (sent_ == head_.size() + response.body.size()) stream_.shutDownSending();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  // On the connection thread, with the same answer: writes what is left, or
  // the whole answer when the worker wrote none of it.
  void finish(const Response& response) {
    if (!started_) {
      cookies_.learnFrom(response.headers);
      respondHTTP(stream_, response);
      return;
    }
    if (failure_) std::rethrow_exception(failure_);
    const std::string_view head(head_);
    const std::string_view body(response.body);
    if (sent_ < head.size()) {
      stream_.write(head.substr(sent_), body);
    } else if (sent_ < head.size() + body.size()) {
      stream_.write(body.substr(sent_ - head.size()));
    }
  }

 private:
  HttpStream& stream_;
  GameCookieNames& cookies_;
  bool started_ = false;
  std::string head_;
  std::size_t sent_ = 0;
  std::exception_ptr failure_;
};

std::function<void(const std::string&, const Uri&, const std::string&, std::int64_t)> sessionRegistrar(
    const SessionsDatabasePtr& database) {
  return [database](const std::string& sessionId, const Uri& server, const std::string& characterName,
                    std::int64_t ascension) { database->registerSession(sessionId, server, characterName, ascension); };
}

}  // namespace

void handleConnection(HttpStream& stream, ConnectionServices& services) {
  RequestResult received = receiveRequestHead(stream);
  if (const auto* failure = std::get_if<StreamError>(&received)) {
    consoleLine("recverror " + shownReadFailure(*failure));
    return;
  }
  Request& request = std::get<Request>(received);

  // A page on another site can make the browser send requests to a name that
  // resolves to 127.0.0.1; only requests addressed to the loopback itself are
  // served.
  std::optional<std::string> host = findHeaderValue(request.headers, "Host");
  if (!isLoopbackHost(host, services.listeningPort)) {
    consoleLine("refused a request for host " + quoteText(*host));
    respondHTTP(stream, foreignHostResponse());
    return;
  }
  // Any page can also make the browser post to localhost itself: such a
  // request is refused before its body is read or anything is logged.
  if (isCrossSiteRequest(request.headers, services.listeningPort)) {
    std::string from = findHeaderValue(request.headers, "Origin").value_or("Sec-Fetch-Site: cross-site");
    consoleLine("refused a cross-site request from " + quoteText(from.substr(0, 200)));
    respondHTTP(stream, foreignHostResponse());
    return;
  }
  if (std::optional<StreamError> failure = receiveRequestBody(stream, request)) {
    consoleLine("recverror " + failure->textForm());
    return;
  }

  // Cookies that other local services set on localhost stay here.
  const std::optional<std::string> cookie = services.gameCookies->forwarded(findHeaderValue(request.headers, "Cookie"));
  const std::optional<std::string> browserAgent = findHeaderValue(request.headers, "User-Agent");
  const Uri address = normaliseRequestAddress(request.uri);
  const bool chat = isChatPath(address.path);
  // The worker wakes up while the rest of the job is made.
  (chat ? services.chatChannel : services.requestChannel)->expectSoon();
  const OptFormParams parameters = formParamsFromBody(request.body);
  const std::optional<std::string> sessionId = sessionIdFromCookie(cookie);
  const bool loginPost = isLoginPost(address, parameters);

  StoredCharacter character;
  if (loginPost) {
    character.characterName = loginName(parameters);
  } else if (sessionId) {
    character = services.sessionsDatabase->lookupCharacter(*sessionId);
  }

  const std::optional<std::string> overrideServer = services.readSetting("TAMBLOR_SERVER");
  std::optional<std::string> storedServer;
  if (!overrideServer && !loginPost && sessionId) storedServer = services.sessionsDatabase->lookupServer(*sessionId);
  const std::string base = chooseGameServer(overrideServer, storedServer, character.characterName, services.gameServers);

  std::optional<ServerSessionType> found;
  try {
    found = findOrCreateServerSession(services, {sessionId, base});
  } catch (...) {
    // The game server cannot be reached: the console line as for any failure
    // of the connection, and a page that tells the player.
    const std::string text = shownErrorText(std::current_exception());
    consoleLine(proxyErrorLine(std::current_exception()));
    respondHTTP(stream, gameServerUnreachableResponse(text));
    return;
  }
  const ServerSessionType entry = *found;

  ConnectionType connection;
  connection.cookie = cookie;
  connection.userAgent = upstreamUserAgent(browserAgent);
  connection.serverUri = absoluteServerUri(base);
  connection.upstream = chat ? entry.chatConnection : entry.pageConnection;
  connection.characterName = character.characterName;
  connection.sessionAscension = character.ascension;
  connection.registerSession = sessionRegistrar(services.sessionsDatabase);

  ResponseSlot slot;
  // The stream and the answer outlive the job's use of them: this thread
  // waits for the slot, which the worker fills after its early write.
  EarlyAnswer early(stream, *services.gameCookies);
  RequestJob job{address, parameters,
                 ConnectionContext{std::move(connection), entry.serverSessionData, services.logChannel}, slot,
                 [&early](const Response& response) { early.writeWithoutWaiting(response); }};
  (chat ? services.chatChannel : services.requestChannel)->put(std::move(job));

  Response response;
  try {
    response = slot.take();
  } catch (...) {
    // A failed job wrote nothing early: its error answer goes out whole.
    const Response failed = handlerErrorResponse(errorText(std::current_exception()));
    services.gameCookies->learnFrom(failed.headers);
    respondHTTP(stream, failed);
    return;
  }
  early.finish(response);
}

std::string shownErrorText(std::exception_ptr error) { return maskQuerySecrets(errorText(error)); }

std::string proxyErrorLine(std::exception_ptr error) {
  return (isIoError(error) ? "proxyError IO: " : "proxyError Some: ") + shownErrorText(error);
}

bool isIoError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error&) {
    return true;  // sockets and files (std::filesystem and iostream failures are of this kind)
  } catch (const StreamError&) {
    return true;
  } catch (const SqliteError&) {
    return true;
  } catch (const EndOfStreamError&) {
    return true;
  } catch (...) {
    return false;
  }
}

void serveConnection(HttpStream& stream, ConnectionServices& services, int socketFd) {
  // However slowly the browser sends, its request is read within one deadline.
  stream.setReadDeadline(std::chrono::steady_clock::now() + services.requestDeadline);
  try {
    if (!services.dataFilesLoaded->load()) {
      // Whatever was asked, the answer is the same; failures end quietly.
      try {
        (void)receiveHTTP(stream);
        respondHTTP(stream, loadingDataResponse());
      } catch (...) {
      }
    } else {
      try {
        handleConnection(stream, services);
      } catch (...) {
        consoleLine(proxyErrorLine(std::current_exception()));
      }
    }
  } catch (...) {
    // Printing failed: nothing more can be reported.
  }
  try {
    closeBrowserConnection(stream, socketFd);
  } catch (...) {
  }
}

void closeBrowserConnection(HttpStream& stream, int socketFd) {
  if (socketFd >= 0 && !stream.isClosed()) {
    // The answer has no length: the browser takes our end of stream as its
    // end. Closing while the browser's bytes are still unread would reset
    // the connection and could cut the answer short, so the sending side is
    // shut down first and what the browser still sends is read away until it
    // closes too (bounded in time and size).
    ::shutdown(socketFd, SHUT_WR);
    constexpr std::size_t kMaxDrainBytes = 1 << 20;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t drained = 0;
    char buffer[4096];
    while (drained < kMaxDrainBytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{socketFd, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      ssize_t got = ::recv(socketFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) break;
      drained += static_cast<std::size_t>(got);
    }
  }
  stream.close();
}

}  // namespace tamblor
