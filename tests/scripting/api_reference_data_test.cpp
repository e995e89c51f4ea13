// The reference-data functions as the player's printer and process scripts
// see them: cache files written by the test under "cache/data/", read by
// real script runs through the hook runners.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/printed_form.h"
#include "scripting/api/cache_files.h"
#include "scripting/hook_script_test.h"

namespace tamblor {
namespace {

using testing::kLuaHelpers;

// Runs Lua scripts through the printer and process hooks against cache files that each test
// writes, and compares the text the script hands back. printerResult puts kLuaHelpers in front of
// the script, which makes dump and caught available; tests that call runPrinter or runProcess
// directly go without them. The list functions read their file again on each call, while the item
// lookups keep what they read in the session data held by ref. For items, the order of writing the
// file, looking up and replacing the session therefore decides what a script sees.
class ReferenceDataTest : public testing::HookScriptTest {
 protected:
  std::string printerResult(const std::string& script) { return runPrinter(kLuaHelpers + script); }
};

// An items file as the reference-data update writes it.
std::string itemsFile(const std::vector<CacheRecord>& records) { return printed(records); }

// Item 2 carries extra keys, which have to come through as texts ("1", not 1). Item 3 mixes a
// two-byte UTF-8 character, quotes and a final backslash, so its name has to survive the escaping
// of the printed form as well as that of Lua's %q. No record has number 4, which the lookup test
// uses as a miss.
const std::vector<CacheRecord> kItems = {
    {{"name", "seal-clubbing club"}, {"id", "1"}},
    {{"name", "Orcish Frat House blueprints"}, {"id", "2"}, {"fullness", "1"}, {"spleen", "2"}},
    {{"name", "caf\xC3\xA9 \"latte\"\\"}, {"id", "3"}},
};

// ---------------------------------------------------------------- the lists

TEST_F(ReferenceDataTest, SemirareEncountersAreTheTextsInFileOrder) {
  // The file holds backslash and quote as two characters; the reader turns them into a bare quote,
  // and %q in dump puts the backslash back. That is why both sides look alike here although the
  // Lua value has no backslash.
  cacheFile("semirares", R"(["All The Rave","Clara's Bell","A \"quoted\" one"])");
  EXPECT_EQ(printerResult("return dump(get_semirare_encounters())"),
            R"({[1]="All The Rave",[2]="Clara's Bell",[3]="A \"quoted\" one"})");
  // Rewriting the file within the same session changes the answer to an empty table, so this list
  // is not kept between calls.
  cacheFile("semirares", "[]");
  EXPECT_EQ(printerResult("return dump(get_semirare_encounters())"), "{}");
}

TEST_F(ReferenceDataTest, PulverizeGroupsHaveALabelAndASetOfItemNumbers) {
  // Number 43 is listed twice and ends up as one key, because the items become a set: [43,44,43]
  // gives {[43]=true,[44]=true}. A group without items keeps its place in the array with an empty
  // table.
  cacheFile("pulverize-groups", R"([("Worthless",[43,44,43]),("Empty",[]),("Twinkly",[1000])])");
  EXPECT_EQ(printerResult("return dump(get_pulverize_groups())"),
            R"({[1]={["items"]={[43]=true,[44]=true},["label"]="Worthless"},)"
            R"([2]={["items"]={},["label"]="Empty"},[3]={["items"]={[1000]=true},["label"]="Twinkly"}})");
}

TEST_F(ReferenceDataTest, ChoiceSpoilersByChoiceNumberWithALaterRecordReplacingAnEarlierOne) {
  // The spoilers value is itself a printed list inside a printed record, so its quotes are escaped
  // twice in the file and have to be read twice.
  const std::vector<CacheRecord> records = {
      {{"choice number", "12"}, {"spoilers", printed(std::vector<std::string>{"take \"it\"", "leave"})}},
      {{"choice number", "7"}, {"spoilers", "[]"}},
      {{"choice number", "12"}, {"spoilers", printed(std::vector<std::string>{"later"})}},
  };
  cacheFile("choice-spoilers", printed(records));
  // type looks at the first result of next, a key, and shows that the text "12" became a number.
  // The third record replaces the first one entirely: 12 holds only "later", with nothing left of
  // the two earlier texts. dump sorts its keys, so 7 comes before 12 although 12 stands first in
  // the file.
  EXPECT_EQ(printerResult("local s = get_fallback_choicespoilers() return dump(s) .. ' ' .. type(next(s))"),
            R"({[7]={},[12]={[1]="later"}} number)");
}

TEST_F(ReferenceDataTest, MonsterListIsAnArrayOfRecordTables) {
  // The HTML entities must arrive undecoded, and the empty category must stay an empty text and
  // not drop out of the table. The expected keys are in dump's alphabetical order, not in the
  // order of the record.
  const std::vector<CacheRecord> monsters = {
      {{"name", "Blooper"}, {"command", "blooper"}, {"category", "Sewer"}, {"description", "a &quot;Blooper&quot;"}},
      {{"name", "ghost"}, {"command", "ghost"}, {"category", ""}, {"description", "ghost"}},
  };
  cacheFile("faxbot-monsterlist", printed(monsters));
  EXPECT_EQ(printerResult("return dump(get_faxbot_monsterlist())"),
            R"({[1]={["category"]="Sewer",["command"]="blooper",["description"]="a &quot;Blooper&quot;",)"
            R"(["name"]="Blooper"},[2]={["category"]="",["command"]="ghost",["description"]="ghost",)"
            R"(["name"]="ghost"}})");
}

TEST_F(ReferenceDataTest, RecipesAreTheFileTextExactlyAsStored) {
  // The ingredients are printed lists stored as texts, with up to three levels of escaping. The
  // script returns the result without dump, so the comparison is byte for byte and any unescaping
  // on the way would show.
  const std::string recipes =
      R"([("martini",[("type","cocktailcrafting"),("ingredients","[(1,\"gin\"),(2,\"dry \\\"vermouth\\\"\")]")]))"
      R"(,("moonshine",[("type","still"),("ingredient","\"corn\"")])])";
  cacheFile("recipes", recipes);
  EXPECT_EQ(runPrinter("return get_recipes()"), recipes);
}

TEST_F(ReferenceDataTest, AFinalLineBreakAfterTheValueIsAllowed) {
  // An ordinary literal, so \n is a real line break at the end of the file. Other text after the
  // value is refused, as the "trailing" case in the failure table shows.
  cacheFile("semirares", "[\"All The Rave\"]\n");
  EXPECT_EQ(printerResult("return dump(get_semirare_encounters())"), R"({[1]="All The Rave"})");
}

// ---------------------------------------------------------------- failures

struct BadFileCase {
  // Goes into the script as a bare name, caught(<function>), so it has to be a global that can be
  // called without arguments.
  std::string function;
  std::string file;  // under cache/data/
  std::string text;  // empty: the file is missing
  // The message alone; the loop adds the "caught: " that the Lua helper puts in front.
  std::string error;
};

TEST_F(ReferenceDataTest, AFileThatIsMissingOrDoesNotParseFailsTheCall) {
  // Records are counted from 1. In the three cases that use this text the first record is good and
  // the second is bad, so the number in the message shows that the failing record is the one
  // named.
  const std::string choice = "the cache file cache/data/choice-spoilers, record 2";
  const std::vector<BadFileCase> cases = {
      {"get_semirare_encounters", "semirares", "", "cannot open cache/data/semirares: No such file or directory"},
      {"get_recipes", "recipes", "", "cannot open cache/data/recipes: No such file or directory"},
      {"get_semirare_encounters", "semirares", "[1,2]",
       "user error (the cache file cache/data/semirares does not hold a printed list of texts)"},
      {"get_semirare_encounters", "semirares", "[\"a\"] trailing",
       "user error (the cache file cache/data/semirares does not hold a printed list of texts)"},
      {"get_faxbot_monsterlist", "faxbot-monsterlist", "[(\"name\",\"x\")]",
       "user error (the cache file cache/data/faxbot-monsterlist does not hold a printed list of records)"},
      {"get_pulverize_groups", "pulverize-groups", "[(\"group\",[\"1\"])]",
       "user error (the cache file cache/data/pulverize-groups does not hold a printed list of (group name, item "
       "numbers) pairs)"},
      {"get_fallback_choicespoilers", "choice-spoilers", "[[(\"choice number\",\"1\"),(\"spoilers\",\"[]\")],[]]",
       "user error (" + choice + ": no \"choice number\" or no \"spoilers\")"},
      {"get_fallback_choicespoilers", "choice-spoilers",
       "[[(\"choice number\",\"1\"),(\"spoilers\",\"[]\")],[(\"choice number\",\"x1\"),(\"spoilers\",\"[]\")]]",
       "user error (" + choice + ": the choice number \"x1\" is no integer)"},
      {"get_fallback_choicespoilers", "choice-spoilers",
       "[[(\"choice number\",\"1\"),(\"spoilers\",\"[]\")],[(\"choice number\",\"2\"),(\"spoilers\",\"[1]\")]]",
       "user error (" + choice + ": the spoilers are not a printed list of texts)"},
  };
  for (const BadFileCase& c : cases) {
    // Several cases use the same file name, and a case with empty text needs the file to be absent
    // whatever ran before it. Removing a file that does not exist is no error for
    // std::filesystem::remove, so the first case for a name passes here too.
    std::filesystem::remove(dir.file("cache/data/" + c.file));
    if (!c.text.empty()) cacheFile(c.file, c.text);
    EXPECT_EQ(printerResult("return caught(" + c.function + ")"), "caught: " + c.error) << c.function << " " << c.text;
  }
}

TEST_F(ReferenceDataTest, RawFunctionsPrintTheirFailureOnTheConsole) {
  // The comparison below is with the complete list of console lines, so anything already there has
  // to go first.
  console.clear();
  EXPECT_EQ(printerResult("return caught(get_pulverize_groups)"),
            "caught: cannot open cache/data/pulverize-groups: No such file or directory");
  // caught wraps the call in pcall and the script itself ends well, yet the line is on the
  // console: a failure is printed there even when the script handles it.
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"lua error: cannot open cache/data/pulverize-groups: No such file or directory"});
}

TEST_F(ReferenceDataTest, AnUncaughtFailureFailsTheHookWithTheFailureText) {
  std::string result = runPrinter("return get_semirare_encounters()");
  // rfind with position 0 can match only at the start, so this is a prefix test. The text after
  // the prefix is left open, and the cause is looked for separately anywhere in the result.
  EXPECT_EQ(result.rfind("failure: error running code (scripts/printer.lua):\n", 0), 0u) << result;
  EXPECT_NE(result.find("cannot open cache/data/semirares: No such file or directory"), std::string::npos) << result;
}

// ---------------------------------------------------------------- the script log

TEST_F(ReferenceDataTest, EachCallIsTimedInTheScriptLog) {
  cacheFile("semirares", "[]");
  cacheFile("recipes", "[]");
  cacheFile("items", itemsFile(kItems));
  // The script drops the three results and returns the page text, so this also shows that the
  // calls leave the hook's own result alone.
  ASSERT_EQ(runProcess("get_semirare_encounters() get_recipes() get_item_data_by_id(2) return text"),
            "<html>main</html>");
  std::vector<std::string> lines = luaLogLines();
  // One line for the script run, two for get_semirare_encounters, one for get_recipes and two for
  // get_item_data_by_id make six. It is an ASSERT because lines[0] and lines.begin() + 1 below
  // need a list that is not empty.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("[     0.0ms] run_lua_code:scripts/process-page.lua", 0), 0u) << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"[     0.0ms] get_semirare_encounters",
                                      "[     0.0ms] runluafunction get_semirare_encounters",
                                      "[     0.0ms] get_recipes", "[     0.0ms] get_item_data_by_id",
                                      "[     0.0ms] runluafunction get_item_data_by_id"}));
}

// ---------------------------------------------------------------- items

struct LookupCase {
  // A Lua expression, placed as it stands inside dump(...).
  std::string call;
  std::string expected;
};

TEST_F(ReferenceDataTest, ItemLookupsByNameAndByNumber) {
  cacheFile("items", itemsFile(kItems));
  // The id stays a text, as in the file, even when the lookup was made with a number.
  const std::string club = R"({["id"]="1",["name"]="seal-clubbing club"})";
  const std::vector<LookupCase> cases = {
      {"get_item_data_by_name('seal-clubbing club')", club},
      {"get_item_data_by_id(1)", club},
      {"get_item_data_by_id('1')", club},
      {"get_item_data_by_id(' 0x1 ')", club},  // any text Lua reads as a number
      {"get_item_data_by_id(1.75)", club},    // Lua's conversion truncates
      {"get_item_data_by_id(2)",
       R"({["fullness"]="1",["id"]="2",["name"]="Orcish Frat House blueprints",["spleen"]="2"})"},
      {"get_item_data_by_name(\"caf\\195\\169 \\\"latte\\\"\\\\\")",
       "{[\"id\"]=\"3\",[\"name\"]=\"caf\xC3\xA9 \\\"latte\\\"\\\\\"}"},  // %q keeps bytes above 127
      // No result at all (not even nil) for a name or number no record holds,
      // and for an argument of the wrong kind.
      {"select('#', get_item_data_by_name('Seal-Clubbing Club'))", "0"},
      {"select('#', get_item_data_by_name())", "0"},
      {"select('#', get_item_data_by_name({}))", "0"},
      {"select('#', get_item_data_by_id(4))", "0"},
      {"select('#', get_item_data_by_id({1}))", "0"},
      {"select('#', get_item_data_by_id('one'))", "0"},
      {"select('#', get_item_data_by_id(1e300))", "0"},
      {"select('#', get_item_data_by_id(0/0))", "0"},
  };
  // In the cases without a result, select('#', ...) counts what came back: a returned nil would
  // count as 1, so "0" proves that nothing was returned.
  for (const LookupCase& c : cases) EXPECT_EQ(printerResult("return dump(" + c.call + ")"), c.expected) << c.call;
}

TEST_F(ReferenceDataTest, ANonAsciiNameReadsBackAsTheSameBytes) {
  cacheFile("items", itemsFile(kItems));
  // Returned without dump, so the bytes are compared directly and no %q escaping can hide a
  // change.
  EXPECT_EQ(printerResult("return get_item_data_by_id(3).name"), "caf\xC3\xA9 \"latte\"\\");
}

TEST_F(ReferenceDataTest, ALaterRecordWithTheSameNumberOrNameIsTheOneFound) {
  // Number 5 belongs first to "a" and then to "b", so the lookup finds "b". Name "a" has number 5
  // and then 6, so it finds 6. Joined, the script returns "b6".
  cacheFile("items", R"([[("name","a"),("id","5")],[("name","b"),("id","5")],[("name","a"),("id","6")]])");
  EXPECT_EQ(printerResult("return get_item_data_by_id(5).name .. get_item_data_by_name('a').id"), "b6");
}

TEST_F(ReferenceDataTest, TheItemsAreReadOncePerSession) {
  cacheFile("items", itemsFile(kItems));
  EXPECT_EQ(printerResult("return get_item_data_by_id(1).name"), "seal-clubbing club");
  cacheFile("items", R"([[("name","replaced club"),("id","1")]])");
  EXPECT_EQ(printerResult("return get_item_data_by_id(1).name"), "seal-clubbing club") << "the same session";

  // A copy of ref that differs only in its session data. The new session has an empty item cell,
  // so its first lookup reads the file as it is now and finds the replaced name.
  RefType otherSession = ref;
  otherSession.sessionDataField = newSession();
  EXPECT_EQ(runPrinterWith(otherSession, kLuaHelpers + "return get_item_data_by_id(1).name"), "replaced club");
  // The other session's read must not have touched the cell of the first one, which still answers
  // from the old text.
  EXPECT_EQ(printerResult("return get_item_data_by_id(1).name"), "seal-clubbing club") << "the first session again";
}

TEST_F(ReferenceDataTest, AMissingItemsFileLeavesTheSessionToReadItAgain) {
  EXPECT_EQ(printerResult("return caught(get_item_data_by_name, 'a')"),
            "caught: cannot open cache/data/items: No such file or directory");
  // A file that cannot be opened leaves the cell empty, so the next lookup tries again and finds
  // the file written below.
  EXPECT_EQ(ref.sessionData().itemDataCache->get(), nullptr);
  cacheFile("items", itemsFile(kItems));
  EXPECT_EQ(printerResult("return get_item_data_by_id(2).spleen"), "2");
}

TEST_F(ReferenceDataTest, AnItemsFileThatDoesNotParseFailsEveryLookupOfTheSession) {
  // Two brackets are opened and one is closed, so the outer list never ends.
  cacheFile("items", "[[(\"name\",\"a\"),(\"id\",\"1\")]");
  const std::string failure =
      "caught: user error (the cache file cache/data/items does not hold a printed list of records)";
  EXPECT_EQ(printerResult("return caught(get_item_data_by_id, 1)"), failure);
  // Unlike a missing file, one that was read but did not parse settles the matter for the session:
  // the good file written here is not looked at, and both kinds of lookup repeat the first
  // failure.
  cacheFile("items", itemsFile(kItems));
  EXPECT_EQ(printerResult("return caught(get_item_data_by_name, 'a')"), failure) << "the session kept the failure";
  EXPECT_EQ(printerResult("return caught(get_item_data_by_id, 1)"), failure);
  // An argument of the wrong kind is answered before the items are looked at.
  EXPECT_EQ(printerResult("return select('#', get_item_data_by_id({}))"), "0");
}

TEST_F(ReferenceDataTest, ARecordWithoutIdOrNameFailsOnlyTheLookupOfThatKind) {
  // A lookup by number needs a readable id in the whole file, so record 2 spoils even the search
  // for number 1, which record 1 holds. Each record has a name, so a lookup by name still works,
  // and finds "c" although it has no id.
  cacheFile("items", R"([[("name","a"),("id","1")],[("name","b"),("id","x2")],[("name","c")]])");
  EXPECT_EQ(printerResult("return caught(get_item_data_by_id, 1)"),
            "caught: user error (the cache file cache/data/items, item record 2: the \"id\" \"x2\" is no integer)");
  EXPECT_EQ(printerResult("return get_item_data_by_name('c').name"), "c");

  // The first session has already read its items and would not see the next file.
  ref.sessionDataField = newSession();
  cacheFile("items", R"([[("name","a"),("id","1")],[("id","2")]])");
  EXPECT_EQ(printerResult("return caught(get_item_data_by_name, 'a')"),
            "caught: user error (the cache file cache/data/items, item record 2: no \"name\")");
  EXPECT_EQ(printerResult("return get_item_data_by_id(2).id"), "2");
}

}  // namespace
}  // namespace tamblor
