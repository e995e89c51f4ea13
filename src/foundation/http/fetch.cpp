/*
 * Turns a reference into an absolute address, sends one request for it and follows redirect
 * answers by recursion, spending one unit of a redirect budget at each hop. The direct path opens
 * a fresh connection for each hop, while the piped path queues its request at once and returns a
 * wait operation that later takes the answer and follows it. The piped path hands over to the
 * direct one when an address leaves the game server or a redirect names an absolute address.
 * Cookies move from hop to hop in copies of the connection record, so the caller's record stays as
 * it was.
 */
#include "foundation/http/fetch.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/http/upstream_connection.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "foundation/util.h"

namespace tamblor {
namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// Needs an authority, which sameOrigin checks before calling. A scheme other than https counts as
// port 80 when the address names none.
std::string effectivePort(const Uri& uri) {
  if (uri.authority->port && !uri.authority->port->empty()) {
    // "080" and "80" are the same port.
    std::string port = *uri.authority->port;
    // "080" loses one character and gives "80". For "000" nothing is found, so the limit size - 1
    // = 2 applies and "0" remains instead of an empty text.
    port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
    return port;
  }
  std::string scheme = lowered(uri.scheme.value_or(""));
  if (scheme == "https") return "443";
  return "80";
}

// An absolute reference comes back untouched and may name another host, so callers compare origins
// before they attach the cookie.
Uri resolveAgainstServer(const Uri& serverUri, const Uri& ref) {
  if (ref.isAbsolute()) return ref;
  try {
    return resolveUri(serverUri, ref);
  } catch (const std::exception&) {
    // The addresses may carry the form hash; the resolver's own text repeats
    // them unmasked, so it is not passed on.
    throw UserError("cannot resolve " + quoteText(maskedUriText(ref)) + " against " +
                    quoteText(maskedUriText(serverUri)));
  }
}

// The cookie the next request carries: the first Set-Cookie's name=value (up
// to its first ";"), else the cookie as it was. The console shows the name
// only, the value masked.
std::optional<std::string> nextCookie(const HeaderPairs& headers, const std::optional<std::string>& cookie,
                                      const std::string& consolePrefix) {
  std::optional<std::string> setCookie = firstValue(headers, "Set-Cookie");
  if (!setCookie) return cookie;
  // "sid=4; path=/" gives "sid=4". Without a ";" find returns npos, and substr then takes the
  // whole value.
  std::string value = setCookie->substr(0, setCookie->find(';'));
  consoleLine(consolePrefix + maskedCookie(value));
  return value;
}

// The address a redirect's Location names: an absolute URI as it is, else a
// URI reference, with blanks turned into "+" when it does not parse as is.
Uri redirectTarget(const HeaderPairs& headers, const Uri& from) {
  std::optional<std::string> location = firstValue(headers, "Location");
  if (!location) throw UserError("redirect without a Location header from " + maskedUriText(from));
  if (auto reference = parseUriReference(*location)) return *reference;
  consoleLine("parseuriref fail: " + quoteText(maskQuerySecrets(*location)));
  std::string repaired = *location;
  std::replace(repaired.begin(), repaired.end(), ' ', '+');
  if (auto reference = parseUriReference(repaired)) return *reference;
  throw UserError("redirect to an invalid address " + quoteText(maskQuerySecrets(*location)));
}

// Counting starts at kMaxRedirects (20): the twentieth redirect arrives with 1 left and is
// followed, the twenty-first arrives with 0 and throws.
void checkRedirectBudget(int redirectsLeft, const Uri& from) {
  if (redirectsLeft <= 0) {
    throw UserError("more than " + std::to_string(kMaxRedirects) + " redirects, the last from " +
                    maskedUriText(from));
  }
}

bool isRedirect(int code) { return code / 100 == 3; }

FetchConnection withCookie(const FetchConnection& connection, std::optional<std::string> cookie) {
  FetchConnection next = connection;
  next.cookie = std::move(cookie);
  return next;
}

// Puts the redirect answer's headers of the kept names (in their order) in
// front of the headers of the page the redirect led to.
void keepRedirectHeaders(const HeaderPairs& redirectHeaders, std::initializer_list<std::string_view> keptNames,
                         FetchResult& followed) {
  HeaderPairs headers;
  for (const auto& pair : redirectHeaders) {
    // Names are compared byte for byte, so the kept names must be spelled exactly as the header
    // pairs spell them.
    if (std::find(keptNames.begin(), keptNames.end(), pair.first) != keptNames.end()) headers.push_back(pair);
  }
  // The recursion unwinds from the last page back to the first, so putting each redirect's headers
  // in front leaves them in the order the answers came.
  headers.insert(headers.end(), followed.headers.begin(), followed.headers.end());
  followed.headers = std::move(headers);
}

FetchResult fetchSingle(const Uri& ref, const OptFormParams& parameters, const FetchConnection& connection,
                        bool noRedirect, int redirectsLeft) {
  Uri address = resolveAgainstServer(connection.serverUri, ref);
  // The game cookie only ever goes to the game server itself.
  std::optional<std::string> cookie =
      sameOrigin(address, connection.serverUri) ? connection.cookie : std::optional<std::string>();
  UpstreamAnswer answer =
      runSimpleHTTP(mkRequest(connection.userAgent, cookie, address, parameters), kConnectTimeout,
                    kUpstreamReadTimeout, kGameAnswerDeadline);

  std::optional<std::string> newCookie = nextCookie(answer.headers, connection.cookie, "set-cookie_single: ");
  // With noRedirect a 3xx answer is itself the result, its Location unread.
  if (noRedirect || !isRedirect(answer.code)) return FetchResult{answer.body, answer.address, answer.headers};

  Uri next = redirectTarget(answer.headers, answer.address);
  checkRedirectBudget(redirectsLeft, answer.address);
  FetchConnection following = withCookie(connection, newCookie);
  following.upstream = nullptr;
  // No parameters go along, so a redirected POST is followed by a GET.
  FetchResult inner = fetchSingle(next, std::nullopt, following, false, redirectsLeft - 1);
  keepRedirectHeaders(answer.headers, {"Set-Cookie"}, inner);
  return inner;
}

// Declared ahead because followPipeAnswer and fetchPipe call each other.
FetchWait fetchPipe(const Uri& ref, const OptFormParams& parameters, const FetchConnection& connection,
                    int redirectsLeft);

// Takes the answer over: a page's body is moved on, never copied.
FetchResult followPipeAnswer(UpstreamAnswer answer, const FetchConnection& connection, int redirectsLeft) {
  std::optional<std::string> newCookie = nextCookie(answer.headers, connection.cookie, "set-cookie_pipe: ");
  if (!isRedirect(answer.code)) {
    return FetchResult{std::move(answer.body), std::move(answer.address), std::move(answer.headers)};
  }

  Uri next = redirectTarget(answer.headers, answer.address);
  checkRedirectBudget(redirectsLeft, answer.address);
  FetchConnection following = withCookie(connection, newCookie);
  // An absolute target goes to a fresh connection even when it names the game server; fetchSingle
  // then decides whether the cookie may go with it.
  if (next.isAbsolute()) {
    following.upstream = nullptr;
    return fetchSingle(next, std::nullopt, following, false, redirectsLeft - 1);
  }
  // The trailing call runs the new wait operation at once, so this function returns only when the
  // whole redirect chain has ended.
  FetchResult inner = fetchPipe(next, std::nullopt, following, redirectsLeft - 1)();
  keepRedirectHeaders(answer.headers, {"Location", "Set-Cookie"}, inner);
  return inner;
}

// An address that cannot be resolved throws here, not in the wait operation. Both lambdas capture
// copies, so they may outlive the arguments.
FetchWait fetchPipe(const Uri& ref, const OptFormParams& parameters, const FetchConnection& connection,
                    int redirectsLeft) {
  Uri address = resolveAgainstServer(connection.serverUri, ref);
  if (!sameOrigin(address, connection.serverUri)) {
    // Not the game server: never on its pipe, never with its cookie.
    return [address, parameters, connection, redirectsLeft] {
      FetchConnection single = connection;
      single.upstream = nullptr;
      // The address is absolute by now and resolves to itself. The budget passes on whole, because
      // no redirect has been followed yet.
      return fetchSingle(address, parameters, single, false, redirectsLeft);
    };
  }
  if (!connection.upstream) throw UserError("fetchPagePipe: no upstream connection for " + maskedUriText(address));
  UpstreamWait wait = pipeRequest(connection.upstream, mkRequest(connection.userAgent, connection.cookie, address,
                                                                 parameters));
  return [wait, connection, redirectsLeft] { return followPipeAnswer(wait(), connection, redirectsLeft); };
}

}  // namespace

// A relative address, or one without an authority, never matches. This first test is also what
// makes the dereferences of scheme and authority below valid.
bool sameOrigin(const Uri& a, const Uri& b) {
  if (!a.isAbsolute() || !b.isAbsolute() || !a.authority || !b.authority) return false;
  return lowered(*a.scheme) == lowered(*b.scheme) && lowered(a.authority->host) == lowered(b.authority->host) &&
         effectivePort(a) == effectivePort(b);
}

// Sends one request without a cookie and follows no redirect, so a 3xx answer yields that answer's
// own body.
std::string httpGetSimple(const Uri& address) {
  return runSimpleHTTP(mkRequest(versionString, std::nullopt, address, std::nullopt)).body;
}

std::string httpGetSimple(const Uri& address, std::chrono::milliseconds connectTimeout,
                          std::chrono::milliseconds readTimeout) {
  return runSimpleHTTP(mkRequest(versionString, std::nullopt, address, std::nullopt), connectTimeout, readTimeout)
      .body;
}

FetchResult fetchPageSingle(const Uri& ref, const OptFormParams& parameters, const FetchConnection& connection,
                            bool noRedirect) {
  return fetchSingle(ref, parameters, connection, noRedirect, kMaxRedirects);
}

FetchWait fetchPagePipe(const Uri& ref, const OptFormParams& parameters, const FetchConnection& connection) {
  return fetchPipe(ref, parameters, connection, kMaxRedirects);
}

}  // namespace tamblor
