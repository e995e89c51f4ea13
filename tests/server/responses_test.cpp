// The response builders (exact bytes on the wire, header order) and the page
// notices.
#include "server/responses.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/http/message.h"
#include "foundation/uri.h"

namespace tamblor {
namespace {

// What respondHTTP writes for the response.
std::string wireText(const Response& response) {
  // Shared with the stream, which appends to it; the input side is empty because a response is
  // only written here.
  auto written = std::make_shared<std::string>();
  auto stream = HttpStream::overText("", written);
  respondHTTP(*stream, response);
  return *written;
}

// The address handed to the builders. It does not show up in the bytes sent: the redirect's
// Location comes from its header list.
const Uri kPage = mkUri("/main.php");

// The status line ends in a space because the reason phrase is empty. No length header is sent.
TEST(ResponseBuilders, HtmlResponseWithoutExtraHeaders) {
  EXPECT_EQ(wireText(makeHtmlResponse("<p>hi</p>", kPage, {})),
            "HTTP/1.1 200 \r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Cache-Control: no-cache\r\n"
            "\r\n"
            "<p>hi</p>");
}

// A header given by the caller does not replace the fixed one of the same name: both Content-Type
// lines go out, the caller's first.
TEST(ResponseBuilders, HtmlResponseKeepsDuplicatesAndPutsExtrasFirst) {
  Response response = makeHtmlResponse("x", kPage, {{"Content-Type", "text/css"}, {"X-Custom-Name", "v 1"}});
  EXPECT_EQ(wireText(response),
            "HTTP/1.1 200 \r\n"
            "Content-Type: text/css\r\n"
            "X-Custom-Name: v 1\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Cache-Control: no-cache\r\n"
            "\r\n"
            "x");
}

TEST(ResponseBuilders, RedirectSendsLocationAndCookieBeforeTheFixedHeaders) {
  Response response =
      makeRedirectResponse("", kPage, {{"Location", "/main.php"}, {"Set-Cookie", "PHPSESSID=abc; path=/"}});
  EXPECT_EQ(response.codeNumber(), 302);
  EXPECT_EQ(wireText(response),
            "HTTP/1.1 302 \r\n"
            "Location: /main.php\r\n"
            "Set-Cookie: PHPSESSID=abc; path=/\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Cache-Control: no-cache\r\n"
            "\r\n");
}

// Unlike the HTML builder, this one adds neither content type nor cache rule. An empty body leaves
// just the blank line that ends the headers.
TEST(ResponseBuilders, PlainResponseAddsNoHeader) {
  EXPECT_EQ(wireText(makePlainResponse("chat text", kPage, {})), "HTTP/1.1 200 \r\n\r\nchat text");
  EXPECT_EQ(wireText(makePlainResponse("", kPage, {{"Content-Type", "image/x-icon"}})),
            "HTTP/1.1 200 \r\nContent-Type: image/x-icon\r\n\r\n");
}

TEST(ResponseBuilders, FixedAnswersOfTheConnectionThread) {
  EXPECT_EQ(wireText(loadingDataResponse()),
            "HTTP/1.1 503 \r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Cache-Control: no-cache\r\n"
            "\r\n"
            "Error: Tamblor is still loading data files. Try again in a minute.");
  EXPECT_EQ(wireText(handlerErrorResponse("user error (boom)")),
            "HTTP/1.1 500 \r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Cache-Control: no-cache\r\n"
            "\r\n"
            "Error:\n\nuser error (boom)");
  // Only the status and the mention of localhost are checked, so the rest of the wording can
  // change freely.
  Response refused = foreignHostResponse();
  EXPECT_EQ(refused.codeNumber(), 403);
  EXPECT_NE(refused.body.find("localhost"), std::string::npos);
}

// ---- page notices

const std::string kMarker = "<div style='overflow: auto'><center><table";
// The wide box, used when the notice goes inside the page in front of a marker.
const std::string kBigBox = "<center><table width=95%><tr><td><pre style=\"color: red\">MSG</pre></td></tr></table></center><br>";
// The bare box, put in front of the whole page when no marker qualifies.
const std::string kSmallBox = "<pre style=\"color: red\">MSG</pre>";

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct NoticeCase {
  const char* name;
  std::string page;
  std::string expected;
};

class PageNotice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(PageNotice, PutsTheBoxInItsPlace) {
  EXPECT_EQ(addErrorMessage("MSG", GetParam().page), GetParam().expected);
}

// A marker qualifies if text stands before it and at least one character lies between it and a
// later closing body and html tag. The box goes before the last marker that qualifies. With two
// markers, the second wins if an end follows it; otherwise the box goes before the first. A marker
// at the very start, one directly followed by the end, or a page without an end gets the small box
// in front, and an empty page becomes the box alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageNotice,
    ::testing::Values(
        NoticeCase{"OneMarker", "<html><body>top" + kMarker + ">cell</table></body></html>",
                   "<html><body>top" + kBigBox + kMarker + ">cell</table></body></html>"},
        NoticeCase{"MarkerTwiceGoesBeforeTheSecond",
                   "<html>a" + kMarker + ">1</body></html>b" + kMarker + ">2</body></html>",
                   "<html>a" + kMarker + ">1</body></html>b" + kBigBox + kMarker + ">2</body></html>"},
        NoticeCase{"SecondMarkerWithoutEndGoesBeforeTheFirst",
                   "<html>a" + kMarker + ">1</body></html>b" + kMarker + ">2",
                   "<html>a" + kBigBox + kMarker + ">1</body></html>b" + kMarker + ">2"},
        NoticeCase{"TextAfterTheEndIsKept", "x" + kMarker + "y</body></html>\n\n",
                   "x" + kBigBox + kMarker + "y</body></html>\n\n"},
        NoticeCase{"LineFeedsInThePage", "a\nb" + kMarker + "\n</body></html>",
                   "a\nb" + kBigBox + kMarker + "\n</body></html>"},
        NoticeCase{"MarkerAtTheVeryStart", kMarker + ">cell</body></html>", kSmallBox + kMarker + ">cell</body></html>"},
        NoticeCase{"NothingBetweenMarkerAndEnd", "a" + kMarker + "</body></html>",
                   kSmallBox + "a" + kMarker + "</body></html>"},
        NoticeCase{"FragmentWithoutEnd", "a" + kMarker + ">cell", kSmallBox + "a" + kMarker + ">cell"},
        NoticeCase{"NoMarker", "<html><body>plain</body></html>", kSmallBox + "<html><body>plain</body></html>"},
        NoticeCase{"EmptyPage", "", kSmallBox}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageNoticeMessage, MarkupAndLineFeedsGoInUnchanged) {
  // The message is inserted as markup, without escaping, so callers must escape text that is not
  // meant as HTML. The page "text" has no marker, so the small box goes in front, here in the
  // colour given.
  std::string page = addPageMessage("blue", "a <b>bold</b> word\nsecond line", "text");
  EXPECT_EQ(page, "<pre style=\"color: blue\">a <b>bold</b> word\nsecond line</pre>text");
}

}  // namespace
}  // namespace tamblor
