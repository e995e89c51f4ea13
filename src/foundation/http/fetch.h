#pragma once
// Page fetching on top of the message layer: httpGetSimple downloads a
// document from any address; fetchPageSingle fetches a game page on a fresh
// connection; fetchPagePipe fetches one through the session's pipelined
// UpstreamConnection. The two page fetches resolve the address against the
// game server's base address, follow redirects (at most kMaxRedirects) and
// carry a cookie that an answer sets on to the next request.
//
// The game cookie is only ever sent to the game server itself (same scheme,
// host and port as serverUri): a request to any other address goes without it,
// on a fresh connection, never on the game-server pipe.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "foundation/http/upstream.h"
#include "foundation/records.h"
#include "foundation/uri.h"

namespace tamblor {

inline constexpr int kMaxRedirects = 20;

// (body, final address, header pairs).
struct FetchResult {
  std::string body;
  Uri finalUri;
  HeaderPairs headers;
};

// The first four fields of ConnectionType: cookie, userAgent, serverUri,
// upstream. Callers pass a ConnectionType; only these fields are read.
using FetchConnection = ConnectionType;

// A GET with the User-Agent versionString on a fresh connection; the body of
// the answer whatever its status. Failures throw.
std::string httpGetSimple(const Uri& address);
// The same with other timeouts for the connect and for each read.
std::string httpGetSimple(const Uri& address, std::chrono::milliseconds connectTimeout,
                          std::chrono::milliseconds readTimeout);

// Fetches ref (resolved against connection.serverUri) on fresh connections,
// a POST when parameters are given, following redirects unless noRedirect.
// Every answer's first Set-Cookie (up to its first ";") becomes the cookie of
// the next request ("set-cookie_single: " + name=... is printed). The result's
// headers are those of the final answer preceded by every redirecting
// answer's Set-Cookie pairs.
FetchResult fetchPageSingle(const Uri& ref, const OptFormParams& parameters, const FetchConnection& connection,
                            bool noRedirect = false);

using FetchWait = std::function<FetchResult()>;

// Queues the request on connection.upstream and returns the wait operation,
// which waits for the answer, follows redirects (relative ones on the pipe,
// absolute ones with fetchPageSingle) and yields the result. An address that
// is not the game server's own is fetched with fetchPageSingle without the
// cookie (when the wait operation runs).
FetchWait fetchPagePipe(const Uri& ref, const OptFormParams& parameters, const FetchConnection& connection);

// True when both absolute addresses name the same scheme, host (ignoring
// case) and port (80 for http, 443 for https when none is given).
bool sameOrigin(const Uri& a, const Uri& b);

}  // namespace tamblor
