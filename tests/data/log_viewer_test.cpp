/*
 * Checks the log viewer from the outside: text goes in, and the exact HTML, summary lines, console
 * lines or error messages are compared. Test pages are built as LoggedPage values and printed to
 * log text by detailedLine or detailedLog, so most cases go through the real line format. The text
 * then goes to parseLogEntry for one line, to renderLogLines for a whole log, or into a file in a
 * temporary directory that the page functions read. Parsing writes to the console, so tests that
 * parse keep a ConsoleCapture alive, and several also check what it caught.
 */
#include "data/log_viewer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/bzip2_stream.h"
#include "foundation/errors.h"
#include "support/console_capture.h"
#include "support/detailed_log_lines.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::detailedLine;
using testing::detailedLog;
using testing::LoggedPage;
using testing::pageAt;
using testing::TempDir;
using testing::writeFileText;

using Lines = std::vector<std::string>;

// These links have no leading slash while the requested address built below does. They still have
// to match, so the viewer must resolve a last adventure link before comparing it.
const std::string kSpooky = "adventure.php?snarfblat=15";
const std::string kHaunted = "adventure.php?snarfblat=16";

// Logs a visit to one zone together with the last adventure that the status reports at that
// moment. The zone and the link are separate arguments and are not checked against each other, so
// a caller wanting the name to be found must pass a link with the same zone number.
LoggedPage adventure(std::int64_t turns, const std::string& zone, const std::string& lastName,
                     const std::string& lastLink) {
  LoggedPage page;
  page.turns = turns;
  page.requested = "/adventure.php?snarfblat=" + zone;
  page.lastAdventureName = lastName;
  page.lastAdventureLink = lastLink;
  return page;
}

// ---------------------------------------------------------------- the index

class LogIndexTest : public ::testing::Test {
 protected:
  std::string directory() const { return dir_.path() + "/"; }
  // The files are empty, so whatever the index shows can come only from their names.
  void touch(const std::string& name) { writeFileText(dir_.file(name), ""); }
  TempDir dir_;
};

TEST_F(LogIndexTest, EmptyDirectoryGivesOnlyTheFrame) {
  EXPECT_EQ(renderLogIndex(directory()), "<html><table>\n</table></html>");
}

// The files are made with B first, so the expected order is not the order of creation. For A, 10
// comes before 2, which is how the file names compare as text and not ascending by number.
TEST_F(LogIndexTest, CharactersInOrderWithArchivesInSmallType) {
  touch("B-1-detailed.txt");
  touch("A-2-detailed.txt");
  touch("A-10-detailed.txt.bz2");
  // Not logs: other endings, no number, the archiver's temporary file, a
  // point that is not a point, a directory.
  touch("notes.txt");
  // Each of these names is one step away from a valid one. The X in place of the point would slip
  // through a pattern that lets a point match any character.
  touch("A-x-detailed.txt");
  touch("A-3-detailed.txt.bz2.tmp");
  touch("A-4-detailedXtxt");
  // The directory has a perfectly valid log name, so only a check of the entry's type can keep it
  // out.
  std::filesystem::create_directory(dir_.file("A-5-detailed.txt"));
  EXPECT_EQ(renderLogIndex(directory()),
            "<html><table>\n"
            "<tr><td>A</td><td><small><a href=\"custom-logs?which=A-10\">10</a></small>, "
            "<a href=\"custom-logs?which=A-2\">2</a></td></tr>\n"
            "<tr><td>B</td><td><a href=\"custom-logs?which=B-1\">1</a></td></tr>\n"
            "</table></html>");
}

// The name is split at the hyphen before the number, so Mr-X-7 is ascension 7 of Mr-X and not of
// Mr. Both links carry the same address; the small type alone tells the archive from the plain
// file.
TEST_F(LogIndexTest, PlainAndArchiveOfOneAscensionGiveTwoLinksAndNamesMayHoldHyphens) {
  touch("Mr-X-7-detailed.txt.bz2");
  touch("Mr-X-7-detailed.txt");
  EXPECT_EQ(renderLogIndex(directory()),
            "<html><table>\n"
            "<tr><td>Mr-X</td><td><a href=\"custom-logs?which=Mr-X-7\">7</a>, "
            "<small><a href=\"custom-logs?which=Mr-X-7\">7</a></small></td></tr>\n"
            "</table></html>");
}

// The same name is written in two ways: the cell turns < into &lt; and keeps the space and the
// point, while the link turns them into %3C, %20 and %2E. Using one form in both places would
// break either the text or the address.
TEST_F(LogIndexTest, NamesAreEscapedInTheCellAndEncodedInTheLink) {
  touch("<script>x y.z-1-detailed.txt");
  EXPECT_EQ(renderLogIndex(directory()),
            "<html><table>\n"
            "<tr><td>&lt;script&gt;x y.z</td><td><a href=\"custom-logs?which=%3Cscript%3Ex%20y%2Ez-1\">1</a>"
            "</td></tr>\n</table></html>");
}

TEST(LogNameQueryText, RoundTripsEveryName) {
  // The names hold characters with a meaning of their own in a query, such as + and %, and the
  // last one holds single bytes that are not valid UTF-8. The encoding therefore has to work byte
  // by byte and write a literal % as an escape too.
  for (std::string name : {"Bob-3", "Mr Smith-2", "J.R.-1", "a+b-4", "100%-5", "<\"'&>-6", "\xe9t\xe9-7"}) {
    std::string written = logNameQueryText(name);
    EXPECT_EQ(written.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_%"),
              std::string::npos)
        << written;
    EXPECT_EQ(logNameFromQueryText(written), name);
  }
}

// ---------------------------------------------------------------- one line

TEST(ParseLogEntry, ReadsTheFieldsAndPrintsTheLineSummary) {
  LoggedPage page = adventure(5, "15", "The Spooky Forest", kSpooky);
  page.parameters = FormParams{{"a", "1"}};
  ConsoleCapture console;
  auto entry = parseLogEntry(3, detailedLine(page));
  // The assertion stops the test here when there is no entry, because the lines below dereference
  // it.
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->turns, 5);
  EXPECT_EQ(entry->requestedUrl.toString(), "/adventure.php?snarfblat=15");
  // The outer parentheses are needed: the preprocessor would otherwise take the comma between the
  // braces as the start of another macro argument. The Lines value below has its commas inside a
  // string literal and does without them.
  EXPECT_EQ(entry->parameters, (OptFormParams{FormParams{{"a", "1"}}}));
  EXPECT_EQ(entry->retrievedUrl.toString(), "/adventure.php?snarfblat=15");
  EXPECT_EQ(entry->lastAdventure.name, "The Spooky Forest");
  EXPECT_EQ(entry->lastAdventure.link, kSpooky);
  EXPECT_EQ(console.lines(), Lines{"(3,Just 5,Just /adventure.php?snarfblat=15,Just 2011-05-06 07:08:09.25 +0200)"});
}

TEST(ParseLogEntry, TurnsMayBeATextHoldingAnInteger) {
  std::string status = R"({"status":{"turnsthisrun":"42","lastadv":{"name":"N","link":"main.php"}}})";
  // The status is quoted twice because the list holds texts and the status text is itself a
  // printed text. This line carries no time, which is why the console summary below ends in
  // Nothing.
  std::string line = "[(\"status\"," + quoteText(quoteText(status)) +
                     "),(\"requested url\",\"/main.php\"),(\"parameters\",\"Nothing\"),"
                     "(\"retrieved url\",\"/main.php\"),(\"page text\",\"\\\"x\\\"\")]";
  ConsoleCapture console;
  auto entry = parseLogEntry(1, line);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->turns, 42);
  EXPECT_EQ(console.lines(), Lines{"(1,Just 42,Just /main.php,Nothing)"});
}

TEST(ParseLogEntry, AFightPageAndMissingFieldsGiveNoEntry) {
  LoggedPage fight = pageAt(5, "/fight.php");
  fight.pageText = "no|in a fight";
  // Without a last adventure too: the fight line is skipped before that matters.
  fight.lastAdventureName.reset();
  ConsoleCapture console;
  EXPECT_FALSE(parseLogEntry(1, detailedLine(fight)));
  // The summary line is printed even though the fight gives no entry, so console lines and entries
  // do not match one to one.
  EXPECT_EQ(console.lines(), Lines{"(1,Just 5,Just /fight.php,Just 2011-05-06 07:08:09.25 +0200)"});

  // Fields that are missing or do not decode leave the line without an entry.
  std::string status = quoteText(quoteText(testing::statusWithTurns(5, "N", "main.php")));
  // In turn: no fields, only a status, a status that is not a printed text, parameters that are
  // not name and value pairs, no page text, and an address with a space. All of them return empty
  // and do not throw, unlike the broken status objects in the next test.
  for (const std::string& line : std::vector<std::string>{
           "[]",
           "[(\"status\"," + status + ")]",
           "[(\"status\",\"not a printed text\"),(\"requested url\",\"/main.php\"),(\"parameters\",\"Nothing\"),"
           "(\"retrieved url\",\"/main.php\"),(\"page text\",\"\\\"x\\\"\")]",
           "[(\"status\"," + status + "),(\"requested url\",\"/main.php\"),(\"parameters\",\"Just [1]\"),"
           "(\"retrieved url\",\"/main.php\"),(\"page text\",\"\\\"x\\\"\")]",
           "[(\"status\"," + status + "),(\"requested url\",\"/main.php\"),(\"parameters\",\"Nothing\"),"
           "(\"retrieved url\",\"/main.php\")]",
           "[(\"status\"," + status + "),(\"requested url\",\"a b\"),(\"parameters\",\"Nothing\"),"
           "(\"retrieved url\",\"/main.php\"),(\"page text\",\"\\\"x\\\"\")]",
       }) {
    EXPECT_FALSE(parseLogEntry(2, line)) << line;
  }
}

TEST(ParseLogEntry, BrokenLinesFailThePage) {
  // Builds a line whose other fields are good, so that a failure can come only from the status
  // under test.
  auto withStatus = [](const std::string& status) {
    return "[(\"status\"," + quoteText(quoteText(status)) + "),(\"requested url\",\"/main.php\")," +
           "(\"parameters\",\"Nothing\"),(\"retrieved url\",\"/main.php\"),(\"page text\",\"\\\"x\\\"\")]";
  };
  struct Case {
    std::string line;
    std::string error;
  };
  // A line that is not a list as a whole fails, and one trailing space is enough for that. A
  // status that decodes to text must also be a JSON object with a usable turn count and last
  // adventure; a link given as the number 7 is reported like a missing one.
  std::vector<Case> cases = {
      {"not a list", "not a printed list"},
      {"", "not a printed list"},
      {detailedLine(pageAt(1, "/main.php")) + " ", "not a printed list"},
      {withStatus("{nope"), "not a JSON object"},
      {withStatus("[]"), "not a JSON object"},
      {withStatus(R"({"other":1})"), "no \"status\""},
      {withStatus(R"({"status":{"name":"Bob"}})"), "no \"turnsthisrun\""},
      {withStatus(R"({"status":{"turnsthisrun":"many"}})"), "turnsthisrun"},
      {withStatus(R"({"status":{"turnsthisrun":5}})"), "no \"lastadv\""},
      {withStatus(R"({"status":{"turnsthisrun":5,"lastadv":{"name":"N"}}})"), "no \"lastadv\""},
      {withStatus(R"({"status":{"turnsthisrun":5,"lastadv":{"name":"N","link":7}}})"), "no \"lastadv\""},
  };
  ConsoleCapture console;
  for (const auto& c : cases) {
    try {
      parseLogEntry(4, c.line);
      // Without this a case that returns normally would pass unnoticed. It records the failure and
      // lets the remaining cases run.
      ADD_FAILURE() << "no failure for " << c.line;
    } catch (const UserError& error) {
      // The 4 is the line number passed in above, so this shows that the message names the line
      // the caller gave.
      EXPECT_NE(error.message().find("log line 4"), std::string::npos) << error.message();
      EXPECT_NE(error.message().find(c.error), std::string::npos) << error.message();
    }
  }
}

// ---------------------------------------------------------------- the summary

TEST(ZoneNumber, QueryFirstThenExtraSnarfblatBeforeAdv) {
  struct Case {
    std::string address;
    FormParams extra;
    std::optional<std::string> zone;
  };
  // A snarfblat in the query wins over one in the form, and either wins over adv, so adv=7 with a
  // form snarfblat of 9 gives 9. Leading digits are enough (12abc gives 12) and leading zeros go
  // (015 gives 15). A snarfblat that is present but unreadable ends the search: the empty one
  // gives nothing although adv is 4. The thirty-digit zone does not fit a 64-bit integer and must
  // come back whole.
  std::vector<Case> cases = {
      {"/adventure.php?snarfblat=15", {}, "15"},
      {"/adventure.php?adv=7&snarfblat=15", {}, "15"},
      {"/adventure.php?adv=7", {{"snarfblat", "9"}}, "9"},
      {"/adventure.php?snarfblat=3", {{"snarfblat", "9"}}, "3"},
      {"/adventure.php", {{"adv", "12abc"}}, "12"},
      {"/adventure.php?snarfblat=015", {}, "15"},
      {"/adventure.php?snarfblat=x1", {}, std::nullopt},
      {"/adventure.php?snarfblat=", {{"adv", "4"}}, std::nullopt},
      {"/adventure.php", {}, std::nullopt},
      {"/adventure.php?snarfblat=123456789012345678901234567890", {}, "123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    auto zone = zoneNumber(mkUri(c.address), c.extra);
    // Once both sides agree on having a value, reading the expected zone below is valid whenever
    // the found one is set.
    ASSERT_EQ(zone.has_value(), c.zone.has_value()) << c.address;
    if (zone) {
      EXPECT_EQ(zone->toString(), *c.zone) << c.address;
    }
  }
}

TEST(ClassifyAction, AdventureZonesMainAndEverythingElse) {
  // Two main-page entries are listed, the one with a query first. For /main.php the answer is Main
  // One, so the first entry with that path wins, even over a later entry whose address is equal in
  // full.
  LastAdventureList last = {{mkUri("/adventure.php?snarfblat=15"), "The Spooky Forest"},
                            {mkUri("/main.php?x=1"), "Main One"},
                            {mkUri("/main.php"), "Main Two"}};
  EXPECT_EQ(classifyAction(last, mkUri("/adventure.php?snarfblat=15"), std::nullopt),
            (ActionClass{true, "The Spooky Forest"}));
  // The zone given only as a form parameter.
  EXPECT_EQ(classifyAction(last, mkUri("/adventure.php"), FormParams{{"snarfblat", "15"}}),
            (ActionClass{true, "The Spooky Forest"}));
  EXPECT_EQ(classifyAction(last, mkUri("/main.php"), std::nullopt), (ActionClass{true, "Main One"}));
  EXPECT_EQ(classifyAction(last, mkUri("/adventure.php?snarfblat=16"), std::nullopt),
            (ActionClass{false, "/adventure.php?snarfblat=16 ???    Nothing"}));
  EXPECT_EQ(classifyAction(last, mkUri("/adventure.php"), std::nullopt),
            (ActionClass{false, "/adventure.php ???    Nothing"}));
  EXPECT_EQ(classifyAction(last, mkUri("/inv_use.php?which=3"), FormParams{{"whichitem", "1"}}),
            (ActionClass{false, "/inv_use.php?which=3 ???    Just [(\"whichitem\",\"1\")]"}));
  // With no last adventures to look in, even the main page is an unknown action, shown as its
  // address and parameters.
  EXPECT_EQ(classifyAction({}, mkUri("/main.php"), std::nullopt), (ActionClass{false, "/main.php ???    Nothing"}));
}

TEST(SummarizeTurns, TheTurnInProgressIsDroppedAndRunsOfOneAdventureJoin) {
  // Turn counts 5, 5, 6, 7, 7. After the turn-5 adventure the last adventure
  // is the forest; after turn 6's it is either the manor or the forest again.
  auto log = [](const std::string& secondZone, const std::string& secondName, const std::string& secondLink) {
    return detailedLog({
        pageAt(5, "/charpane.php"),
        adventure(5, "15", "The Spooky Forest", kSpooky),
        adventure(6, secondZone, secondName, secondLink),
        pageAt(7, "/main.php"),
        pageAt(7, "/charpane.php"),
    });
  };
  ConsoleCapture console;
  // Each turn is shown one higher than its logged count: the adventure logged at 5 becomes [6] and
  // the one at 6 becomes [7]. Count 7 is the highest in the log and so still in progress.
  EXPECT_EQ(renderLogLines(log("16", "The Haunted Manor", kHaunted)),
            (Lines{"[6] The Spooky Forest", "[7] The Haunted Manor"}));
  EXPECT_EQ(renderLogLines(log("15", "The Spooky Forest", kSpooky)), (Lines{"[6-7] The Spooky Forest"}));
}

TEST(SummarizeTurns, ATurnOfOnlyFightsAndPanesIsLeftOut) {
  ConsoleCapture console;
  // Turn 6 has nothing that counts as an action, yet the forest at 5 and at 7 joins across the
  // gap. The result is the range 6-8, which also covers the number of the skipped turn.
  EXPECT_EQ(renderLogLines(detailedLog({
                adventure(5, "15", "The Spooky Forest", kSpooky),
                pageAt(6, "/fight.php"),
                pageAt(6, "/charpane.php"),
                adventure(7, "15", "The Spooky Forest", kSpooky),
                pageAt(7, "/fight.php"),  // ignored: the adventure stands for turn 7
                pageAt(8, "/main.php"),
            })),
            (Lines{"[6-8] The Spooky Forest"}));
}

TEST(SummarizeTurns, UnknownActionsAndMainPages) {
  LoggedPage use = pageAt(1, "/inv_use.php");
  use.parameters = FormParams{{"whichitem", "<b>"}};
  LoggedPage main = pageAt(3, "/main.php");
  main.lastAdventureName = "Main Menu";
  main.lastAdventureLink = "/main.php";
  ConsoleCapture console;
  EXPECT_EQ(renderLogLines(detailedLog({use, pageAt(2, "/inv_use.php"), pageAt(2, "/inv_use.php?x=1"), main,
                                        pageAt(4, "/main.php")})),
            (Lines{"[2] /inv_use.php ???    Just [(\"whichitem\",\"<b>\")] -- ???",
                   "[3] /inv_use.php?x=1 ???    Nothing -- ???", "[4] Main Menu"}));
  // Without a main-page last adventure the main page is unknown.
  EXPECT_EQ(renderLogLines(detailedLog({pageAt(1, "/main.php"), pageAt(2, "/main.php"), pageAt(3, "/main.php")})),
            (Lines{"[2-3] /main.php ???    Nothing -- ???"}));
}

TEST(SummarizeTurns, ConsoleShowsEachLineTheCountAndTheLastAdventures) {
  LoggedPage fight = pageAt(5, "/fight.php");
  fight.pageText = "no|in a fight";
  ConsoleCapture console;
  // The second link reduces to the same address as the first once its dot segments are resolved,
  // so the two forest visits give a single entry in the list printed at the end.
  EXPECT_EQ(renderLogLines(detailedLog({adventure(5, "15", "The Spooky Forest", kSpooky), fight,
                                        adventure(6, "15", "The Spooky Forest", "./x/../adventure.php?snarfblat=15"),
                                        pageAt(6, "/main.php")})),
            Lines{"[6] The Spooky Forest"});
  // Four lines are printed but three are counted, because the fight line gives no entry.
  EXPECT_EQ(console.lines(), (Lines{
                                 "(1,Just 5,Just /adventure.php?snarfblat=15,Just 2011-05-06 07:08:09.25 +0200)",
                                 "(2,Just 5,Just /fight.php,Just 2011-05-06 07:08:09.25 +0200)",
                                 "(3,Just 6,Just /adventure.php?snarfblat=15,Just 2011-05-06 07:08:09.25 +0200)",
                                 "(4,Just 6,Just /main.php,Just 2011-05-06 07:08:09.25 +0200)",
                                 "parsed length OK: 3",
                                 "lastadvstuff:",
                                 "  (/adventure.php?snarfblat=15,\"The Spooky Forest\")",
                                 "  (/hiddencity.php,\"The Hidden City\")",
                             }));
}

TEST(SummarizeTurns, ALastAdventureLinkThatIsNoAddressFailsThePage) {
  LoggedPage page = pageAt(1, "/main.php");
  // The same text as a requested address merely leaves a line without an entry. As a last
  // adventure link it fails the whole log, even though this page's turn would have been dropped
  // from the summary.
  page.lastAdventureLink = "a b";
  ConsoleCapture console;
  EXPECT_THROW(renderLogLines(detailedLog({page})), UserError);
}

TEST(SummarizeTurns, LinesEndingTheLogWithoutALineBreakAndEmptyLogs) {
  ConsoleCapture console;
  EXPECT_EQ(renderLogLines(""), Lines{});
  // The last line has no line break after it and must still be read: the count below is 2, and
  // without it turn 5 would be the one in progress and nothing would be shown.
  std::string log = detailedLog({adventure(5, "15", "The Spooky Forest", kSpooky)}) +
                    detailedLine(pageAt(6, "/main.php"));
  EXPECT_EQ(renderLogLines(log), Lines{"[6] The Spooky Forest"});
  EXPECT_EQ(console.count("parsed length OK: 2"), 1u);
  // An empty line in the middle is no printed list.
  EXPECT_THROW(renderLogLines(detailedLog({pageAt(1, "/main.php")}) + "\n" + detailedLine(pageAt(2, "/main.php"))),
               UserError);
}

// ---------------------------------------------------------------- the log page

class LogPageTest : public ::testing::Test {
 protected:
  std::string directory() const { return dir_.path() + "/"; }
  TempDir dir_;
  // Lives as long as the fixture, so it also holds the lines printed while a page is rendered.
  ConsoleCapture console_;
};

TEST_F(LogPageTest, PlainLogIsSummarisedAndEscaped) {
  writeFileText(dir_.file("Bob-3-detailed.txt"),
                detailedLog({adventure(5, "15", "<script>alert(1)</script>", kSpooky), pageAt(6, "/main.php")}));
  EXPECT_EQ(renderLogPage(directory(), "Bob-3"), "<html><pre>[6] &lt;script&gt;alert(1)&lt;/script&gt;</pre></html>");
}

TEST_F(LogPageTest, TheArchiveIsReadBeforeThePlainFile) {
  LoggedPage evil = pageAt(1, "/x.php?a=%3Cimg%3E'&b=1");
  // The plain log has different content on purpose: if it were read, /plain.php would appear in
  // the result.
  writeFileText(dir_.file("Bob-2-detailed.txt"), detailedLog({pageAt(1, "/plain.php"), pageAt(2, "/main.php")}));
  writeFileText(dir_.file("Bob-2-detailed.txt.bz2"),
                bzip2Compress(detailedLog({evil, pageAt(2, "/main.php"), pageAt(3, "/main.php")})));
  EXPECT_EQ(renderLogPage(directory(), "Bob-2"),
            "<html><pre>[2] /x.php?a=%3Cimg%3E&#39;&amp;b=1 ???    Nothing -- ???\n"
            "[3] /main.php ???    Nothing -- ???" "</pre></html>");
}

TEST_F(LogPageTest, ManyLinesStreamFromALargeArchive) {
  // Enough lines for the archive to span several bzip2 blocks and the
  // decompressor's chunks to cut lines in the middle.
  std::string log;
  for (int turn = 0; turn < 4000; ++turn) {
    LoggedPage page = adventure(turn, "15", "The Spooky Forest", kSpooky);
    page.pageText = std::string(300, static_cast<char>('a' + turn % 26));
    log += detailedLine(page) + "\n";
  }
  writeFileText(dir_.file("Big-1-detailed.txt.bz2"), bzip2Compress(log));
  // Counts run from 0 to 3999. The last one is in progress, so 0 to 3998 remain and are shown as 1
  // to 3999; a line lost or cut at a chunk border would upset this or the count of 4000.
  EXPECT_EQ(renderLogPage(directory(), "Big-1"), "<html><pre>[1-3999] The Spooky Forest</pre></html>");
  EXPECT_EQ(console_.count("parsed length OK: 4000"), 1u);
}

TEST_F(LogPageTest, MissingDamagedAndUnsafeLogsFail) {
  // The first archive has a plausible start followed by plain text, and the second is a real
  // archive cut after 30 bytes. The third file holds a good log under the name .., so that case
  // can fail only through the check of the name.
  writeFileText(dir_.file("Bob-4-detailed.txt.bz2"), "BZh9 this is not bzip2");
  writeFileText(dir_.file("Bob-5-detailed.txt.bz2"), bzip2Compress(detailedLog({pageAt(1, "/main.php")})).substr(0, 30));
  writeFileText(dir_.file("..-detailed.txt"), detailedLog({pageAt(1, "/main.php")}));
  struct Case {
    std::string name;
    std::string error;
  };
  // The last name is built with an explicit length of 6, because a plain literal would end at the
  // zero byte and become just Bob.
  for (const Case& c : std::vector<Case>{{"Bob-9", "no log named \"Bob-9\""},
                                         {"Bob-4", "does not decompress"},
                                         {"Bob-5", "does not decompress"},
                                         {"..", "unsafe file name"},
                                         {"../Bob-4", "unsafe file name"},
                                         {std::string("Bob\0-4", 6), "unsafe file name"}}) {
    try {
      renderLogPage(directory(), c.name);
      ADD_FAILURE() << "no failure for " << c.name;
    } catch (const UserError& error) {
      EXPECT_NE(error.message().find(c.error), std::string::npos) << error.message();
    }
  }
}

TEST_F(LogPageTest, CustomLogsUsesTheDetailedLogDirectoryAndCreatesIt) {
  testing::ScopedEnv base("TAMBLOR_DIRECTORY", dir_.path() + "/base/");
  // Nothing exists below the base directory yet, so this first call has to create the whole path
  // before it can list it. The empty index then shows that a fresh directory is not an error.
  EXPECT_EQ(renderCustomLogs(std::nullopt), "<html><table>\n</table></html>");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("base/logs/detailed")));
  writeFileText(dir_.file("base/logs/detailed/Bob-1-detailed.txt"),
                detailedLog({pageAt(1, "/main.php"), pageAt(2, "/main.php")}));
  EXPECT_EQ(renderCustomLogs(std::string("Bob-1")), "<html><pre>[2] /main.php ???    Nothing -- ???" "</pre></html>");
}

}  // namespace
}  // namespace tamblor
