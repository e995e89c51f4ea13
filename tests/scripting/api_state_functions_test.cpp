/*
 * Contexts with chosen contents are handed straight to the state functions, without a Lua stack,
 * and the results or the whole state are compared afterwards. Most of the tests work on an
 * in-memory state, where the fight stateset is a view of the day's keys that start with "fight.".
 * The chat tests use a store on disk instead, with one file for each character name and no need
 * for a loaded state. Refusals arrive as exceptions, and several tests check that a refused call
 * left the state or the file unchanged.
 */
#include "scripting/api/state_functions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/errors.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

// This serves both as the starting state and, built afresh, as the basis of the expected state, so
// a test never compares a state with itself.
StateSets sampleState() {
  StateSets sets;
  sets.request = {{"r", "request value"}};
  sets.session = {{"character", "Hero"}, {"s", "session value"}, {"empty", ""}};
  sets.character = {{"c", "character value"}};
  sets.ascension = {{"a", "ascension value"}};
  // Three keys probe the edge of the "fight." prefix: "fight.x" is an ordinary fight key, "fight."
  // has nothing after the dot, and "fight" lacks the dot and so belongs to the day alone.
  sets.day = {{"d", "day value"}, {"fight.x", "fight value"}, {"fight.", "bare"}, {"fight", "no dot"}};
  return sets;
}

// No value for state means nothing has been loaded, which differs from an empty StateSets: that
// counts as loaded.
RefType contextWith(std::optional<StateSets> state, std::optional<std::string> characterName = "Hero") {
  RefType ref;
  ref.stateHolderField = std::make_shared<StateHolder>(std::move(state));
  ConnectionType connection;
  connection.characterName = std::move(characterName);
  ref.connectionField = connection;
  return ref;
}

// what() is compared here, so the expected texts include the "user error (...)" wrapping.
template <typename Action>
std::string failureOf(Action&& action) {
  try {
    action();
  } catch (const UserError& error) {
    return error.what();
  }
  return "(no failure)";
}

struct GetCase {
  std::string stateset;
  std::string name;
  std::string expected;
};

class GetStateTest : public ::testing::TestWithParam<GetCase> {};

TEST_P(GetStateTest, ReadsTheStateset) {
  RefType ref = contextWith(sampleState());
  EXPECT_EQ(getStateForScript(ref, GetParam().stateset, GetParam().name), GetParam().expected);
}

// A fight name is looked up in the day under "fight." plus the name, so x finds "fight.x" and the
// empty name finds "fight.". A key that was never set reads as the empty text, just like one
// stored empty.
INSTANTIATE_TEST_SUITE_P(Readable, GetStateTest,
                         ::testing::Values(GetCase{"session", "s", "session value"},
                                           GetCase{"character", "c", "character value"},
                                           GetCase{"ascension", "a", "ascension value"},
                                           GetCase{"day", "d", "day value"},
                                           GetCase{"day", "fight.x", "fight value"},
                                           GetCase{"fight", "x", "fight value"},
                                           GetCase{"fight", "", "bare"},  // the key "fight." itself
                                           GetCase{"session", "never set", ""},
                                           GetCase{"fight", "d", ""},  // "fight.d" is not "d"
                                           GetCase{"session", "empty", ""}));

struct RefusedCase {
  std::string stateset;
  std::string message;
};

class GetStateRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// The name r does exist in the request stateset, so the refusal comes from the stateset and not
// from a missing key.
TEST_P(GetStateRefusedTest, RefusesOtherStatesets) {
  RefType ref = contextWith(sampleState());
  EXPECT_EQ(failureOf([&] { getStateForScript(ref, GetParam().stateset, "r"); }), GetParam().message);
}

// Names must match exactly, including case. The refused name is printed quoted and escaped: a
// quote and a backslash each gain a backslash in front.
INSTANTIATE_TEST_SUITE_P(
    Names, GetStateRefusedTest,
    ::testing::Values(RefusedCase{"request", "user error (cannot read stateset \"request\")"},
                      RefusedCase{"Session", "user error (cannot read stateset \"Session\")"},
                      RefusedCase{"", "user error (cannot read stateset \"\")"},
                      RefusedCase{"a\"b\\", "user error (cannot read stateset \"a\\\"b\\\\\")"}));

// The check for a loaded state comes before the check of the stateset name, so even "request" and
// "nonsense", which would otherwise be refused by name, give the state message.
TEST(GetStateTest, WithoutStateTheStateMessageWinsOverTheStatesetMessage) {
  RefType ref = contextWith(std::nullopt);
  for (const std::string stateset : {"session", "fight", "request", "nonsense"}) {
    EXPECT_EQ(failureOf([&] { getStateForScript(ref, stateset, "k"); }),
              "user error (Error: Trying to get state \"k\" before state is available.)")
        << stateset;
    EXPECT_EQ(failureOf([&] { setStateForScript(ref, stateset, "k", "v"); }),
              "user error (Error: Trying to set state \"k\" before state is available.)")
        << stateset;
  }
  // A refused write must not bring a state into being.
  EXPECT_FALSE(ref.stateHolder().hasState());
}

// The change is a plain function pointer, so the cases can pass lambdas as long as they capture
// nothing.
struct SetCase {
  std::string stateset;
  std::string name;
  std::string value;
  // The statesets after the call, as a change of sampleState().
  void (*change)(StateSets&);
};

class SetStateTest : public ::testing::TestWithParam<SetCase> {};

// The whole state is compared, so a write that also touched another key or stateset would fail
// here.
TEST_P(SetStateTest, ChangesOnlyTheNamedKey) {
  RefType ref = contextWith(sampleState());
  setStateForScript(ref, GetParam().stateset, GetParam().name, GetParam().value);
  StateSets expected = sampleState();
  GetParam().change(expected);
  EXPECT_EQ(ref.stateHolder().get(), expected);
}

// The fight case for y expects its value under "fight.y" in the day. Removing a key that was never
// set is allowed and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Writable, SetStateTest,
    ::testing::Values(
        SetCase{"session", "new", "1", [](StateSets& s) { s.session["new"] = "1"; }},
        SetCase{"session", "s", "replaced", [](StateSets& s) { s.session["s"] = "replaced"; }},
        SetCase{"session", "s", "session value", [](StateSets&) {}},  // same value stays stored
        SetCase{"ascension", "a", "2", [](StateSets& s) { s.ascension["a"] = "2"; }},
        SetCase{"day", "d", "3", [](StateSets& s) { s.day["d"] = "3"; }},
        SetCase{"fight", "y", "4", [](StateSets& s) { s.day["fight.y"] = "4"; }},
        // The empty value removes the key.
        SetCase{"fight", "x", "", [](StateSets& s) { s.day.erase("fight.x"); }},
        SetCase{"session", "s", "", [](StateSets& s) { s.session.erase("s"); }},
        SetCase{"day", "never set", "", [](StateSets&) {}}));

// The character stateset can be read by scripts but not written. The final comparison shows that
// none of the three refused writes left a trace.
TEST(SetStateTest, RefusesStatesetsScriptsMayNotWrite) {
  RefType ref = contextWith(sampleState());
  EXPECT_EQ(failureOf([&] { setStateForScript(ref, "character", "c", "x"); }),
            "user error (cannot write to stateset \"character\")");
  EXPECT_EQ(failureOf([&] { setStateForScript(ref, "request", "r", "x"); }),
            "user error (cannot write to stateset \"request\")");
  EXPECT_EQ(failureOf([&] { setStateForScript(ref, "Day", "d", "x"); }),
            "user error (cannot write to stateset \"Day\")");
  EXPECT_EQ(ref.stateHolder().get(), sampleState());
}

// A removed key reads as empty and can be set again. The last read goes through the day to show
// that both names reach the same entry.
TEST(SetStateTest, AnEmptyValueReadsBackAsEmpty) {
  RefType ref = contextWith(sampleState());
  setStateForScript(ref, "fight", "x", "");
  EXPECT_EQ(getStateForScript(ref, "fight", "x"), "");
  setStateForScript(ref, "fight", "x", "again");
  EXPECT_EQ(getStateForScript(ref, "day", "fight.x"), "again");
}

// The match is on "fight." with its dot, so "fight.x" and the bare "fight." go, while "fight" and
// d stay.
TEST(ResetFightStateTest, RemovesOnlyTheFightKeysOfTheDay) {
  RefType ref = contextWith(sampleState());
  resetFightStateForScript(ref);
  StateSets expected = sampleState();
  expected.day = {{"d", "day value"}, {"fight", "no dot"}};
  EXPECT_EQ(ref.stateHolder().get(), expected);
}

// Only a std::exception is required here, not a UserError with a set text.
TEST(ResetFightStateTest, FailsWithoutState) {
  RefType ref = contextWith(std::nullopt);
  EXPECT_THROW(resetFightStateForScript(ref), std::exception);
}

// The second case has a state with nothing in it, which still answers "yes": the question is
// whether a state is loaded, not whether it has contents.
TEST(CanReadStateTest, AnswersYesOrNo) {
  EXPECT_EQ(canReadStateForScript(contextWith(sampleState())), "yes");
  EXPECT_EQ(canReadStateForScript(contextWith(StateSets{})), "yes");
  EXPECT_EQ(canReadStateForScript(contextWith(std::nullopt)), "no");
}

// The chat store lives in the state directory of the data directory.
class ChatStateTest : public ::testing::Test {
 protected:
  std::string stateFile(const std::string& name) const { return dir_.path() + "/state/" + name; }

  testing::TempDir dir_;
  // Members are initialized in the order they are declared, so dir_ has to stand above this one,
  // whose value is built from its path.
  testing::ScopedEnv env_{"TAMBLOR_DIRECTORY", dir_.path() + "/"};
  testing::ConsoleCapture console_;
};

// Reading before anything was written gives the empty text and a console notice, and it does not
// create the file.
TEST_F(ChatStateTest, RoundTripThroughTheCharactersFile) {
  RefType ref = contextWith(std::nullopt, "Hero");
  EXPECT_EQ(getChatStateForScript(ref, "a"), "");
  EXPECT_EQ(console_.lines(), std::vector<std::string>{"State file chat-Hero.state does not already exist."});
  EXPECT_FALSE(std::filesystem::exists(stateFile("chat-Hero.state")));

  // The first write creates the file. Later writes keep the entries already there, as the check
  // after b is added shows.
  setChatStateForScript(ref, "a", "1");
  EXPECT_EQ(testing::readFileText(stateFile("chat-Hero.state")), "fromList [(\"a\",\"1\")]\n");
  EXPECT_EQ(getChatStateForScript(ref, "a"), "1");

  // The quotes in the value are escaped in the file and restored on reading.
  setChatStateForScript(ref, "b", "x \"y\"");
  setChatStateForScript(ref, "a", "");  // stored as the empty text, not removed
  EXPECT_EQ(testing::readFileText(stateFile("chat-Hero.state")),
            "fromList [(\"a\",\"\"),(\"b\",\"x \\\"y\\\"\")]\n");
  EXPECT_EQ(getChatStateForScript(ref, "b"), "x \"y\"");
  // Through this call a key stored empty looks the same as one never set. Only the file shows the
  // difference, unlike the in-memory statesets, where an empty value removes the key.
  EXPECT_EQ(getChatStateForScript(ref, "a"), "");
}

// Each call gets a new context, so the character name is all that links a read to the earlier
// write. A space in the name goes into the file name unchanged.
TEST_F(ChatStateTest, EachCharacterHasItsOwnStore) {
  setChatStateForScript(contextWith(std::nullopt, "Hero"), "k", "hero's");
  setChatStateForScript(contextWith(std::nullopt, "Other One"), "k", "other's");
  EXPECT_EQ(getChatStateForScript(contextWith(std::nullopt, "Hero"), "k"), "hero's");
  EXPECT_EQ(getChatStateForScript(contextWith(std::nullopt, "Other One"), "k"), "other's");
  EXPECT_TRUE(std::filesystem::exists(stateFile("chat-Other One.state")));
}

// The store's file is named after the character, so without a name neither reading nor writing has
// a file to use.
TEST_F(ChatStateTest, NeedsACharacterName) {
  RefType ref = contextWith(std::nullopt, std::nullopt);
  EXPECT_THROW(getChatStateForScript(ref, "a"), UserError);
  EXPECT_THROW(setChatStateForScript(ref, "a", "1"), UserError);
}

// The name becomes part of a file name, so a slash, a backslash or a line break in it is refused,
// for reading as well as for writing.
TEST_F(ChatStateTest, ACharacterNameThatWouldLeaveTheDirectoryIsRefused) {
  for (const std::string name : {"../escape", "a/b", "a\nb", "x\\y"}) {
    RefType ref = contextWith(std::nullopt, name);
    EXPECT_THROW(setChatStateForScript(ref, "a", "1"), UserError) << name;
    EXPECT_THROW(getChatStateForScript(ref, "a"), UserError) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escape.state"));
  EXPECT_EQ(chatStateFileName("Hero"), "chat-Hero.state");
  EXPECT_EQ(chatStateFileName(".."), "chat-...state");  // a plain name once the parts are joined
}

// Writing one key also needs the entries already stored, so a file that cannot be parsed makes the
// write fail too. Starting from an empty map instead would replace the old contents.
TEST_F(ChatStateTest, AnUnreadableStoreFails) {
  // Nothing has been stored yet in this test, so the directory has to be made before the file can
  // be placed in it.
  std::filesystem::create_directories(dir_.path() + "/state");
  testing::writeFileText(stateFile("chat-Hero.state"), "not a map\n");
  RefType ref = contextWith(std::nullopt, "Hero");
  EXPECT_THROW(getChatStateForScript(ref, "a"), std::exception);
  EXPECT_THROW(setChatStateForScript(ref, "a", "1"), std::exception);
  EXPECT_EQ(testing::readFileText(stateFile("chat-Hero.state")), "not a map\n") << "the file stays as it was";
}

}  // namespace
}  // namespace tamblor
