#pragma once
// The client side of the message layer towards the game server and the other
// hosts the system downloads from: building a request (mkRequest), its wire
// text, reading an answer from a game-server connection (readResponseHead,
// readResponse) and the one-shot request on a fresh connection
// (runSimpleHTTP). A game-server connection (UpstreamHandle) is an HttpStream
// over a connected socket (openTCPConnection).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/http/message.h"
#include "foundation/records.h"
#include "foundation/uri.h"

namespace tamblor {

using UpstreamHandle = HttpStream;

// Timeouts on game-server sockets.
inline constexpr std::chrono::milliseconds kConnectTimeout{std::chrono::seconds(20)};
inline constexpr std::chrono::milliseconds kUpstreamReadTimeout{std::chrono::seconds(120)};
// The time a game server has for one whole answer, head and body, from the
// moment its reading starts, however slowly or quickly the bytes come.
inline constexpr std::chrono::milliseconds kGameAnswerDeadline{std::chrono::seconds(120)};
// How long a read of an answer watches for the next bytes before it sleeps
// (Transport::setReadSpin): a game server on this machine sends them within it.
inline constexpr std::chrono::microseconds kQuickBytesSpin{100};

// (name, value) pairs in answer order, names in their canonical spelling, so
// callers compare names as exact texts ("Location", "Set-Cookie").
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
HeaderPairs headerPairs(const Headers& headers);

// The upstream request pair: the absolute address reported as the page's
// address, and the normalised request (target = path and query, Host first).
struct AddressedRequest {
  Uri address;
  Request request;
};

// What the one-shot client and the connection reader hand to the fetch layer.
struct UpstreamAnswer {
  Uri address;
  std::string body;
  HeaderPairs headers;
  int code = 0;  // the three digits, e.g. 302
};

// Builds the request: headers User-Agent, then Cookie when given; with
// parameters a POST whose body is the URL-form-encoded pairs, followed by
// Content-Length and Content-Type "application/x-www-form-urlencoded";
// without them a GET. Host (the address's authority) is put in front, and the
// target is the address's path and query ("/" when the path is empty).
AddressedRequest mkRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                           const Uri& address, const OptFormParams& parameters);

// The request line and header lines with the closing empty line, as written
// on the wire (header values made header-safe).
std::string requestHeadText(const Request& request);
// The head with the Cookie value and the query's "pwd"/"password" values
// masked, for console lines and error texts.
std::string maskedRequestHeadText(const Request& request);
// Head and body: the one block written for a request.
std::string requestWireText(const Request& request);

// ---------------------------------------------------------------- reading answers

// The end of the stream where a line was expected (not a StreamError).
class EndOfStreamError : public std::runtime_error {
 public:
  EndOfStreamError() : std::runtime_error("end of file") {}
};

// Bytes up to the next line feed with the line feed replaced by "\n" (a CR
// before it stays); throws EndOfStreamError at the end of the stream.
std::string readLineUpstream(UpstreamHandle& handle);
// Lines up to and including the first line that is exactly CR LF (at most
// kMaxHeaderLines, else ErrorParse "readHeadLines Too many header lines",
// thrown as StreamError).
std::vector<std::string> readHeadLines(UpstreamHandle& handle);

struct ResponseHead {
  StatusCode code;
  std::string reason;
  Headers headers;
};
using ResponseHeadResult = std::variant<ResponseHead, StreamError>;
using ResponseResult = std::variant<Response, StreamError>;

// Parses status line and header lines.
ResponseHeadResult parseResponseHead(const std::vector<std::string>& lines);
// readHeadLines + parseResponseHead. EndOfStreamError and read failures are
// thrown.
ResponseHeadResult readResponseHead(UpstreamHandle& handle);

// How the body of an answer is delimited.
enum class BodyFraming { None, Length, Chunked, UntilClose };
// Told the final head of an answer (interim 1xx answers skipped) and how its
// body is delimited, before the body is read: a reader of a shared connection
// learns at once that an answer without a length uses the connection up.
using HeadObserver = std::function<void(const Response& head, BodyFraming framing)>;

// Reads the rest of the answer after its head. Interim 1xx answers (other
// than 101) are skipped and the next head is read; nothing is ever written.
// A close-delimited body (no length, not chunked) prints "WARNING! No
// content-length header!" and uses the connection up: the handle is closed
// afterwards (isClosed()). A body cut short by the peer's close is an
// ErrorMisc failure. Framing failures are returned; EndOfStreamError and read
// failures of the transport are thrown.
ResponseResult readResponse(UpstreamHandle& handle, ResponseHeadResult head, const Request& request,
                            const HeadObserver& observeHead = {});

// readResponseHead + readResponse within one deadline for the whole answer
// when one is given (a read that would end later fails), with every failure
// (thrown or returned) folded into the returned StreamError (an end of
// stream is ErrorClosed).
ResponseResult readWholeResponse(UpstreamHandle& handle, const Request& request,
                                 std::optional<std::chrono::milliseconds> deadline = kGameAnswerDeadline,
                                 const HeadObserver& observeHead = {});

// The answer tuple of a response to the request at address; the body is
// taken over, not copied (a page can be large).
UpstreamAnswer toAnswer(const Uri& address, Response&& response);

// ---------------------------------------------------------------- connections

// An IPv4 TCP stream socket with keep-alive on; throws std::system_error.
int newTcpSocket();

// Connects to the authority of an absolute address text (port 80 when none is
// given) within kConnectTimeout; the handle's reads time out after
// kUpstreamReadTimeout. Throws UserError for a text that is no absolute URI
// with an authority, and std::system_error (an I/O failure) when the lookup
// fails ("openTCPConnection: host lookup failure for \"host\": " + the
// resolver's text, or "... no addresses in host entry for \"host\": ...", of
// the category "host lookup") or connecting fails.
std::unique_ptr<UpstreamHandle> openTCPConnection(const std::string& serverAddress);
// The same with other timeouts (tests).
std::unique_ptr<UpstreamHandle> openTCPConnection(const std::string& serverAddress,
                                                  std::chrono::milliseconds connectTimeout,
                                                  std::chrono::milliseconds readTimeout);

// One request on a fresh connection to the request's address, the answer read
// and the connection closed. A failed read prints "simpleHTTP: " + the
// failure's text form + " while downloading " + the masked request head, and
// throws UserError "simpleHTTP [" + failure + "]"; connection failures pass
// through unchanged. Only "http" addresses can be fetched (UserError otherwise).
UpstreamAnswer runSimpleHTTP(const AddressedRequest& request);
// The same with other timeouts for the connect and for each read, and, when
// given, one deadline for the whole answer (game pages have one; downloads
// only their per-read timeout).
UpstreamAnswer runSimpleHTTP(const AddressedRequest& request, std::chrono::milliseconds connectTimeout,
                             std::chrono::milliseconds readTimeout,
                             std::optional<std::chrono::milliseconds> answerDeadline = std::nullopt);

}  // namespace tamblor
