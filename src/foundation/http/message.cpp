/*
 * Reads browser requests from a byte transport and writes responses to one. A transport, over a
 * socket or over a text in memory, only moves bytes; HttpStream buffers what arrives and hands it
 * out as lines and blocks, its unread part starting at start_. The parsing functions build the
 * head from lines first, and the head's headers then decide how the body is read, so the head has
 * to be received before the body. Inside, failures are thrown as StreamError; the receive
 * functions catch them and return them as values.
 */
#include "foundation/http/message.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/ascii.h"
#include "foundation/printed_form.h"
#include "foundation/spin.h"
#include "foundation/util.h"

namespace tamblor {

// ---------------------------------------------------------------- records

RequestMethod RequestMethod::fromWord(std::string_view word) {
  // Matching is case-sensitive: "GET" is the known method, while "get" becomes a Custom one that
  // keeps its own spelling.
  static const std::pair<std::string_view, Kind> fixed[] = {
      {"HEAD", Kind::HEAD},       {"PUT", Kind::PUT},     {"GET", Kind::GET},     {"POST", Kind::POST},
      {"DELETE", Kind::DELETE},   {"OPTIONS", Kind::OPTIONS}, {"TRACE", Kind::TRACE}, {"CONNECT", Kind::CONNECT},
  };
  for (const auto& [name, kind] : fixed) {
    if (word == name) return RequestMethod(kind);
  }
  RequestMethod custom(Kind::Custom);
  custom.custom_ = std::string(word);
  return custom;
}

std::string RequestMethod::name() const {
  switch (kind_) {
    case Kind::HEAD: return "HEAD";
    case Kind::PUT: return "PUT";
    case Kind::GET: return "GET";
    case Kind::POST: return "POST";
    case Kind::DELETE: return "DELETE";
    case Kind::OPTIONS: return "OPTIONS";
    case Kind::TRACE: return "TRACE";
    case Kind::CONNECT: return "CONNECT";
    case Kind::Custom: return custom_;
  }
  return custom_;
}

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The names the message model knows; only their capitalisation on output
// depends on this list.
constexpr std::string_view kKnownHeaderNames[] = {
    "Cache-Control",    "Connection",          "Date",           "Pragma",          "Transfer-Encoding",
    "Upgrade",          "Via",                 "Accept",         "Accept-Charset",  "Accept-Encoding",
    "Accept-Language",  "Authorization",       "Cookie",         "Expect",          "From",
    "Host",             "If-Modified-Since",   "If-Match",       "If-None-Match",   "If-Range",
    "If-Unmodified-Since", "Max-Forwards",     "Proxy-Authorization", "Range",      "Referer",
    "User-Agent",       "Age",                 "Location",       "Proxy-Authenticate", "Public",
    "Retry-After",      "Server",              "Set-Cookie",     "TE",              "Trailer",
    "Vary",             "Warning",             "WWW-Authenticate", "Allow",         "Content-Base",
    "Content-Encoding", "Content-Language",    "Content-Length", "Content-Location", "Content-MD5",
    "Content-Range",    "Content-Type",        "ETag",           "Expires",         "Last-Modified",
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A wholly empty string does not count: readLine returns that at the end of the stream, and
// callers tell the two cases apart.
bool isEmptyLine(std::string_view line) { return line == "\r\n" || line == "\n"; }

}  // namespace

// A known name takes the spelling of the list, so "content-length" is written out as
// "Content-Length"; an unknown one keeps the spelling it came with.
HeaderName::HeaderName(std::string_view text) : text_(text) {
  for (std::string_view known : kKnownHeaderNames) {
    if (equalsIgnoringCase(known, text)) {
      text_ = std::string(known);
      custom_ = false;
      return;
    }
  }
}

bool HeaderName::sameKind(std::string_view other) const { return equalsIgnoringCase(text_, other); }

// Gives the first match when a name occurs twice. The pointer leads into headers, so it must not
// be kept across a change to that list.
const Header* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.name.sameKind(name)) return &header;
  }
  return nullptr;
}

std::optional<std::string> findHeaderValue(const Headers& headers, std::string_view name) {
  if (const Header* header = findHeader(headers, name)) return header->value;
  return std::nullopt;
}

// 404 becomes {4, 0, 4} and 45 becomes {0, 4, 5}; statusNumber reverses this.
StatusCode statusCode(int number) {
  if (number < 0 || number > 999) throw std::invalid_argument("status code out of range: " + std::to_string(number));
  return {number / 100, number / 10 % 10, number % 10};
}

int statusNumber(const StatusCode& code) { return code[0] * 100 + code[1] * 10 + code[2]; }

namespace {
std::string streamErrorText(StreamError::Kind kind, const std::string& detail) {
  switch (kind) {
    case StreamError::Kind::ErrorReset: return "ErrorReset";
    case StreamError::Kind::ErrorClosed: return "ErrorClosed";
    case StreamError::Kind::ErrorParse: return "ErrorParse " + quoteText(detail);
    case StreamError::Kind::ErrorMisc: return "ErrorMisc " + quoteText(detail);
  }
  return "ErrorMisc " + quoteText(detail);
}
}  // namespace

// The base class is built before the members, so streamErrorText reads detail before it is moved
// into detail_.
StreamError::StreamError(Kind kind, std::string detail)
    : std::runtime_error(streamErrorText(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

// ---------------------------------------------------------------- transports

namespace {

// Owns the descriptor from construction until destruction. Without a deadline a read blocks in
// recv, bounded by the socket's own timeout; with one, poll does the waiting first, so that the
// deadline and the read timeout both hold.
class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, std::chrono::milliseconds timeout) : fd_(fd), readTimeout_(timeout) {
    if (timeout.count() > 0) {
      timeval value{};
      value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
      // 1500 ms is split into 1 second and 500000 microseconds, since tv_usec must stay below one
      // million.
      value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
      // A failure here only loses the timeout; the socket still works.
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
    }
  }
  ~SocketTransport() override { ::close(fd_); }

  // Returns 0 at the end of the stream. An interrupted recv goes round the loop and checks the
  // deadline again before it retries.
  std::size_t receive(char* buffer, std::size_t size) override {
    while (true) {
      if (deadline_) waitReadableBefore(*deadline_);
      ssize_t got = ::recv(fd_, buffer, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      throw failure("recv");
    }
  }

  void send(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
      // would by default end the process. The kernel may take only part of the bytes, hence the
      // loop.
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        throw failure("send");
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Hands both texts to the kernel in one call without joining them in memory, and goes on until
  // both are sent.
  void send(std::string_view first, std::string_view second) override {
    std::array<iovec, 2> pieces = piecesOf(first, second);
    iovec* next = pieces.data();
    std::size_t left = pieces.size();
    while (left > 0) {
      // An empty piece is passed over before the call, so sendmsg is never asked to send nothing.
      if (next->iov_len == 0) {
        ++next;
        --left;
        continue;
      }
      msghdr message{};
      message.msg_iov = next;
      message.msg_iovlen = left;
      ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        throw failure("send");
      }
      auto done = static_cast<std::size_t>(sent);
      // With pieces of 100 and 50 bytes and 120 sent, the first is dropped, done falls to 20, and
      // the second goes on at offset 20 with 30 bytes left.
      while (left > 0 && done >= next->iov_len) {
        done -= next->iov_len;
        ++next;
        --left;
      }
      if (left > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + done;
        next->iov_len -= done;
      }
    }
  }

  // Makes one attempt and returns how many bytes of both texts together were taken, possibly only
  // some; 0 also stands for a full send buffer. Sending the rest is left to the caller.
  std::size_t sendWithoutWaiting(std::string_view first, std::string_view second) override {
    std::array<iovec, 2> pieces = piecesOf(first, second);
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    while (true) {
      ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      throw failure("send");
    }
  }

  // Ends only the sending direction; what the peer still sends can be read.
  void shutDownSending() override { ::shutdown(fd_, SHUT_WR); }

  // Shuts the socket down, which also wakes a reader blocked on it in another
  // thread; the descriptor itself is released with the transport, so it can
  // never be reused while that reader still holds it.
  void close() override {
    // The exchange lets only the first of several calls shut the socket down, even when they come
    // from different threads at once.
    if (!shutDown_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  // The poll has a zero timeout and never waits. Unasked bytes count as closed too, because they
  // would be taken for the start of the next answer.
  bool peerClosed() override {
    pollfd entry{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int ready = ::poll(&entry, 1, 0);
    if (ready < 0) return true;
    return ready > 0;  // readable (end of stream or unasked bytes), hung up or failed
  }

  void setReadDeadline(std::optional<SteadyTime> deadline) override { deadline_ = deadline; }
  void setReadSpin(std::chrono::microseconds spin) override { spin_ = spin; }

 private:
  // Waits until the socket can be read (data, end of stream, reset or a
  // shutdown from another thread: recv tells which), at most until the
  // deadline and at most the read timeout.
  void waitReadableBefore(SteadyTime deadline) {
    using std::chrono::milliseconds;
    // Watches the socket for a short time before sleeping in poll, and for no longer than the
    // deadline leaves.
    if (spin_.count() > 0) {
      const auto watch = std::min(spin_, std::chrono::ceil<std::chrono::microseconds>(
                                             deadline - std::chrono::steady_clock::now()));
      if (spinUntil(watch, [this] { return readable(); })) return;
      spin_ = std::chrono::microseconds(0);  // the peer is slower than a spin: sleep from now on
    }
    // The silence limit starts anew with each receive call, while the deadline stays fixed over
    // all of them. A peer that sends a little now and then passes the first but not the second.
    const auto silenceEnd = std::chrono::steady_clock::now() + readTimeout_;
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      // Rounded up, so that with 0.4 ms left poll waits 1 ms; rounding down would give 0 and
      // report the deadline as passed too early.
      auto left = std::chrono::ceil<milliseconds>(deadline - now);
      if (left.count() <= 0) throw StreamError::misc("recv: deadline passed");
      if (readTimeout_.count() > 0) {
        auto silence = std::chrono::ceil<milliseconds>(silenceEnd - now);
        if (silence.count() <= 0) throw StreamError::misc("recv: timed out");
        left = std::min(left, silence);
      }
      pollfd entry{fd_, POLLIN, 0};
      // The cap keeps the wait within an int. If a capped wait ends with nothing to read, the loop
      // works out the remaining time again.
      int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (ready > 0) return;
      // A poll that timed out or was interrupted goes round again, and the checks at the top
      // decide whether to throw.
      if (ready < 0 && errno != EINTR) throw failure("poll");
    }
  }

  // Whether the socket can be read now (or has failed, which recv will tell).
  bool readable() const {
    pollfd entry{fd_, POLLIN, 0};
    // A failed poll gives -1 and counts as readable, so the recv that follows reports the error.
    return ::poll(&entry, 1, 0) != 0;
  }

  // The two texts as the pieces of one sendmsg.
  static std::array<iovec, 2> piecesOf(std::string_view first, std::string_view second) {
    // iovec has no const form; the cast is sound because sendmsg only reads through these
    // pointers.
    return {iovec{const_cast<char*>(first.data()), first.size()}, iovec{const_cast<char*>(second.data()), second.size()}};
  }

  // Has to be called right after the failing call, and copies errno first, because building the
  // message could overwrite it. EAGAIN on a blocking socket means that the timeout set in the
  // constructor ran out.
  static StreamError failure(const char* operation) {
    int error = errno;
    if (error == ECONNRESET || error == EPIPE) return StreamError::reset();
    if (error == EAGAIN || error == EWOULDBLOCK) return StreamError::misc(std::string(operation) + ": timed out");
    return StreamError::misc(std::string(operation) + ": " + std::strerror(error));
  }

  int fd_;
  std::chrono::milliseconds readTimeout_;
  // Atomic because close may be called while another thread is blocked in receive.
  std::atomic<bool> shutDown_{false};
  // Absent means no deadline: receive then goes straight to recv.
  std::optional<SteadyTime> deadline_;
  std::chrono::microseconds spin_{0};
};

// Plays the peer from a fixed input text and collects what is sent. A chunk above 0 caps each
// receive, so with 3 the input "GET /" arrives as "GET" and then " /"; 0 sets no cap.
class MemoryTransport : public Transport {
 public:
  MemoryTransport(std::string input, std::shared_ptr<std::string> written, std::size_t chunk)
      : input_(std::move(input)), written_(std::move(written)), chunk_(chunk) {}

  std::size_t receive(char* buffer, std::size_t size) override {
    if (closed_) return 0;
    // Once the input is used up this is 0, which HttpStream takes as the end of the stream.
    std::size_t take = std::min(size, input_.size() - position_);
    if (chunk_ > 0) take = std::min(take, chunk_);
    std::memcpy(buffer, input_.data() + position_, take);
    position_ += take;
    return take;
  }
  void send(std::string_view bytes) override {
    if (closed_) throw StreamError::reset();
    // Without a target text the sent bytes are dropped.
    if (written_) written_->append(bytes);
  }
  void close() override { closed_ = true; }

 private:
  std::string input_;
  std::size_t position_ = 0;
  std::shared_ptr<std::string> written_;
  std::size_t chunk_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Transport> socketTransport(int fd, std::chrono::milliseconds readTimeout) {
  return std::make_unique<SocketTransport>(fd, readTimeout);
}

std::unique_ptr<Transport> memoryTransport(std::string input, std::shared_ptr<std::string> written,
                                           std::size_t chunk) {
  return std::make_unique<MemoryTransport>(std::move(input), std::move(written), chunk);
}

// ---------------------------------------------------------------- HttpStream

HttpStream::HttpStream(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}
HttpStream::~HttpStream() = default;

std::unique_ptr<HttpStream> HttpStream::overSocket(int fd, std::chrono::milliseconds readTimeout) {
  return std::make_unique<HttpStream>(socketTransport(fd, readTimeout));
}

std::unique_ptr<HttpStream> HttpStream::overText(std::string input, std::shared_ptr<std::string> written,
                                                 std::size_t chunk) {
  return std::make_unique<HttpStream>(memoryTransport(std::move(input), std::move(written), chunk));
}

namespace {
// Past this many bytes still to come, readBlock reads into the block itself.
constexpr std::size_t kDirectReadBytes = 64 * 1024;
}  // namespace

// Adds one read's worth of bytes to the buffer and returns false at the end of the stream. That
// end is remembered, so the transport is not asked again.
bool HttpStream::fill() {
  if (atEnd_) return false;
  // Consumed bytes are dropped only once they make up at least half of the buffer, which keeps
  // short lines from each causing a move. Positions in buffer_ held from before a call may
  // therefore be wrong after it.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  char chunk[64 * 1024];  // a whole ordinary page in one read
  std::size_t got = transport_->receive(chunk, sizeof chunk);
  if (got == 0) {
    atEnd_ = true;
    return false;
  }
  buffer_.append(chunk, got);
  return true;
}

// The line keeps its line feed, which counts towards maxBytes. At the end of the stream the
// unfinished rest comes back without one, and an empty string means that nothing is left.
std::string HttpStream::readLine(std::size_t maxBytes) {
  std::size_t searched = start_;
  while (true) {
    std::size_t feed = buffer_.find('\n', searched);
    if (feed != std::string::npos) {
      if (feed + 1 - start_ > maxBytes) throw StreamError::parseAt("readLine", "Header line too long");
      std::string line = buffer_.substr(start_, feed + 1 - start_);
      start_ = feed + 1;
      return line;
    }
    // Checked before more is read, so a line that never ends cannot grow the buffer without limit.
    if (buffer_.size() - start_ > maxBytes) throw StreamError::parseAt("readLine", "Header line too long");
    // The next search starts where this one ended, so no byte is searched twice.
    searched = buffer_.size();
    std::size_t offset = searched - start_;
    if (!fill()) {
      std::string rest = buffer_.substr(start_);
      start_ = buffer_.size();
      return rest;
    }
    searched = start_ + offset;  // fill may have moved the buffered bytes
  }
}

// Returns fewer than n bytes only when the stream ends first; readExactly turns that into an
// error.
std::string HttpStream::readBlock(std::size_t n) {
  std::size_t buffered = buffer_.size() - start_;
  // For example, with n = 200000 and 1000 bytes buffered, 199000 are still to come, more than
  // 65536, so the direct way is taken.
  if (buffered < n && n - buffered > kDirectReadBytes && !atEnd_) {
    // A large body (a whole game page) is read straight into its own text
    // instead of through the line buffer: one copy less, fewer reads.
    std::string block = buffer_.substr(start_);
    // All buffered bytes now belong to the block, as fewer than n were there, so nothing of a
    // following message is lost.
    buffer_.clear();
    start_ = 0;
    while (block.size() < n) {
      std::size_t have = block.size();
      // At most 1 MiB is added at a time, so memory grows with what really arrives and not with
      // the length that was announced.
      std::size_t want = std::min(n - have, kDirectReadBytes * 16);
      block.resize(have + want);
      std::size_t got = transport_->receive(block.data() + have, want);
      // Cuts off the part that the read did not fill, so block.size() is again the count of
      // received bytes.
      block.resize(have + got);
      if (got == 0) {
        atEnd_ = true;
        break;
      }
    }
    return block;
  }
  while (buffer_.size() - start_ < n) {
    if (!fill()) break;
  }
  std::size_t take = std::min(n, buffer_.size() - start_);
  std::string block = buffer_.substr(start_, take);
  start_ += take;
  return block;
}

// For a body that ends where the connection does. The stream is closed afterwards, since no
// further message can follow.
std::string HttpStream::readToEnd(std::size_t maxBytes) {
  while (fill()) {
    if (buffer_.size() - start_ > maxBytes) throw StreamError::parseAt("readToEnd", "Body too large");
  }
  std::string rest = buffer_.substr(start_);
  start_ = buffer_.size();
  // Needed for bytes that were buffered earlier: when the first fill already reports the end, the
  // check in the loop never runs.
  if (rest.size() > maxBytes) throw StreamError::parseAt("readToEnd", "Body too large");
  close();
  return rest;
}

void HttpStream::write(std::string_view bytes) {
  if (bytes.empty()) return;
  transport_->send(bytes);
}

void HttpStream::write(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return;
  transport_->send(first, second);
}

std::size_t HttpStream::writeWithoutWaiting(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return 0;
  return transport_->sendWithoutWaiting(first, second);
}

void HttpStream::close() {
  closed_ = true;
  transport_->close();
}

// Tells whether the connection can no longer carry another exchange. Unread buffered bytes count
// as closed, because the next reader would take them for its own answer.
bool HttpStream::peerClosed() {
  if (closed_ || atEnd_ || start_ < buffer_.size()) return true;
  return transport_->peerClosed();
}

// ---------------------------------------------------------------- header lines

std::string_view withoutLineEnding(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A line that starts with a blank continues the header before it: "A: x" followed by "  y" gives
// the value "x y". Empty lines are skipped, so the line that closes the head may be passed in, and
// a line without a colon is left out.
Headers parseHeaderLines(const std::vector<std::string>& lines) {
  Headers headers;
  for (const std::string& raw : lines) {
    std::string_view line = withoutLineEnding(raw);
    if (line.empty()) continue;
    if (isBlank(line.front())) {
      if (!headers.empty()) {
        std::string_view more = trimmed(line);
        std::string& value = headers.back().value;
        if (!more.empty()) value += value.empty() ? std::string(more) : " " + std::string(more);
      }
      continue;
    }
    // Only the first colon separates, so "Host: a:80" keeps "a:80" as its value.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back(Header{HeaderName(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1)))});
  }
  return headers;
}

// Each CR or LF becomes a space, so a value containing line breaks stays on its own header line
// and cannot start another: "a", CR, LF, "B: c" is written as "a  B: c".
std::string headerSafe(std::string_view text) {
  std::string safe(text);
  std::replace_if(safe.begin(), safe.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return safe;
}

std::string headerLinesText(const Headers& headers) {
  std::string out;
  for (const auto& header : headers) {
    out += headerSafe(header.name.text());
    out += ": ";
    out += headerSafe(header.value);
    out += "\r\n";
  }
  return out;
}

// ---------------------------------------------------------------- message bodies

std::size_t chunkSize(std::string_view line, std::size_t alreadyRead, std::string_view place) {
  // Reads hexadecimal digits up to the first other character, so "1A;x=y" gives 1 * 16 + 10 = 26
  // and the extension is ignored.
  std::size_t size = 0;
  for (char c : line) {
    int digit = hexDigitValue(c);
    if (digit < 0) break;
    size = size * 16 + static_cast<std::size_t>(digit);
    // Tested after each digit, so a long run of digits is refused at the first value over the
    // limit.
    if (size > kMaxBodyBytes) throw StreamError::parseAt(std::string(place), "Chunk too large");
  }
  // Compares with the room left instead of adding the two sizes. This needs alreadyRead to be
  // within the limit, which holds because each earlier chunk passed the same test.
  if (size > kMaxBodyBytes - alreadyRead) throw StreamError::parseAt(std::string(place), "Body too large");
  return size;
}

std::string readExactly(HttpStream& stream, std::size_t n) {
  std::string block = stream.readBlock(n);
  if (block.size() < n) {
    throw StreamError::misc("Connection closed after " + std::to_string(block.size()) + " of " + std::to_string(n) +
                            " body bytes");
  }
  return block;
}

// ---------------------------------------------------------------- browser side

namespace {

StreamError requestLineFailure(const std::string& line) {
  return StreamError::parseAt("parseRequestHead", "Request command line parse failure: " + line);
}

// A run of white space counts as one separator, so no word is ever empty.
std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isAsciiSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isAsciiSpace(line[i])) ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

// Reads the head lines of a browser request: empty lines before the first
// line are skipped, then lines up to and including the first empty line or
// the end of the stream.
std::vector<std::string> readRequestHeadLines(HttpStream& stream) {
  std::vector<std::string> lines;
  std::string line = stream.readLine();
  while (isEmptyLine(line)) line = stream.readLine();
  while (!line.empty()) {
    // The two extra places are for the request line and the empty line that closes the head, as
    // both are stored in lines too.
    if (lines.size() >= kMaxHeaderLines + 2) throw StreamError::parseAt("receiveHTTP", "Too many header lines");
    lines.push_back(line);
    if (isEmptyLine(line)) break;
    line = stream.readLine();
  }
  return lines;
}

// The leading decimal number of a Content-Length value (optional leading
// white space, anything after the digits ignored); absent when there is none.
// A negative value is not a length.
std::optional<std::size_t> leadingLength(std::string_view value, const char* place) {
  std::size_t i = 0;
  while (i < value.size() && isAsciiSpace(value[i])) ++i;
  std::size_t start = i;
  std::size_t length = 0;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
    length = length * 10 + static_cast<std::size_t>(value[i] - '0');
    if (length > kMaxBodyBytes) throw StreamError::parseAt(place, "Body too large");
    ++i;
  }
  if (i == start) return std::nullopt;
  return length;
}

// Joins the chunks into one plain body. The request is changed only after the last trailer has
// been read, so a failure on the way leaves its headers and body as they were.
void readChunkedRequestBody(HttpStream& stream, Request& request) {
  std::string body;
  while (true) {
    std::size_t size = chunkSize(stream.readLine(), body.size(), "receiveHTTP");
    if (size == 0) break;
    body += readExactly(stream, size);
    stream.readLine();  // the line ending after the chunk data
  }
  std::vector<std::string> trailers;
  while (true) {
    std::string line = stream.readLine();
    if (line.empty() || isEmptyLine(line)) break;
    if (trailers.size() >= kMaxHeaderLines) throw StreamError::parseAt("receiveHTTP", "Too many header lines");
    trailers.push_back(line);
  }
  // Gives later code the decoded length: chunks of 3 and 4 bytes add "Content-Length: 7". The
  // trailers follow it as ordinary headers.
  request.headers.push_back(Header{HeaderName("Content-Length"), std::to_string(body.size())});
  for (auto& trailer : parseHeaderLines(trailers)) request.headers.push_back(std::move(trailer));
  request.body = std::move(body);
}

}  // namespace

// No lines at all means that the stream ended before a request began; that is returned as
// ErrorClosed, apart from the parse failure for a malformed request line. Errors are returned
// here, not thrown.
RequestHeadResult parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines.front().empty()) return StreamError::closed();
  const std::string& requestLine = lines.front();
  std::vector<std::string> words = splitWords(requestLine);
  // The version word may be missing: "GET /" alone is accepted.
  if (words.size() < 2) return requestLineFailure(requestLine);
  std::optional<Uri> uri = parseUriReference(escapeBrackets(words[1]));
  if (!uri) return requestLineFailure(requestLine);

  RequestHead head;
  head.method = RequestMethod::fromWord(words[0]);
  head.uri = std::move(*uri);
  head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  // "GET / HTTP/1.0" puts "X-HTTP-Version: HTTP/1.0" in front of the other headers; HTTP/1.1 or no
  // version at all adds nothing.
  if (words.size() > 2 && words[2] != "HTTP/1.1") {
    head.headers.insert(head.headers.begin(), Header{HeaderName("X-HTTP-Version"), words[2]});
  }
  return head;
}

// Leaves the body empty and its bytes unread in the stream, so receiveRequestBody must run before
// the next head is read from it.
RequestResult receiveRequestHead(HttpStream& stream) {
  try {
    RequestHeadResult parsed = parseRequestHead(readRequestHeadLines(stream));
    if (auto* error = std::get_if<StreamError>(&parsed)) return *error;
    RequestHead& head = std::get<RequestHead>(parsed);
    return Request{std::move(head.method), std::move(head.uri), std::move(head.headers), ""};
  } catch (const StreamError& error) {
    return error;
  }
}

// An absent result means success. Transfer-Encoding is looked at first and decides alone when
// present; with neither header nothing is read and the body stays as it is.
std::optional<StreamError> receiveRequestBody(HttpStream& stream, Request& request) {
  try {
    if (auto coding = findHeaderValue(request.headers, "Transfer-Encoding")) {
      std::string lowered(trimmed(*coding));
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), lowerAscii);
      // The whole value has to be this one word, in any letter case, so a list such as "gzip,
      // chunked" is refused.
      if (lowered != "chunked") return StreamError::parseAt("receiveHTTP", "Unknown Transfer-Encoding");
      readChunkedRequestBody(stream, request);
    } else if (auto lengthText = findHeaderValue(request.headers, "Content-Length")) {
      std::optional<std::size_t> length = leadingLength(*lengthText, "receiveHTTP");
      if (!length) return StreamError::parse("unrecognized Content-Length value " + *lengthText);
      request.body = readExactly(stream, *length);
    }
    return std::nullopt;
  } catch (const StreamError& error) {
    return error;
  }
}

RequestResult receiveHTTP(HttpStream& stream) {
  RequestResult head = receiveRequestHead(stream);
  if (auto* request = std::get_if<Request>(&head)) {
    if (std::optional<StreamError> failure = receiveRequestBody(stream, *request)) return *failure;
  }
  return head;
}

std::string responseHeadText(const Response& response) {
  std::string head = "HTTP/1.1 ";
  // Folds any number into one digit, so the status line stays well formed: 12 gives 2, and -3
  // gives (-3 + 10) % 10 = 7.
  for (int digit : response.code) head += static_cast<char>('0' + (digit % 10 + 10) % 10);
  head += " ";
  head += headerSafe(response.reason);
  head += "\r\n";
  head += headerLinesText(response.headers);
  head += "\r\n";
  return head;
}

void respondHTTP(HttpStream& stream, const Response& response) {
  // Head and body go out through the two-part write, which spares copying the body behind the
  // head.
  stream.write(responseHeadText(response), response.body);
  stream.flush();
}

void closeStream(HttpStream& stream) { stream.close(); }

}  // namespace tamblor
