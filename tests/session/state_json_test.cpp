/*
 * Checks how the state sets of a StateHolder become a JSON document and how such a document is
 * taken back in. Small builders make a stored document that fits the local state, change or drop
 * single parts of it, and turn it into rapidjson form. The import tests fill a holder, capture the
 * console, import, and then compare the result or error, the printed lines and the holder.
 * Takeover goes in stages, character, ascension, day: a mismatch at one stage keeps what the
 * earlier stages gave, whereas an error leaves the holder unchanged.
 */
#include "session/state_json.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "session/state_files.h"
#include "support/console_capture.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;

// The local state: character Bob in ascension 7, day 2.
StateSets localState() {
  StateSets sets;
  // Neither this set nor the pwd entry below belongs in an exported document, and an import must
  // leave both as they are.
  sets.request = {{"r", "request only"}};
  sets.session = {{"character", "Bob"}, {"ascension number", "7"}, {"day", "2"}, {"pwd", "f0rmha5h"}};
  sets.character = {{"run automation scripts", "yes"}};
  sets.ascension = {{"path", "local"}};
  sets.day = {{"fight.round", "3"}};
  return sets;
}

// The statesets a stored document brings.
const StateMap kStoredCharacter{{"run automation scripts", "no"}, {"quote\"back\\slash", "line\nbreak"}};
// Same key as in localState() but another value, so comparing the holder afterwards shows which
// side won.
const StateMap kStoredAscension{{"path", "stored"}};
// The empty value has to survive rendering and reading back as an entry of its own, not as a
// missing key.
const StateMap kStoredDay{{"fight.round", "9"}, {"day key", ""}};

// A stored document as (object, [(member, text)]) in the order given.
using Members = std::vector<std::pair<std::string, std::string>>;
using Document = std::vector<std::pair<std::string, Members>>;

// Name, ascension and day agree with localState(), the last as the joined text "7-2", so an
// unaltered document passes each identity check. The default of 1000 turns equals the current turn
// count most imports here are given, which is not yet old.
Document storedDocument(const std::string& turns = "1000") {
  return {
      {"character", {{"name", "Bob"}, {"state", renderStateMap(kStoredCharacter)}}},
      {"ascension", {{"ascension", "7"}, {"state", renderStateMap(kStoredAscension)}}},
      {"day", {{"ascension-day", "7-2"}, {"state", renderStateMap(kStoredDay)}}},
      {"timestamp", {{"turnsplayed", turns}}},
  };
}

// The document with one member's text replaced (or, with nullopt, removed).
Document with(Document document, const std::string& object, const std::string& member,
              std::optional<std::string> text) {
  for (auto& [name, members] : document) {
    if (name != object) continue;
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first != member) continue;
      if (text) {
        it->second = *text;
      } else {
        // Erasing invalidates the iterator and the loop's end, so the function has to return right
        // after it.
        members.erase(it);
      }
      return document;
    }
    // Reached when the object lacks the member: a text is then added at the end. If the object
    // itself is absent, the document comes back unchanged, without any error.
    if (text) members.emplace_back(member, *text);
  }
  return document;
}

Document without(Document document, const std::string& object) {
  std::erase_if(document, [&](const auto& entry) { return entry.first == object; });
  return document;
}

// A parse error is reported but does not stop the test, since a fatal assertion cannot be used in
// a function that returns a value. Members with repeated names are all kept, which
// FirstOfTwoMembersOfANameIsRead relies on.
rapidjson::Document parsed(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  EXPECT_FALSE(document.HasParseError()) << text;
  return document;
}

rapidjson::Document toJson(const Document& document) {
  rapidjson::Document json(rapidjson::kObjectType);
  auto& allocator = json.GetAllocator();
  for (const auto& [name, members] : document) {
    rapidjson::Value object(rapidjson::kObjectType);
    for (const auto& [member, text] : members) {
      // Passing the allocator makes rapidjson copy both strings. Without it the values would point
      // into the argument, which may be a temporary that is gone before the JSON is used.
      object.AddMember(rapidjson::Value(member.c_str(), allocator), rapidjson::Value(text.c_str(), allocator),
                       allocator);
    }
    // AddMember moves the object's contents out and leaves it null, so it must be filled before
    // this call.
    json.AddMember(rapidjson::Value(name.c_str(), allocator), object, allocator);
  }
  return json;
}

// Writer puts no whitespace between tokens and keeps member order, which lets the export test
// compare against one exact string.
std::string jsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

TEST(StateExport, DocumentHasTheFourMembersInOrderWithPlainNumbers) {
  StateSets state = localState();
  // Export reads these as numbers and writes them anew: "007" and "02" must come out as "7" and
  // "7-2".
  state.session["ascension number"] = "007";
  state.session["day"] = "02";
  // Covers double escaping. The quote in the key becomes \" in the state set text and \\\" in the
  // JSON; the backslash in the value becomes two, then four.
  state.character = {{"a\"b", "c\\d"}};
  StateHolder holder(state);
  std::string text = jsonText(exportStateJson(holder, 1234));
  // The stateset texts are escaped once more inside the JSON strings.
  EXPECT_EQ(text,
            R"({"character":{"name":"Bob","state":"fromList [(\"a\\\"b\",\"c\\\\d\")]"},)"
            R"("ascension":{"ascension":"7","state":"fromList [(\"path\",\"local\")]"},)"
            R"("day":{"ascension-day":"7-2","state":"fromList [(\"fight.round\",\"3\")]"},)"
            R"("timestamp":{"turnsplayed":"1234"}})");
  // Exporting only reads: the holder still has "007" and "02", not the normalized numbers.
  EXPECT_EQ(holder.get(), state);
}

// Import needs the same three session keys as export, because it compares the stored document with
// them. A number with a trailing space, such as "2 ", is refused like an empty or missing one.
TEST(StateExport, MissingOrUnreadableSessionKeysFail) {
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"character", std::nullopt}, {"ascension number", std::nullopt}, {"day", std::nullopt},
      {"ascension number", "seven"}, {"day", "2 "}, {"day", ""},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key + " = " + value.value_or("(missing)"));
    StateSets state = localState();
    // nullopt removes the key, while an empty string keeps it with an empty value; both have to
    // fail.
    if (value) {
      state.session[key] = *value;
    } else {
      state.session.erase(key);
    }
    StateHolder holder(state);
    EXPECT_THROW(exportStateJson(holder, 1), UserError);
    rapidjson::Document stored = toJson(storedDocument());
    // With 1000 stored turns against 1 current turn the document is not old, so the error comes
    // from the session keys and not from the document.
    EXPECT_THROW(importStateJson(holder, stored, 1), UserError);
    EXPECT_EQ(holder.get(), state);
  }
  StateHolder empty;
  EXPECT_THROW(exportStateJson(empty, 1), UserError);
  rapidjson::Document stored = toJson(storedDocument());
  EXPECT_THROW(importStateJson(empty, stored, 1), UserError);
  // The failed calls must not give an empty holder a state.
  EXPECT_FALSE(empty.hasState());
}

TEST(StateImport, ExportThenImportTakesAllThreeBack) {
  StateHolder holder(localState());
  rapidjson::Document exported = exportStateJson(holder, 1000);
  ConsoleCapture console;
  EXPECT_EQ(importStateJson(holder, exported, 1000),
            (ImportResult{"account", "skills", "ascension flags", "day flags"}));
  EXPECT_EQ(holder.get(), localState());
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"loading character state", "loading ascension state", "loading day state"}));
}

// What an import of a document did: its result, its console lines and which
// statesets it took over.
struct ImportCase {
  std::string name;
  Document document;
  std::int64_t currentTurns;
  ImportResult result;
  std::vector<std::string> lines;
  // The levels build on each other: 2 means character and ascension came from the document while
  // day stayed local.
  int takenOver;  // 0: none, 1: character, 2: and ascension, 3: and day
};

// Each line is printed before its stage is checked, so a line does not prove a takeover. With a
// stored day of "7-3" all three appear, yet the day stays local.
const std::vector<std::string> kAllLines{"loading character state", "loading ascension state", "loading day state"};
// Taking over nothing is reported as this one entry, not as an empty result.
const ImportResult kNothing{"Nothing"};
const ImportResult kCharacter{"account", "skills"};
const ImportResult kAscension{"account", "skills", "ascension flags"};
const ImportResult kAll{"account", "skills", "ascension flags", "day flags"};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ImportCase. Otherwise failures would show a byte dump instead of the name.
void PrintTo(const ImportCase& c, std::ostream* out) { *out << c.name; }

class StateImportTable : public ::testing::TestWithParam<ImportCase> {};

TEST_P(StateImportTable, ResultLinesAndHolder) {
  const ImportCase& c = GetParam();
  StateHolder holder(localState());
  rapidjson::Document stored = toJson(c.document);
  ConsoleCapture console;
  EXPECT_EQ(importStateJson(holder, stored, c.currentTurns), c.result);
  EXPECT_EQ(console.lines(), c.lines);
  // Starts from the local state and replaces only the sets taken over, so request and session are
  // also checked to be untouched.
  StateSets expected = localState();
  if (c.takenOver >= 1) expected.character = kStoredCharacter;
  if (c.takenOver >= 2) expected.ascension = kStoredAscension;
  if (c.takenOver >= 3) expected.day = kStoredDay;
  EXPECT_EQ(holder.get(), expected);
}

// Turn counts compare as numbers of any length: 1000 stored against 1001 is old, while a 23-digit
// count is simply larger. The ascension also compares as a number, so "07" matches 7, but
// ascension-day compares as text, so "07-2" differs from "7-2" and the day is not taken. A missing
// timestamp object ends quietly with Nothing. Tests are named by index because the case names
// contain spaces, which GoogleTest does not allow in test names.
INSTANTIATE_TEST_SUITE_P(
    Documents, StateImportTable,
    ::testing::Values(
        ImportCase{"equal turn count", storedDocument("1000"), 1000, kAll, kAllLines, 3},
        ImportCase{"more stored turns", storedDocument("1001"), 1000, kAll, kAllLines, 3},
        ImportCase{"fewer stored turns", storedDocument("1000"), 1001, kNothing, {"server settings are old"}, 0},
        ImportCase{"stored turns with a leading zero", storedDocument("01000"), 1000, kAll, kAllLines, 3},
        ImportCase{"stored turns beyond 64 bits", storedDocument("99999999999999999999999"), 1000, kAll, kAllLines,
                   3},
        ImportCase{"ascension with a leading zero is the same number",
                   with(with(storedDocument(), "ascension", "ascension", "07"), "day", "ascension-day", "07-2"), 1000,
                   kAscension, kAllLines, 2},
        ImportCase{"name differing only in case", with(storedDocument(), "character", "name", "bob"), 1000, kNothing,
                   {"loading character state"}, 0},
        ImportCase{"no timestamp", without(storedDocument(), "timestamp"), 1000, kNothing,
                   {"no turnsplayed timestamp for server settings"}, 0},
        ImportCase{"empty document", Document{}, 1000, kNothing, {"no turnsplayed timestamp for server settings"}, 0},
        ImportCase{"other ascension: its unreadable state is never read",
                   with(with(storedDocument(), "ascension", "ascension", "8"), "ascension", "state", "not a map"),
                   1000, kCharacter, {"loading character state", "loading ascension state"}, 1},
        ImportCase{"ascension that is no integer", with(storedDocument(), "ascension", "ascension", "seven"), 1000,
                   kCharacter, {"loading character state", "loading ascension state"}, 1},
        ImportCase{"other ascension needs no day", without(with(storedDocument(), "ascension", "ascension", "6"), "day"),
                   1000, kCharacter, {"loading character state", "loading ascension state"}, 1},
        ImportCase{"other day: its unreadable state is never read",
                   with(with(storedDocument(), "day", "ascension-day", "7-3"), "day", "state", "not a map"), 1000,
                   kAscension, kAllLines, 2},
        ImportCase{"other character needs nothing more",
                   without(without(with(with(storedDocument(), "character", "state", "not a map"), "character", "name", "Alice"),
                                   "ascension"),
                           "day"),
                   1000, kNothing, {"loading character state"}, 0},
        ImportCase{"old document needs nothing more", Document{{"timestamp", {{"turnsplayed", "5"}}}}, 1000, kNothing,
                   {"server settings are old"}, 0}),
    [](const ::testing::TestParamInfo<ImportCase>& info) { return "case" + std::to_string(info.index); });

// A failing import: its error, the lines printed up to it, and an unchanged
// holder.
struct FailingCase {
  std::string name;
  // Kept as JSON text because some cases, such as an array at the top or a number as a member,
  // cannot be built with Document.
  std::string documentText;
  // Must not exceed the three entries of kAllLines, since it is added to that vector's begin
  // iterator.
  std::size_t linesBefore;  // how many of kAllLines were printed
};

void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

class StateImportFailure : public ::testing::TestWithParam<FailingCase> {};

TEST_P(StateImportFailure, FailsAndLeavesTheHolderAsItWas) {
  const FailingCase& c = GetParam();
  StateHolder holder(localState());
  auto before = holder.snapshot();
  rapidjson::Document stored = parsed(c.documentText);
  ConsoleCapture console;
  EXPECT_THROW(importStateJson(holder, stored, 1000), UserError) << c.name;
  EXPECT_EQ(holder.snapshot(), before) << c.name;
  EXPECT_EQ(console.lines(), std::vector<std::string>(kAllLines.begin(), kAllLines.begin() + c.linesBefore))
      << c.name;
}

std::string documentText(const Document& document) { return jsonText(toJson(document)); }

// The line counts fix the order of the checks. A missing name fails after one line, but a missing
// or unreadable character state only after two, once the ascension line is out. The document's
// shape is checked before its age: the stray "x":"y" fails although 1 turn against 1000 would be
// old. In the last case two states are readable and still nothing may be stored.
INSTANTIATE_TEST_SUITE_P(
    Documents, StateImportFailure,
    ::testing::Values(
        FailingCase{"top level is an array", "[]", 0},
        FailingCase{"a member is no object", R"({"timestamp":{"turnsplayed":"1"},"x":"y"})", 0},
        FailingCase{"an inner member is no string", R"({"timestamp":{"turnsplayed":1000}})", 0},
        FailingCase{"no turnsplayed", documentText(with(storedDocument(), "timestamp", "turnsplayed", std::nullopt)),
                    0},
        FailingCase{"turnsplayed is no integer", documentText(storedDocument("a thousand")), 0},
        FailingCase{"no character", documentText(without(storedDocument(), "character")), 1},
        FailingCase{"no name", documentText(with(storedDocument(), "character", "name", std::nullopt)), 1},
        FailingCase{"no character state", documentText(with(storedDocument(), "character", "state", std::nullopt)), 2},
        FailingCase{"unreadable character state", documentText(with(storedDocument(), "character", "state", "{}")), 2},
        FailingCase{"no ascension", documentText(without(storedDocument(), "ascension")), 2},
        FailingCase{"no ascension number",
                    documentText(with(storedDocument(), "ascension", "ascension", std::nullopt)), 2},
        FailingCase{"no ascension state", documentText(with(storedDocument(), "ascension", "state", std::nullopt)),
                    3},
        FailingCase{"no day", documentText(without(storedDocument(), "day")), 3},
        FailingCase{"no ascension-day", documentText(with(storedDocument(), "day", "ascension-day", std::nullopt)), 3},
        FailingCase{"no day state", documentText(with(storedDocument(), "day", "state", std::nullopt)), 3},
        FailingCase{"unreadable day state, the two before it readable",
                    documentText(with(storedDocument(), "day", "state", "fromList [(\"a\",\"b\")] trailing")), 3}),
    [](const ::testing::TestParamInfo<FailingCase>& info) { return "case" + std::to_string(info.index); });

// Either second member would change the outcome: 1 turn would make the document old and print
// another line, and "Bob" would match and lead on to the missing ascension, which throws.
TEST(StateImport, FirstOfTwoMembersOfANameIsRead) {
  StateHolder holder(localState());
  rapidjson::Document stored = parsed(
      R"({"timestamp":{"turnsplayed":"1000"},"timestamp":{"turnsplayed":"1"},)"
      R"("character":{"name":"Other","name":"Bob","state":"fromList []"}})");
  ConsoleCapture console;
  EXPECT_EQ(importStateJson(holder, stored, 1000), kNothing);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"loading character state"});
}

}  // namespace
}  // namespace tamblor
