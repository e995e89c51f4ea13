#include "data/source_patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/data_parsers.h"

namespace tamblor {
namespace {

using Matches = std::vector<MatchGroups>;
using namespace std::string_literals;

struct PatternCase {
  const char* name;
  const std::string& pattern;
  Matches (*match)(const std::string&);
};

const std::vector<PatternCase> kPatterns = {
    {"semirare", kSemirarePattern, matchSemirareEntries},
    {"choice spoiler", kChoiceSpoilerPattern, matchChoiceSpoilerEntries},
    {"worthless item", kWorthlessItemPattern, matchWorthlessItems},
    {"group list entry", kGroupListEntryPattern, matchGroupListEntries},
    {"group index", kGroupIndexPattern, matchGroupIndex},
};

// Texts that probe every rule of the five patterns: greedy ".*" that stops
// at NUL, blanks that may or may not be there, runs of digits that a match
// starts inside, entries that almost match, and several entries on a line.
const std::vector<std::string> kTexts = {
    "",
    "{ \"All The Rave\", SEMIRARE },",
    "  {\"Tight\",SEMIRARE}",
    "{  \"Wide\",   SEMIRARE   }, // greedy inside the quotes",
    "{ \"a\", SEMIRARE }, { \"b\", SEMIRARE }",
    "{\"a\",SEMIRARE}\0{\"b\",SEMIRARE}"s,
    "{\"a\0b\",SEMIRARE}"s,
    "{{ \"x\", SEMIRARE }",
    "{ \", SEMIRARE }",
    "{\"\",SEMIRARE}",
    "{ \"a\" , SEMIRARE}",
    "{ \"a\", SEMIRARE",
    "{ \"a\", SEMIRARE } SEMIRARE }",
    "{ \"Common\", NONE },",
    "12:[\"a\",\"b\"],",
    "  0014:[\"k\\\"q\"],",
    "1:[\"a\"],2:[\"b\"],",
    "1:[a\0b],3:[c],"s,
    "1:[a],\0"s,
    "x1:[],",
    "1:[",
    "1:[]",
    "1:[],",
    "13:[not texts],",
    "var groupList = ({30:[1],31:[0,1], 32:[1], 33:[7]",
    "1:[,031]",
    "32:[,]",
    "7:[1,,2]]",
    "5:12:1",
    "25:1,026:1, 27:0, 28:10",
    "29:1\n30:1",
    "12:3:[4]:1",
    "\xe9" "1:1\xff" "2:[3]",
};

TEST(SourcePatterns, MatchersGiveWhatTheRegularExpressionsGive) {
  for (const PatternCase& pattern : kPatterns) {
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
      EXPECT_EQ(pattern.match(kTexts[i]), matchGroups(pattern.pattern, kTexts[i])) << pattern.name << ", text " << i;
    }
  }
}

TEST(SourcePatterns, WhatTheEntriesGive) {
  // ".*" is greedy: two semirare entries on a line read as one name, unless
  // a NUL stands between them.
  EXPECT_EQ(matchSemirareEntries("{ \"a\", SEMIRARE }, { \"b\", SEMIRARE }"), (Matches{{"a\", SEMIRARE }, { \"b"}}));
  EXPECT_EQ(matchSemirareEntries("{\"a\",SEMIRARE}\0{\"b\",SEMIRARE}"s), (Matches{{"a"}, {"b"}}));
  EXPECT_EQ(matchChoiceSpoilerEntries("1:[\"a\"],2:[\"b\"],"), (Matches{{"1", "[\"a\"],2:[\"b\"]"}}));
  // A match may start inside a run of digits where the one before ended.
  EXPECT_EQ(matchWorthlessItems("5:12:1"), (Matches{{"5"}, {"2"}}));
  EXPECT_EQ(matchGroupListEntries("x30:[1],31:[0,1]"), (Matches{{"30:[1]"}, {"31:[0,1]"}}));
  EXPECT_EQ(matchGroupIndex("31:[0,1]"), (Matches{{"31", "0"}}));
  EXPECT_EQ(matchGroupIndex("1:[,031]"), Matches{});
}

// Texts of 4 MiB on which the regular-expression search, trying every start
// and reading on to the end of the line from each, would take hours: the
// test's time limit stops it. The matchers read them in one pass.
TEST(SourcePatterns, LongHostileLinesAreReadInOnePass) {
  const std::size_t size = 4 << 20;
  const auto repeated = [size](const std::string& unit) {
    std::string text;
    while (text.size() < size) text += unit;
    return text;
  };
  const std::string digits(size, '7');
  EXPECT_EQ(matchWorthlessItems(digits), Matches{});
  EXPECT_EQ(matchGroupListEntries(digits), Matches{});
  EXPECT_EQ(matchGroupIndex("1:[" + digits), (Matches{{"1", digits}}));
  EXPECT_EQ(matchChoiceSpoilerEntries(repeated("1:[")), Matches{});
  EXPECT_EQ(matchSemirareEntries(repeated("{ \"x\", ")), Matches{});
  EXPECT_EQ(matchSemirareEntries(repeated("} SEMIRARE }")), Matches{});

  // The parsers over them.
  EXPECT_EQ(parsePulverizeGroups("var worthless\n" + digits + "\n});\nvar groupList\n" + digits +
                                 "\n});\nvar groupNames = [\"Worthless\"];\n"),
            (std::vector<PulverizeGroup>{{"Worthless", {}}}));
  EXPECT_TRUE(parseSemirares(repeated("{ \"x\", ")).empty());
  EXPECT_TRUE(parseChoiceSpoilers("var advOptions = {\n" + repeated("1:[")).empty());
}

}  // namespace
}  // namespace tamblor
