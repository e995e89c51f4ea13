#pragma once
// The HTTP/1.1 message records shared by the browser side and the game-server
// side (Request, Response, Header, StreamError), the buffered byte stream both
// sides read and write through, and the browser side of the message layer:
// reading one request (receiveHTTP), writing one response (respondHTTP) and
// closing the connection (closeStream).
//
// Header names keep their spelling: a known name read from the wire takes its
// canonical spelling ("content-length" reads as "Content-Length"), an unknown
// one is kept exactly as received. The message layer looks headers up ignoring
// case (findHeader); the rest of the system compares names exactly.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/uri.h"

namespace tamblor {

// ---------------------------------------------------------------- limits
// Everything read from a peer is bounded; no real page comes near these.
inline constexpr std::size_t kMaxHeaderLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 200;
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// How long a browser connection may stay silent while its request is read.
inline constexpr std::chrono::milliseconds kBrowserReadTimeout{std::chrono::seconds(60)};
// The time a browser has for the whole head and body of its request, however
// slowly or quickly the bytes come: a trickling peer cannot hold a connection
// thread for longer.
inline constexpr std::chrono::milliseconds kBrowserRequestDeadline{std::chrono::seconds(60)};

using SteadyTime = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------- records

// The method of a request: one of the eight fixed methods, or any other word
// kept as text (the comparison with the eight names is exact: "get" is custom).
class RequestMethod {
 public:
  enum class Kind { HEAD, PUT, GET, POST, DELETE, OPTIONS, TRACE, CONNECT, Custom };

  RequestMethod() = default;
  RequestMethod(Kind kind) : kind_(kind) {}  // NOLINT: the fixed methods convert freely
  // The method named by a request line's word.
  static RequestMethod fromWord(std::string_view word);

  Kind kind() const { return kind_; }
  // The method word as written on the wire.
  std::string name() const;
  bool operator==(const RequestMethod&) const = default;

 private:
  Kind kind_ = Kind::GET;
  std::string custom_;
};

// A header name. Known names (Content-Length, Content-Type, Transfer-Encoding,
// Connection, Cookie, Set-Cookie, User-Agent, Host, Location and the other
// common ones) are matched ignoring case and keep their canonical spelling;
// any other name is custom and kept as given.
class HeaderName {
 public:
  HeaderName() = default;
  // The name for a text read from the wire or written by code.
  HeaderName(std::string_view text);  // NOLINT: names convert from text
  HeaderName(const char* text) : HeaderName(std::string_view(text)) {}  // NOLINT
  HeaderName(const std::string& text) : HeaderName(std::string_view(text)) {}  // NOLINT

  // The spelling written on the wire (canonical for known names).
  const std::string& text() const { return text_; }
  bool isCustom() const { return custom_; }
  // True when the name is `other` ignoring case (how the message layer looks up).
  bool sameKind(std::string_view other) const;
  // Equal when they name the same kind (case ignored).
  bool operator==(const HeaderName& other) const { return sameKind(other.text_); }

 private:
  std::string text_;
  bool custom_ = true;
};

struct Header {
  HeaderName name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first header of this kind (name compared ignoring case), if any.
const Header* findHeader(const Headers& headers, std::string_view name);
std::optional<std::string> findHeaderValue(const Headers& headers, std::string_view name);

struct Request {
  RequestMethod method;
  Uri uri;  // a URI reference; relative references allowed
  Headers headers;
  std::string body;
};

// A status code: three decimal digits.
using StatusCode = std::array<int, 3>;
// 302 -> {3,0,2}; the number must lie in 0..999.
StatusCode statusCode(int number);
int statusNumber(const StatusCode& code);

struct Response {
  StatusCode code{2, 0, 0};
  std::string reason;
  Headers headers;
  std::string body;
  int codeNumber() const { return statusNumber(code); }
};

// The failure of a message read. It is also an exception (what() is the text
// form) so that it can travel through reply slots.
class StreamError : public std::runtime_error {
 public:
  enum class Kind { ErrorReset, ErrorClosed, ErrorParse, ErrorMisc };

  static StreamError reset() { return StreamError(Kind::ErrorReset, ""); }
  static StreamError closed() { return StreamError(Kind::ErrorClosed, ""); }
  static StreamError parse(const std::string& text) { return StreamError(Kind::ErrorParse, text); }
  // A parse failure at a named place: place + " " + message.
  static StreamError parseAt(const std::string& place, const std::string& message) {
    return parse(place + " " + message);
  }
  static StreamError misc(const std::string& text) { return StreamError(Kind::ErrorMisc, text); }

  Kind kind() const { return kind_; }
  // The text of ErrorParse / ErrorMisc (empty for the other two).
  const std::string& detail() const { return detail_; }
  // "ErrorClosed", "ErrorReset", or "ErrorParse \"...\"" / "ErrorMisc \"...\""
  // with the text in its printed (quoted) form. Same as what().
  std::string textForm() const { return what(); }
  // The same error, its text made anew. A copy of a std::runtime_error shares
  // its message's buffer with the original (a reference-counted text inside
  // the standard library); an error handed to another thread while this one
  // lives on is made with its own, so that neither thread frees a text the
  // other reads.
  StreamError unshared() const { return StreamError(kind_, detail_); }

 private:
  StreamError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

// ---------------------------------------------------------------- streams

// The raw byte transport under a stream: a socket, or bytes in memory for
// tests and fuzzing. receive returns 0 at the end of the stream and throws a
// StreamError (ErrorReset for a reset peer, ErrorMisc otherwise, a read
// timeout included) on failure; send writes everything or throws.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::size_t receive(char* buffer, std::size_t size) = 0;
  virtual void send(std::string_view bytes) = 0;
  // Sends first, then second: on a socket in one system call where it can,
  // so that a small head does not leave as a packet of its own.
  virtual void send(std::string_view first, std::string_view second) {
    send(first);
    send(second);
  }
  // Sends what of first and then second the connection takes at once, without
  // waiting for room; the count of bytes sent (a memory transport takes all).
  virtual std::size_t sendWithoutWaiting(std::string_view first, std::string_view second) {
    send(first, second);
    return first.size() + second.size();
  }
  // Ends the sending direction: the peer reads the end of the stream after
  // what was sent, while this side can still read.
  virtual void shutDownSending() {}
  virtual void close() = 0;
  // True when the peer has closed its end (or sent something unasked) while we
  // expected nothing: the connection cannot carry another request. Never blocks.
  virtual bool peerClosed() { return false; }
  // From now on receive fails once the time has passed, whatever the pace of
  // the bytes before it (absent: only the per-read timeout applies). Set by
  // the reading thread.
  virtual void setReadDeadline(std::optional<SteadyTime> /*deadline*/) {}
  // For bytes expected at once (the answer to a request just written): until
  // the next call, a read under a deadline that finds nothing to read watches
  // for bytes for at most `spin` before it sleeps, for as long as such watching
  // keeps finding them (a slow peer costs one spin). Zero: sleep at once.
  virtual void setReadSpin(std::chrono::microseconds /*spin*/) {}
};

// A socket transport over a connected socket it owns. Reads time out after
// readTimeout (zero: never), writes after the same time. A read deadline fails
// a read that would end after it with ErrorMisc "recv: deadline passed".
std::unique_ptr<Transport> socketTransport(int fd, std::chrono::milliseconds readTimeout);

// An in-memory transport: reads give `input` (in pieces of at most `chunk`
// bytes when chunk > 0, to exercise buffering), writes are appended to the
// text that `written` points to (when given).
std::unique_ptr<Transport> memoryTransport(std::string input, std::shared_ptr<std::string> written = nullptr,
                                           std::size_t chunk = 0);

// A buffered read-write byte stream over a transport. The browser connection
// stream (BrowserStream) and the game-server connection (UpstreamHandle) are
// both this. Not thread-safe: one reader and one writer at a time at most.
class HttpStream {
 public:
  explicit HttpStream(std::unique_ptr<Transport> transport);
  // Over an accepted or connected socket (the stream owns and closes it).
  static std::unique_ptr<HttpStream> overSocket(int fd, std::chrono::milliseconds readTimeout);
  // Over bytes in memory (tests, fuzzing).
  static std::unique_ptr<HttpStream> overText(std::string input, std::shared_ptr<std::string> written = nullptr,
                                              std::size_t chunk = 0);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // All bytes up to and including the next line feed; at the end of the
  // stream what was left (possibly nothing). A line longer than maxBytes fails
  // with ErrorParse "readLine" + " " + "Header line too long".
  std::string readLine(std::size_t maxBytes = kMaxHeaderLineBytes);
  // Up to n bytes: fewer only at the end of the stream.
  std::string readBlock(std::size_t n);
  // Everything up to the end of the stream (at most maxBytes, else ErrorParse
  // "readToEnd Body too large"), then closes the stream.
  std::string readToEnd(std::size_t maxBytes = kMaxBodyBytes);
  // Writes all bytes at once.
  void write(std::string_view bytes);
  // Writes first and then second, together where the transport can.
  void write(std::string_view first, std::string_view second);
  // Writes what of first and then second the connection takes without
  // waiting; returns the count of bytes written.
  std::size_t writeWithoutWaiting(std::string_view first, std::string_view second);
  // Ends the sending direction (see Transport::shutDownSending).
  void shutDownSending() { transport_->shutDownSending(); }
  // Writes are never buffered here (each write goes out at once); kept for
  // the flush step of writers.
  void flush() {}
  // Shuts the connection down in both directions (also from another thread,
  // which wakes a blocked reader); the socket itself is released when the
  // stream is destroyed.
  void close();
  bool isClosed() const { return closed_.load(); }
  // See Transport::peerClosed; also true when unread bytes are buffered.
  bool peerClosed();
  // See Transport::setReadDeadline (bytes already buffered are still read).
  void setReadDeadline(std::optional<SteadyTime> deadline) { transport_->setReadDeadline(deadline); }
  // See Transport::setReadSpin.
  void setReadSpin(std::chrono::microseconds spin) { transport_->setReadSpin(spin); }

 private:
  bool fill();  // reads more into the buffer; false at the end of the stream
  std::unique_ptr<Transport> transport_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool atEnd_ = false;
  std::atomic<bool> closed_{false};  // also set by another thread retiring a connection
};

using BrowserStream = HttpStream;

// ---------------------------------------------------------------- header lines

// The line without its ending: a final line feed, then a carriage return
// before it (either may be missing).
std::string_view withoutLineEnding(std::string_view line);

// Parses header lines (each may keep its line ending): split at the first ":",
// the name matched as HeaderName, the value trimmed of surrounding white
// space; a line that begins with a blank or tab continues the previous
// header's value (joined by one blank); a line without ":" is skipped, as is
// the empty line that ends a head.
Headers parseHeaderLines(const std::vector<std::string>& lines);

// Removes CR and LF from a header name or value about to be written, so that
// nothing can end the header early or add one (each becomes a blank).
std::string headerSafe(std::string_view text);
// "Name: value\r\n" for each header, made header-safe.
std::string headerLinesText(const Headers& headers);

// ---------------------------------------------------------------- message bodies
// Shared by the browser side (request bodies) and the game-server side
// (answer bodies).

// The size a chunk-size line announces: its leading hexadecimal digits (0 when
// there are none; a chunk extension after them is ignored). A size beyond
// kMaxBodyBytes fails with ErrorParse place + " Chunk too large", one that
// would take a body already alreadyRead bytes long beyond it with
// place + " Body too large", both before anything is allocated.
std::size_t chunkSize(std::string_view line, std::size_t alreadyRead, std::string_view place);

// Exactly n bytes of the stream; fewer (the peer closed early) fail with
// ErrorMisc "Connection closed after <got> of <n> body bytes".
std::string readExactly(HttpStream& stream, std::size_t n);

// ---------------------------------------------------------------- browser side

using RequestResult = std::variant<Request, StreamError>;

// Reads one request from a browser connection. Read failures and parse
// failures are returned, never thrown.
RequestResult receiveHTTP(HttpStream& stream);
// receiveHTTP in its two steps, so that a request can be refused on its head
// alone without its body being read: the head (a Request with an empty
// body), then the body it announces (a chunked body also adds its
// Content-Length and trailer headers). Failures are returned, never thrown.
RequestResult receiveRequestHead(HttpStream& stream);
std::optional<StreamError> receiveRequestBody(HttpStream& stream, Request& request);

struct RequestHead {
  RequestMethod method;
  Uri uri;
  Headers headers;
};
using RequestHeadResult = std::variant<RequestHead, StreamError>;
// Parses the head lines of a request, the request line first.
RequestHeadResult parseRequestHead(const std::vector<std::string>& lines);

// Writes the status line and headers, then the body. Adds no header of its
// own. Write failures are thrown (StreamError or std::system_error).
void respondHTTP(HttpStream& stream, const Response& response);
// The head text respondHTTP writes.
std::string responseHeadText(const Response& response);

void closeStream(HttpStream& stream);

}  // namespace tamblor
