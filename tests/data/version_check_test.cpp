/*
 * Checks the program's own version text, the filter that turns a downloaded text into a version or
 * "?", and the download that feeds this filter. The download tests run against local fake servers,
 * reached through an environment variable or through hosts passed in directly.
 */
#include "data/version_check.h"

#include <gtest/gtest.h>

#include "foundation/util.h"
#include "support/console_capture.h"
#include "support/fake_data_host.h"
#include "support/fake_game_server.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::FakeAnswer;

// The literal has to follow any change of the program's version.
TEST(CurrentVersion, IsTheLetterVAndTheVersionNumber) { EXPECT_EQ(currentVersionAction(), "v2.24-testing"); }

TEST(ValidateLatestVersion, AcceptedFormOrQuestionMark) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // One letter and 99 digits make 100 characters, the longest accepted text; one more digit gives
  // "?".
  const std::string hundred = "v" + std::string(99, '1');
  const std::vector<Case> cases = {
      {"v2.25\n", "v2.25"},
      {"v 2.25", "v2.25"},
      {"\r\n\tv2.25-testing \n", "v2.25-testing"},
      {"v2.\u00A025", "v2.25"},  // a no-break space inside
      {"\u3000v3\u2009", "v3"},  // ideographic and thin spaces
      {"vAbc.-9", "vAbc.-9"},
      {"2.25", "?"},
      {"V2.25", "?"},
      {"v", "?"},
      {"", "?"},
      {"v2_25", "?"},
      {"v2.25\u00E9", "?"},
      {"v2.25\x85", "?"},
      {std::string("v2\0", 3), "?"},
      {"<html>Not Found</html>", "?"},
      {hundred, hundred},
      {hundred + "1", "?"},
      {" " + hundred + " \n", hundred},  // the length counts after the spaces are gone
  };
  for (const auto& c : cases) EXPECT_EQ(validateLatestVersion(c.text), c.expected) << c.text;
}

TEST(LatestVersion, DownloadsOnEveryCallFromTheReleaseSite) {
  testing::FakeDataHost host;
  host.mirror().route("/tamblor/latest-version", FakeAnswer::ok("v2.30\n"));
  testing::ScopedEnv site("TAMBLOR_RELEASE_SITE", host.releaseSite());
  EXPECT_EQ(latestVersionAction(), "v2.30");
  // The changed answer shows that the first result is not reused. An error page does not raise:
  // the call gives "?" instead.
  host.mirror().route("/tamblor/latest-version", FakeAnswer::status(404, "Not Found", "<html>gone</html>"));
  EXPECT_EQ(latestVersionAction(), "?");
  auto requests = host.mirror().requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.target, "/tamblor/latest-version");
    EXPECT_EQ(request.header("User-Agent"), versionString);
    EXPECT_FALSE(request.header("Cookie"));
  }
}

TEST(LatestVersion, AFailedDownloadRaises) {
  testing::ConsoleCapture console;
  testing::FakeGameServer site;
  site.refuseConnections(true);
  // Unlike the 404 above, a connection that yields no answer must raise, so callers have to handle
  // both outcomes.
  EXPECT_ANY_THROW(latestVersionAction(DataHosts{site.baseAddress(), "", "", ""}, downloadText));
  site.refuseConnections(false);
  site.route("/tamblor/latest-version", FakeAnswer::closeWithout());
  EXPECT_ANY_THROW(latestVersionAction(DataHosts{site.baseAddress(), "", "", ""}, downloadText));
}

}  // namespace
}  // namespace tamblor
