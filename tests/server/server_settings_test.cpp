/*
 * Checks that the player's state survives a round trip through a storage text kept by the game, in
 * which it is one member among others that must not be disturbed. The first tests call the text
 * functions directly on strings. The fixture tests run whole stores and loads against a fake
 * storage: a store fetches the text, puts the current state in it and posts the result, while a
 * load fetches it and imports the state only if its character and turn count fit. What counts is
 * as much what must not happen, so failing cases also compare posts, state and queue counts.
 */
#include "server/server_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "session/game_api.h"
#include "session/state_files.h"
#include "settings_fixtures.h"
#include "support/console_capture.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::FakeSettingsStorage;

const std::string kStorage = "tamblor 2.24-testing by Talvenn";

TEST(SettingsStorage, FetchAddressAndStoreFieldsNameTheSameStorage) {
  EXPECT_EQ(settingsStorageName(), kStorage);
  // The spaces of the storage name become plus signs in the query here, while the form fields
  // below hold the name unencoded.
  EXPECT_EQ(settingsFetchPath(), "/actionbar.php?action=fetch&for=tamblor+2.24-testing+by+Talvenn&format=json");
  EXPECT_EQ(settingsStoreFields("{}"),
            (FormParams{{"action", "set"}, {"for", kStorage}, {"format", "json"}, {"bar", "{}"}}));
}

TEST(SettingsStorage, OtherMembersStayByteForByteInTheirOrder) {
  const std::string state = R"({"s":"1"})";
  struct Case {
    std::string stored;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"{}", R"({"tamblor state":{"s":"1"}})"},
      {" \r\n{ } \n", R"({"tamblor state":{"s":"1"}})"},
      {R"({"x":1})", R"({"x":1,"tamblor state":{"s":"1"}})"},
      // White space inside a member, numbers beyond a double's precision,
      // escapes and bytes above 127 are kept as the game wrote them.
      {R"({ "x" : [1, 2.50, 12345678901234567890123, {"y":null}] ,"b\u00e9":"\u00e9\/"	})",
       R"({"x" : [1, 2.50, 12345678901234567890123, {"y":null}],"b\u00e9":"\u00e9\/","tamblor state":{"s":"1"}})"},
      {"{\"caf\xc3\xa9\":true}", "{\"caf\xc3\xa9\":true,\"tamblor state\":{\"s\":\"1\"}}"},
      // Every old copy goes, however its name is written; the others stay.
      {R"({"tamblor state":{"old":"1"},"x":"a","tamblor\u0020state":2,"x":"b"})",
       R"({"x":"a","x":"b","tamblor state":{"s":"1"}})"},
      {R"({"Tamblor state":1})", R"({"Tamblor state":1,"tamblor state":{"s":"1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string object = storedObjectWithState(c.stored, state);
    EXPECT_EQ(object, c.expected);
    // Guards against a splice that matches the expected text but is no longer JSON, for example
    // through a misplaced comma.
    EXPECT_TRUE(decodeJsonTop(object, false));
  }
}

TEST(SettingsStorage, TextThatIsNotOneJsonObjectIsRefused) {
  // The last case holds a raw zero byte inside a string. The explicit length of 11 is needed,
  // since construction from the literal alone would stop at that byte and test a different,
  // truncated text.
  std::vector<std::string> cases = {
      "",    "null", "[]", R"("text")", "12", "<html>Not logged in</html>", R"({"x":1} {"y":2})", R"({"x":1)",
      R"({"x"})", R"({"x":1,})", std::string("{\"x\":\"a\0b\"}", 11),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(storedObjectWithState(text, "{}"), UserError);
  }
}

TEST(SettingsStorage, NestingDeeperThanTheGameEverWritesIsRefused) {
  // The object itself is the first level, so only depth - 1 arrays go inside it: nested(3) is
  // {"x":[[]]}. This puts the two checks below exactly at the limit and one past it.
  auto nested = [](int depth) { return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; };
  EXPECT_NO_THROW(storedObjectWithState(nested(kMaxJsonNesting), "{}"));
  EXPECT_THROW(storedObjectWithState(nested(kMaxJsonNesting + 1), "{}"), UserError);
  // Far past the limit the answer must still be the ordinary UserError, not a stack used up by
  // recursion.
  EXPECT_THROW(storedObjectWithState(nested(100000), "{}"), UserError);
}

class ServerSettingsTest : public testing::SettingsRoadTest {};

TEST_F(ServerSettingsTest, StorePostsTheFourFieldsAndKeepsOtherMembersFirst) {
  storage_.put(kStorage, R"({"x":{"bar":[1,2]}})");
  RefType ref = contextWith(testing::settingsState());
  std::string first = storeSettingsOnServer(ref, ref.stateHolder());

  auto fetches = storage_.fetches();
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].fields,
            (FakeSettingsStorage::Fields{{"action", "fetch"}, {"for", kStorage}, {"format", "json"}}));
  auto sets = storage_.sets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].fields,
            (FakeSettingsStorage::Fields{{"action", "set"}, {"for", kStorage}, {"format", "json"}, {"bar", first}}));
  // The returned text, the posted bar field and what the storage now holds are all the same
  // document.
  EXPECT_EQ(storage_.stored(kStorage), first);
  // A reverse search that starts at position 0 can only match there, so this is a test for a
  // prefix.
  EXPECT_EQ(first.rfind(R"({"x":{"bar":[1,2]},"tamblor state":{"character":{"name":"Bob",)", 0), 0u) << first;
  // The two closing braces end the timestamp and then the state, so the timestamp is the state's
  // last member.
  EXPECT_NE(first.find(R"("timestamp":{"turnsplayed":"1000"}})"), std::string::npos) << first;

  // A second store replaces the one "tamblor state" and keeps x first.
  turnsPlayed_ = 1001;
  std::string second = storeSettingsOnServer(ref, ref.stateHolder());
  EXPECT_EQ(second.rfind(R"({"x":{"bar":[1,2]},"tamblor state":{)", 0), 0u) << second;
  // Searching again from one past the first match finds nothing when there is a single copy.
  EXPECT_EQ(second.find("tamblor state", second.find("tamblor state") + 1), std::string::npos) << second;
  EXPECT_NE(second.find(R"("turnsplayed":"1001")"), std::string::npos) << second;
}

TEST_F(ServerSettingsTest, StoreOfAPageThatIsNotJsonPostsNothing) {
  storage_.put(kStorage, "<html>The game is down for maintenance</html>");
  RefType ref = contextWith(testing::settingsState());
  EXPECT_THROW(storeSettingsOnServer(ref, ref.stateHolder()), UserError);
  // The fetched text has to be accepted before anything is posted; otherwise the page held in the
  // storage would be overwritten.
  EXPECT_TRUE(storage_.sets().empty());
  EXPECT_EQ(storage_.stored(kStorage), "<html>The game is down for maintenance</html>");
}

TEST_F(ServerSettingsTest, StoreThenLocalChangeThenLoadBringsTheStoredValuesBack) {
  RefType ref = contextWith(testing::settingsState());
  storeSettingsOnServer(ref, ref.stateHolder());

  // Each set is changed in a different way: a value altered, a set emptied, a key added. The load
  // must therefore replace whole sets, not merge into them. The request set is not part of the
  // stored document and keeps its local value.
  StateSets changed = testing::settingsState();
  changed.character["char key"] = "changed";
  changed.ascension.clear();
  changed.day["new"] = "1";
  changed.request["r"] = "kept";
  ref.stateHolder().set(changed);
  // Counts are compared as a difference, because the earlier steps may already have queued state
  // actions.
  int storesBefore = queues_->stateActions;
  ConsoleCapture console;
  EXPECT_EQ(loadSettingsFromServer(ref, ref.stateHolder()),
            printed(std::vector<std::string>{"account", "skills", "ascension flags", "day flags"}));
  StateSets expected = testing::settingsState();
  expected.request["r"] = "kept";
  EXPECT_EQ(ref.stateHolder().get(), expected);
  // The imported state reached the state files and the tables.
  EXPECT_EQ(queues_->stateActions, storesBefore + 1);
  EXPECT_EQ(readStateFile(characterStateFileName("Bob")), expected.character);
  EXPECT_EQ(readStateFile(dayStateFileName("Bob", 7, 2)), expected.day);
}

TEST_F(ServerSettingsTest, OneMoreTurnPlayedMakesTheStoredDocumentOld) {
  RefType ref = contextWith(testing::settingsState());
  storeSettingsOnServer(ref, ref.stateHolder());
  StateSets changed = testing::settingsState();
  changed.character["char key"] = "played on";
  ref.stateHolder().set(changed);
  // The stored document carries 1000 turns and the game now reports 1001, so the import is
  // declined and the local change survives.
  turnsPlayed_ = 1001;
  int storesBefore = queues_->stateActions;
  ConsoleCapture console;
  EXPECT_EQ(loadSettingsFromServer(ref, ref.stateHolder()), printed(std::vector<std::string>{"Nothing"}));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"server settings are old"});
  EXPECT_EQ(ref.stateHolder().get(), changed);
  EXPECT_EQ(queues_->stateActions, storesBefore + 1);  // the store runs all the same
}

TEST_F(ServerSettingsTest, TwoOldCopiesLeaveNoneAndALoadReadsTheFirst) {
  RefType ref = contextWith(testing::settingsState());
  storeSettingsOnServer(ref, ref.stateHolder());
  std::string document = storage_.stored(kStorage).value();
  // Cuts from the member's name to the end of the document; without the final brace it is a bare
  // member that can be joined to another with a comma.
  std::string copy = document.substr(document.find(R"("tamblor state":)"));
  copy.pop_back();  // the object's closing brace
  // The first copy names another character: it is the one read.
  std::string other = copy;
  // 12 is the length of "name":"Bob" with its quotes, and the replacement is equally long.
  other.replace(other.find(R"("name":"Bob")"), 12, R"("name":"Eve")");
  storage_.put(kStorage, "{" + other + "," + copy + "}");

  ConsoleCapture console;
  // The second copy fits both Bob and the turn count, so reading it would have returned the list
  // of imported sets instead of Nothing.
  EXPECT_EQ(loadSettingsFromServer(ref, ref.stateHolder()), printed(std::vector<std::string>{"Nothing"}));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"loading character state"});

  std::string stored = storeSettingsOnServer(ref, ref.stateHolder());
  EXPECT_EQ(stored.find("Eve"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("tamblor state", stored.find("tamblor state") + 1), std::string::npos) << stored;
}

TEST_F(ServerSettingsTest, EmptyObjectLoadsAsAbsentWithoutPaneOrStore) {
  RefType ref = contextWith(testing::settingsState());
  int storesBefore = queues_->stateActions;
  // An absent state gives no value at all, unlike the printed Nothing of a document that was found
  // but declined.
  EXPECT_EQ(loadSettingsFromServer(ref, ref.stateHolder()), std::nullopt);
  EXPECT_EQ(queues_->stateActions, storesBefore);
  EXPECT_EQ(requestsFor("/charpane.php"), 0u);
  EXPECT_EQ(ref.stateHolder().get(), testing::settingsState());
}

TEST_F(ServerSettingsTest, LoadOfAPageThatIsNotJsonOrABadDocumentImportsAndStoresNothing) {
  RefType ref = contextWith(testing::settingsState());
  ConsoleCapture console;
  // The third document has the current turn count but no character or other sets. It therefore
  // gets past the age check, which would return Nothing, and has to fail as malformed.
  for (std::string stored : {"<html>not json</html>", R"({"tamblor state":"not an object"})",
                             R"({"tamblor state":{"timestamp":{"turnsplayed":"1000"}}})"}) {
    SCOPED_TRACE(stored);
    storage_.put(kStorage, stored);
    int storesBefore = queues_->stateActions;
    auto before = ref.stateHolder().snapshot();
    EXPECT_THROW(loadSettingsFromServer(ref, ref.stateHolder()), UserError);
    EXPECT_EQ(ref.stateHolder().snapshot(), before);
    EXPECT_EQ(queues_->stateActions, storesBefore);
  }
}

TEST_F(ServerSettingsTest, AFetchThatEndsOnTheLoginPageFails) {
  // The redirect ends on a page that answers OK, so the failure cannot come from an error status.
  // Store and load must both report the lost login rather than a JSON error.
  server_.route("/actionbar.php", testing::FakeAnswer::redirect("/login.php"));
  server_.route("/login.php", testing::FakeAnswer::ok("<html>log in</html>"));
  RefType ref = contextWith(testing::settingsState());
  EXPECT_THROW(storeSettingsOnServer(ref, ref.stateHolder()), NotLoggedInException);
  EXPECT_THROW(loadSettingsFromServer(ref, ref.stateHolder()), NotLoggedInException);
}

}  // namespace
}  // namespace tamblor
