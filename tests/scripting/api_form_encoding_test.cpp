/*
 * Checks how scripting's request parameters become query text: fields are encoded one by one and
 * joined in order, then brackets are escaped over the whole address.
 */
#include "scripting/api/form_encoding.h"

#include <gtest/gtest.h>

namespace tamblor {
namespace {

TEST(FormEncodeParamsTest, JoinsPairsInOrder) {
  EXPECT_EQ(formEncodeParams({{"a", "1"}, {"b", "x y"}}), "a=1&b=x+y");
  EXPECT_EQ(formEncodeParams({{"pwd", "0f3e"}, {"graf", "/whois Some One"}}), "pwd=0f3e&graf=/whois+Some+One");
  EXPECT_EQ(formEncodeParams({{"", ""}}), "=");
  EXPECT_EQ(formEncodeParams({}), "");
}

// Path, names and values all lose their brackets.
TEST(PathWithEncodedQueryTest, EscapesBracketsOfTheWholeAddress) {
  EXPECT_EQ(pathWithEncodedQuery("/inventory.php", {{"which", "3"}}), "/inventory.php?which=3");
  EXPECT_EQ(pathWithEncodedQuery("/multiuse.php", {{"whichitem[]", "1 2"}, {"v", "[x]"}}),
            "/multiuse.php?whichitem%5B%5D=1+2&v=%5Bx%5D");
  // The "?" is added even without parameters.
  EXPECT_EQ(pathWithEncodedQuery("/a[1].php", {}), "/a%5B1%5D.php?");
  EXPECT_EQ(pathWithEncodedQuery("/a.php", {{"k", " &=[#"}}), "/a.php?k=+%26%3D%5B%23");
}

}  // namespace
}  // namespace tamblor
