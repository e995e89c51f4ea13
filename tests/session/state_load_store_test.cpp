/*
 * Runs loadState and storeState against a temporary state directory, a real SQLite database and a
 * StubContext serving canned pages. A load starts from the session file, fills in a missing
 * character, day or ascension number from the pane, the day map file or the character sheet, and
 * then reads the files those values name. A store writes the session, character, ascension and day
 * files in that order and then queues one database action for the matching tables. Tests tell
 * which path was taken by console lines, recorded fetches and the count of queued actions.
 */
#include "session/state_load_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "foundation/errors.h"
#include "foundation/sql.h"
#include "foundation/util.h"
#include "session/state_access.h"
#include "session/state_files.h"
#include "stub_context.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::readFileText;
using testing::ScopedEnv;
using testing::StubContext;
using testing::TempDir;
using testing::writeFileText;

// Tests expect this text under "pwd" in the session map and nowhere in the console output.
const std::string kHash = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The day map file is named after 1,500 - 500 = 1000 and the rollover 40, giving
// daymap-Hero-1000-40.state. The comma in the number has to be handled for that to work.
std::string paneText(const std::string& name = "Hero") {
  return "<script>var turnsplayed = 1,500;\nvar turnsthisrun = 500;\nvar rollover = 40;\n"
         "var pwdhash = \"" + kHash + "\";</script><a target=mainpane href=\"charsheet.php\"><b>" + name +
         "</b></a>";
}

// 12 finished ascensions mean the current one is number 13. The day is the 7 of this run; the
// 2,000 of the similar row above it must not be picked up.
const std::string kSheetText =
    "<tr><td><a href=x>Ascensions:</a></td><td><b>12</b></td></tr>"
    "<tr><td align=right>Days Played (total):</td><td><b>2,000</b></td></tr>"
    "<tr><td align=right>Days Played (this run):</td><td><b>7</b></td></tr>";

// The database file lies inside dir. TearDown runs before the members are destroyed, so the
// connection is closed before dir goes away.
class LoadStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(dir.file("character-Hero.state.sqlite3").c_str(), &db), SQLITE_OK);
    // With a database set, the stub runs a queued action at once, so its tables can be checked as
    // soon as the load or store returns.
    stub.database = db;
    useGamePages(stub);
  }
  void TearDown() override { sqlite3_close(db); }

  // Static and given the context as a parameter, so that tests creating their own StubContext can
  // serve the same pages.
  static void useGamePages(StubContext& context) {
    context.page("/charpane.php", paneText());
    context.page("/charsheet.php", kSheetText);
  }

  // The id is the MD5 of the cookie's value without its "PHPSESSID=" part; the default matches the
  // stub's default cookie.
  std::string sessionId(const std::string& cookieValue = "abc123") const { return md5Hex(cookieValue); }
  std::string statePath(const std::string& name) const { return dir.path() + "/state/" + name; }
  void writeState(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir.path() + "/state");
    writeFileText(statePath(name), text);
  }
  bool stateFileExists(const std::string& name) const { return std::filesystem::exists(statePath(name)); }

  // Sorted by name so that the result can be compared with a fixed list.
  std::vector<SqlRow> rows(const std::string& table) {
    return doDbQuery(db, "SELECT name, value FROM " + quotedIdentifier(table) + " ORDER BY name;");
  }
  std::vector<std::string> tables() {
    std::vector<std::string> names;
    for (const auto& row : doDbQuery(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"))
      names.push_back(*row[0]);
    return names;
  }

  TempDir dir;
  ScopedEnv env{"TAMBLOR_DIRECTORY", dir.path()};
  ConsoleCapture console;
  StubContext stub;
  sqlite3* db = nullptr;
};

int countLines(const ConsoleCapture& console, const std::string& line) {
  auto lines = console.lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::string missing(const std::string& name) { return "State file " + name + " does not already exist."; }

TEST_F(LoadStore, FirstSessionOfADayRetrievesEverything) {
  StateSets sets = loadState(stub.ref);
  std::string id = sessionId();
  EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                 missing("session-" + id + ".state"),
                                 "Retrieving session data...",
                                 "retrieved name=Hero",
                                 "Retrieving day data...",
                                 missing("daymap-Hero-1000-40.state"),
                                 "retrieved asc=13 day=7",
                                 missing("char-Hero.state"),
                                 missing("ascension-Hero-13.state"),
                                 missing("day-Hero-13-7.state"),
                             }));
  EXPECT_EQ(console.text().find(kHash), std::string::npos) << "the form hash is never shown";
  StateSets expected;
  expected.session = {{"ascension number", "13"}, {"character", "Hero"}, {"day", "7"}, {"pwd", kHash}};
  EXPECT_EQ(sets, expected);
  // The sheet is needed once, while the number of pane reads is left open on purpose.
  EXPECT_EQ(stub.fetchesOf("/charsheet.php"), 1);
  EXPECT_GE(stub.fetchesOf("/charpane.php"), 1);
  // Kept so that a later session with the same 1000 and 40 finds its ascension and day here.
  EXPECT_EQ(readFileText(statePath("daymap-Hero-1000-40.state")),
            "fromList [(\"ascension number\",\"13\"),(\"day\",\"7\")]\n");
  EXPECT_FALSE(stateFileExists("session-" + id + ".state")) << "the load writes no session file";
  // The queued database preparation ran on the character's database.
  EXPECT_EQ(stub.queuedActions, 1);
  // Loading creates only these two tables; the character, ascension and day tables come with a
  // store.
  EXPECT_EQ(tables(), (std::vector<std::string>{"daymap", "session_" + id}));
}

TEST_F(LoadStore, SecondSessionOfTheSameDayNeedsOnlyThePane) {
  loadState(stub.ref);
  // Another cookie gives another session id, so no session file matches, but the day map file of
  // the first load is still in the directory.
  StubContext second(std::string("PHPSESSID=other9"));
  useGamePages(second);
  // Drops the lines of the first load, which did print the "retrieved asc" line counted below.
  console.clear();
  StateSets sets = loadState(second.ref);
  EXPECT_EQ(second.fetchesOf("/charsheet.php"), 0);
  EXPECT_GE(second.fetchesOf("/charpane.php"), 1);
  EXPECT_EQ(sets.session.at("ascension number"), "13");
  EXPECT_EQ(sets.session.at("day"), "7");
  EXPECT_EQ(countLines(console, "retrieved asc=13 day=7"), 0);
}

TEST_F(LoadStore, KnownSessionLoadsWithoutAnyPage) {
  std::string id = sessionId();
  // With character, ascension number and day all stored, every further file name is known and no
  // page is needed.
  writeState("session-" + id + ".state",
             "fromList [(\"ascension number\",\"13\"),(\"character\",\"Hero\"),(\"day\",\"7\"),(\"pwd\",\"x\")]\n");
  writeState("char-Hero.state", "fromList [(\"c\",\"1\")]\n");
  writeState("day-Hero-13-7.state", "fromList [(\"fight.round\",\"2\")]\n");
  StateSets sets = loadState(stub.ref);
  EXPECT_TRUE(stub.fetches.empty());
  EXPECT_EQ(console.lines(), std::vector<std::string>{missing("ascension-Hero-13.state")});
  EXPECT_EQ(sets.request, StateMap{});
  EXPECT_EQ(sets.character, (StateMap{{"c", "1"}}));
  EXPECT_EQ(sets.day, (StateMap{{"fight.round", "2"}}));
  EXPECT_EQ(sets.session.size(), 4u);
}

TEST_F(LoadStore, NoRecordedCharacterFailsBeforeAnyFileIsRead) {
  StubContext anonymous(std::string("PHPSESSID=abc123"), std::nullopt);
  useGamePages(anonymous);
  EXPECT_THROW(loadState(anonymous.ref), UserError);
  // A look at the absent session file would have left a line here, so the failure came before it.
  EXPECT_TRUE(console.lines().empty());
  EXPECT_TRUE(anonymous.fetches.empty());
  EXPECT_EQ(anonymous.queuedActions, 0);
}

TEST_F(LoadStore, NoSessionIdFailsTheLoad) {
  StubContext cookieless(std::nullopt);
  EXPECT_THROW(loadState(cookieless.ref), UserError);
  EXPECT_TRUE(cookieless.fetches.empty());
  // Resetting without a session id throws, whereas storeState in the same situation returns
  // quietly.
  EXPECT_THROW(resetSessionStateFile(cookieless.ref), UserError);
}

TEST_F(LoadStore, DayWithoutCharacterIsDroppedAndRetrievedAgain) {
  // Without a character the stored session map is discarded as a whole: the unrelated key "mine"
  // is gone from the result too, not just the two 99s.
  writeState("session-" + sessionId() + ".state",
             "fromList [(\"ascension number\",\"99\"),(\"day\",\"99\"),(\"mine\",\"x\")]\n");
  StateSets sets = loadState(stub.ref);
  EXPECT_EQ(sets.session,
            (StateMap{{"ascension number", "13"}, {"character", "Hero"}, {"day", "7"}, {"pwd", kHash}}));
}

TEST_F(LoadStore, RemovedDayRunsTheDayStepAgain) {
  // Here the character is present, so the map is kept and only day and ascension number are added.
  // "pwd" stays "p" instead of taking the hash from the pane, which shows that the session step
  // was skipped.
  writeState("session-" + sessionId() + ".state", "fromList [(\"character\",\"Hero\"),(\"pwd\",\"p\"),(\"k\",\"v\")]\n");
  StateSets sets = loadState(stub.ref);
  EXPECT_EQ(sets.session,
            (StateMap{{"ascension number", "13"}, {"character", "Hero"}, {"day", "7"}, {"k", "v"}, {"pwd", "p"}}));
  EXPECT_EQ(countLines(console, "Retrieving session data..."), 0);
  EXPECT_EQ(countLines(console, "Retrieving day data..."), 1);
}

TEST_F(LoadStore, StoredNumbersAreParsedBeforeTheyNameFiles) {
  struct Case {
    std::string ascension;
    std::string day;
    std::optional<std::string> dayFile;  // absent: the load fails
  };
  // "012" and "07" name the file with 12 and 7, and a negative number keeps its sign, hence the
  // double hyphen. Trailing letters, an empty text and a fraction make the load fail.
  for (const auto& c : std::vector<Case>{{"012", "07", "day-Hero-12-7.state"},
                                         {"-1", "3", "day-Hero--1-3.state"},
                                         {"12x", "3", std::nullopt},
                                         {"12", "", std::nullopt},
                                         {"1/2", "3", std::nullopt}}) {
    writeState("session-" + sessionId() + ".state",
               renderStateMap({{"ascension number", c.ascension}, {"character", "Hero"}, {"day", c.day}}));
    // Both day files exist in every round with different contents, so opening the wrong one, or
    // none, gives a different day map.
    writeState("day-Hero-12-7.state", "fromList [(\"d\",\"1\")]");
    writeState("day-Hero--1-3.state", "fromList [(\"d\",\"2\")]");
    if (c.dayFile) {
      StateSets sets = loadState(stub.ref);
      EXPECT_EQ(sets.day, readStateFile(*c.dayFile)) << c.ascension;
      EXPECT_EQ(sets.session.at("ascension number"), c.ascension) << "the session map keeps the stored text";
    } else {
      EXPECT_THROW(loadState(stub.ref), UserError) << c.ascension << "/" << c.day;
    }
  }
}

TEST_F(LoadStore, DayMapWithoutAscensionFailsTheLoad) {
  // The file exists but lacks the ascension number. That is an error, and the load does not fall
  // back to the character sheet.
  writeState("daymap-Hero-1000-40.state", "fromList [(\"day\",\"7\")]\n");
  EXPECT_THROW(loadState(stub.ref), UserError);
  EXPECT_EQ(stub.fetchesOf("/charsheet.php"), 0);
}

TEST_F(LoadStore, FailedPageFetchOrUnreadableFileFailsTheLoad) {
  // The answer's final address is the login page, which is how an expired login appears to the
  // caller.
  stub.page("/charpane.php", testing::CannedPage{"login", "http://game.test/login.php"});
  EXPECT_THROW(loadState(stub.ref), NotLoggedInException);
  writeState("session-" + sessionId() + ".state", "garbage");
  EXPECT_THROW(loadState(stub.ref), UserError);
}

TEST_F(LoadStore, CharacterNameThatWouldLeaveTheDirectoryFailsTheLoad) {
  // The name read from the pane becomes part of file names, so one containing slashes has to be
  // refused.
  stub.page("/charpane.php", paneText("../../evil"));
  EXPECT_THROW(loadState(stub.ref), UserError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/evil-1000-40.state"));
}

StateSets storedSets() {
  StateSets sets;
  // Marks the request map, which a store leaves out: neither a file nor a table may show this
  // entry.
  sets.request = {{"never", "stored"}};
  sets.session = {{"ascension number", "13"}, {"character", "Hero"}, {"day", "7"}, {"pwd", "p"}};
  sets.character = {{"run automation scripts", "no"}, {"b", "2"}};
  sets.ascension = {{"path", "x\"y"}};
  sets.day = {{"fight.round", "3"}};
  return sets;
}

TEST_F(LoadStore, StoreWritesFilesAndTables) {
  stub.holder->set(storedSets());
  storeState(stub.ref);
  std::string id = sessionId();
  EXPECT_EQ(readFileText(statePath("session-" + id + ".state")),
            "fromList [(\"ascension number\",\"13\"),(\"character\",\"Hero\"),(\"day\",\"7\"),(\"pwd\",\"p\")]\n");
  EXPECT_EQ(readFileText(statePath("char-Hero.state")),
            "fromList [(\"b\",\"2\"),(\"run automation scripts\",\"no\")]\n");
  // The file holds the quote in escaped form, while the table row checked below holds the raw
  // value x"y.
  EXPECT_EQ(readFileText(statePath("ascension-Hero-13.state")), "fromList [(\"path\",\"x\\\"y\")]\n");
  EXPECT_EQ(readFileText(statePath("day-Hero-13-7.state")), "fromList [(\"fight.round\",\"3\")]\n");
  EXPECT_EQ(stub.queuedActions, 1);
  EXPECT_EQ(tables(), (std::vector<std::string>{"ascension_13", "character", "day_13_7", "session_" + id}));
  EXPECT_EQ(rows("character"), (std::vector<SqlRow>{{"b", "2"}, {"run automation scripts", "no"}}));
  EXPECT_EQ(rows("ascension_13"), (std::vector<SqlRow>{{"path", "x\"y"}}));
  EXPECT_EQ(rows("day_13_7"), (std::vector<SqlRow>{{"fight.round", "3"}}));
  EXPECT_EQ(rows("session_" + id).size(), 4u);
}

TEST_F(LoadStore, StoreThenLoadGivesTheSameStatesets) {
  stub.holder->set(storedSets());
  storeState(stub.ref);
  StateSets loaded = loadState(stub.ref);
  StateSets expected = storedSets();
  // The request map belongs to no file, so it comes back empty.
  expected.request = {};
  EXPECT_EQ(loaded, expected);
  EXPECT_TRUE(stub.fetches.empty());
}

TEST_F(LoadStore, RemovedKeyLeavesTheFileButKeepsItsRow) {
  stub.holder->set(storedSets());
  storeState(stub.ref);
  unsetStateValue(*stub.holder, "character", "b");
  setStateValue(*stub.holder, "character", "run automation scripts", "yes");
  storeState(stub.ref);
  EXPECT_EQ(readStateFile("char-Hero.state"), (StateMap{{"run automation scripts", "yes"}}));
  // The file is rewritten from the map, but the table is only added to and updated: "b" keeps its
  // old row although the key was unset, while the changed value replaces the earlier one.
  EXPECT_EQ(rows("character"), (std::vector<SqlRow>{{"b", "2"}, {"run automation scripts", "yes"}}));
}

TEST_F(LoadStore, StoreFailsAtTheFileThatNeedsTheMissingValue) {
  struct Case {
    std::string key;
    std::optional<std::string> value;  // absent: the key is removed
    int filesWritten;
  };
  // The session file needs none of these values, so it is written in each case. A missing
  // character stops the store after that 1 file, a bad ascension number after 2 and a bad day
  // after 3.
  for (const auto& c : std::vector<Case>{{"character", std::nullopt, 1},
                                         {"ascension number", std::nullopt, 2},
                                         {"ascension number", "thirteen", 2},
                                         {"day", std::nullopt, 3},
                                         {"day", "7.5", 3}}) {
    // Starts each round without files, so the count below covers this round only.
    std::filesystem::remove_all(dir.path() + "/state");
    StubContext context;
    context.database = db;
    StateSets sets = storedSets();
    if (c.value) {
      sets.session[c.key] = *c.value;
    } else {
      sets.session.erase(c.key);
    }
    context.holder->set(sets);
    EXPECT_THROW(storeState(context.ref), UserError) << c.key;
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path() + "/state")) ++files;
    EXPECT_EQ(files, c.filesWritten) << c.key;
    // The database action is queued only after all four files are written, so a failure among them
    // leaves the tables untouched.
    EXPECT_EQ(context.queuedActions, 0) << c.key;
  }
}

TEST_F(LoadStore, StorePrintsNumbersCanonically) {
  StateSets sets = storedSets();
  // "013" and "(7)" are both accepted as numbers, and files and tables are named with the plain 13
  // and 7.
  sets.session["ascension number"] = "013";
  sets.session["day"] = "(7)";
  stub.holder->set(sets);
  storeState(stub.ref);
  EXPECT_TRUE(stateFileExists("ascension-Hero-13.state"));
  EXPECT_TRUE(stateFileExists("day-Hero-13-7.state"));
  EXPECT_EQ(tables(), (std::vector<std::string>{"ascension_13", "character", "day_13_7", "session_" + sessionId()}));
}

TEST_F(LoadStore, RefusedCharacterNameStaysInsideTheDirectory) {
  StateSets sets = storedSets();
  sets.session["character"] = "../../outside";
  stub.holder->set(sets);
  EXPECT_THROW(storeState(stub.ref), UserError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/outside.state"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()).parent_path() / "outside.state"));
  // The session file's name does not use the character, so it is already written when the refusal
  // comes.
  EXPECT_TRUE(stateFileExists("session-" + sessionId() + ".state"));
  EXPECT_EQ(stub.queuedActions, 0);
}

TEST_F(LoadStore, StoreWithoutSessionOrStateDoesNothing) {
  // Neither a holder without state nor a request without a cookie is an error for a store; both
  // calls return without creating even the directory.
  storeState(stub.ref);  // no state loaded
  StubContext cookieless(std::nullopt);
  cookieless.holder->set(storedSets());
  storeState(cookieless.ref);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/state"));
  EXPECT_EQ(stub.queuedActions + cookieless.queuedActions, 0);
}

TEST_F(LoadStore, StoreWithoutRecordedCharacterWritesFilesThenFails) {
  StubContext anonymous(std::string("PHPSESSID=abc123"), std::nullopt);
  anonymous.holder->set(storedSets());
  EXPECT_THROW(storeState(anonymous.ref), UserError);
  // The day file is the last of the four, so its presence shows that the failure came from
  // queueing the database action. A load in the same situation fails before reading any file.
  EXPECT_TRUE(stateFileExists("day-Hero-13-7.state"));
}

TEST_F(LoadStore, QueuedStoreActionOwnsItsCopy) {
  DatabaseAction held;
  // Replaces the stub's queue with one that only keeps the action, so the test decides when it
  // runs.
  stub.ref.sessionDataField = std::make_shared<SessionDataType>(
      makeSessionData(nullptr, [&held](Ref, DatabaseAction action) { held = std::move(action); }));
  stub.holder->set(storedSets());
  storeState(stub.ref);
  setStateValue(*stub.holder, "character", "b", "changed later");
  // Changes the held state and then removes it before the action runs. An action reading through
  // the holder would see the later value or no state at all, so it has to carry its own copy, in
  // which "b" is still "2".
  stub.holder->set(std::nullopt);
  ASSERT_TRUE(held);
  held(db);
  EXPECT_EQ(rows("character"), (std::vector<SqlRow>{{"b", "2"}, {"run automation scripts", "no"}}));
}

TEST_F(LoadStore, ResetSessionFileEmptiesIt) {
  stub.holder->set(storedSets());
  storeState(stub.ref);
  resetSessionStateFile(stub.ref);
  // The file is overwritten with an empty map, not deleted, so the next load finds no character in
  // it and retrieves the session data again.
  EXPECT_EQ(readFileText(statePath("session-" + sessionId() + ".state")), "fromList []\n");
  EXPECT_EQ(stub.holder->get()->session.size(), 4u) << "the held state is not changed";
}

TEST_F(LoadStore, CharacterNameOfTheSession) {
  // The holder has no state at this point, so the name comes from the connection and not from the
  // session map.
  EXPECT_EQ(getCharName(stub.ref), "Hero");
  StubContext anonymous(std::string("PHPSESSID=x"), std::nullopt);
  EXPECT_THROW(getCharName(anonymous.ref), UserError);
}

TEST(StateTables, NamesAreCheckedAndQuoted) {
  EXPECT_EQ(sessionTableName(std::string(32, 'a')), "session_" + std::string(32, 'a'));
  // A valid id is 32 characters long, as md5Hex gives it, and has no capitals. The third text has
  // the right length and fails only for its quote character.
  for (const std::string& bad : {std::string(31, 'a'), std::string(32, 'A'), std::string(31, 'a') + "\"", std::string()})
    EXPECT_THROW(sessionTableName(bad), UserError) << bad;
  EXPECT_EQ(dayTableName(13, 7), "day_13_7");
  // "-0" parses to plain zero, so the table name carries no sign.
  EXPECT_EQ(ascensionTableName(*BigInt::fromDecimal("-0")), "ascension_0");
  // A quote inside an SQL identifier is written twice, so that it does not end the name early.
  EXPECT_EQ(quotedIdentifier("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace tamblor
