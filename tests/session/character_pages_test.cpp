/*
 * Checks how values are read out of the side pane and the character sheet, how those pages are
 * fetched, and how a player name becomes an id. The reader tests build small HTML strings and pass
 * them straight to CharpaneInfo or CharsheetInfo, while the CharacterPages tests put canned
 * answers into a StubContext and mostly look at its recorded fetches too. Readers are built from
 * incomplete markup without an error, and the UserError comes from the accessor whose value is
 * missing.
 */
#include "session/character_pages.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/util.h"
#include "stub_context.h"

namespace tamblor {
namespace {

using testing::StubContext;

// The counters in this pane are fixed points for the tests below, which expect 12345, 1000 and 40
// back. The name links go after the script and may be empty, which gives a pane whose numbers read
// but whose name does not.
std::string pane(const std::string& nameLinks, const std::string& turnsplayed = "12,345") {
  return "<html><script>var turnsplayed = " + turnsplayed +
         ";\nvar turnsthisrun = 1,000;\nvar rollover = 40;\nvar pwdhash = \"0123456789abcdef\";</script>" +
         nameLinks + "</html>";
}

const std::string kPlainLink = "<a class=nounder target=mainpane href=\"charsheet.php\">Plain Hero</a>";
// The plain name pattern cannot match this link, because it wants name text directly after the
// opening tag and finds the bold tag there. The two links therefore exercise separate patterns.
const std::string kBoldLink = "<a target=mainpane href=\"charsheet.php\"><b>Bold Hero</b></a>";

TEST(CharacterPane, ReadsNumbersWithCommas) {
  CharpaneInfo info(pane(kPlainLink));
  EXPECT_EQ(info.turnsplayed(), 12345);
  EXPECT_EQ(info.turnsthisrun(), 1000);
  EXPECT_EQ(info.rollover(), 40);
}

TEST(CharacterPane, NameFromPlainOrBoldLink) {
  struct Case {
    std::string links;
    std::string name;
  };
  // The third case puts the bold link last, behind two plain ones. It still wins, so a bold match
  // takes precedence over plain links whatever comes first.
  for (const auto& c : std::vector<Case>{{kPlainLink, "Plain Hero"},
                                         {kBoldLink, "Bold Hero"},
                                         {kPlainLink + kPlainLink + kBoldLink, "Bold Hero"}}) {
    EXPECT_EQ(CharpaneInfo(pane(c.links)).charName(), c.name) << c.links;
  }
}

TEST(CharacterPane, MissingNameFailsOnlyItsOwnField) {
  CharpaneInfo info(pane(""));
  try {
    (void)info.charName();
    // FAIL leaves the test function at once, so the checks after the try block do not run when no
    // exception comes.
    FAIL() << "no name link";
  } catch (const UserError& error) {
    // With neither kind of link present, the error names the bold pattern and not the plain one.
    EXPECT_EQ(error.message(), "getMatchStr error: " + kBoldNamePattern);
  }
  EXPECT_EQ(info.turnsplayed(), 12345);
  EXPECT_EQ(info.turnsthisrun(), 1000);
  EXPECT_EQ(info.rollover(), 40);
}

TEST(CharacterPane, MissingNumberFailsWithItsPattern) {
  // There is no script here, so the numbers are missing while the name link is intact, the reverse
  // of the test above.
  CharpaneInfo info("<html>" + kPlainLink + "</html>");
  try {
    (void)info.turnsplayed();
    FAIL();
  } catch (const UserError& error) {
    EXPECT_EQ(error.message(), "getMatchStr error: var turnsplayed = ([0-9,]+);");
  }
  EXPECT_EQ(info.charName(), "Plain Hero");
}

TEST(CharacterPane, PatternsAreTheGameMarkup) {
  EXPECT_EQ(kPlainNamePattern, "<a [^>]*href=\"charsheet.php\">([^<]+)</a>");
  // Parentheses that belong to the page text are escaped, and so is the question mark in the
  // player link below. The bare pair captures the value; without the backslashes the words "this
  // run" would become a capture of their own and the real brackets would not match.
  EXPECT_EQ(kDaysThisRunPattern,
            "<tr><td align=right>Days Played \\(this run\\):</td><td><b>([0-9,]+)</b></td></tr>");
  EXPECT_EQ(kPlayerLinkPattern, "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">");
}

const std::string kAscRow = "<tr><td><a href=x>Ascensions:</a></td><td><b>12</b></td></tr>";
const std::string kAscRowComma = "<tr><td><a href=x>Ascensions:</a></td><td><b>1,204</b></td></tr>";
const std::string kTotalRow = "<tr><td align=right>Days Played (total):</td><td><b>2,000</b></td></tr>";
const std::string kThisRunRow = "<tr><td align=right>Days Played (this run):</td><td><b>7</b></td></tr>";
const std::string kPlayedRow = "<tr><td align=right>Days Played:</td><td><b>3</b></td></tr>";

TEST(CharacterSheet, AscensionNumber) {
  struct Case {
    std::string sheet;
    std::optional<std::int64_t> ascension;  // absent: reading fails
  };
  auto ascensionsRow = [](const std::string& count) {
    return "<tr><td><a href=x>Ascensions:</a></td><td><b>" + count + "</b></td></tr>";
  };
  // The result is the count in the row plus one: 12 gives 13 and 1,204 gives 1205. A sheet without
  // the row counts as the first ascension, but two such rows are refused even when they agree.
  for (const auto& c : std::vector<Case>{{"", 1},
                                         {kAscRow, 13},
                                         {kAscRowComma, 1205},
                                         {kAscRow + kAscRow, std::nullopt},
                                         // the last count whose run still has a number
                                         {ascensionsRow("9,223,372,036,854,775,806"), INT64_MAX},
                                         // beyond it: a clear failure, no overflow
                                         {ascensionsRow("9,223,372,036,854,775,807"), std::nullopt},
                                         {ascensionsRow("99999999999999999999999"), std::nullopt}}) {
    // The played row goes into each sheet so that the failing cases can also show the day being
    // read from the same object.
    CharsheetInfo info("<table>" + c.sheet + kPlayedRow + "</table>");
    if (c.ascension) {
      EXPECT_EQ(info.ascensionNumber(), *c.ascension) << c.sheet;
    } else {
      EXPECT_THROW((void)info.ascensionNumber(), UserError) << c.sheet;
      EXPECT_EQ(info.dayThisRun(), 3) << "the day still reads";
    }
  }
}

TEST(CharacterSheet, DayThisRunCases) {
  struct Case {
    std::string rows;
    std::optional<std::int64_t> day;
  };
  // Two layouts are accepted: a total row followed by a this-run row, which gives the 7 of this
  // run, or one plain played row, which gives 3. Half of the pair, both layouts together, a
  // repeated played row or no row at all must fail rather than yield a guess.
  for (const auto& c : std::vector<Case>{{kTotalRow + kThisRunRow, 7},
                                         {kPlayedRow, 3},
                                         {kThisRunRow, std::nullopt},
                                         {kTotalRow, std::nullopt},
                                         {kTotalRow + kThisRunRow + kPlayedRow, std::nullopt},
                                         {kPlayedRow + kPlayedRow, std::nullopt},
                                         {"", std::nullopt}}) {
    CharsheetInfo info("<table>" + kAscRow + c.rows + "</table>");
    if (c.day) {
      EXPECT_EQ(info.dayThisRun(), *c.day) << c.rows;
    } else {
      EXPECT_THROW((void)info.dayThisRun(), UserError) << c.rows;
    }
    EXPECT_EQ(info.ascensionNumber(), 13) << "the ascension still reads";
  }
}

TEST(CharacterPages, FetchThroughTheRawPageAccess) {
  StubContext stub;
  stub.page("/charpane.php", pane(kBoldLink));
  stub.page("/charsheet.php", kAscRow + kPlayedRow);
  EXPECT_EQ(getCharpaneInfo(stub.ref).charName(), "Bold Hero");
  EXPECT_EQ(getCharsheetInfo(stub.ref).dayThisRun(), 3);
  EXPECT_EQ(getPwdHash(stub.ref), "0123456789abcdef");
  // Three calls make three fetches, so the hash lookup loads the pane again although the first
  // call already had it. ASSERT ends the test on another count, because index 1 is read below.
  ASSERT_EQ(stub.fetches.size(), 3u);
  for (const auto& fetch : stub.fetches) EXPECT_EQ(fetch.operation, "raw");
  EXPECT_EQ(stub.fetches[1].address.path, "/charsheet.php");
}

TEST(CharacterPages, PaneOnTheLoginPageIsNotLoggedIn) {
  StubContext stub;
  stub.page("/charpane.php", testing::CannedPage{"login", StubContext::kServer + "/login.php"});
  EXPECT_THROW(getCharpaneInfo(stub.ref), NotLoggedInException);
}

TEST(CharacterPages, GetPwdPrefersTheLoadedState) {
  StubContext stub;
  stub.page("/charpane.php", pane(kPlainLink));

  stub.holder->set(StateSets{{}, {{"pwd", "fromstate"}}, {}, {}, {}});
  EXPECT_EQ(getPwd(stub.ref), "fromstate");
  EXPECT_TRUE(stub.fetches.empty());

  // A loaded state without a pwd entry is an error and does not lead to a fetch. The pane is asked
  // only in the last step, where no state is set at all.
  stub.holder->set(StateSets{});
  EXPECT_THROW(getPwd(stub.ref), UserError);
  EXPECT_TRUE(stub.fetches.empty());

  stub.holder->set(std::nullopt);
  EXPECT_EQ(getPwd(stub.ref), "0123456789abcdef");
  EXPECT_EQ(stub.fetchesOf("/charpane.php"), 1);
}

TEST(CharacterPages, PlayerLookupAddress) {
  EXPECT_EQ(playerLookupAddress("abc", "Some Player"), "/submitnewchat.php?pwd=abc&graf=/whois+Some+Player");
  // "#" must not cut the query; "&", "=", "+" and "%" must not change it.
  EXPECT_EQ(playerLookupAddress("abc", "a#b&c=d+e%f"), "/submitnewchat.php?pwd=abc&graf=/whois+a%23b%26c%3Dd%2Be%25f");
  // Decoding the built address must give back the exact name. The lone byte 0xE9 is not valid
  // UTF-8, so its return shows that the name is carried byte by byte.
  auto query = uriQueryParams(mkUri(playerLookupAddress("abc", "a#b&c=d+e%f \xe9")));
  ASSERT_TRUE(query);
  EXPECT_EQ(*query, (FormParams{{"pwd", "abc"}, {"graf", "/whois a#b&c=d+e%f \xe9"}}));
}

TEST(CharacterPages, PlayerIdFromASingleLink) {
  const std::string link = "<a target=mainpane href=\"showplayer.php?who=1234567\">";
  const std::string bigLink = "<a target=mainpane href=\"showplayer.php?who=123456789012345678901234567890\">";
  struct Case {
    std::string answer;
    std::optional<BigInt> id;
  };
  // An id comes back only for exactly one player link. No link and two links both give an empty
  // result without an exception, even though the two links name the same player.
  for (const auto& c : std::vector<Case>{{"<b>" + link + "Pal</a></b>", BigInt(1234567)},
                                         // beyond 64 bits, as the game writes it
                                         {bigLink + "Pal</a>", BigInt::fromDecimal("123456789012345678901234567890")},
                                         {"<b>no such player</b>", std::nullopt},
                                         {link + link, std::nullopt}}) {
    StubContext stub;
    // With pwd in the loaded state the lookup needs no pane, which is why a single fetch is
    // expected below.
    stub.holder->set(StateSets{{}, {{"pwd", "f00d"}}, {}, {}, {}});
    stub.page("/submitnewchat.php", c.answer);
    EXPECT_EQ(getPlayerId("Pal", stub.ref), c.id) << c.answer;
    ASSERT_EQ(stub.fetches.size(), 1u);
    EXPECT_EQ(stub.fetches[0].operation, "raw");
    EXPECT_EQ(stub.fetches[0].address.query, std::optional<std::string>("pwd=f00d&graf=/whois+Pal"));
  }
}

}  // namespace
}  // namespace tamblor
