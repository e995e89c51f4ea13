/*
 * Drives logPageLoad through a request context built on a temporary directory and checks the two
 * places a page load ends up: a line in a text log under logs/detailed and a row in the pageloads
 * table. The two arrive at different times. The database action runs inside the call, so rows can
 * be read at once, while the text line waits in the log channel until drain() writes it. Both logs
 * take their name from the character and ascension number in the state holder, not from the state
 * passed as an argument. The tests pin the exact printed forms, the naming, the masking of secrets
 * and what happens when one of the logs cannot be written.
 */
#include "foundation/page_load_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/printed_form.h"
#include "foundation/sql.h"
#include "foundation/util.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::readFileText;
using testing::ScopedEnv;
using testing::TempDir;

// The session id expected in lines and rows is derived from this cookie by sessionIdFromCookie, so
// the tests hold no literal for it.
const std::string kCookie = "PHPSESSID=abc123";

// 2011-05-06 07:08:09.25 in a zone without a name two hours east of UTC.
ZonedTime exampleTime() {
  using namespace std::chrono;
  // The instant is held in UTC and the offset in minutes: 05:08:09.25 plus 120 minutes prints as
  // 07:08:09.25 +0200.
  UtcTime instant = sys_days{year{2011} / 5 / 6} + 5h + 8min + 9s + 250ms;
  return ZonedTime{instant, 120, ""};
}

// The smallest state that can name a log: character and ascension number, both in the session
// stateset. With the default, the files are Bob-7-detailed.txt and Bob-7.ascension-log.sqlite3.
StateSets bobState(const std::string& ascension = "7") {
  StateSets state;
  state.session = {{"character", "Bob"}, {"ascension number", ascension}};
  return state;
}

// A full request context over a temporary base directory. Its log-database
// queue does what the server's does: it names the database from the session
// stateset of the context it is given and runs the action on it (one
// in-memory database per file name stands in for the files).
class PageLoadLogTest : public ::testing::Test {
 protected:
  // env_ is built from dir_.path(), which works because dir_ is declared before it. Keep that
  // order when adding fields.
  PageLoadLogTest() : env_("TAMBLOR_DIRECTORY", dir_.path()) {
    holder_ = std::make_shared<StateHolder>(bobState());
    ref_.logChannel = std::make_shared<LogChannel>();
    ConnectionType connection;
    connection.cookie = kCookie;
    connection.serverUri = mkUri("http://game.test/");
    ref_.connectionField = connection;
    ref_.stateHolderField = holder_;
    // Runs the action before returning, unlike a real queue, which is why tests can call rows()
    // without waiting. The name is recorded after the owner has been worked out, so a state that
    // names no owner throws first and leaves databaseNames_ empty.
    auto queueLogDb = [this](Ref r, DatabaseAction action) {
      auto snapshot = r.stateHolder().snapshot();
      if (!snapshot) throw UserError("no state");
      databaseNames_.push_back(pageLoadDatabaseFileName(pageLoadLogOwner(*snapshot)));
      action(db_);
    };
    ref_.sessionDataField = std::make_shared<SessionDataType>(makeSessionData(queueLogDb, nullptr));
    // EXPECT rather than ASSERT, since ASSERT returns from the enclosing function and cannot be
    // used in a constructor.
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    doDbExec(db_, kPageloadsCreateSql);
  }
  ~PageLoadLogTest() override { sqlite3_close(db_); }

  // Logs one page load with as few arguments as a test needs. The address serves as both requested
  // and retrieved URL, and the state as both before and after. The status after gets a trailing
  // space, so a row that mixed up statusbefore and statusafter would show it: "{}" against "{} ".
  void load(const std::string& pageText, const OptFormParams& parameters = std::nullopt,
            const std::optional<StateSets>& stateBefore = std::nullopt, const std::string& status = "{}",
            const std::string& address = "/main.php") {
    logPageLoad(ref_, status, exampleTime(), stateBefore, mkUri(address), parameters, mkUri(address), pageText,
                status + " ", stateBefore);
  }

  // Runs the queued file writes.
  void drain() { drainLogQueue(*ref_.logChannel); }

  // Reads the file as it stands now, so call drain() first; lines still in the channel are not in
  // it.
  std::string detailedLog(const std::string& name = "Bob-7-detailed.txt") {
    return readFileText(dir_.file("logs/detailed/" + name));
  }

  // Tests pick cells by position in this select: 0 idx, 1 time, 2 and 3 status before and after, 4
  // and 5 state before and after, 6 session id, 7 requested URL, 8 parameters, 9 retrieved URL, 10
  // page text. A column added in the middle shifts those numbers. SQL NULL comes back as nullopt.
  std::vector<SqlRow> rows() {
    return doDbQuery(db_,
                     "SELECT idx, time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
                     "parameters, retrievedurl, pagetext FROM pageloads ORDER BY idx;");
  }

  TempDir dir_;
  ScopedEnv env_;
  // Shared with ref_, so a test that calls holder_->set() changes the state the next load() sees.
  StateHolderPtr holder_;
  RefType ref_;
  sqlite3* db_ = nullptr;
  std::vector<std::string> databaseNames_;
};

// Pins the whole line byte for byte. Text values are quoted twice, so the page's line break
// appears as \\n and one load stays one physical line. Absent state and parameters print as a bare
// Nothing.
TEST_F(PageLoadLogTest, LineOfTheExamplePageLoad) {
  load("<p>\n");
  drain();
  std::string sessionId = *sessionIdFromCookie(kCookie);
  std::string expected = R"([("time","2011-05-06 07:08:09.25 +0200"),("type","\"page load\""),("status","\"{}\""),)"
                         R"(("state","Nothing"),("session id","\")" +
                         sessionId +
                         R"(\""),("requested url","/main.php"),("parameters","Nothing"),)"
                         R"(("retrieved url","/main.php"),("page text","\"<p>\\n\"")])" "\n";
  EXPECT_EQ(detailedLog(), expected);
}

// The row holds plain values where the line holds printed ones, and an absent state or parameter
// list is NULL rather than the word Nothing.
TEST_F(PageLoadLogTest, RowOfAPageLoadWithoutParametersOrState) {
  load("say \"hi\"");
  ASSERT_EQ(rows().size(), 1u);
  SqlRow row = rows()[0];
  EXPECT_EQ(row[1], "2011-05-06 07:08:09.25 +0200");
  EXPECT_EQ(row[2], "{}");
  EXPECT_EQ(row[3], "{} ");
  EXPECT_EQ(row[4], std::nullopt);
  EXPECT_EQ(row[5], std::nullopt);
  EXPECT_EQ(row[6], *sessionIdFromCookie(kCookie));
  EXPECT_EQ(row[7], "/main.php");
  EXPECT_EQ(row[8], std::nullopt);
  EXPECT_EQ(row[9], "/main.php");
  EXPECT_EQ(row[10], "say \"hi\"");  // unchanged in the table
  drain();
  // ... and quoted twice in the line: backslash, backslash, backslash, quote.
  EXPECT_NE(detailedLog().find(R"(("page text","\"say \\\"hi\\\"\""))"), std::string::npos);
}

// The two logs print the same state differently. The line carries all five statesets in full, with
// day last and session second. The row carries a summary of day, ascension and character, so the
// session's character name does not appear in it.
TEST_F(PageLoadLogTest, ParametersAndStatesInLineAndRow) {
  StateSets state = bobState();
  state.day = {{"fight.round", "2"}};
  load("x", FormParams{{"a", "1"}, {"b", "x y"}}, state);
  SqlRow row = rows()[0];
  EXPECT_EQ(row[8], R"([("a","1"),("b","x y")])");
  EXPECT_EQ(row[4], R"([("day",fromList [("fight.round","2")]),("ascension",fromList []),("character",fromList [])])");
  drain();
  std::string line = detailedLog();
  EXPECT_NE(line.find(R"(("parameters","Just [(\"a\",\"1\"),(\"b\",\"x y\")]"))"), std::string::npos) << line;
  EXPECT_NE(line.find(R"x(("state","Just (fromList [],fromList [(\"ascension number\",\"7\"),(\"character\",\"Bob\")],)x"
                      R"x(fromList [],fromList [],fromList [(\"fight.round\",\"2\")])"))x"),
            std::string::npos)
      << line;
}

// An absent state and an empty one must stay distinguishable: nullopt prints Nothing, while an
// empty StateSets still prints its named, empty lists.
TEST(PageLoadLogForms, PrintedStatesAndSummary) {
  StateSets state;
  state.session = {{"ascension number", "3"}, {"character", "Bob"}};
  EXPECT_EQ(printedOptionalStateSets(state),
            R"(Just (fromList [],fromList [("ascension number","3"),("character","Bob")],fromList [],fromList [],)"
            R"(fromList []))");
  EXPECT_EQ(printedOptionalStateSets(std::nullopt), "Nothing");
  EXPECT_EQ(stateSummary(StateSets{}), R"([("day",fromList []),("ascension",fromList []),("character",fromList [])])");
}

TEST_F(PageLoadLogTest, TwoLoadsAppendInOrderToTheNamedFiles) {
  load("first");
  load("second");
  drain();
  std::string text = detailedLog();
  auto first = text.find("first");
  auto second = text.find("second");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // Two loads give two line breaks, so each load ends its own line and the second appends instead
  // of replacing the first.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  // Compared as numbers, because cells are text and "10" would sort before "9".
  EXPECT_LT(std::stoi(*stored[0][0]), std::stoi(*stored[1][0]));
  EXPECT_EQ(stored[0][10], "first");
  EXPECT_EQ(databaseNames_, (std::vector<std::string>{"Bob-7.ascension-log.sqlite3", "Bob-7.ascension-log.sqlite3"}));
}

// The number is parsed and printed again before it goes into a name, so "007" and "7" lead to the
// same pair of logs instead of splitting one ascension over two.
TEST_F(PageLoadLogTest, BothLogsAreNamedByTheSameCanonicalAscension) {
  holder_->set(bobState("007"));
  load("page");
  drain();
  EXPECT_NO_THROW(detailedLog("Bob-7-detailed.txt"));
  EXPECT_EQ(databaseNames_, std::vector<std::string>{"Bob-7.ascension-log.sqlite3"});
}

// A load that cannot be attributed must leave no trace in either log. The cases share one fixture,
// so an entry left behind by one case would also fail those after it.
TEST_F(PageLoadLogTest, MissingIdentityFailsBeforeAnythingIsQueued) {
  struct Case {
    const char* name;
    std::optional<StateSets> state;
    std::optional<std::string> cookie;
  };
  StateSets noCharacter = bobState();
  noCharacter.session.erase("character");
  StateSets noAscension = bobState();
  noAscension.session.erase("ascension number");
  StateSets badAscension = bobState("seven");
  StateSets unsafeName = bobState();
  // The character name becomes part of a file name, so one holding a path separator has to be
  // refused.
  unsafeName.session["character"] = "../evil";
  std::vector<Case> cases = {
      {"no state", std::nullopt, kCookie},
      {"no character", noCharacter, kCookie},
      {"no ascension number", noAscension, kCookie},
      {"ascension no integer", badAscension, kCookie},
      {"unsafe character name", unsafeName, kCookie},
      {"no cookie", bobState(), std::nullopt},
      {"cookie without session", bobState(), std::string("other=1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The identity under test comes from the holder; load("page") itself passes no state at all.
    holder_->set(c.state);
    ref_.connectionField->cookie = c.cookie;
    EXPECT_THROW(load("page"), std::exception);
    EXPECT_EQ(ref_.logChannel->size(), 0u);
    EXPECT_TRUE(databaseNames_.empty());
  }
}

// The same value is planted in four places: the status, the state, the form parameters and the
// query string. The line prints the session stateset in full, so it must mask the state's copy as
// well.
TEST_F(PageLoadLogTest, SecretsAreMaskedInBothLogs) {
  StateSets state = bobState();
  state.session["pwd"] = "0123456789abcdef";
  std::string status = R"({"pwd":"0123456789abcdef","status":{"name":"Bob"}})";
  load("page", FormParams{{"pwd", "0123456789abcdef"}, {"which", "2"}}, state, status,
       "/inv_use.php?pwd=0123456789abcdef&whichitem=1");
  drain();
  std::string line = detailedLog();
  SqlRow row = rows()[0];
  std::string rowText;
  // All cells are joined so that one search covers every column, including those not checked one
  // by one below.
  for (const auto& cell : row) rowText += cell.value_or("") + "\n";
  EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
  EXPECT_EQ(rowText.find("0123456789abcdef"), std::string::npos) << rowText;
  EXPECT_EQ(row[7], "/inv_use.php?pwd=...&whichitem=1");
  EXPECT_EQ(row[8], R"([("pwd","..."),("which","2")])");
  EXPECT_EQ(row[2], R"({"pwd":"...","status":{"name":"Bob"}})");
}

TEST_F(PageLoadLogTest, FormHashInThePageTextIsMasked) {
  // The page holds the hash three times: as a query value, as a form value and inside a longer
  // word. The first two become "...", the third stays.
  const std::string hash = "0123456789abcdef";
  const std::string page = "<a href=\"inv_use.php?pwd=" + hash + "&which=1\">use</a><input type=hidden name=pwd value=\"" +
                           hash + "\">x" + hash + "y";
  // Only a hash standing on its own is masked: "x<hash>y" is another word.
  const std::string masked =
      "<a href=\"inv_use.php?pwd=...&which=1\">use</a><input type=hidden name=pwd value=\"...\">x" + hash + "y";
  StateSets state = bobState();
  state.session["pwd"] = hash;
  // The hash is known from the state, or only from the game's status.
  load(page, std::nullopt, state);
  // Here the state argument is absent and the holder's state has no pwd, which leaves the status
  // as the source of the hash.
  load(page, std::nullopt, std::nullopt, R"({"pwd":")" + hash + "\"}");
  drain();
  std::vector<SqlRow> written = rows();
  ASSERT_EQ(written.size(), 2u);
  for (const SqlRow& row : written) EXPECT_EQ(row[10], masked);
  std::string lines = detailedLog();
  // A search for the bare hash would find the unmasked x<hash>y, so the two masked positions are
  // looked for by what precedes them: "pwd=" and a quote.
  EXPECT_EQ(lines.find("pwd=" + hash), std::string::npos) << lines;
  EXPECT_EQ(lines.find("\"" + hash), std::string::npos) << lines;
}

// The odd spacing and the 40.0 would be lost if the status were parsed and written out again, so a
// status with nothing to mask has to pass through as text.
TEST_F(PageLoadLogTest, StatusWithoutSecretsIsKeptByteForByte) {
  std::string status = "{ \"status\" : {\"name\":\"Bob\", \"rollover\": 40.0} }";
  load("page", std::nullopt, std::nullopt, status);
  EXPECT_EQ(rows()[0][2], status);
}

TEST_F(PageLoadLogTest, FailedFileWriteLeavesTheRow) {
  // A directory where the detailed log should be: the file write fails in the
  // writer, the row is written all the same.
  std::filesystem::create_directories(dir_.file("logs/detailed/Bob-7-detailed.txt"));
  // The row is already there when load() returns; the file write is attempted later, in drain(),
  // which must swallow the failure.
  load("page");
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_NO_THROW(drain());
}

}  // namespace
}  // namespace tamblor
