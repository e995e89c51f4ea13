#include "foundation/http/upstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/ascii.h"
#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "foundation/util.h"

namespace tamblor {

HeaderPairs headerPairs(const Headers& headers) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (const auto& header : headers) pairs.emplace_back(header.name.text(), header.value);
  return pairs;
}

// ---------------------------------------------------------------- building requests

AddressedRequest mkRequest(const std::string& userAgent, const std::optional<std::string>& cookie,
                           const Uri& address, const OptFormParams& parameters) {
  // The copy becomes the reported address. Only an address with an authority has its empty path
  // filled in here; the request target below falls back to "/" in either case.
  Uri absolute = address;
  if (absolute.path.empty() && absolute.authority) absolute.path = "/";

  Request request;
  request.headers.push_back(Header{HeaderName("User-Agent"), userAgent});
  if (cookie) request.headers.push_back(Header{HeaderName("Cookie"), *cookie});
  if (parameters) {
    request.method = RequestMethod::Kind::POST;
    // The body must be encoded before the headers are added, because Content-Length is its size in
    // bytes: "a=1&b=2" gives 7.
    request.body = encodeFormData(*parameters);
    request.headers.push_back(Header{HeaderName("Content-Length"), std::to_string(request.body.size())});
    request.headers.push_back(Header{HeaderName("Content-Type"), "application/x-www-form-urlencoded"});
  } else {
    request.method = RequestMethod::Kind::GET;
  }

  // Normalisation: Host from the authority in front, the target reduced to
  // path and query.
  if (absolute.authority) {
    // Port "8080" gives "name:8080", while a missing or empty port leaves the bare host with no
    // colon. An address without an authority gets no Host header.
    std::string host = absolute.authority->host;
    if (absolute.authority->port && !absolute.authority->port->empty()) host += ":" + *absolute.authority->port;
    request.headers.insert(request.headers.begin(), Header{HeaderName("Host"), host});
  }
  // Starting from an empty Uri leaves only path and query in the target; the full address stays in
  // absolute, which is still needed for connecting.
  request.uri = Uri{};
  request.uri.path = absolute.path.empty() ? "/" : absolute.path;
  request.uri.query = absolute.query;
  return AddressedRequest{std::move(absolute), std::move(request)};
}

namespace {
// Shared by the real and the masked head, so the logged request line has the same form as the one
// sent.
std::string requestLineText(const Request& request) {
  return headerSafe(request.method.name()) + " " + headerSafe(request.uri.toString()) + " HTTP/1.1\r\n";
}
}  // namespace

std::string requestHeadText(const Request& request) {
  return requestLineText(request) + headerLinesText(request.headers) + "\r\n";
}

std::string maskedRequestHeadText(const Request& request) {
  // Masking works on a copy, so the request that goes out keeps its real cookie. The body is left
  // out of this text altogether, which keeps form values out of console lines.
  Headers masked = request.headers;
  for (auto& header : masked) {
    if (header.name.sameKind("Cookie")) header.value = maskedCookie(header.value);
  }
  return maskQuerySecrets(requestLineText(request)) + headerLinesText(masked) + "\r\n";
}

std::string requestWireText(const Request& request) { return requestHeadText(request) + request.body; }

// ---------------------------------------------------------------- reading answers

std::string readLineUpstream(UpstreamHandle& handle) {
  std::string line = handle.readLine();
  // A blank line still carries its line ending, so an empty string can only mean the end of the
  // stream.
  if (line.empty()) throw EndOfStreamError();
  // A last line cut off by the end of the stream is completed, so callers can rely on the line
  // feed being there.
  if (line.back() != '\n') line += '\n';
  return line;
}

std::vector<std::string> readHeadLines(UpstreamHandle& handle) {
  std::vector<std::string> lines;
  while (true) {
    // The two extra places are for the status line and the closing empty line. The check comes
    // before the next read, so an endless head stops here instead of filling memory.
    if (lines.size() >= kMaxHeaderLines + 2) throw StreamError::parseAt("readHeadLines", "Too many header lines");
    lines.push_back(readLineUpstream(handle));
    if (lines.back() == "\r\n") return lines;
  }
}

namespace {

StreamError statusLineFailure(const std::string& line) {
  return StreamError::parseAt("parseResponseHead", "Response status line parse failure: " + line);
}

// Chunks are read until one of size 0. For "5", "hello", "0" and an empty line, the first size is
// 5, "hello" is appended, its line ending is skipped, and the next size 0 ends the loop. Each
// later size line is judged together with the number of bytes gathered so far.
std::string readChunkedBody(UpstreamHandle& handle) {
  std::string body;
  std::size_t size = chunkSize(readLineUpstream(handle), 0, "readResponse");
  while (size > 0) {
    body += readExactly(handle, size);
    readLineUpstream(handle);  // the line ending after the chunk data
    size = chunkSize(readLineUpstream(handle), body.size(), "readResponse");
  }
  // Reading through the closing empty line is needed even without trailers; otherwise the next
  // answer on this connection would begin with it.
  readHeadLines(handle);  // trailers are dropped
  return body;
}

// These answers end with their head whatever their headers say. An answer to HEAD may carry a
// Content-Length for a body that is not sent, and waiting for it would stall or swallow the next
// answer.
bool hasNoBody(int code, const Request& request) {
  if (code == 101 || code == 204 || code == 205 || code == 304 || code == 305) return true;
  return request.method.kind() == RequestMethod::Kind::HEAD && code >= 200 && code < 600;
}

}  // namespace

ResponseHeadResult parseResponseHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return StreamError::closed();
  const std::string& statusLine = lines.front();
  std::string_view line = withoutLineEnding(statusLine);
  std::size_t blank = line.find(' ');
  // "HTTP/1.1 200 OK" is split at its first blank, leaving "200 OK" as the rest. What follows
  // "HTTP/" in the version is not examined.
  if (blank == std::string_view::npos || line.substr(0, 5) != "HTTP/") return statusLineFailure(statusLine);
  std::string_view rest = line.substr(blank + 1);
  if (rest.size() < 3 || !isAsciiDigit(rest[0]) || !isAsciiDigit(rest[1]) || !isAsciiDigit(rest[2])) {
    return statusLineFailure(statusLine);
  }
  // The code must be exactly three digits: "2000" is refused here, while a bare "204" with no
  // reason passes.
  if (rest.size() > 3 && rest[3] != ' ') return statusLineFailure(statusLine);

  ResponseHead head;
  head.code = {rest[0] - '0', rest[1] - '0', rest[2] - '0'};
  // The reason starts after the blank behind the code. With "200 " the offset 4 equals the size,
  // which substr allows and answers with an empty text.
  head.reason = rest.size() > 3 ? std::string(rest.substr(4)) : std::string();
  head.headers = parseHeaderLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  return head;
}

ResponseHeadResult readResponseHead(UpstreamHandle& handle) { return parseResponseHead(readHeadLines(handle)); }

ResponseResult readResponse(UpstreamHandle& handle, ResponseHeadResult headResult, const Request& request,
                            const HeadObserver& observeHead) {
  auto observe = [&](const Response& head, BodyFraming framing) {
    if (observeHead) observeHead(head, framing);
  };
  while (true) {
    if (auto* error = std::get_if<StreamError>(&headResult)) return *error;
    ResponseHead& head = std::get<ResponseHead>(headResult);
    int code = statusNumber(head.code);

    if (head.code[0] < 1 || head.code[0] > 5) {
      return StreamError::parseAt("Invalid response:", "Response code " + std::to_string(head.code[0]) +
                                                           std::to_string(head.code[1]) +
                                                           std::to_string(head.code[2]) + " not recognised");
    }
    // An interim answer: the real one follows on the same connection. The
    // system never sends "Expect", so there is nothing to send in reply.
    if (head.code[0] == 1 && code != 101) {
      headResult = readResponseHead(handle);
      continue;
    }

    Response response{head.code, std::move(head.reason), std::move(head.headers), ""};
    if (hasNoBody(code, request)) {
      observe(response, BodyFraming::None);
      return response;
    }

    if (auto coding = findHeaderValue(response.headers, "Transfer-Encoding")) {
      std::string lowered;
      for (char c : *coding) {
        if (static_cast<unsigned char>(c) >= 0x80) continue;
        lowered += lowerAscii(c);
      }
      if (lowered != "chunked") return StreamError::parseAt("switchResponse", "Unknown Transfer-Encoding");
      observe(response, BodyFraming::Chunked);
      response.body = readChunkedBody(handle);
    } else if (auto lengthText = findHeaderValue(response.headers, "Content-Length")) {
      std::optional<std::int64_t> length = maybeRead<std::int64_t>(*lengthText);
      if (!length || *length < 0) return StreamError::parse("unrecognized content-length value " + *lengthText);
      if (static_cast<std::uint64_t>(*length) > kMaxBodyBytes) {
        return StreamError::parseAt("readResponse", "Body too large");
      }
      observe(response, BodyFraming::Length);
      response.body = readExactly(handle, static_cast<std::size_t>(*length));
    } else {
      observe(response, BodyFraming::UntilClose);
      consoleLine("WARNING! No content-length header!");
      response.body = handle.readToEnd();
    }
    return response;
  }
}

namespace {

// The read deadline of one answer, lifted again however the read ends. The
// answer is due at once, so its reads watch for it briefly before sleeping.
class AnswerDeadline {
 public:
  AnswerDeadline(UpstreamHandle& handle, std::optional<std::chrono::milliseconds> limit) : handle_(handle) {
    if (limit) {
      handle_.setReadDeadline(std::chrono::steady_clock::now() + *limit);
      handle_.setReadSpin(kQuickBytesSpin);
    }
  }
  ~AnswerDeadline() {
    handle_.setReadSpin(std::chrono::microseconds(0));
    handle_.setReadDeadline(std::nullopt);
  }
  AnswerDeadline(const AnswerDeadline&) = delete;
  AnswerDeadline& operator=(const AnswerDeadline&) = delete;

 private:
  UpstreamHandle& handle_;
};

}  // namespace

ResponseResult readWholeResponse(UpstreamHandle& handle, const Request& request,
                                 std::optional<std::chrono::milliseconds> deadline, const HeadObserver& observeHead) {
  AnswerDeadline bounded(handle, deadline);
  try {
    return readResponse(handle, readResponseHead(handle), request, observeHead);
  } catch (const StreamError& error) {
    return error;
  } catch (const EndOfStreamError&) {
    return StreamError::closed();
  }
}

UpstreamAnswer toAnswer(const Uri& address, Response&& response) {
  const int code = response.codeNumber();
  return UpstreamAnswer{address, std::move(response.body), headerPairs(response.headers), code};
}

// ---------------------------------------------------------------- connections

int newTcpSocket() {
  // The constant stands when the protocol database has no entry for "tcp". The reentrant lookup
  // works in local buffers, so threads may open sockets at the same time.
  int protocol = IPPROTO_TCP;
  protoent entry{};
  protoent* found = nullptr;
  char buffer[1024];
  if (::getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &found) == 0 && found) protocol = found->p_proto;
  // Setting close-on-exec at creation leaves no gap in which a program started by another thread
  // could inherit the socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    // The error number is saved first because close may overwrite errno.
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "setsockopt SO_KEEPALIVE");
  }
  return fd;
}

namespace {

// The failures of a host lookup are socket failures (I/O), with the
// resolver's own texts.
class HostLookupCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "host lookup"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

const std::error_category& hostLookupCategory() {
  static const HostLookupCategory category;
  return category;
}

[[noreturn]] void throwLookupFailure(int status, const std::string& what) {
  throw std::system_error(status, hostLookupCategory(), what);
}

in_addr lookUpHost(const std::string& host) {
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
  // The name exists but has no IPv4 address: an empty host entry.
  if (status == EAI_NODATA || status == EAI_ADDRFAMILY) {
    if (results) ::freeaddrinfo(results);
    throwLookupFailure(status, "openTCPConnection: no addresses in host entry for " + quoteText(host));
  }
  if (status != 0) throwLookupFailure(status, "openTCPConnection: host lookup failure for " + quoteText(host));
  if (!results) throwLookupFailure(EAI_NODATA, "openTCPConnection: no addresses in host entry for " + quoteText(host));
  address = reinterpret_cast<sockaddr_in*>(results->ai_addr)->sin_addr;
  ::freeaddrinfo(results);
  return address;
}

// Connects with a bounded wait: a non-blocking connect, then a poll.
void connectWithin(int fd, const sockaddr_in& target, std::chrono::milliseconds timeout, const std::string& where) {
  // The original flags are put back after a successful connect, so the stream gets the socket in
  // its former mode. On a throw they stay changed, and the caller closes the socket.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  if (result != 0) {
    // EINPROGRESS means the attempt is under way; other errors are final.
    if (errno != EINPROGRESS) throw std::system_error(errno, std::generic_category(), "connect to " + where);
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "connect to " + where);
    if (ready < 0) throw std::system_error(errno, std::generic_category(), "connect to " + where);
    // A writable socket only shows that the attempt has ended, not how. SO_ERROR gives the
    // outcome: 0 when connected, or for instance ECONNREFUSED.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw std::system_error(error, std::generic_category(), "connect to " + where);
  }
  ::fcntl(fd, F_SETFL, flags);
}

}  // namespace

std::unique_ptr<UpstreamHandle> openTCPConnection(const std::string& serverAddress,
                                                  std::chrono::milliseconds connectTimeout,
                                                  std::chrono::milliseconds readTimeout) {
  // The address checks and the host lookup run before a socket exists, so their failures leave
  // nothing to close.
  std::optional<Uri> uri = parseUriReference(serverAddress);
  if (!uri || !uri->isAbsolute() || !uri->authority || uri->authority->host.empty()) {
    throw UserError("openTCPConnection: not an absolute address with a host: " + quoteText(serverAddress));
  }
  const UriAuthority& authority = *uri->authority;
  int port = 80;
  if (authority.port && !authority.port->empty()) {
    auto parsed = maybeRead<int>(*authority.port);
    if (!parsed || *parsed < 1 || *parsed > 65535) {
      throw UserError("openTCPConnection: bad port in " + quoteText(serverAddress));
    }
    port = *parsed;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  // The range check above, 1 to 65535, means this narrowing loses nothing; the port is stored in
  // network byte order.
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  target.sin_addr = lookUpHost(authority.host);

  int fd = newTcpSocket();
  // From here to the return, an exception would leak the descriptor, so it is closed and the
  // exception passed on.
  try {
    connectWithin(fd, target, connectTimeout, authority.host + ":" + std::to_string(port));
    return HttpStream::overSocket(fd, readTimeout);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

std::unique_ptr<UpstreamHandle> openTCPConnection(const std::string& serverAddress) {
  return openTCPConnection(serverAddress, kConnectTimeout, kUpstreamReadTimeout);
}

UpstreamAnswer runSimpleHTTP(const AddressedRequest& addressed) {
  return runSimpleHTTP(addressed, kConnectTimeout, kUpstreamReadTimeout);
}

UpstreamAnswer runSimpleHTTP(const AddressedRequest& addressed, std::chrono::milliseconds connectTimeout,
                             std::chrono::milliseconds readTimeout,
                             std::optional<std::chrono::milliseconds> answerDeadline) {
  std::string scheme = addressed.address.scheme.value_or("");
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (scheme != "http") {
    throw UserError("simpleHTTP: unsupported address " + quoteText(addressed.address.printed()));
  }
  std::unique_ptr<UpstreamHandle> handle =
      openTCPConnection(addressed.address.toString(), connectTimeout, readTimeout);
  ResponseResult result = StreamError::closed();
  try {
    handle->write(requestWireText(addressed.request));
    handle->flush();
    result = readWholeResponse(*handle, addressed.request, answerDeadline);
  } catch (const StreamError& error) {
    result = error;
  }
  handle->close();
  if (auto* error = std::get_if<StreamError>(&result)) {
    consoleLine("simpleHTTP: " + error->textForm() + " while downloading " +
                maskedRequestHeadText(addressed.request));
    throw UserError("simpleHTTP [" + error->textForm() + "]");
  }
  return toAnswer(addressed.address, std::move(std::get<Response>(result)));
}

}  // namespace tamblor
