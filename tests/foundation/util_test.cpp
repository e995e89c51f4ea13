/*
 * Pins the exact results of the general helpers: regular-expression groups, session ids from
 * cookies, numbers with commas, form and query encoding, and environment settings. Most tests are
 * tables of inputs with their literal results, where the odd inputs (NUL bytes, bytes above 127,
 * empty texts, broken escapes) set the rules. Some helpers check each other: matchGroups and
 * md5Hex give the expected session ids, and decodeFormData must undo encodeFormData. The session
 * context starts without a state, which the test then adds to see the difference.
 */
#include "foundation/util.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using Matches = std::vector<MatchGroups>;

// The outer list has one entry for each match, the inner one text for each group; the whole match
// is not included. So "a=([0-9]+)" gives {"1"} and {"22"}, and a pattern without groups gives an
// empty inner list for each match.
TEST(MatchGroups, Semantics) {
  struct Case {
    std::string pattern;
    std::string text;
    Matches expected;
  };
  // Empty matches count at the end of the text too: "x*" over "ab" matches before a, before b and
  // at the end, hence three. "(b*)" over "abb" gives "" before a, then "bb", then "" at the end.
  const std::vector<Case> cases = {
      // a group that took no part gives the empty text
      {"(x)|(y)", "y", {{"", "y"}}},
      // leftmost-longest: the longer alternative wins although it comes second
      {"(ab|abcd)", "abcd", {{"abcd"}}},
      // "." and negated brackets match a line feed; no multi-line anchors
      {"a(.)b", "a\nb", {{"\n"}}},
      {"<([^>]*)>", "<x\ny>", {{"x\ny"}}},
      {"^x", "x\nx", {{}}},
      {"x$", "x\nx", {{}}},
      // all non-overlapping matches, left to right; no groups gives empty lists
      {"a=([0-9]+)", "a=1 a=22", {{"1"}, {"22"}}},
      {"[0-9]", "a1b2", {{}, {}}},
      {"z", "abc", {}},
      // an empty match advances one character
      {"x*", "ab", {{}, {}, {}}},
      {"(b*)", "abb", {{""}, {"bb"}, {""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(matchGroups(c.pattern, c.text), c.expected) << c.pattern;
}

// The text is built with an explicit length of 5, since a plain literal would end at the NUL.
// Matching must go on past that byte and also be able to capture it.
TEST(MatchGroups, TextWithNul) {
  std::string text("a\0b=1", 5);
  EXPECT_EQ(matchGroups("b=([0-9])", text), (Matches{{"1"}}));
  EXPECT_EQ(matchGroups("a([^x])b", text), (Matches{{std::string(1, '\0')}}));
}

TEST(MatchGroups, NoPerlEscapesAndBadPatternFails) {
  EXPECT_TRUE(matchGroups("[[:digit:]]+", "12").size() == 1);
  EXPECT_THROW(matchGroups("(", "x"), UserError);
}

// The failing inputs are, in order, two matches, no match, a match without a group and a match
// with two groups. All give the same message, which names the pattern but not the text.
TEST(GetMatchStr, RequiresOneMatchWithOneGroup) {
  EXPECT_EQ(getMatchStr("a=([0-9]+)", "a=12"), "12");
  for (const auto& [pattern, text] : std::vector<std::pair<std::string, std::string>>{
           {"a=([0-9]+)", "a=1 a=2"}, {"a=([0-9]+)", "none"}, {"a=[0-9]+", "a=1"}, {"(a)=([0-9]+)", "a=1"}}) {
    try {
      getMatchStr(pattern, text);
      // Reached only when getMatchStr did not throw; without it such a case would pass unseen.
      ADD_FAILURE() << pattern << " over " << text;
    } catch (const UserError& error) {
      EXPECT_EQ(error.message(), "getMatchStr error: " + pattern);
    }
  }
}

TEST(Md5Hex, KnownDigests) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5Hex(std::string("\xe9\0", 2)).size(), 32u);
}

// The result is the MD5 of the cookie's value, not the value itself. The name is found anywhere,
// so "XPHPSESSID" counts as well. The value is the run of digits and small letters after "=":
// "ab-c" gives "ab", and "AbC1" has no such run at its start, so nothing is found. Two matches
// give nothing rather than the first.
TEST(SessionIdFromCookie, Cases) {
  EXPECT_EQ(sessionIdFromCookie(std::nullopt), std::nullopt);
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=abc1; other=x")), md5Hex("abc1"));
  EXPECT_EQ(sessionIdFromCookie(std::string("XPHPSESSID=abc")), md5Hex("abc"));
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=ab-c")), md5Hex("ab"));
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=AbC1")), std::nullopt);
  EXPECT_EQ(sessionIdFromCookie(std::string("PHPSESSID=a; PHPSESSID=b")), std::nullopt);
  EXPECT_EQ(sessionIdFromCookie(std::string("other=1")), std::nullopt);
}

// The hand-written search finds what the regular expression finds.
TEST(SessionIdFromCookie, AgreesWithThePattern) {
  // Texts with a NUL need their explicit lengths (13 and 12), and "\xe9" is split from "a" so that
  // the letter does not become part of the escape.
  const std::string cases[] = {
      "PHPSESSID=PHPSESSID=abc", "PHPSESSID=", "PHPSESSID=;PHPSESSID=z9", "PHPSESSID=abPHPSESSID=cd",
      "PHPSESSID=ab PHPSESSID=", "PHPSESSIDPHPSESSID=q", std::string("PHPSESSID=a\0b", 13),
      std::string("\0PHPSESSID=0", 12), "PHPSESSID=x;PHPSESSID=x", "phpsessid=abc", "PHPSESSID=\xe9" "a",
      "a=1; PHPSESSID=0123456789abcdefghijklmnopqrstuvwxyz; b=2",
  };
  for (const std::string& cookie : cases) {
    auto matches = matchGroups("PHPSESSID=([0-9a-z]+)", cookie);
    std::optional<std::string> expected;
    // Exactly one match is required: "PHPSESSID=abPHPSESSID=cd" has two and expects nothing, while
    // in "PHPSESSID=PHPSESSID=abc" the first name is followed by a capital, so only "abc" matches.
    if (matches.size() == 1) expected = md5Hex(matches.front().front());
    EXPECT_EQ(sessionIdFromCookie(cookie), expected) << printed(cookie);
  }
}

TEST(SessionIdAndState, ReadsTheContext) {
  RefType ref;
  ConnectionType connection;
  connection.cookie = "PHPSESSID=abc";
  ref.connectionField = connection;
  ref.stateHolderField = std::make_shared<StateHolder>();
  // An empty StateHolder is not a readable state; the session id is available all the same.
  EXPECT_FALSE(canReadState(ref));
  EXPECT_EQ(getSessionIdAndState(ref).first, md5Hex("abc"));
  EXPECT_FALSE(getSessionIdAndState(ref).second.has_value());
  StateSets sets;
  sets.day["x"] = "1";
  ref.stateHolderField->set(sets);
  EXPECT_TRUE(canReadState(ref));
  EXPECT_EQ(getSessionIdAndState(ref).second, sets);
}

// Commas are dropped wherever they stand, without a check for groups of three: "1,2,3" is 123. At
// least one digit is needed, and a leading minus is accepted but a plus is not.
TEST(ParseCommaNumber, Cases) {
  EXPECT_EQ(parseCommaNumber("1,234,567").toString(), "1234567");
  EXPECT_EQ(parseCommaNumber("1,2,3").toString(), "123");
  EXPECT_EQ(parseCommaNumber("-1,000").toString(), "-1000");
  EXPECT_EQ(parseCommaNumberInt64("12,345"), 12345);
  EXPECT_EQ(parseCommaNumber("123,456,789,012,345,678,901").toString(), "123456789012345678901");
  // The 21 digits fit parseCommaNumber but not 64 bits, so the narrower form must throw rather
  // than wrap.
  EXPECT_THROW(parseCommaNumberInt64("123,456,789,012,345,678,901"), UserError);
  for (const char* bad : {"12a", "", ",", "1 ", "+1"}) EXPECT_THROW(parseCommaNumber(bad), UserError) << bad;
}

TEST(FormData, DecodeAndQueryParams) {
  // No "?" at all gives nullopt, while a "?" with nothing behind it gives an empty list.
  EXPECT_EQ(uriQueryParams(mkUri("/a.php")), std::nullopt);
  EXPECT_EQ(uriQueryParams(mkUri("/a.php?")), FormParams{});
  EXPECT_EQ(uriQueryParams(mkUri("/a.php?x=1&y=a+b")), (FormParams{{"x", "1"}, {"y", "a b"}}));
  // A field splits at its first "=", so the value keeps the second one. A field without "=" has an
  // empty value, and broken escapes such as "%zz" and "%4" stay as they are.
  EXPECT_EQ(decodeFormData("a=1=2&flag&%41%4a=%zz%4"), (FormParams{{"a", "1=2"}, {"flag", ""}, {"AJ", "%zz%4"}}));
  // An empty field between two "&" becomes a pair of empty texts, but a single "&" at the end adds
  // nothing.
  EXPECT_EQ(decodeFormData("a=1&&b=2&"), (FormParams{{"a", "1"}, {"", ""}, {"b", "2"}}));
  EXPECT_EQ(decodeFormData("n=%00%ff"), (FormParams{{"n", std::string("\0\xff", 2)}}));
}

TEST(FormData, EncodeRoundTrips) {
  // The pair of empty texts encodes as a lone "=", which is why it survives the way back even as
  // the last field.
  FormParams params = {{"name", "a b&c=d"}, {"pwd", "\xe9/+"}, {"", ""}};
  EXPECT_EQ(encodeFormData(params), "name=a+b%26c%3Dd&pwd=%E9%2F%2B&=");
  EXPECT_EQ(decodeFormData(encodeFormData(params)), params);
  EXPECT_EQ(urlEncode("Az09-_.*~"), "Az09-_.*%7E");
}

// std::string rather than const char*, so that a case can hold a NUL byte.
struct ComponentCase {
  std::string input;
  std::string expected;
};

class FormEncodeComponentTest : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(FormEncodeComponentTest, EncodesAsAQueryField) {
  EXPECT_EQ(formEncodeComponent(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, FormEncodeComponentTest,
    ::testing::Values(ComponentCase{"abcXYZ019-._~", "abcXYZ019-._~"},  // unreserved stay
                      ComponentCase{"x y", "x+y"},                       // blank is "+"
                      ComponentCase{"a&b=c+d", "a%26b%3Dc%2Bd"},         // field structure escaped
                      ComponentCase{"a#b", "a%23b"},                     // would start a fragment
                      ComponentCase{"50%", "50%25"},                     // would start an escape
                      ComponentCase{"/whois:?@!$'()*,;", "/whois:?@!$'()*,;"},  // reserved that may stay
                      ComponentCase{"[1]", "[1]"},  // brackets are handled for the whole address
                      ComponentCase{"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
                      ComponentCase{std::string("\n\t\x7f", 3), "%0A%09%7F"},
                      ComponentCase{std::string("\0", 1), "%00"},
                      ComponentCase{"\xe9\xff", "%E9%FF"},  // bytes above 127, uppercase hex
                      ComponentCase{"", ""}));

// The two encoders differ on purpose (form bodies versus query fields); this
// pins the difference so that neither is replaced by the other unnoticed.
TEST(FormData, BodyEncodingEscapesWhatQueryFieldsKeep) {
  const std::string kept = ":/?[]@!$'(),;~";
  EXPECT_EQ(urlEncode(kept), "%3A%2F%3F%5B%5D%40%21%24%27%28%29%2C%3B%7E");
  EXPECT_EQ(formEncodeComponent(kept), kept);
  // For letters, blanks and "-_.*" the two encoders agree; a blank becomes "+" in both.
  EXPECT_EQ(urlEncode("a b-_.*"), formEncodeComponent("a b-_.*"));
}

TEST(EscapeBracketsTest, EscapesEveryBracketAndNothingElse) {
  EXPECT_EQ(escapeBrackets("/a[1].php?ids[]=2&x=[y]"), "/a%5B1%5D.php?ids%5B%5D=2&x=%5By%5D");
  // Brackets already escaped are not escaped a second time, as "%" is left alone, and braces are
  // no brackets.
  EXPECT_EQ(escapeBrackets("/plain.php?a=%5B&b={}"), "/plain.php?a=%5B&b={}");
  EXPECT_EQ(escapeBrackets(""), "");
}

// Names compare with their case, and the first of equal names wins. An empty value that is present
// gives "", so a caller can tell it from an absent name.
TEST(FormData, FirstValueTakesTheFirstExactName) {
  FormParams pairs = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Set-Cookie", "c=3"}, {"empty", ""}};
  EXPECT_EQ(firstValue(pairs, "Set-Cookie"), "a=1");
  EXPECT_EQ(firstValue(pairs, "set-cookie"), "b=2");
  EXPECT_EQ(firstValue(pairs, "empty"), "");
  EXPECT_EQ(firstValue(pairs, "Location"), std::nullopt);
  EXPECT_EQ(firstValue({}, ""), std::nullopt);
}

TEST(EnvSetting, ExactName) {
  // The value holds a "=" itself, so name and value must be parted at the first one only.
  testing::ScopedEnv set("TAMBLOR_UTIL_TEST", std::string("value=1"));
  testing::ScopedEnv empty("TAMBLOR_UTIL_EMPTY", std::string(""));
  EXPECT_EQ(getEnvSetting("TAMBLOR_UTIL_TEST"), "value=1");
  EXPECT_EQ(getEnvSetting("TAMBLOR_UTIL_EMPTY"), "");
  EXPECT_EQ(getEnvSetting("tamblor_util_test"), std::nullopt);
  // A mere prefix of a variable that is set must not match.
  EXPECT_EQ(getEnvSetting("TAMBLOR_UTIL"), std::nullopt);
}

TEST(Version, Texts) {
  // Both literals carry the number, so a new version number means changing both.
  EXPECT_EQ(versionNumber, "2.24-testing");
  EXPECT_EQ(versionString, "tamblor/2.24-testing");
}

}  // namespace
}  // namespace tamblor
