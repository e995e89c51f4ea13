// parse_table_string, the version texts and tamblor_debug_print as scripts
// see them, and which hook kinds get which of the system's Lua functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/util.h"
#include "scripting/api/version_source.h"
#include "scripting/hook_script_test.h"

namespace tamblor {
namespace {

using testing::kLuaHelpers;

// Tests the Lua functions that need no game data: reading printed tables, version texts, debug
// output, and which functions a script of each hook kind finds. Most scripts run through
// printerOver, which hands them a page text and parameters as globals, so test input needs no
// quoting in Lua. Version texts come from a source set outside the fixture; the fixture takes the
// current one out when it is built and puts it back when it is destroyed. A test that wants
// versions has to call installVersions before it runs its script.
class UtilityFunctionsTest : public testing::HookScriptTest {
 protected:
  // The body of a destructor runs before the members are destroyed, so previousSource_ is still
  // there to be moved from.
  ~UtilityFunctionsTest() override { setVersionSource(std::move(previousSource_)); }

  // The script's result over a page whose text (global "text") is pageText
  // and whose parameters (global "params") are params.
  std::string printerOver(const std::string& script, const std::string& pageText, const FormParams& params = {}) {
    return runPrinterOver(ref, kLuaHelpers + script, pageText, params);
  }

  // The source returned by setVersionSource is dropped on purpose of order: it is the empty one
  // set at construction, while previousSource_ already holds the one to restore.
  void installVersions(VersionSource source) { setVersionSource(std::move(source)); }

 private:
  // The initializer does two things for each test: it sets an empty source and keeps the one that
  // was in place. Tests of the failure without a source rely on the first.
  VersionSource previousSource_ = setVersionSource({});
};

// ---------------------------------------------------------------- parse_table_string

struct TableStringCase {
  // Given to the script as the page text, so it arrives in the global "text" exactly as written
  // here.
  std::string input;
  std::string source;  // the empty text: the input did not read
};

TEST_F(UtilityFunctionsTest, ParseTableStringWritesTheRecordsAsLuaSource) {
  const std::vector<TableStringCase> cases = {
      {R"([("a","1"),("b","x y")])",
       R"(return { [1] = { key = "a", value = "1" }, [2] = { key = "b", value = "x y" } })"},
      {"[]", "return {  }"},
      {R"([("say \"hi\"","back\\slash")])", R"(return { [1] = { key = "say \"hi\"", value = "back\\slash" } })"},
      {R"( [ ( "a" , "1" ) ])", R"(return { [1] = { key = "a", value = "1" } })"},  // white space before tokens
      {"", ""},
      {"[1,2]", ""},
      {R"([("a","1")] x)", ""},
      {R"([("a","1","2")])", ""},
  };
  for (const TableStringCase& c : cases) {
    // Each case compares the whole console, so lines of the case before would count against it.
    console.clear();
    EXPECT_EQ(printerOver("return parse_table_string(text)", c.input), c.source) << c.input;
    std::vector<std::string> expectedConsole;
    // Input that does not read raises no Lua error: the script gets an empty text and the console
    // one line with the quoted input. An empty list is different, since "[]" gives "return {  }"
    // and prints nothing.
    if (c.source.empty()) expectedConsole.push_back("parse_table_string error: " + quoteText(c.input));
    EXPECT_EQ(console.lines(), expectedConsole) << c.input;
  }
}

TEST_F(UtilityFunctionsTest, TheParamsGlobalLoadsBackAsRecordsOfTheSameBytes) {
  // Bytes whose printed escapes Lua would misread ("\DEL", "\NUL", "\SOH",
  // "\&") and a byte above 127 before a digit.
  const FormParams params = {
      {"plain", "x y"},
      {"quote\"and\\", "line\nbreak\ttab"},
      {std::string("nul\0byte", 8), "\x7f\x01\x0e" "H"},
      {"caf\xC3\xA9" "5", "\xFF" "9\x80"},
      {"", ""},
  };
  // Built from the raw bytes, in the order of the parameters, in the same key=value; form that the
  // script produces. The name with a zero byte is given its length, 3 + 1 + 4 = 8, because a plain
  // literal would end at the zero. Some literals are split so that a following 5 or 9 is not taken
  // into the hex escape.
  std::string expected;
  for (const auto& [key, value] : params) expected += key + "=" + value + ";";
  // The script does the full round: the printed parameters become Lua source, loadstring compiles
  // it, and the call yields the rows. assert turns source that does not compile into a failure
  // with Lua's message.
  EXPECT_EQ(printerOver(R"(
local rows = assert(loadstring(parse_table_string(params)))()
local parts = {}
for i, row in ipairs(rows) do parts[#parts + 1] = row.key .. "=" .. row.value .. ";" end
return table.concat(parts))",
                        "page", params),
            expected);
}

TEST_F(UtilityFunctionsTest, ParseTableStringNeedsATextArgument) {
  // Lua writes '?' for the function because it was called through pcall, where it has no name to
  // report.
  EXPECT_EQ(printerOver("return caught(parse_table_string)", "page"),
            "caught: bad argument #1 to '?' (string expected, got no value)");
}

// ---------------------------------------------------------------- versions

TEST_F(UtilityFunctionsTest, VersionTextsComeFromTheInstalledSource) {
  std::atomic<int> downloads{0};
  installVersions({[] { return "v" + versionNumber; },
                   [&downloads] {
                     ++downloads;
                     return std::string("v2.25");
                   }});
  // The expected text spells out the value of versionNumber, so it has to be changed together with
  // that constant.
  EXPECT_EQ(printerOver("return get_current_tamblor_version() .. ' ' .. get_latest_tamblor_version() .. ' ' .. "
                        "get_latest_tamblor_version()",
                        "page"),
            "v2.24-testing v2.25 v2.25");
  // The script asks for the latest version twice, and each call goes to the source.
  EXPECT_EQ(downloads.load(), 2) << "nothing is cached";
}

TEST_F(UtilityFunctionsTest, AFailingDownloadReachesTheScript) {
  // The second lambda only throws, so without the written return type it would be deduced as void
  // and not as a function that gives a text.
  installVersions({[] { return std::string("v1"); },
                   []() -> std::string { throw std::runtime_error("connect to release site: Connection refused"); }});
  EXPECT_EQ(printerOver("return caught(get_latest_tamblor_version)", "page"),
            "caught: connect to release site: Connection refused");
}

TEST_F(UtilityFunctionsTest, WithoutAVersionSourceBothFunctionsFail) {
  // No installVersions here: the empty source set by the fixture is what is tested. Each message
  // names the function that was called.
  EXPECT_EQ(printerOver("return caught(get_current_tamblor_version) .. '|' .. caught(get_latest_tamblor_version)",
                        "page"),
            "caught: user error (get_current_tamblor_version: no version source is set up in this program)|"
            "caught: user error (get_latest_tamblor_version: no version source is set up in this program)");
}

// ---------------------------------------------------------------- tamblor_debug_print

TEST_F(UtilityFunctionsTest, DebugPrintWritesAScriptLogLineAndReturnsNil) {
  // One result is counted, and it is nil, which gives "1nil". The item lookups, by contrast,
  // return nothing at all on a miss.
  EXPECT_EQ(printerOver("local n = select('#', tamblor_debug_print('hello')) "
                        "return n .. tostring(tamblor_debug_print(42))",
                        "page"),
            "1nil");
  std::vector<std::string> lines = luaLogLines();
  // The run of the script takes the first line and the two calls one each. The number 42 is logged
  // as its text.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[     0.0ms] tamblor_debug_print: hello");
  EXPECT_EQ(lines[2], "[     0.0ms] tamblor_debug_print: 42");
}

// ---------------------------------------------------------------- registration

const char* const kEveryLuaFunction[] = {
    "make_href",          "get_semirare_encounters",     "get_inventory_counts",       "get_status_info",
    "get_item_data_by_id", "get_item_data_by_name",      "get_fallback_choicespoilers", "get_pulverize_groups",
    "get_faxbot_monsterlist", "get_current_tamblor_version", "get_latest_tamblor_version", "can_read_state",
    "parse_table_string", "get_recipes",                 "set_state",                  "get_state",
    "submit_page",        "get_api_itemid_info",         "reset_fight_state",          "get_character_name",
    "get_player_id",      "set_chat_state",              "get_chat_state",             "tamblor_debug_print",
};

struct KindCase {
  // Passed to run_lua_code as the kind, and also part of the script's file name, so each kind has
  // its own file.
  std::string kind;
  std::vector<std::string> kindFunctions;  // besides the 15 every kind gets
};

TEST_F(UtilityFunctionsTest, EachHookKindGetsTheCommonFunctionsAndItsOwn) {
  const std::vector<std::string> common = {
      "make_href",           "get_semirare_encounters",   "get_inventory_counts",      "get_status_info",
      "get_item_data_by_id", "get_item_data_by_name",     "get_fallback_choicespoilers", "get_pulverize_groups",
      "get_faxbot_monsterlist", "get_current_tamblor_version", "get_latest_tamblor_version", "can_read_state",
      "parse_table_string",  "get_recipes",               "tamblor_debug_print"};
  const std::vector<KindCase> cases = {
      {"automate", {"set_state", "get_state", "submit_page", "get_api_itemid_info"}},
      {"intercept", {"set_state", "get_state", "submit_page", "get_api_itemid_info"}},
      {"printer", {"get_state", "reset_fight_state"}},
      {"process", {"set_state", "get_state", "reset_fight_state"}},
      {"whenever", {"get_character_name", "get_player_id", "set_chat_state", "get_chat_state"}},
  };
  std::string names = "local names = {";
  for (const char* name : kEveryLuaFunction) names += std::string("'") + name + "',";
  names += "}\n";
  // rawget reads _G without its metamethods, so a name that is not set simply gives nil. The
  // script checks the full list for each kind, which also reveals a function that the kind should
  // not have.
  const std::string script = names + R"(
local seen = {}
for _, name in ipairs(names) do
  if rawget(_G, name) ~= nil then seen[#seen + 1] = name end
end
return table.concat(seen, ","))";
  for (const KindCase& c : cases) {
    std::string expected;
    // Walks the same array as the script, so both lists have the same order and can be compared as
    // text. For "printer" that is 15 common names and 2 of its own, 17 of the 24.
    for (const char* name : kEveryLuaFunction) {
      bool wanted = std::find(common.begin(), common.end(), name) != common.end() ||
                    std::find(c.kindFunctions.begin(), c.kindFunctions.end(), name) != c.kindFunctions.end();
      if (wanted) expected += (expected.empty() ? "" : ",") + std::string(name);
    }
    std::string file = writeScript("list-" + c.kind + ".lua", script);
    ScriptRunResult result = run_lua_code(c.kind, file, ref, {{"params", "[]"}});
    // The message after << is evaluated only when the assertion fails, so std::get finds a
    // ScriptFailure there.
    ASSERT_TRUE(std::holds_alternative<ScriptValues>(result)) << std::get<ScriptFailure>(result).message;
    const ScriptValues& values = std::get<ScriptValues>(result);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], expected) << c.kind;
  }
}

}  // namespace
}  // namespace tamblor
