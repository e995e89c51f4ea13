/*
 * Feeds small hand-written rows and texts to the parsers of the downloaded data files and compares
 * their complete results. Row parsers turn one split line into an optional value, which is empty
 * when the row does not fit. Record builders join such values into ordered lists of key and text
 * pairs, so the order of the keys is part of what is tested. The JavaScript, C and XML sources are
 * parsed as whole texts, and broken ones raise a UserError whose message is compared word for
 * word.
 */
#include "data/data_parsers.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/printed_form.h"

namespace tamblor {
namespace {

using Records = std::vector<DataRecord>;

// Turns a thrown UserError into its message. An action that returns normally gives "(no error)",
// so a missing failure shows up as a readable mismatch. Other exception types pass through and
// fail the test by themselves.
std::string errorMessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const UserError& error) {
    return error.message();
  }
  return "(no error)";
}

// ---------------------------------------------------------------- row parsers

TEST(ItemRow, NeedsFourFieldsAndANumberFirst) {
  struct Case {
    DataTableRow row;
    std::optional<ItemRow> expected;
  };
  // Blanks are accepted before the number but not after it: " 12" reads as 12, while "1 " gives no
  // row. The thirty-digit number must survive unchanged, so ids cannot be held in a machine
  // integer. Fields past the fourth are ignored.
  const std::vector<Case> cases = {
      {{"1", "d", "p", "seal-clubbing club"}, ItemRow{1, "seal-clubbing club"}},
      {{"007", "d", "p", "x", "more", "fields"}, ItemRow{7, "x"}},
      // numbers read like every printed integer: leading blanks, parentheses
      {{" 12", "", "", "y"}, ItemRow{12, "y"}},
      {{"(3)", "", "", "z"}, ItemRow{3, "z"}},
      {{"123456789012345678901234567890", "", "", "big"},
       ItemRow{*BigInt::fromDecimal("123456789012345678901234567890"), "big"}},
      {{"1", "d", "p"}, std::nullopt},
      {{"x1", "d", "p", "n"}, std::nullopt},
      {{"1 ", "d", "p", "n"}, std::nullopt},
      {{"", "d", "p", "n"}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parseItemRow(cases[i].row), cases[i].expected) << i;
}

TEST(FullnessOrSpleenRow, LowerCasesTheNameAndReadsTheSecondField) {
  struct Case {
    DataTableRow row;
    std::optional<NamedNumber> expected;
  };
  // Lower-casing must reach beyond ASCII: U+00C9 becomes U+00E9. A negative number is accepted,
  // but an empty or non-numeric second field gives no value.
  const std::vector<Case> cases = {
      {{"Hot Wing", "1"}, NamedNumber{"hot wing", 1}},
      {{"\u00C9CLAIR", "2", "ignored"}, NamedNumber{"\u00E9clair", 2}},
      {{"x", "-3"}, NamedNumber{"x", -3}},
      {{"x"}, std::nullopt},
      {{"x", "two"}, std::nullopt},
      {{"x", ""}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(parseFullnessOrSpleenRow(cases[i].row), cases[i].expected) << i;
  }
}

// ---------------------------------------------------------------- items

TEST(ItemRecords, AddFullnessThenSpleenMatchingNamesIgnoringCase) {
  const std::vector<ItemRow> rows = {{1, "Hot Wing"}, {2, "\u00C9CLAIR"}, {3, "plain"}};
  // These names are already in lower case, as parseFullnessOrSpleenRow delivers them. The item's
  // name is lowered only for the comparison; its record keeps the original spelling.
  const std::vector<NamedNumber> fullness = {{"hot wing", 3}, {"\u00E9clair", 2}, {"hot wing", 9}};
  const std::vector<NamedNumber> spleen = {{"\u00E9clair", 4}};
  // Fullness comes before spleen, and an item without a value gets no key at all, rather than an
  // empty text.
  EXPECT_EQ(buildItemRecords(rows, fullness, spleen),
            (Records{
                {{"name", "Hot Wing"}, {"id", "1"}, {"fullness", "3"}},  // the first fullness row counts
                {{"name", "\u00C9CLAIR"}, {"id", "2"}, {"fullness", "2"}, {"spleen", "4"}},
                {{"name", "plain"}, {"id", "3"}},
            }));
}

TEST(ItemRecords, CheckItemMustBeThereExactly) {
  // The name may stand in any record of the list, but it must be under the key "name" and match in
  // case; the same text under "id" does not count.
  EXPECT_TRUE(holdsCheckItem({{{"name", "x"}}, {{"name", "Orcish Frat House blueprints"}, {"id", "1"}}}));
  EXPECT_FALSE(holdsCheckItem({{{"name", "orcish frat house blueprints"}}}));
  EXPECT_FALSE(holdsCheckItem({{{"id", "Orcish Frat House blueprints"}}}));
  EXPECT_FALSE(holdsCheckItem({}));
}

TEST(ItemRecords, CheckFailureLines) {
  const Records records = {{{"name", "a"}, {"id", "1"}}};
  // The record count and the printed records stand between two copies of the error banner. All
  // records go on one line in printed form, here [[("name","a"),("id","1")]].
  EXPECT_EQ(itemCheckFailureLines(records),
            (std::vector<std::string>{"  ---   ", "Error parsing item names!", "  ---   ",
                                      "  1 items, data:", "      [[(\"name\",\"a\"),(\"id\",\"1\")]]", "  ---   ",
                                      "Error parsing item names!", "  ---   "}));
}

// ---------------------------------------------------------------- recipes

TEST(ConcoctionRow, CategoriesGiveTheirRecipes) {
  struct Case {
    DataTableRow row;
    std::optional<Recipe> expected;
  };
  // A mixture keeps a list in which each ingredient is numbered by position from 1. A still takes
  // exactly one ingredient and keeps it as a plain quoted text, so two or none give no recipe.
  // Categories are compared with case, which is why "mix" fails. Quotes and backslashes inside a
  // name are escaped so that the text can be read back.
  const std::vector<Case> cases = {
      {{"gin and tonic", "MIX", "gin", "tonic"},
       Recipe{"gin and tonic", {{"type", "cocktailcrafting"}, {"ingredients", "[(1,\"gin\"),(2,\"tonic\")]"}}}},
      {{"a", "ACOCK", "x"}, Recipe{"a", {{"type", "cocktailcrafting"}, {"ingredients", "[(1,\"x\")]"}}}},
      {{"s", "SCOCK", "say \"hi\""},
       Recipe{"s", {{"type", "cocktailcrafting"}, {"ingredients", "[(1,\"say \\\"hi\\\"\")]"}}}},
      // a mixture with no ingredient still is a recipe
      {{"empty", "MIX"}, Recipe{"empty", {{"type", "cocktailcrafting"}, {"ingredients", "[]"}}}},
      {{"vodka", "MSTILL", "potato"}, Recipe{"vodka", {{"type", "still"}, {"ingredient", "\"potato\""}}}},
      {{"v", "BSTILL", "a\\b"}, Recipe{"v", {{"type", "still"}, {"ingredient", "\"a\\\\b\""}}}},
      {{"two", "MSTILL", "a", "b"}, std::nullopt},
      {{"none", "BSTILL"}, std::nullopt},
      {{"cook", "COOK", "a", "b"}, std::nullopt},
      {{"lower", "mix", "a"}, std::nullopt},
      {{"alone"}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parseConcoctionRow(cases[i].row), cases[i].expected) << i;
}

TEST(ConcoctionRow, IngredientsTextReadsBackAsNumberedList) {
  // A digit right after a non-ASCII letter and a quote inside a name are the awkward cases for
  // escaping; reading must return exactly these two strings.
  auto recipe = parseConcoctionRow({"r", "MIX", "\u00E91", "b\"c"});
  ASSERT_TRUE(recipe);
  // Index 1 is the ingredients entry, since the type comes first in a recipe.
  auto list = maybeRead<std::vector<std::pair<int, std::string>>>(recipe->second.at(1).second);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::pair<int, std::string>>{{1, "\u00E91"}, {2, "b\"c"}}));
}

// ---------------------------------------------------------------- semirares

TEST(Semirares, OneNamePerMatchingLine) {
  // Indentation, blanks around the name, a missing final comma and a trailing comment do not
  // matter, but the word SEMIRARE must follow the name. "Common" is therefore left out.
  EXPECT_EQ(parseSemirares("{ \"All The Rave\", SEMIRARE },\n"
                           "  {\"Tight\",SEMIRARE}\n"
                           "{ \"Common\", NONE },\n"
                           "no entry\n"
                           "{  \"Wide\",   SEMIRARE   }, // greedy inside the quotes\n"),
            (std::vector<std::string>{"All The Rave", "Tight", "Wide"}));
  // The group is greedy: two entries on one line read as one name.
  EXPECT_EQ(parseSemirares("{ \"a\", SEMIRARE }, { \"b\", SEMIRARE }"),
            (std::vector<std::string>{"a\", SEMIRARE }, { \"b"}));
  EXPECT_TRUE(parseSemirares("").empty());
}

TEST(Semirares, CheckName) {
  EXPECT_TRUE(holdsCheckSemirare({"x", "All The Rave"}));
  EXPECT_FALSE(holdsCheckSemirare({"all the rave"}));
}

// ---------------------------------------------------------------- choice spoilers

TEST(ChoiceSpoilers, SectionFromAdvOptionsToTheClosingBrace) {
  // Entries 12 before the section and 15 after "};" must not appear. Inside it, a line without a
  // bracketed list of quoted texts is skipped without an error. The choice number stays text, so
  // "0014" keeps its zeros.
  const std::string text =
      "12:[\"before the section\"],\n"
      "var advOptions = {\n"
      "  12:[\"Get a thing\",\"Leave\"],\n"
      "  13:[not texts],\n"
      "  no entry here\n"
      "  0014:[\"k\\\"q\"],\n"
      "};\n"
      "15:[\"after\"],\n";
  EXPECT_EQ(parseChoiceSpoilers(text), (Records{{{"choice number", "12"}, {"spoilers", "[\"Get a thing\",\"Leave\"]"}},
                                                {{"choice number", "0014"}, {"spoilers", "[\"k\\\"q\"]"}}}));
}

TEST(ChoiceSpoilers, EmptySections) {
  // no starting line; a starting line that also closes the section
  EXPECT_TRUE(parseChoiceSpoilers("1:[\"a\"],\n").empty());
  // Entry 1 is lost along with the section because its line also holds the closing "};", and entry
  // 2 lies after the end.
  EXPECT_TRUE(parseChoiceSpoilers("var advOptions = { 1:[\"a\"], };\n2:[\"b\"],\n").empty());
  // the starting line itself may hold an entry
  EXPECT_EQ(parseChoiceSpoilers("var advOptions = { 1:[\"a\"],\n};").size(), 1u);
}

TEST(ChoiceSpoilers, SpoilersTextReadsBack) {
  // The parsed text holds two backslashes between the quotes, an escaped form that reads back as a
  // single one.
  Records records = parseChoiceSpoilers("var advOptions = {\n7:[\"\u00E9\",\"\\\\\"],\n};");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(maybeRead<std::vector<std::string>>(records[0].at(1).second), (std::vector<std::string>{"\u00E9", "\\"}));
}

// ---------------------------------------------------------------- pulverize groups

TEST(PulverizeGroups, GroupsTakeTheirEntriesAndWorthlessTheWorthlessItems) {
  // Each section ends at its "});" line, so 29:1 between the two sections belongs to neither.
  // Numbers lose leading zeros: 026 becomes 26. Item 27 has the value 0 and is not worthless.
  const std::string text =
      "var worthless = ({25:1,\n"
      "026:1, 27:0, 28:10\n"
      "});\n"
      "29:1\n"
      "var groupList = ({30:[1],\n"
      "31:[0,1], 32:[1], 33:[7]\n"
      "});\n"
      "var groupNames = [\"Worthless\", \"Twinkly\", \"Empty\"];\n";
  EXPECT_EQ(parsePulverizeGroups(text),
            (std::vector<PulverizeGroup>{
                {"Worthless", {31, 25, 26, 28}},  // its entries, then the worthless items ("28:10" holds ":1")
                {"Twinkly", {30, 32}},            // "31:[0,1]" counts for group 0 only
                {"Empty", {}},                    // entry 33 has no name and is dropped
            }));
}

TEST(PulverizeGroups, OnlyWorthlessGetsTheWorthlessItems) {
  // The group's name decides, not its index: "Worthless" stands second here and still receives
  // item 5. A text without a group list is no error; its groups just get no entries from one.
  EXPECT_EQ(parsePulverizeGroups("var worthless = ({5:1,\n});\nvar groupNames = [\"Twinkly\", \"Worthless\"];"),
            (std::vector<PulverizeGroup>{{"Twinkly", {}}, {"Worthless", {5}}}));
  // A starting line that holds the end itself makes an empty section.
  EXPECT_EQ(parsePulverizeGroups("var worthless = ({5:1});\nvar groupNames = [\"Worthless\"];"),
            (std::vector<PulverizeGroup>{{"Worthless", {}}}));
}

TEST(PulverizeGroups, NeedsExactlyOneGroupNamesLine) {
  // Without the names line no group could be named, and with two it would be unclear which counts,
  // so both raise an error that states the count found.
  EXPECT_EQ(errorMessageOf([] { parsePulverizeGroups("var groupList = {1:[0]});\n"); }),
            "67792.user.js: 0 lines hold \"var groupNames\", exactly one must");
  EXPECT_EQ(errorMessageOf([] { parsePulverizeGroups("var groupNames = [\"a\"];\nvar groupNames = [\"b\"];"); }),
            "67792.user.js: 2 lines hold \"var groupNames\", exactly one must");
}

// A number further on does not help: in "31:[,1]" the index must follow the bracket directly. In
// the second text the item number is split over two lines, 3 and 2, and the message reports it as
// 32.
TEST(PulverizeGroups, AGroupListEntryWithoutAGroupIndexFails) {
  // The entry matches as a group-list entry, but no number follows its "[".
  EXPECT_EQ(errorMessageOf([] {
              parsePulverizeGroups("var groupList = ({30:[1],\n31:[,1]\n});\nvar groupNames = [\"a\"];\n");
            }),
            "67792.user.js group list entry \"31:[,1]\": no group index after \"[\"");
  // Lines of the section are joined with nothing between them.
  EXPECT_EQ(errorMessageOf([] { parsePulverizeGroups("var groupList = ({3\n2:[,]\n});\nvar groupNames = [];"); }),
            "67792.user.js group list entry \"32:[,]\": no group index after \"[\"");
}

// ---------------------------------------------------------------- monster list

TEST(MonsterBlocks, StartAndEndLines) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  // An end line closes a block with everything gathered since the last start or end line. The
  // lines are joined without line breaks, and both marker lines stay in the result.
  const std::vector<Case> cases = {
      {{"<monsterdata>", "a", "</monsterdata>"}, {"<monsterdata>a</monsterdata>"}},
      // text before a start line is dropped
      {{"junk", "<monsterdata>", "a", "</monsterdata>"}, {"<monsterdata>a</monsterdata>"}},
      // ... but not when an end line comes first
      {{"junk", "</monsterdata>", "<monsterdata>", "b", "</monsterdata>"},
       {"junk</monsterdata>", "<monsterdata>b</monsterdata>"}},
      // a second start line drops what was gathered
      {{"<monsterdata>", "a", "<monsterdata>", "b", "</monsterdata>"}, {"<monsterdata>b</monsterdata>"}},
      // an unclosed block is dropped; lines are compared whole
      {{"<monsterdata>", "a"}, {}},
      {{" <monsterdata>", "a", "</monsterdata> "}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(splitMonsterBlocks(cases[i].lines), cases[i].expected) << i;
  // The second argument holds lines gathered earlier: "a" followed by "b" and the end line gives
  // "ab</monsterdata>".
  EXPECT_EQ(splitMonsterBlocks({"b", "</monsterdata>"}, {"a"}), (std::vector<std::string>{"ab</monsterdata>"}));
}

TEST(MonsterList, RecordPerBlockWithValuesAsTheyStand) {
  // The second block has its fields on the same line as its opening tag, so that line is not a
  // start line. It is still found because gathering goes on after the previous end line.
  const std::string text =
      "<faxbot>\n<monsterdata>\n<name>Blooper</name>\n<actual_name>blooper</actual_name>\n"
      "<command>[blooper]</command>\n<category>Sea &amp; sky</category>\n</monsterdata>\n"
      "<monsterdata><name></name><actual_name>x</actual_name><command>c</command><category>k</category>\n"
      "</monsterdata>\n</faxbot>\n";
  // The record's name comes from <actual_name> and its description from <name>. Entities such as
  // &amp; are not decoded, and an empty <name> gives an empty description instead of a failure.
  EXPECT_EQ(
      parseMonsterList(text),
      (Records{
          {{"name", "blooper"}, {"command", "[blooper]"}, {"category", "Sea &amp; sky"}, {"description", "Blooper"}},
          {{"name", "x"}, {"command", "c"}, {"category", "k"}, {"description", ""}}}));
}

TEST(MonsterList, AMissingOrRepeatedFieldFails) {
  // Monsters are numbered from 1 in the message, and the faulty element is named together with how
  // often it was found.
  EXPECT_EQ(errorMessageOf([] {
              parseMonsterList(
                  "<monsterdata>\n<name>a</name><actual_name>a</actual_name><category>k</category>\n"
                  "</monsterdata>");
            }),
            "faxbot.xml monster 1: 0 <command> elements, exactly one must be there");
  EXPECT_EQ(errorMessageOf([] {
              parseMonsterList(
                  "<monsterdata>\n<name>a</name><actual_name>a</actual_name><command>c</command>"
                  "<category>k</category><category>l</category>\n</monsterdata>");
            }),
            "faxbot.xml monster 1: 2 <category> elements, exactly one must be there");
}

}  // namespace
}  // namespace tamblor
