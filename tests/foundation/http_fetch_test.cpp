/*
 * Runs the page fetchers against fake servers on the local machine and checks redirects, cookies,
 * returned headers, console lines and failures. fetchPageSingle gives its result directly, while
 * fetchPagePipe sends its request over a shared upstream channel and returns a wait that yields
 * the page or raises the failure. A second server plays a foreign host. Besides the result, the
 * tests read the requests the servers recorded, which show the cookie and the connection used for
 * each hop.
 */
#include "foundation/http/fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/http/upstream_connection.h"
#include "foundation/util.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/upstream_doubles.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::RecordedRequest;

// Answers targets that have no route. The body names the target, so a result's body tells which
// page a chain of redirects ended on.
FakeAnswer echo(const RecordedRequest& request) { return FakeAnswer::ok("page " + request.target); }

// The channel is declared after the servers and the connector, so the fixture lets go of it before
// they are destroyed.
class HttpFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.fallback(echo);
    other.fallback(echo);
  }

  // Addresses such as "/main.php" are resolved against serverUri. Passing nullopt as the cookie
  // makes a request without a Cookie header.
  FetchConnection connection(std::optional<std::string> cookie = std::string("PHPSESSID=sess1")) {
    FetchConnection c;
    c.cookie = std::move(cookie);
    c.userAgent = "test-agent";
    c.serverUri = mkUri(server.baseAddress());
    return c;
  }

  // The channel is started at the first call and reused afterwards, so several fetches in one test
  // share it. Tests that use only fetchPageSingle never start one.
  FetchConnection pipeConnection(std::optional<std::string> cookie = std::string("PHPSESSID=sess1")) {
    FetchConnection c = connection(std::move(cookie));
    // Short read timeouts: a fault shows as a failure within seconds.
    if (!channel) channel = UpstreamConnection::start(server.baseAddress(), {nullptr, connector.function()});
    c.upstream = channel;
    return c;
  }

  std::vector<RecordedRequest> requestsTo(const FakeGameServer& s) const { return s.requests(); }

  FakeGameServer server;
  FakeGameServer other;  // another host (another port of 127.0.0.1)
  testing::TestConnector connector;
  UpstreamConnectionPtr channel;
  ConsoleCapture console;
};

TEST_F(HttpFetchTest, SingleRedirectCarriesTheNewCookie) {
  server.route("/login.php",
               FakeAnswer::redirect("/main.php").withHeader("Set-Cookie", "PHPSESSID=fresh42; path=/"));
  // The form makes the first request a POST; the redirect is followed with a GET. That GET sends
  // only "PHPSESSID=fresh42", without the "path" attribute.
  FetchResult result = fetchPageSingle(mkUri("/login.php"), FormParams{{"loginname", "x"}}, connection(std::nullopt));
  EXPECT_EQ(result.body, "page /main.php");
  EXPECT_EQ(result.finalUri.toString(), server.baseAddress() + "main.php");
  ASSERT_FALSE(result.headers.empty());
  // The redirect's Set-Cookie is put in front of the final page's headers, so the caller still
  // learns the new cookie although it came with an earlier answer.
  EXPECT_EQ(result.headers[0], (std::pair<std::string, std::string>{"Set-Cookie", "PHPSESSID=fresh42; path=/"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/main.php");
  EXPECT_EQ(seen[1].header("Cookie"), "PHPSESSID=fresh42");
  // The console names the cookie but never shows its value.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"set-cookie_single: PHPSESSID=..."});
}

TEST_F(HttpFetchTest, NoRedirectReturnsTheRedirectAsItIs) {
  server.route("/go.php", FakeAnswer::redirect("/main.php").withHeader("X-A", "1"));
  // The last argument turns off following: the redirect's own headers come back in the order
  // received, and the server sees one request.
  FetchResult result = fetchPageSingle(mkUri("/go.php"), std::nullopt, connection(), true);
  EXPECT_EQ(result.body, "");
  EXPECT_EQ(result.finalUri.toString(), server.baseAddress() + "go.php");
  HeaderPairs expected = {{"Location", "/main.php"}, {"X-A", "1"}, {"Content-Length", "0"}};
  EXPECT_EQ(result.headers, expected);
  EXPECT_EQ(server.requestCount(), 1u);
}

// A blank isn't allowed in a URI reference, so the first parse fails and prints the console line.
// The blank then becomes "+", not "%20", and the redirect is followed.
TEST_F(HttpFetchTest, LocationWithABlankIsRepaired) {
  server.route("/go.php", FakeAnswer::redirect("/some page.php"));
  FetchResult result = fetchPageSingle(mkUri("/go.php"), std::nullopt, connection());
  EXPECT_EQ(result.body, "page /some+page.php");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"parseuriref fail: \"/some page.php\""});
}

// Status 304 is treated like a redirect here: without a Location it raises a UserError, just as
// 302 does. Both fetchers follow this rule.
TEST_F(HttpFetchTest, RedirectWithoutLocationFails) {
  server.route("/nm.php", FakeAnswer::status(304, "Not Modified"));
  EXPECT_THROW(fetchPageSingle(mkUri("/nm.php"), std::nullopt, connection()), UserError);
  server.route("/nm2.php", FakeAnswer::status(302, "Found"));
  EXPECT_THROW(fetchPagePipe(mkUri("/nm2.php"), std::nullopt, pipeConnection())(), UserError);
}

TEST_F(HttpFetchTest, OnlyTheFirstSetCookieBecomesTheCookie) {
  server.route("/go.php", FakeAnswer::redirect("/main.php")
                              .withHeader("Set-Cookie", "first=1; path=/")
                              .withHeader("Set-Cookie", "second=2"));
  FetchResult result = fetchPageSingle(mkUri("/go.php"), std::nullopt, connection());
  // Index 1 is the request after the redirect. Just the first cookie is sent on, yet both
  // Set-Cookie headers are returned, in their order.
  EXPECT_EQ(server.requests().at(1).header("Cookie"), "first=1");
  ASSERT_GE(result.headers.size(), 2u);
  EXPECT_EQ(result.headers[0].second, "first=1; path=/");
  EXPECT_EQ(result.headers[1].second, "second=2");
}

// The page redirects to itself. The answer to request 21 would need a 21st redirect, so the fetch
// fails without sending request 22.
TEST_F(HttpFetchTest, RedirectLoopsStopAfterTwentyRedirects) {
  server.route("/loop.php", FakeAnswer::redirect("/loop.php"));
  try {
    fetchPageSingle(mkUri("/loop.php"), std::nullopt, connection());
    FAIL() << "a redirect loop must fail";
  } catch (const UserError& error) {
    EXPECT_NE(error.message().find("more than 20 redirects"), std::string::npos) << error.message();
  }
  EXPECT_EQ(server.requestCount(), 21u);  // the first request and twenty redirects
  // The count starts again from zero, so the pipe's 21 requests are measured on their own.
  server.clearRequests();
  EXPECT_THROW(fetchPagePipe(mkUri("/loop.php"), std::nullopt, pipeConnection())(), UserError);
  EXPECT_EQ(server.requestCount(), 21u);
}

// Pages 0 to 19 redirect, and /hop20.php has no route, so the fallback answers it. That is exactly
// twenty redirects, the largest chain allowed.
TEST_F(HttpFetchTest, TwentyRedirectsAreStillFollowed) {
  for (int i = 0; i < 20; ++i) {
    server.route("/hop" + std::to_string(i) + ".php", FakeAnswer::redirect("/hop" + std::to_string(i + 1) + ".php"));
  }
  EXPECT_EQ(fetchPageSingle(mkUri("/hop0.php"), std::nullopt, connection()).body, "page /hop20.php");
}

// The servers differ only in their port, and that is enough to drop the cookie.
TEST_F(HttpFetchTest, CookieNeverGoesToAnotherHost) {
  server.route("/away.php", FakeAnswer::redirect(other.baseAddress() + "landing.php"));
  FetchResult result = fetchPageSingle(mkUri("/away.php"), std::nullopt, connection());
  EXPECT_EQ(result.body, "page /landing.php");
  ASSERT_EQ(other.requestCount(), 1u);
  EXPECT_EQ(other.requests()[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(server.requests()[0].header("Cookie"), "PHPSESSID=sess1");
}

TEST_F(HttpFetchTest, PipeRedirectOnThePipeWithHeadersInFront) {
  server.route("/act.php", FakeAnswer::redirect("/main.php").withHeader("Set-Cookie", "PHPSESSID=new9; path=/"));
  FetchWait wait = fetchPagePipe(mkUri("/act.php"), FormParams{{"a", "1"}}, pipeConnection());
  FetchResult result = wait();
  EXPECT_EQ(result.body, "page /main.php");
  EXPECT_EQ(result.finalUri.toString(), server.baseAddress() + "main.php");
  ASSERT_GE(result.headers.size(), 2u);
  // The pipe puts all of the redirect's headers in front, Location included. fetchPageSingle
  // returned Set-Cookie first for a redirect that also had a Location.
  EXPECT_EQ(result.headers[0], (std::pair<std::string, std::string>{"Location", "/main.php"}));
  EXPECT_EQ(result.headers[1], (std::pair<std::string, std::string>{"Set-Cookie", "PHPSESSID=new9; path=/"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "a=1");
  EXPECT_EQ(seen[0].header("Cookie"), "PHPSESSID=sess1");
  EXPECT_EQ(seen[1].header("Cookie"), "PHPSESSID=new9");
  EXPECT_EQ(seen[0].connection, seen[1].connection);  // both on the pipe
  EXPECT_EQ(console.lines(), std::vector<std::string>{"set-cookie_pipe: PHPSESSID=..."});
}

// An absolute Location leaves the pipe even when it names the same server. The cookie still goes
// along, because the origin is unchanged. "page /main.php" is 14 bytes long, which is the
// Content-Length expected below.
TEST_F(HttpFetchTest, PipeAbsoluteRedirectGoesOnAFreshConnection) {
  server.route("/act.php", FakeAnswer::redirect(server.baseAddress() + "main.php"));
  FetchResult result = fetchPagePipe(mkUri("/act.php"), std::nullopt, pipeConnection())();
  EXPECT_EQ(result.body, "page /main.php");
  // Returned as fetched: this answer's headers are not added.
  EXPECT_EQ(result.headers, (HeaderPairs{{"Content-Length", "14"}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].header("Cookie"), "PHPSESSID=sess1");
}

// Another host can be reached by a redirect, by a "//host" reference or by an absolute address.
// Each must bypass the game channel and go without the cookie. The three requests at the other
// server are landing, net and abs.
TEST_F(HttpFetchTest, PipeNeverCarriesAnotherHostOrItsCookie) {
  server.route("/away.php", FakeAnswer::redirect(other.baseAddress() + "landing.php"));
  EXPECT_EQ(fetchPagePipe(mkUri("/away.php"), std::nullopt, pipeConnection())().body, "page /landing.php");
  // A network-path reference resolves to the other host too.
  std::string otherAuthority = "//127.0.0.1:" + std::to_string(other.port()) + "/net.php";
  EXPECT_EQ(fetchPagePipe(mkUri(otherAuthority), std::nullopt, pipeConnection())().body, "page /net.php");
  EXPECT_EQ(fetchPagePipe(mkUri(other.baseAddress() + "abs.php"), std::nullopt, pipeConnection())().body,
            "page /abs.php");
  for (const auto& request : other.requests()) EXPECT_EQ(request.header("Cookie"), std::nullopt) << request.target;
  EXPECT_EQ(other.requestCount(), 3u);
  EXPECT_EQ(server.requestCount(), 1u);  // only /away.php went on the game pipe
}

// The server holds its answers until two requests are in, so a fetchPagePipe that waited for its
// own answer would never let the second one go out. Calling the waits in reverse shows that each
// one returns its own page.
TEST_F(HttpFetchTest, PipeQueuesBeforeWaiting) {
  server.holdAnswersUntil(2);
  auto c = pipeConnection();
  FetchWait first = fetchPagePipe(mkUri("/one.php"), std::nullopt, c);
  FetchWait second = fetchPagePipe(mkUri("/two.php"), std::nullopt, c);
  ASSERT_TRUE(server.waitForRequests(2));
  EXPECT_EQ(second().body, "page /two.php");
  EXPECT_EQ(first().body, "page /one.php");
}

TEST_F(HttpFetchTest, PipeFailureIsRaisedByTheWait) {
  server.route("/die.php", FakeAnswer::closeWithout());
  // This call stands outside the EXPECT_THROW, so an exception raised while queueing would fail
  // the test. The closed connection must surface only in wait().
  FetchWait wait = fetchPagePipe(mkUri("/die.php"), std::nullopt, pipeConnection());
  EXPECT_THROW(wait(), StreamError);
}

// The status isn't checked: a 404 gives its body like any other answer. Only an address is passed,
// so there is no session cookie to send.
TEST_F(HttpFetchTest, HttpGetSimpleSendsTheVersionAndReturnsAnyBody) {
  server.route("/missing.txt", FakeAnswer::status(404, "Not Found", "no such file"));
  EXPECT_EQ(httpGetSimple(mkUri(server.baseAddress() + "missing.txt")), "no such file");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), versionString);
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
}

// The error text quotes the address, so the value of "pwd" is replaced by "..." while "which=1"
// stays readable. The failure comes before anything is sent.
TEST_F(HttpFetchTest, UnresolvableAddressFailsWithoutShowingTheFormHash) {
  FetchConnection c = connection();
  c.serverUri = mkUri("relative/base");  // no scheme: nothing resolves against it
  try {
    fetchPageSingle(mkUri("/inv_use.php?pwd=0f3e9a&which=1"), std::nullopt, c);
    FAIL() << "a relative server address was accepted";
  } catch (const UserError& error) {
    EXPECT_EQ(error.message(), R"(cannot resolve "/inv_use.php?pwd=...&which=1" against "relative/base")");
  }
  EXPECT_TRUE(server.requests().empty());
}

// Scheme and host compare without regard to case, and a missing port equals the scheme's default,
// so "http" with and without ":80" match. Another scheme, port or host makes another origin.
TEST(HttpFetchOriginTest, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://Game.example/", "http://game.example/x.php", true},
      {"http://game.example/", "http://game.example:80/", true},
      {"http://game.example:8080/", "http://game.example/", false},
      {"https://game.example/", "http://game.example/", false},
      {"http://game.example/", "http://evil.example/", false},
      {"HTTP://game.example/", "http://game.example/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(mkUri(c.a), mkUri(c.b)), c.same) << c.a << " " << c.b;
  // An address without scheme and host has no origin and can't match one that does.
  EXPECT_FALSE(sameOrigin(mkUri("/relative"), mkUri("http://game.example/")));
}

}  // namespace
}  // namespace tamblor
