#include "scripting/api/form_encoding.h"

#include <gtest/gtest.h>

namespace tamblor {
namespace {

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

TEST(FormEncodeParamsTest, JoinsPairsInOrder) {
  EXPECT_EQ(formEncodeParams({{"a", "1"}, {"b", "x y"}}), "a=1&b=x+y");
  EXPECT_EQ(formEncodeParams({{"pwd", "0f3e"}, {"graf", "/whois Some One"}}), "pwd=0f3e&graf=/whois+Some+One");
  EXPECT_EQ(formEncodeParams({{"", ""}}), "=");
  EXPECT_EQ(formEncodeParams({}), "");
}

TEST(PathWithEncodedQueryTest, EscapesBracketsOfTheWholeAddress) {
  EXPECT_EQ(pathWithEncodedQuery("/inventory.php", {{"which", "3"}}), "/inventory.php?which=3");
  EXPECT_EQ(pathWithEncodedQuery("/multiuse.php", {{"whichitem[]", "1 2"}, {"v", "[x]"}}),
            "/multiuse.php?whichitem%5B%5D=1+2&v=%5Bx%5D");
  EXPECT_EQ(pathWithEncodedQuery("/a[1].php", {}), "/a%5B1%5D.php?");
  EXPECT_EQ(pathWithEncodedQuery("/a.php", {{"k", " &=[#"}}), "/a.php?k=+%26%3D%5B%23");
}

}  // namespace
}  // namespace tamblor
