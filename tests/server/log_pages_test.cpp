/*
 * Checks the log pages from the address to the finished HTML. The name test covers how a log name
 * is cut out of the address; the page tests run the handler on a temporary directory that
 * TAMBLOR_DIRECTORY points to. Their request carries callbacks that fail the test when called, so
 * a passing run also shows that the handler needs no form hash, no page from the game and no
 * loaded state.
 */
#include "server/log_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "support/console_capture.h"
#include "support/detailed_log_lines.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

TEST(RequestedLogName, TheTextAfterWhichUpToTheFirstPoint) {
  struct Case {
    std::string address;
    std::optional<std::string> name;
  };
  // The point is looked for before percent-decoding: "Mr%20Smith%2EJr-2" has none, so the name
  // keeps its decoded point, while "Bob-3.txt" is cut to "Bob-3". An empty name counts as no name,
  // and "which=" is matched as plain text, which is why "swhich=" works too.
  std::vector<Case> cases = {
      {"/custom-logs", std::nullopt},
      {"/custom-logs?", std::nullopt},
      {"/custom-logs?x=1", std::nullopt},
      {"/custom-logs?which=", std::nullopt},
      {"/custom-logs?which=.txt", std::nullopt},
      {"/custom-logs?which=Bob-3", "Bob-3"},
      {"/custom-logs?which=Bob-3.txt", "Bob-3"},
      // Everything up to the point belongs to the name, other parameters too.
      {"/custom-logs?which=Bob-3&x=1", "Bob-3&x=1"},
      {"/custom-logs?swhich=Bob-3", "Bob-3"},
      {"/custom-logs?which=A-1&which=B-2", "A-1&which=B-2"},
      {"/custom-logs?which=A-1.txt&which=B-2", std::nullopt},
      // The index writes names percent-encoded.
      {"/custom-logs?which=Mr%20Smith%2EJr-2", "Mr Smith.Jr-2"},
      {"/custom-logs?which=%2E%2E", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(requestedLogName(mkUri(c.address)), c.name) << c.address;
}

class LogsPageTest : public ::testing::Test {
 protected:
  LogsPageTest() : env_("TAMBLOR_DIRECTORY", dir_.path() + "/") {}

  // A route request whose form-hash check and page fetch fail the test.
  RouteRequest request(const std::string& address) {
    return RouteRequest{.requestUri = mkUri(address),
                        .parameters = std::nullopt,
                        .allParams = {},
                        .ref = ref_,
                        .stateReadable = true,
                        .checkPwdField =
                            [] {
                              ADD_FAILURE() << "the log pages need no pwd";
                              return false;
                            },
                        .fetchRequestedPage = []() -> PageTriple {
                          throw UserError("the log pages fetch nothing");
                        },
                        .loadState = [](Ref) -> StateSets { throw UserError("the log pages load no state"); }};
  }

  // Must stay declared before env_, whose initialiser uses the path; the variable is also given up
  // before the directory goes.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::ConsoleCapture console_;
  RefType ref_;
};

TEST_F(LogsPageTest, IndexAndLogPagesAreHtmlAnswersWithoutPwd) {
  Response index = handleLogsPage(request("/custom-logs"));
  EXPECT_EQ(index.codeNumber(), 200);
  EXPECT_EQ(index.body, "<html><table>\n</table></html>");
  EXPECT_NE(index.body.find("</table>"), std::string::npos);

  testing::writeFileText(dir_.file("logs/detailed/Mr Smith-2-detailed.txt"),
                         testing::detailedLog({testing::pageAt(1, "/main.php"), testing::pageAt(2, "/main.php")}));
  Response listed = handleLogsPage(request("/custom-logs"));
  EXPECT_NE(listed.body.find("<a href=\"custom-logs?which=Mr%20Smith-2\">2</a>"), std::string::npos) << listed.body;
  // Following the link shows the log.
  Response page = handleLogsPage(request("/custom-logs?which=Mr%20Smith-2"));
  // Two logged pages make one line, and it carries the turn of the later one.
  EXPECT_EQ(page.body, "<html><pre>[2] /main.php ???    Nothing -- ???" "</pre></html>");
}

TEST_F(LogsPageTest, UnsafeOrUnknownNamesFailWithoutReadingOutside) {
  std::filesystem::create_directories(dir_.file("logs/detailed"));
  // "../secret" plus the suffix "-detailed.txt" would lead exactly to this file, so for that
  // address the exception cannot come from a missing file.
  testing::writeFileText(dir_.file("logs/secret-detailed.txt"), testing::detailedLog({testing::pageAt(1, "/main.php")}));
  for (std::string address : {"/custom-logs?which=%2E%2E%2Fsecret", "/custom-logs?which=%2E%2E",
                              "/custom-logs?which=Nobody-1", "/custom-logs?which=%00"}) {
    EXPECT_THROW(handleLogsPage(request(address)), UserError) << address;
  }
}

}  // namespace
}  // namespace tamblor
