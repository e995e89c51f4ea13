#pragma once
// The connection thread: one accepted browser connection carries exactly one
// request. While the reference data is loading it is answered 503; otherwise
// the thread works out the game session, the character and the game server of
// the request, finds or creates the session's entry with its two persistent
// game-server connections, hands the request to the request worker or the
// chat worker and writes the outcome back.
//
// The pure steps are separate functions so that each can be checked alone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/http/message.h"
#include "foundation/records.h"
#include "foundation/uri.h"
#include "server/game_cookies.h"
#include "server/server_tables.h"
#include "server/workers.h"

namespace tamblor {

// ---- request address and form parameters

// The request address from the request target: an absolute-form target
// ("http://host/a.php?x=1") is reduced to its path and query, so the browser
// can never point the server at another host; then, while the text begins
// with "//", its first character is dropped ("//main.php" and "///main.php"
// become "/main.php", "/a//b.php" stays). A text that does not parse fails
// with a UserError.
Uri normaliseRequestAddress(const Uri& requestTarget);

// Absent for an empty body, else the body decoded as URL-encoded form fields
// in body order.
OptFormParams formParamsFromBody(const std::string& body);

// ---- host check

// True when the Host header names the loopback the server listens on:
// "localhost" (any letter case) or "127.0.0.1", with no port or with the
// listening port. A request without a Host header passes (no browser sends
// one without it, so it cannot come from a rebound name).
bool isLoopbackHost(const std::optional<std::string>& host, int listeningPort);

// ---- cross-site requests

// True when the origin is this server's own: "http://localhost:" or
// "http://127.0.0.1:" followed by the listening port (letter case ignored;
// without a port only when listening on 80).
bool isOwnOrigin(const std::string& origin, int listeningPort);
// True when a page of another site made the browser send the request: its
// Origin header names another origin than the server's own, or its
// Sec-Fetch-Site header is "cross-site". "Origin: null" names no origin (the
// browser sends it for privacy-sensitive contexts, also from the game's own
// pages under a "no-referrer" policy) and leaves the decision to
// Sec-Fetch-Site.
bool isCrossSiteRequest(const Headers& headers, int listeningPort);

// ---- chat path, login post, character

// "/favicon.ico", "/newchatmessages.php" and "/submitnewchat.php", exactly.
bool isChatPath(const std::string& path);
// The path is exactly "/login.php" and form parameters are present.
bool isLoginPost(const Uri& requestUri, const OptFormParams& parameters);
// The value of the first "loginname" field.
std::optional<std::string> loginName(const OptFormParams& parameters);

// ---- game server choice

// The base addresses of the game's servers, "http://" + host + "/".
struct GameServerAddresses {
  std::string mainServer;
  std::string developmentServer;
};
// The addresses this build was configured with.
GameServerAddresses configuredGameServers();

// One of the ten developer account names: "Morvask" followed by 1 to 10 in
// decimal, ignoring letter case.
bool isDeveloperName(const std::string& characterName);

// The game-server base address text of a request: the override (the value of
// TAMBLOR_SERVER) when set; else the stored address when there is one; else
// the development server for a developer name and the main server otherwise.
std::string chooseGameServer(const std::optional<std::string>& overrideSetting,
                             const std::optional<std::string>& storedServer,
                             const std::optional<std::string>& characterName, const GameServerAddresses& servers);

// versionString + " (" + platformName + ")", then " " + the browser's
// User-Agent when it sent one.
std::string upstreamUserAgent(const std::optional<std::string>& browserUserAgent);

// ---- the connection thread

// Everything a connection thread is handed by the accept loop.
struct ConnectionServices {
  SessionsDatabasePtr sessionsDatabase;
  std::shared_ptr<ServerSessions> serverSessions;
  RequestChannelPtr requestChannel;
  RequestChannelPtr chatChannel;
  LogChannelPtr logChannel;
  DatabaseQueuesPtr databaseQueues;
  std::shared_ptr<std::atomic<bool>> dataFilesLoaded;
  int listeningPort = 0;
  GameServerAddresses gameServers;
  // Starts one upstream connection channel for a base address text (default
  // startUpstreamConnection); connects at once.
  std::function<UpstreamConnectionPtr(const std::string& serverAddress)> startUpstream;
  // Reads an environment setting (default getEnvSetting); TAMBLOR_SERVER is
  // read through it on every request.
  std::function<std::optional<std::string>(const std::string& name)> readSetting;
  // The game's cookie names: only those cookies go upstream, and the names
  // that answers set are learnt here (default: remembered in memory only).
  GameCookieNamesPtr gameCookies = std::make_shared<GameCookieNames>();
  // The time the browser has for the whole head and body of its request.
  std::chrono::milliseconds requestDeadline = kBrowserRequestDeadline;
};

// The session entry for the key, created under the table's lock when missing:
// the page connection channel, then the chat connection channel, and fresh
// session data. A failed start leaves the table unchanged and is thrown.
ServerSessionType findOrCreateServerSession(ConnectionServices& services, const ServerSessionKey& key);

// Steps 3 to 10 for one connection: read, resolve, queue, wait, answer. A
// request for a foreign Host or from another site is refused with the 403
// page on its head alone (its body is not read, nothing is logged). Only the
// game's cookies go upstream, and the cookie names the answer sets are
// learnt. When the game server cannot be reached while the session entry is
// made, prints the proxyError line and answers gameServerUnreachableResponse.
// Throws what it cannot handle itself (the caller classes and prints it).
void handleConnection(HttpStream& stream, ConnectionServices& services);

// The whole body of a connection thread, with one deadline for reading the
// whole request (services.requestDeadline): the 503 answer while the data
// files load, otherwise handleConnection with its failures printed as
// "proxyError IO: " (sockets, files, databases) or "proxyError Some: ". The
// connection is closed at the end, gracefully when socketFd is the stream's
// socket (-1: a stream without a socket, closed plainly). Never throws.
void serveConnection(HttpStream& stream, ConnectionServices& services, int socketFd = -1);

// True for failures of the I/O kind: socket, file and database errors (a
// failed host lookup too).
bool isIoError(std::exception_ptr error);
// The failure's text as the console and the player may see it (query
// secrets masked), and its console line: "proxyError IO: " or
// "proxyError Some: " + that text.
std::string shownErrorText(std::exception_ptr error);
std::string proxyErrorLine(std::exception_ptr error);

// Ends a browser connection so that the browser receives the whole answer:
// shuts down our sending side, reads (bounded in time and size) until the
// browser closes its side, then closes the stream. socketFd -1: only closes.
void closeBrowserConnection(HttpStream& stream, int socketFd);

}  // namespace tamblor
