/*
 * Checks how game pages are fetched and how the address an answer finally came from is judged.
 * Most tests use a stub context that returns a canned page with a chosen final address and records
 * the kind of fetch, so no network is involved. The raw, direct and posting functions compare that
 * address with the requested path and throw on a difference, while the page text functions pass it
 * on unchecked. The login tests run against a small fake server, because there redirects, cookies
 * and headers must really travel.
 */
#include "session/game_pages.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "stub_context.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"

namespace tamblor {
namespace {

using testing::CannedPage;
using testing::ConsoleCapture;
using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::StubContext;

// What a fetch is expected to do: return the text, or throw one of the two exceptions.
enum class Outcome { Text, NotLoggedIn, Mismatch };

struct FinalCase {
  std::string path;
  std::string finalAddress;
  Outcome raw;   // getPageRaw and getPageApi
  Outcome post;  // postPageRaw
};

// Only the path is compared, so another query or another host still counts as the same page. The
// match is exact: a trailing slash or a capital letter makes a mismatch. Landing on login.php or
// maint.php means not logged in for the getting functions, but a post reports it as an ordinary
// mismatch.
const std::vector<FinalCase> kFinalCases = {
    {"/charpane.php", "http://game.test/charpane.php", Outcome::Text, Outcome::Text},
    {"/api.php?what=status", "http://game.test/api.php", Outcome::Text, Outcome::Text},
    {"/inv.php?which=1", "http://game.test/inv.php?which=2", Outcome::Text, Outcome::Text},
    {"/charpane.php", "http://other.test/charpane.php", Outcome::Text, Outcome::Text},
    {"/charpane.php", "http://game.test/main.php", Outcome::Mismatch, Outcome::Mismatch},
    {"/charpane.php", "http://game.test/login.php?notloggedin=1", Outcome::NotLoggedIn, Outcome::Mismatch},
    {"/charpane.php", "http://game.test/maint.php", Outcome::NotLoggedIn, Outcome::Mismatch},
    {"/charpane.php", "http://game.test/Login.php", Outcome::Mismatch, Outcome::Mismatch},
    {"/charpane.php", "http://game.test/charpane.php/", Outcome::Mismatch, Outcome::Mismatch},
};

// Takes the fetch as a callable and not as a result, so that an exception is thrown inside the
// EXPECT macro, where it can be caught.
template <typename Fetch>
void expectOutcome(Fetch&& fetch, Outcome outcome, const std::string& label) {
  switch (outcome) {
    case Outcome::Text:
      EXPECT_EQ(fetch(), "the page") << label;
      break;
    case Outcome::NotLoggedIn:
      EXPECT_THROW(fetch(), NotLoggedInException) << label;
      break;
    case Outcome::Mismatch:
      EXPECT_THROW(fetch(), UrlMismatchException) << label;
      break;
  }
}

TEST(GamePages, FinalAddressCheck) {
  ConsoleCapture console;
  for (const auto& c : kFinalCases) {
    StubContext stub;
    // Canned pages are stored by path alone, so the query is cut off before the page is
    // registered.
    stub.page(mkUri(c.path).path, CannedPage{"the page", c.finalAddress});
    std::string label = c.path + " -> " + c.finalAddress;
    expectOutcome([&] { return getPageRaw(stub.ref, c.path); }, c.raw, "raw " + label);
    expectOutcome([&] { return getPageApi(stub.ref, c.path); }, c.raw, "api " + label);
    expectOutcome([&] { return postPageRaw(stub.ref, c.path, {{"a", "1"}}); }, c.post, "post " + label);
    ASSERT_EQ(stub.fetches.size(), 3u);
    // The three functions use three different fetches of the context, in the order called above.
    EXPECT_EQ(stub.fetches[0].operation, "raw");
    EXPECT_EQ(stub.fetches[1].operation, "direct");
    EXPECT_EQ(stub.fetches[2].operation, "processed");
    // A get passes no parameters at all, which differs from a post with an empty list.
    EXPECT_EQ(stub.fetches[0].params, std::nullopt);
    EXPECT_EQ(stub.fetches[2].params, (OptFormParams{{{"a", "1"}}}));
    EXPECT_EQ(stub.fetches[0].address, mkUri(c.path));
  }
}

TEST(GamePages, MismatchReportsPathAndFinalAddress) {
  ConsoleCapture console;
  StubContext stub;
  stub.page("/charpane.php", CannedPage{"x", "http://game.test/main.php?a=1"});
  try {
    getPageRaw(stub.ref, "/charpane.php");
    FAIL();
  } catch (const UrlMismatchException& error) {
    EXPECT_EQ(error.requestedPath(), "/charpane.php");
    EXPECT_EQ(error.receivedUri(), mkUri("http://game.test/main.php?a=1"));
  }
  // The posted address has a query, yet the console line below shows just the paths of both
  // addresses. The line for a raw get shows the full final address.
  EXPECT_THROW(postPageRaw(stub.ref, "/charpane.php?x=1", {}), UrlMismatchException);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"got uri: http://game.test/main.php?a=1 when raw-getting /charpane.php",
                                      "got uri: /main.php when posting /charpane.php"}));
}

TEST(GamePages, NotLoggedInPrintsNothing) {
  ConsoleCapture console;
  StubContext stub;
  stub.page("/charpane.php", CannedPage{"x", "http://game.test/login.php"});
  EXPECT_THROW(getPageRaw(stub.ref, "/charpane.php"), NotLoggedInException);
  // Being logged out is an expected state and is reported by the exception alone, without the
  // console line a mismatch gets.
  EXPECT_TRUE(console.lines().empty());
}

TEST(GamePages, ConsoleLineMasksTheFormHash) {
  ConsoleCapture console;
  StubContext stub;
  // The hash stands in the requested and in the final address, so masking just one of them would
  // fail.
  stub.page("/submitnewchat.php", CannedPage{"x", "http://game.test/main.php?pwd=0123abcd"});
  try {
    getPageRaw(stub.ref, "/submitnewchat.php?pwd=0123abcd&graf=hi");
    FAIL();
  } catch (const UrlMismatchException& error) {
    // The exception text may end up in a log or on a page, so it must be masked like the console
    // line.
    EXPECT_EQ(std::string(error.what()).find("0123abcd"), std::string::npos) << error.what();
  }
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0].find("0123abcd"), std::string::npos) << console.lines()[0];
  // Only the value of pwd is replaced; graf=hi stays readable.
  EXPECT_EQ(console.lines()[0], "got uri: http://game.test/main.php?pwd=... when raw-getting /submitnewchat.php?pwd=...&graf=hi");
}

TEST(GamePages, ProcessedTextWrapsOnlyTheFailurePage) {
  StubContext stub;
  // The empty final address stands for no redirect: the result then carries the requested path on
  // the game's host, as checked below.
  stub.page("/fail.php", CannedPage{"<b>error</b>", "", ProcessedPage::Kind::Failure});
  stub.page("/ok.php", CannedPage{"<html>\r\nbytes\0</html>", "http://game.test/elsewhere.php",
                                  ProcessedPage::Kind::Success});
  PageResult failed = requestPageText(stub.ref, "/fail.php");
  EXPECT_EQ(failed.text, "<pre><b>error</b></pre>");
  EXPECT_EQ(failed.finalUri, mkUri("http://game.test/fail.php"));
  PageResult ok = postPageText(stub.ref, "/ok.php", {{"k", "v"}});
  // A successful page comes back as served, without the pre tags put around a failure.
  EXPECT_EQ(ok.text, stub.pages["/ok.php"].text);
  EXPECT_EQ(ok.finalUri, mkUri("http://game.test/elsewhere.php")) << "no address check";
  EXPECT_EQ(stub.fetches[0].params, std::nullopt);
  EXPECT_EQ(stub.fetches[1].params, (OptFormParams{{{"k", "v"}}}));
  // postPageRaw sees the wrapped failure text.
  EXPECT_EQ(postPageRaw(stub.ref, "/fail.php", {}), "<pre><b>error</b></pre>");
}

TEST(GamePages, PathThatIsNoUriReferenceFetchesNothing) {
  StubContext stub;
  // A space is not allowed in a URI, so the path is refused while it is parsed. The empty fetch
  // list below shows that nothing was sent before that.
  EXPECT_THROW(getPageRaw(stub.ref, "/a b.php"), UserError);
  EXPECT_THROW(requestPageText(stub.ref, "/a b.php"), UserError);
  EXPECT_TRUE(stub.fetches.empty());
}

TEST(LoginForward, PostsOnAFreshConnectionAndKeepsOnlyLocationAndCookies) {
  ConsoleCapture console;
  FakeGameServer server;
  // The login answers with a redirect, so two answers carry headers: this one and the welcome
  // page. Each sets a cookie and has one header that must not be passed on.
  server.route("/login.php", FakeAnswer::redirect("/main.php")
                                 .withHeader("Set-Cookie", "PHPSESSID=fresh1; path=/")
                                 .withHeader("X-Extra", "dropped"));
  server.route("/main.php", FakeAnswer::ok("<html>welcome</html>")
                                .withHeader("Set-Cookie", "appserver=www2; path=/")
                                .withHeader("Cache-Control", "no-cache"));
  ConnectionType connection;
  // A cookie from an earlier session. It must not go out with the login, which is checked on the
  // first recorded request.
  connection.cookie = "PHPSESSID=oldsession";
  connection.userAgent = "browser agent";
  connection.serverUri = mkUri(server.baseAddress());

  LoginForwardResult result =
      postLoginForward(mkUri("/login.php"), {{"loginname", "Hero"}, {"password", "secret"}}, connection);
  EXPECT_EQ(result.text, "<html>welcome</html>");
  EXPECT_EQ(result.finalUri.path, "/main.php");
  // The cookies of both answers are kept, in the order received. Taking just the last answer's
  // headers would lose PHPSESSID, which was set on the redirect, and with it the new session.
  EXPECT_EQ(result.headers, (HeaderPairs{{"Set-Cookie", "PHPSESSID=fresh1; path=/"},
                                         {"Set-Cookie", "appserver=www2; path=/"}}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt) << "the game starts a new session";
  EXPECT_EQ(requests[0].header("User-Agent"), std::optional<std::string>("browser agent"));
  EXPECT_EQ(requests[0].body, "loginname=Hero&password=secret");
  EXPECT_EQ(requests[1].path(), "/main.php");
  // The cookie from the redirect is already sent with the second request, as name and value
  // without its path attribute.
  EXPECT_EQ(requests[1].header("Cookie"), std::optional<std::string>("PHPSESSID=fresh1"));
  ASSERT_FALSE(console.lines().empty());
  EXPECT_EQ(console.lines()[0], "posting login!");
  // The posted password must not appear in anything printed during the login.
  EXPECT_EQ(console.text().find("secret"), std::string::npos);
}

TEST(LoginForward, AnswerWithoutThoseHeadersGivesAnEmptyList) {
  ConsoleCapture console;
  FakeGameServer server;
  // A refused login arrives as an ordinary page, so it is returned as text and not thrown. The
  // caller has to tell it from a success.
  server.route("/login.php", FakeAnswer::ok("bad password").withHeader("X-Other", "1"));
  ConnectionType connection;
  connection.userAgent = "agent";
  connection.serverUri = mkUri(server.baseAddress());
  LoginForwardResult result = postLoginForward(mkUri("/login.php"), {{"loginname", "Hero"}}, connection);
  EXPECT_EQ(result.text, "bad password");
  EXPECT_TRUE(result.headers.empty());
}

}  // namespace
}  // namespace tamblor
