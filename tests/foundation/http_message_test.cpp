/*
 * Drives the HTTP message reader and writer with canned bytes and real socket pairs, and compares
 * the outcome with exact values. Request text goes through an in-memory stream into receiveHTTP,
 * whose result holds either a Request or a StreamError; responses go the other way, through
 * respondHTTP into a string that the test reads afterwards. The socket tests keep one end of a
 * pair as a raw peer and hand the other to the stream, so that deadlines, spinning and partial
 * writes meet a real descriptor. Helper threads play the slow side there and are joined before
 * that raw end is closed.
 */
#include "foundation/http/message.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/stream_results.h"

namespace tamblor {
namespace {

using testing::errorOf;
using testing::valueOf;

// Parses one request from fixed text. The chunk argument sets how many bytes the stream hands over
// at a time, with 0 for all at once, and the null second argument means that nothing written is
// kept. A parse failure comes back inside the result and is not thrown.
RequestResult receive(const std::string& bytes, std::size_t chunk = 0) {
  auto stream = HttpStream::overText(bytes, nullptr, chunk);
  return receiveHTTP(*stream);
}

TEST(HttpMessageTest, GetRequestWithBracketsInQuery) {
  for (std::size_t chunk : {0, 1, 3}) {  // whole, byte by byte, small pieces
    auto result = receive("GET /inventory.php?action=x&ids[]=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", chunk);
    Request request = valueOf(result);
    EXPECT_EQ(request.method, RequestMethod(RequestMethod::Kind::GET));
    // The brackets come back percent-encoded, so the printed target differs from the received one:
    // ids[]=1 becomes ids%5B%5D=1.
    EXPECT_EQ(request.uri.toString(), "/inventory.php?action=x&ids%5B%5D=1");
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].name.text(), "Host");
    EXPECT_EQ(request.headers[0].value, "localhost");
    EXPECT_EQ(request.body, "");
  }
}

TEST(HttpMessageTest, OtherVersionPutsXHttpVersionFirst) {
  Request request = valueOf(receive("GET / HTTP/1.0\r\nHost: a\r\n\r\n"));
  // One header line gives two headers, because a version other than HTTP/1.1 is kept as an extra
  // header in front. The HTTP/1.1 request in the test above gets no such entry.
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0].name.text(), "X-HTTP-Version");
  EXPECT_EQ(request.headers[0].value, "HTTP/1.0");
  EXPECT_EQ(request.headers[1].name.text(), "Host");
}

TEST(HttpMessageTest, MethodWordsAreExact) {
  EXPECT_EQ(RequestMethod::fromWord("POST").kind(), RequestMethod::Kind::POST);
  // Matching is case-sensitive: "get" is not GET but a custom method that keeps its own spelling.
  EXPECT_EQ(RequestMethod::fromWord("get").kind(), RequestMethod::Kind::Custom);
  EXPECT_EQ(RequestMethod::fromWord("get").name(), "get");
  EXPECT_EQ(RequestMethod::fromWord("PATCH").name(), "PATCH");
}

TEST(HttpMessageTest, HeaderNamesTakeCanonicalSpellingOrStayAsReceived) {
  const Request& request =
      valueOf(receive("GET / HTTP/1.1\r\ncontent-TYPE: x\r\nX-Odd-name: y\r\nnot a header\r\n"
                        "X-Long: first\r\n  second\r\n\r\n"));
  // Four header lines and one continuation give three headers. The line without a colon is dropped
  // without failing the request, and the indented line belongs to X-Long.
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers[0].name.text(), "Content-Type");
  EXPECT_FALSE(request.headers[0].name.isCustom());
  EXPECT_EQ(request.headers[1].name.text(), "X-Odd-name");
  EXPECT_TRUE(request.headers[1].name.isCustom());
  // The line break and the two blanks that open the continuation shrink to one blank between the
  // parts.
  EXPECT_EQ(request.headers[2].value, "first second");
  // Lookup ignores case even for a custom name, whose stored spelling stays X-Odd-name.
  EXPECT_EQ(findHeaderValue(request.headers, "x-odd-NAME"), "y");
}

TEST(HttpMessageTest, PostBodyByContentLength) {
  Request request = valueOf(receive("POST /a.php HTTP/1.1\r\nContent-Length: 5\r\n\r\na=1&bEXTRA"));
  EXPECT_EQ(request.method.kind(), RequestMethod::Kind::POST);
  // Five bytes are taken, as the length says, and EXTRA stays out of the body.
  EXPECT_EQ(request.body, "a=1&b");
  // A body framed by its length gains no further header, unlike a chunked one.
  EXPECT_EQ(request.headers.size(), 1u);
}

TEST(HttpMessageTest, ContentLengthWithTrailingTextAndLeadingBlank) {
  // The leading number counts; what follows it is ignored.
  Request request = valueOf(receive("POST / HTTP/1.1\r\nContent-Length:  3xyz\r\n\r\nabcdef"));
  // Both blanks after the colon are skipped, 3 is read, and reading stops at x, so three of the
  // six bytes form the body.
  EXPECT_EQ(request.body, "abc");
}

TEST(HttpMessageTest, ChunkedBodyAddsContentLengthAndTrailers) {
  Request request = valueOf(receive(
      "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked \r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"));
  // The coding matches despite its capital letter and trailing blank. The chunks hold 3 and 2
  // bytes, and the extension ";x=y" after the second size is ignored.
  EXPECT_EQ(request.body, "abcde");
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers[0].name.text(), "Transfer-Encoding");
  EXPECT_EQ(request.headers[1].name.text(), "Content-Length");
  // The length is the decoded total, 3 + 2 = 5. It is placed after the received headers and before
  // the trailers, so header order tells them apart.
  EXPECT_EQ(request.headers[1].value, "5");
  EXPECT_EQ(request.headers[2].name.text(), "X-Trailer");
}

TEST(HttpMessageTest, NoLengthMeansNoBody) {
  Request request = valueOf(receive("POST / HTTP/1.1\r\nHost: a\r\n\r\nbody bytes"));
  // With neither a length nor a transfer coding the body is empty, even for a POST with bytes
  // waiting. Reading on until the peer closes would hang on a connection that stays open.
  EXPECT_EQ(request.body, "");
}

TEST(HttpMessageTest, LeadingEmptyLinesAreSkipped) {
  // Three empty lines come first, one of them ended by a bare line feed, and none of them counts
  // as the request line.
  Request request = valueOf(receive("\r\n\n\r\nGET /x HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(request.uri.toString(), "/x");
}

TEST(HttpMessageTest, HeadEndingWithTheStreamIsAccepted) {
  // No empty line closes this head. The end of the stream does so instead, and the header read
  // before it is kept.
  Request request = valueOf(receive("GET /x HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_EQ(request.uri.toString(), "/x");
  EXPECT_EQ(request.headers.size(), 1u);
}

// One bad input with the exact error text expected for it. The name is printed on a mismatch to
// show which case failed.
struct FailureCase {
  const char* name;
  std::string input;
  std::string error;
};

TEST(HttpMessageTest, Failures) {
  // Input with no request line at all counts as a closed connection, while a malformed one is a
  // parse error that quotes the line with its line end escaped. The two oversized numbers do not
  // fit in 64 bits, so they also show that a huge value meets the limit and does not wrap round to
  // a small one.
  const std::vector<FailureCase> cases = {
      {"nothing", "", "ErrorClosed"},
      {"only empty lines", "\r\n\r\n", "ErrorClosed"},
      {"one word", "GET\r\n\r\n",
       "ErrorParse \"parseRequestHead Request command line parse failure: GET\\r\\n\""},
      {"bad target", "GET /a%zz HTTP/1.1\r\n\r\n",
       "ErrorParse \"parseRequestHead Request command line parse failure: GET /a%zz HTTP/1.1\\r\\n\""},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       "ErrorParse \"unrecognized Content-Length value abc\""},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
       "ErrorParse \"unrecognized Content-Length value -5\""},
      {"length beyond the limit", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "ErrorParse \"receiveHTTP Body too large\""},
      {"chunk beyond the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "ErrorParse \"receiveHTTP Chunk too large\""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(receive(c.input)), c.error) << c.name;
}

TEST(HttpMessageTest, BodyCutShortByTheBrowserIsAFailure) {
  auto result = receive("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(std::holds_alternative<StreamError>(result));
  // Three of ten promised bytes arrive. That is a misc error and not ErrorClosed, which stands for
  // a stream that ended before any request began.
  EXPECT_EQ(std::get<StreamError>(result).kind(), StreamError::Kind::ErrorMisc);
  // The chunk promises 5 bytes and the stream ends after 2. Here just the failure itself is
  // checked, not its kind.
  auto chunked = receive("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
  EXPECT_TRUE(std::holds_alternative<StreamError>(chunked));
}

TEST(HttpMessageTest, HeadLimits) {
  // The value alone fills the limit, so the name, colon and blank in front of it push the line
  // over.
  std::string longLine = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderLineBytes, 'a') + "\r\n\r\n";
  EXPECT_EQ(errorOf(receive(longLine)), "ErrorParse \"readLine Header line too long\"");
  std::string many = "GET / HTTP/1.1\r\n";
  // One line more than the limit must fail, and exactly the limit must pass further down, which
  // pins the boundary from both sides.
  for (std::size_t i = 0; i < kMaxHeaderLines + 1; ++i) many += "X: 1\r\n";
  EXPECT_EQ(errorOf(receive(many + "\r\n")), "ErrorParse \"receiveHTTP Too many header lines\"");
  std::string enough = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < kMaxHeaderLines; ++i) enough += "X: 1\r\n";
  // Repeated names are kept as separate entries and not merged, so the header count equals the
  // number of lines.
  EXPECT_EQ(valueOf(receive(enough + "\r\n")).headers.size(), kMaxHeaderLines);
}

// Turns the outcome of chunkSize into text. When no error is thrown it returns "size N", so a
// missing failure shows up as a readable mismatch.
std::string chunkSizeFailure(std::string_view line, std::size_t alreadyRead, std::string_view place) {
  try {
    return "size " + std::to_string(chunkSize(line, alreadyRead, place));
  } catch (const StreamError& error) {
    return error.textForm();
  }
}

TEST(HttpMessageTest, ChunkSizeReadsLeadingHexAndNamesTheCallerInItsFailures) {
  // Hex digits of either case are read up to the semicolon: 1aF is 431.
  EXPECT_EQ(chunkSize("1aF;name=value\r\n", 0, "here"), 0x1af);
  // No digits at all gives 0 and not an error.
  EXPECT_EQ(chunkSize("\r\n", 0, "here"), 0u);
  EXPECT_EQ(chunkSize(" 5\r\n", 0, "here"), 0u) << "only leading digits count";
  // The limit counts what the body already holds.
  EXPECT_EQ(chunkSize("10", kMaxBodyBytes - 16, "here"), 16u);
  // The sizes are hex: "10" is 16 and exactly fills the room left, while "11" is 17 and goes one
  // byte over. The third argument only supplies the caller's name for the message.
  EXPECT_EQ(chunkSizeFailure("11", kMaxBodyBytes - 16, "here"), "ErrorParse \"here Body too large\"");
  // A chunk that is too large by itself has its own message, distinct from a body that grows past
  // the limit.
  EXPECT_EQ(chunkSizeFailure("ffffffffffffffffffff", 0, "there"), "ErrorParse \"there Chunk too large\"");
}

TEST(HttpMessageTest, ReadExactlyFailsWhenThePeerClosesEarly) {
  // The stream hands over two bytes at a time, so the read of four has to gather several pieces.
  auto stream = HttpStream::overText("abcdef", nullptr, 2);
  EXPECT_EQ(readExactly(*stream, 4), "abcd");
  try {
    readExactly(*stream, 5);
    ADD_FAILURE() << "no failure";
  } catch (const StreamError& error) {
    // "ef" is all that is left of the six bytes, so the message counts 2 of the 5 asked for.
    EXPECT_EQ(error.textForm(), "ErrorMisc \"Connection closed after 2 of 5 body bytes\"");
  }
}

TEST(HttpMessageTest, StreamErrorTextForms) {
  EXPECT_EQ(StreamError::closed().textForm(), "ErrorClosed");
  EXPECT_EQ(StreamError::reset().textForm(), "ErrorReset");
  // Quotes inside the message are escaped, as the line breaks are in the parse failures above.
  EXPECT_EQ(StreamError::parse("a \"b\"").textForm(), "ErrorParse \"a \\\"b\\\"\"");
  EXPECT_EQ(StreamError::misc("x").textForm(), "ErrorMisc \"x\"");
  // Copying into a std::string compares the characters and not the pointer, and does so while the
  // temporary error still exists.
  EXPECT_EQ(std::string(StreamError::misc("x").what()), "ErrorMisc \"x\"");
}

TEST(HttpMessageTest, RespondWritesHeadThenBodyAndAddsNothing) {
  // The string is shared with the stream, which appends its output there for the test to read
  // afterwards.
  auto written = std::make_shared<std::string>();
  auto stream = HttpStream::overText("", written);
  Response response{statusCode(404), "Not Found", {{HeaderName("Content-Type"), "text/plain"}}, "x"};
  respondHTTP(*stream, response);
  // No Content-Length is added, so a caller that wants the body framed must put that header in
  // itself.
  EXPECT_EQ(*written, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nx");
}

TEST(HttpMessageTest, WrittenHeaderValuesCannotCarryLineBreaks) {
  auto written = std::make_shared<std::string>();
  auto stream = HttpStream::overText("", written);
  Response response{statusCode(302), "Found", {{HeaderName("Location"), "/a\r\nSet-Cookie: evil=1"}}, ""};
  respondHTTP(*stream, response);
  // CR and LF each become one blank, hence the two blanks after "/a". The rest of the text stays
  // part of the Location value.
  EXPECT_EQ(*written, "HTTP/1.1 302 Found\r\nLocation: /a  Set-Cookie: evil=1\r\n\r\n");
}

TEST(HttpMessageTest, StatusCodeDigits) {
  EXPECT_EQ(statusCode(302), (StatusCode{3, 0, 2}));
  EXPECT_EQ(statusNumber({5, 0, 3}), 503);
  // A status is held as three digits, so a four-digit number is refused.
  EXPECT_THROW(statusCode(1000), std::invalid_argument);
}

TEST(HttpMessageTest, StreamReadsLinesBlocksAndRest) {
  // Pieces of two bytes do not line up with the line ends, so bytes left over from one read must
  // be kept for the next, whichever read method that is.
  auto stream = HttpStream::overText("one\ntwo\r\nabcdefgh", nullptr, 2);
  EXPECT_EQ(stream->readLine(), "one\n");
  EXPECT_EQ(stream->readLine(), "two\r\n");
  EXPECT_EQ(stream->readBlock(3), "abc");
  EXPECT_EQ(stream->readToEnd(), "defgh");
  EXPECT_TRUE(stream->isClosed());
  // At the end of the stream readLine returns an empty string and does not throw. A real line
  // keeps its line end, so even a blank one is not empty.
  EXPECT_EQ(stream->readLine(), "");
}

}  // namespace
}  // namespace tamblor

namespace tamblor {
namespace {

// A peer that sends one byte every 20 ms never lets a single read time out;
// the read deadline still ends the request read, and what was read before is
// not mistaken for a request.
TEST(HttpStreamDeadline, TricklingPeerIsCutAtTheDeadline) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // Five seconds bound a single wait. The peer's gaps of 20 ms stay far below that, so only the
  // deadline can end this read early.
  auto stream = HttpStream::overSocket(ends[0], std::chrono::seconds(5));
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    // More than 400 bytes at 20 ms each take over eight seconds, so the request cannot be complete
    // when the 300 ms are up.
    const std::string request = "GET /main.php HTTP/1.1\r\nHost: localhost\r\nX-Long: " + std::string(400, 'x');
    for (char byte : request) {
      // MSG_NOSIGNAL makes a send to a closed end return an error; without it SIGPIPE would kill
      // the test process.
      if (stop || ::send(ends[1], &byte, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  stream->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  RequestResult result = receiveHTTP(*stream);
  stop = true;
  // Joined before the descriptor is closed, so the thread cannot send on a closed or reused
  // number, and before the ASSERT below, which returns early: destroying a joinable thread ends
  // the process.
  trickler.join();
  ::close(ends[1]);
  ASSERT_TRUE(std::holds_alternative<StreamError>(result));
  EXPECT_EQ(std::get<StreamError>(result).textForm(), "ErrorMisc \"recv: deadline passed\"");
}

// Bytes that are there already are read without a wait, but not once the
// deadline has passed: a peer that always has the next bytes ready is cut
// at the deadline too.
TEST(HttpStreamDeadline, ReadyBytesAreReadBeforeTheDeadlineAndRefusedAfterIt) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // Nobody reads while the data is sent, so the send buffer must have room for all 100000 bytes or
  // the send below would block.
  int room = 1 << 20;
  ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  auto stream = HttpStream::overSocket(ends[0], std::chrono::seconds(5));
  // More than one read's worth, so that the next read expects bytes waiting.
  std::string ready(100000, 'r');
  // The repeating alphabet makes lost, doubled or swapped bytes show up in the comparisons.
  for (std::size_t i = 0; i < ready.size(); ++i) ready[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(::send(ends[1], ready.data(), ready.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ready.size()));
  stream->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::string got;
  while (got.size() < 50000) got += stream->readBlock(1000);
  EXPECT_EQ(got, ready.substr(0, got.size()));
  // A deadline already in the past takes effect at the next socket read. The loop below has no
  // other way out than the exception.
  stream->setReadDeadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  try {
    while (true) got += stream->readBlock(1000);  // what is buffered, then the socket again
  } catch (const StreamError& error) {
    EXPECT_EQ(error.textForm(), "ErrorMisc \"recv: deadline passed\"");
  }
  EXPECT_LT(got.size(), ready.size());  // bytes were still there: refused at the deadline
  EXPECT_EQ(got, ready.substr(0, got.size()));
  ::close(ends[1]);
}

// ---- watching for bytes expected at once (setReadSpin)

std::chrono::nanoseconds threadCpuTime() {
  // Counts the processor time of the calling thread. A sleeping reader adds almost nothing while a
  // spinning one adds its whole spin, which is how the next test tells them apart.
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// A peer slower than the spin costs the reader one spin, not one per read:
// the lines come far apart, and each read after the first sleeps at once.
TEST(HttpStreamReadSpin, APeerSlowerThanTheSpinCostsOneSpin) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  auto stream = HttpStream::overSocket(ends[0], std::chrono::seconds(30));
  constexpr int kLines = 8;
  std::thread slow([&] {
    for (int i = 0; i < kLines; ++i) {
      // The gap of 60 ms is three times the spin of 20 ms, so a spin normally runs out before the
      // line comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      ::send(ends[1], "line\n", 5, MSG_NOSIGNAL);
    }
  });
  stream->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  stream->setReadSpin(std::chrono::milliseconds(20));
  const auto before = threadCpuTime();
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(stream->readLine(), "line\n");
  const auto used = threadCpuTime() - before;
  slow.join();
  ::close(ends[1]);
  // Spinning before every read would use 8 x 20 ms.
  EXPECT_LT(used, std::chrono::milliseconds(80));  // not a speed target: the spins are counted
}

// Bytes that come while the reader watches are read, and the deadline still
// ends a watch that finds none (long before the spin would end).
TEST(HttpStreamReadSpin, BytesDuringTheSpinAreReadAndTheDeadlineEndsIt) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  auto stream = HttpStream::overSocket(ends[0], std::chrono::seconds(30));
  stream->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // The spin far outlasts the 2 ms before the bytes come, so the reader is normally still spinning
  // when they arrive.
  stream->setReadSpin(std::chrono::seconds(20));
  std::thread soon([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::send(ends[1], "first\n", 6, MSG_NOSIGNAL);
  });
  EXPECT_EQ(stream->readLine(), "first\n");
  soon.join();
  stream->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  try {
    stream->readLine();
    ADD_FAILURE() << "a read with nothing to read passed its deadline";
  } catch (const StreamError& error) {
    EXPECT_EQ(error.textForm(), "ErrorMisc \"recv: deadline passed\"");
  }
  // Ten seconds is half the spin, so staying below it shows that the deadline ended the wait and
  // not the end of the spin.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::close(ends[1]);
}

// Lifting the deadline again lets a later read wait as long as it needs.
TEST(HttpStreamDeadline, LiftedDeadlineNoLongerApplies) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  auto stream = HttpStream::overSocket(ends[0], std::chrono::seconds(5));
  // The expired deadline is set first on purpose: if lifting it had no effect, the read below
  // would fail at once.
  stream->setReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  stream->setReadDeadline(std::nullopt);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::send(ends[1], "line\n", 5, MSG_NOSIGNAL);
  });
  EXPECT_EQ(stream->readLine(), "line\n");
  late.join();
  ::close(ends[1]);
}

// Two pieces written together reach the peer whole and in order, also when
// the socket takes them in many partial writes, and when either is empty.
TEST(HttpStreamWrite, TwoPiecesArriveWholeAndInOrder) {
  const std::string big(3 << 20, 'b');  // far more than a socket buffer holds
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 \r\n\r\n", "<html>page</html>"}, {"head", big}, {big, "tail"}, {"", "only the second"},
      {"only the first", ""}};
  for (const auto& [first, second] : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::string received;
    // The peer must read while the stream writes, since three megabytes do not fit in the socket
    // buffers and the write would stall.
    std::thread reader([&] {
      char buffer[65536];
      for (;;) {
        ssize_t got = ::recv(ends[1], buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
      }
    });
    {
      auto stream = HttpStream::overSocket(ends[0], std::chrono::seconds(5));
      stream->write(first, second);
      // Closing gives the reader its end of stream. Without it recv would keep waiting and the
      // join below would hang.
      stream->close();
    }
    reader.join();
    ::close(ends[1]);
    EXPECT_EQ(received.size(), first.size() + second.size()) << first.size() << " + " << second.size();
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
    // text.
    EXPECT_TRUE(received == first + second) << first.size() << " + " << second.size();
  }
}

}  // namespace
}  // namespace tamblor
