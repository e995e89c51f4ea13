#include "foundation/http/upstream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/stream_results.h"
#include "foundation/errors.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::errorOf;
using testing::valueOf;

// The reader needs the request as well as the bytes, because the method decides whether an answer
// has a body at all.
Request getRequest() { return mkRequest("agent", std::nullopt, mkUri("http://h/x"), std::nullopt).request; }

// Reads one answer from bytes; returns the result and what stayed unread.
struct ReadOutcome {
  ResponseResult result;
  // Empty also when the stream was closed, so look at closed before drawing conclusions from it.
  std::string rest;
  bool closed;
};
// Whatever the input, the reader must leave the written text empty. The rest is fetched only after
// the answer has been read, and only from a stream that is still open.
ReadOutcome readFrom(const std::string& bytes, const Request& request = getRequest(), std::size_t chunk = 0) {
  auto written = std::make_shared<std::string>();
  auto stream = HttpStream::overText(bytes, written, chunk);
  ResponseResult result = readWholeResponse(*stream, request);
  EXPECT_EQ(*written, "") << "the reader must never write";
  bool closed = stream->isClosed();
  std::string rest = closed ? "" : stream->readToEnd();
  return {std::move(result), rest, closed};
}


// ---------------------------------------------------------------- mkRequest

TEST(HttpUpstreamTest, GetRequestHeadersAndTarget) {
  // The fragment "#top" stays in the address but is left out of the request line, since it is not
  // sent to a server. The port appears in the Host header because it is part of the address.
  auto made = mkRequest("tamblor/1 (x)", std::string("PHPSESSID=abc"), mkUri("http://game.example:8080/main.php?a=1#top"),
                        std::nullopt);
  EXPECT_EQ(made.address.toString(), "http://game.example:8080/main.php?a=1#top");
  EXPECT_EQ(requestHeadText(made.request),
            "GET /main.php?a=1 HTTP/1.1\r\nHost: game.example:8080\r\nUser-Agent: tamblor/1 (x)\r\n"
            "Cookie: PHPSESSID=abc\r\n\r\n");
}

// Passing form parameters is what turns the request into a POST and adds the two content headers.
// The blank in "x y" is sent as a plus sign, so "a=1&b=x+y" has 9 bytes, the length given in the
// head.
TEST(HttpUpstreamTest, PostRequestBodyAndHeaderOrder) {
  auto made = mkRequest("ua", std::string("c=1"), mkUri("http://h/a.php"), FormParams{{"a", "1"}, {"b", "x y"}});
  EXPECT_EQ(made.request.method.kind(), RequestMethod::Kind::POST);
  EXPECT_EQ(made.request.body, "a=1&b=x+y");
  EXPECT_EQ(requestWireText(made.request),
            "POST /a.php HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\r\nCookie: c=1\r\nContent-Length: 9\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1&b=x+y");
}

// A request line needs a path, so a missing one becomes "/" in both the address and the request.
// With only a query, "?x=1" becomes "/?x=1".
TEST(HttpUpstreamTest, EmptyPathBecomesSlash) {
  auto made = mkRequest("ua", std::nullopt, mkUri("http://h"), std::nullopt);
  EXPECT_EQ(made.address.toString(), "http://h/");
  EXPECT_EQ(requestHeadText(made.request), "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\r\n\r\n");
  auto query = mkRequest("ua", std::nullopt, mkUri("http://h?x=1"), std::nullopt);
  EXPECT_EQ(query.request.uri.toString(), "/?x=1");
}

// Each carriage return and each line feed turns into one blank, so the value stays on its own
// line. "\r\n" leaves two blanks in the User-Agent, and the single "\n" leaves one in the Cookie.
TEST(HttpUpstreamTest, HeaderValuesWithLineBreaksCannotAddHeaders) {
  auto made = mkRequest("ua\r\nX-Injected: 1", std::string("a=b\nc"), mkUri("http://h/"), std::nullopt);
  std::string head = requestHeadText(made.request);
  EXPECT_EQ(head, "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: ua  X-Injected: 1\r\nCookie: a=b c\r\n\r\n");
}

TEST(HttpUpstreamTest, MaskedHeadHidesTheCookieValue) {
  // The masked text replaces the values of pwd and of the session cookie but keeps the names and
  // the harmless x=1, so a log line remains useful.
  auto made = mkRequest("ua", std::string("PHPSESSID=secret123"), mkUri("http://h/a.php?pwd=f00d&x=1"), std::nullopt);
  EXPECT_EQ(maskedRequestHeadText(made.request),
            "GET /a.php?pwd=...&x=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\r\nCookie: PHPSESSID=...\r\n\r\n");
  // What goes on the wire is unchanged.
  EXPECT_NE(requestHeadText(made.request).find("pwd=f00d"), std::string::npos);
  EXPECT_NE(requestHeadText(made.request).find("PHPSESSID=secret123"), std::string::npos);
}

// ---------------------------------------------------------------- readResponse

TEST(HttpUpstreamTest, ContentLengthBodyLeavesTheRestUnread) {
  // The reader must stop after exactly 3 bytes: on a shared connection "def" would be the start of
  // the next answer.
  auto outcome = readFrom("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef");
  Response response = valueOf(outcome.result);
  EXPECT_EQ(response.codeNumber(), 200);
  EXPECT_EQ(response.reason, "OK");
  EXPECT_EQ(response.body, "abc");
  EXPECT_EQ(outcome.rest, "def");
}

// The two chunks of 4 and 5 bytes join to "Wikipedia". The extension after the semicolon is
// ignored, and the trailer is consumed without joining the headers, which stay at one. That "NEXT"
// is left over shows that the blank line after the trailer was read as well.
TEST(HttpUpstreamTest, ChunkedBodyDropsTrailers) {
  // The same bytes are run with different chunk arguments to the stream, and the result must not
  // depend on them.
  for (std::size_t chunk : {0, 1, 5}) {
    auto outcome = readFrom(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n"
        "X-Trailer: t\r\n\r\nNEXT",
        getRequest(), chunk);
    Response response = valueOf(outcome.result);
    EXPECT_EQ(response.body, "Wikipedia");
    EXPECT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(outcome.rest, "NEXT");
  }
}

TEST(HttpUpstreamTest, AnswersWithoutBody) {
  // These codes have no body here even when a length is announced, so "abc" must remain unread
  // instead of being taken as one.
  for (int code : {204, 304, 205, 305}) {
    auto outcome =
        readFrom("HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(valueOf(outcome.result).body, "") << code;
    EXPECT_EQ(outcome.rest, "abc") << code;
  }
  // For HEAD it is the method and not the code that rules out a body: Content-Length then
  // describes what a GET would return, and waiting for those 3 bytes would fail.
  Request head = getRequest();
  head.method = RequestMethod::Kind::HEAD;
  auto outcome = readFrom("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", head);
  EXPECT_EQ(valueOf(outcome.result).body, "");
}

// Both interim heads end at their blank line and are passed over until the final answer comes. The
// helper also checks that the reader wrote nothing in response.
TEST(HttpUpstreamTest, InterimAnswersAreSkippedWithoutWriting) {
  auto outcome = readFrom("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Response response = valueOf(outcome.result);
  EXPECT_EQ(response.codeNumber(), 200);
  EXPECT_EQ(response.body, "ok");
}

// Code 417 gets no special treatment: its body is read by length and handed to the caller.
TEST(HttpUpstreamTest, ExpectationFailedIsAnOrdinaryAnswer) {
  auto outcome = readFrom("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope");
  Response response = valueOf(outcome.result);
  EXPECT_EQ(response.codeNumber(), 417);
  EXPECT_EQ(response.body, "nope");
}

// With neither a length nor chunks the body runs to the end of the stream. The answer succeeds,
// but the stream is closed and a warning is printed.
TEST(HttpUpstreamTest, CloseDelimitedBodyWarnsAndUsesTheConnectionUp) {
  ConsoleCapture console;
  auto outcome = readFrom("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nall of it");
  EXPECT_EQ(valueOf(outcome.result).body, "all of it");
  EXPECT_TRUE(outcome.closed);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING! No content-length header!"});
}

TEST(HttpUpstreamTest, HeaderNamesAreCanonicalInTheAnswerPairs) {
  auto outcome = readFrom("HTTP/1.1 302 Found\r\nlocation: /a\r\nset-cookie: x=1\r\nX-Own: y\r\n"
                          "Content-Length: 0\r\n\r\n");
  UpstreamAnswer answer = toAnswer(mkUri("http://h/"), Response(valueOf(outcome.result)));
  EXPECT_EQ(answer.code, 302);
  HeaderPairs expected = {{"Location", "/a"}, {"Set-Cookie", "x=1"}, {"X-Own", "y"}, {"Content-Length", "0"}};
  EXPECT_EQ(answer.headers, expected);
}

struct FailureCase {
  // Printed with a mismatch, to tell which row of the table failed.
  const char* name;
  std::string input;
  std::string error;
};

TEST(HttpUpstreamTest, FramingFailures) {
  // The error kind depends on where the input breaks. An end before or inside a head, or where a
  // chunk size line is due, gives ErrorClosed; an end inside a body or chunk gives ErrorMisc with
  // the bytes counted; content that cannot be interpreted or is too large gives ErrorParse. For
  // chunks the count covers just the current chunk, as in 3 of 8.
  const std::vector<FailureCase> cases = {
      {"nothing at all", "", "ErrorClosed"},
      {"end inside the head", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", "ErrorClosed"},
      {"bad status line", "HTTP/1.1 2x0 OK\r\n\r\n",
       "ErrorParse \"parseResponseHead Response status line parse failure: HTTP/1.1 2x0 OK\\r\\n\""},
      {"not http", "SSH-2.0-x\r\n\r\n",
       "ErrorParse \"parseResponseHead Response status line parse failure: SSH-2.0-x\\r\\n\""},
      {"unknown code", "HTTP/1.1 600 Odd\r\n\r\n", "ErrorParse \"Invalid response: Response code 600 not recognised\""},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       "ErrorParse \"switchResponse Unknown Transfer-Encoding\""},
      {"coding with a blank", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked ,x\r\n\r\n",
       "ErrorParse \"switchResponse Unknown Transfer-Encoding\""},
      {"length with text", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\nabc",
       "ErrorParse \"unrecognized content-length value 3x\""},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "ErrorParse \"unrecognized content-length value -1\""},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n",
       "ErrorParse \"readResponse Body too large\""},
      {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n",
       "ErrorParse \"readResponse Chunk too large\""},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "ErrorMisc \"Connection closed after 3 of 10 body bytes\""},
      {"short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc",
       "ErrorMisc \"Connection closed after 3 of 8 body bytes\""},
      {"chunks without their end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "ErrorClosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(readFrom(c.input).result), c.error) << c.name;
}

// The two bytes above ASCII are dropped and case is ignored, so the value is read as "chunked". A
// blank or further text is not forgiven, as two rows of the failure table show.
TEST(HttpUpstreamTest, ChunkedCodingIgnoresCaseAndNonAsciiBytes) {
  auto outcome = readFrom("HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUN\xc3\xa9KED\r\n\r\n1\r\nz\r\n0\r\n\r\n");
  EXPECT_EQ(valueOf(outcome.result).body, "z");
}

TEST(HttpUpstreamTest, TooManyHeaderLinesFail) {
  std::string many = "HTTP/1.1 200 OK\r\n";
  // The loop includes its upper bound, so it adds one line more than kMaxHeaderLines and the head
  // exceeds the limit before its end is reached.
  for (std::size_t i = 0; i <= kMaxHeaderLines; ++i) many += "X: 1\r\n";
  EXPECT_EQ(errorOf(readFrom(many + "Content-Length: 0\r\n\r\n").result),
            "ErrorParse \"readHeadLines Too many header lines\"");
}

// Only the line feed ends a line, and a carriage return before it is kept. A last line without an
// ending gets a line feed added, so callers see every line ended alike; the next call throws
// because nothing is left.
TEST(HttpUpstreamTest, ReadLineUpstreamEndsLinesWithOneLineFeed) {
  auto stream = HttpStream::overText("a\r\nb\nlast");
  EXPECT_EQ(readLineUpstream(*stream), "a\r\n");
  EXPECT_EQ(readLineUpstream(*stream), "b\n");
  EXPECT_EQ(readLineUpstream(*stream), "last\n");
  EXPECT_THROW(readLineUpstream(*stream), EndOfStreamError);
}

// ---------------------------------------------------------------- connections

TEST(HttpUpstreamTest, OpenTcpConnectionRejectsAddressesWithoutHost) {
  // All three fail with UserError before any connection is made: the first has no host, the second
  // is no usable address, and port 99999 lies above the highest port, 65535.
  EXPECT_THROW(openTCPConnection("/relative/path"), UserError);
  EXPECT_THROW(openTCPConnection("not a uri at all"), UserError);
  EXPECT_THROW(openTCPConnection("http://127.0.0.1:99999/"), UserError);
}

TEST(HttpUpstreamTest, OpenTcpConnectionReportsAFailedLookupAsAnIoFailure) {
  try {
    openTCPConnection("http://no-such-host.invalid/");
    FAIL() << "expected a lookup failure";
  } catch (const std::system_error& error) {
    const std::string what = error.what();
    EXPECT_TRUE(what.rfind("openTCPConnection: no addresses in host entry for \"no-such-host.invalid\": ", 0) == 0 ||
                what.rfind("openTCPConnection: host lookup failure for \"no-such-host.invalid\": ", 0) == 0)
        << what;
    EXPECT_STREQ(error.code().category().name(), "host lookup");
    EXPECT_GT(what.size(), what.find(": ") + 2) << "the resolver's own text follows";
  }
}

// The function returns a bare descriptor that belongs to the caller, which is why the test closes
// it itself.
TEST(HttpUpstreamTest, NewTcpSocketHasKeepAlive) {
  int fd = newTcpSocket();
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_EQ(value, 1);
  ::close(fd);
}

TEST(HttpUpstreamTest, RunSimpleHttpAgainstTheFakeServer) {
  FakeGameServer server;
  server.route("/doc.txt", FakeAnswer::ok("the document").withHeader("X-Extra", "1"));
  auto answer = runSimpleHTTP(mkRequest("ua", std::nullopt, mkUri(server.baseAddress() + "doc.txt"), std::nullopt));
  EXPECT_EQ(answer.code, 200);
  EXPECT_EQ(answer.body, "the document");
  EXPECT_EQ(answer.address.toString(), server.baseAddress() + "doc.txt");
  ASSERT_EQ(server.requestCount(), 1u);
  auto request = server.requests()[0];
  // Compares the raw bytes the server received, so an extra header or a changed order would fail
  // here.
  EXPECT_EQ(request.rawHead, "GET /doc.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                 "\r\nUser-Agent: ua\r\n\r\n");
}

TEST(HttpUpstreamTest, RunSimpleHttpReadsChunkedAndCloseDelimitedAnswers) {
  ConsoleCapture console;
  FakeGameServer server;
  // Both ways of ending a body without a length must give the complete text, one by its final
  // chunk and the other by the close of the connection.
  server.route("/chunked", FakeAnswer::ok("a chunked body of some length").chunked(3));
  server.route("/unframed", FakeAnswer::ok("until the end").withoutLength());
  auto base = server.baseAddress();
  EXPECT_EQ(runSimpleHTTP(mkRequest("ua", std::nullopt, mkUri(base + "chunked"), std::nullopt)).body,
            "a chunked body of some length");
  EXPECT_EQ(runSimpleHTTP(mkRequest("ua", std::nullopt, mkUri(base + "unframed"), std::nullopt)).body,
            "until the end");
}

// The failure is reported twice in different detail: the caller gets a short UserError, while the
// console line also has the request head. That head is the masked one, so the cookie's name
// appears but its value does not.
TEST(HttpUpstreamTest, RunSimpleHttpFailureIsReportedWithTheMaskedHead) {
  ConsoleCapture console;
  FakeGameServer server;
  server.route("/gone", FakeAnswer::closeWithout());
  auto request = mkRequest("ua", std::string("PHPSESSID=topsecret"), mkUri(server.baseAddress() + "gone"), std::nullopt);
  try {
    runSimpleHTTP(request);
    FAIL() << "expected a failure";
  } catch (const UserError& error) {
    EXPECT_EQ(error.message(), "simpleHTTP [ErrorClosed]");
  }
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("simpleHTTP: ErrorClosed while downloading GET /gone HTTP/1.1\r\n", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("topsecret"), std::string::npos);
  EXPECT_NE(lines[0].find("Cookie: PHPSESSID=..."), std::string::npos);
}

// A failed connect keeps its own exception type and prints nothing, unlike a failure while the
// answer is read, which becomes a UserError and a console line.
TEST(HttpUpstreamTest, RunSimpleHttpConnectionRefusedPassesThrough) {
  ConsoleCapture console;
  std::string address;
  {
    FakeGameServer server;
    address = server.baseAddress();
  }  // nothing listens there any more
  EXPECT_THROW(runSimpleHTTP(mkRequest("ua", std::nullopt, mkUri(address), std::nullopt)), std::system_error);
  EXPECT_TRUE(console.lines().empty());
}

TEST(HttpUpstreamTest, RunSimpleHttpRefusesOtherSchemes) {
  // The exception type shows that the scheme was rejected: a connect that was tried and refused
  // would give std::system_error.
  EXPECT_THROW(runSimpleHTTP(mkRequest("ua", std::nullopt, mkUri("https://127.0.0.1/"), std::nullopt)), UserError);
}

TEST(HttpUpstreamTest, ReadTimeoutFailsTheAnswer) {
  FakeGameServer server;
  server.route("/slow", FakeAnswer::ok("late").delayed(std::chrono::milliseconds(1500)));
  // The last argument limits the wait for incoming data. The answer comes after 1500 ms, well past
  // the 200 ms allowed, so reading gives up first.
  auto handle = openTCPConnection(server.baseAddress(), kConnectTimeout, std::chrono::milliseconds(200));
  Request request = mkRequest("ua", std::nullopt, mkUri(server.baseAddress() + "slow"), std::nullopt).request;
  handle->write(requestWireText(request));
  ResponseResult result = readWholeResponse(*handle, request);
  // A timeout comes back as a value in the result and is not thrown. The check must stop the test
  // here, because std::get below throws if the result holds a response.
  ASSERT_TRUE(std::holds_alternative<StreamError>(result));
  EXPECT_EQ(std::get<StreamError>(result).textForm(), "ErrorMisc \"recv: timed out\"");
}

}  // namespace
}  // namespace tamblor
