#include "foundation/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace tamblor {
namespace {

TEST(Ascii, HexDigitValuesAndTheirNeighbours) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  // The characters just outside each range.
  for (char c : std::string("/:@G`g \xff")) EXPECT_EQ(hexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(Ascii, ClassesIgnoreBytesAboveAscii) {
  EXPECT_EQ(lowerAscii('A'), 'a');
  EXPECT_EQ(lowerAscii('Z'), 'z');
  EXPECT_EQ(lowerAscii('@'), '@');
  EXPECT_EQ(lowerAscii('['), '[');
  EXPECT_EQ(lowerAscii('\xC0'), '\xC0');  // a capital letter in Latin-1 stays as it is
  for (char c : std::string(" \t\n\r\f\v")) EXPECT_TRUE(isAsciiSpace(c)) << static_cast<int>(c);
  EXPECT_FALSE(isAsciiSpace('\xA0'));  // no-break space in Latin-1
  EXPECT_FALSE(isAsciiSpace('\0'));
  EXPECT_TRUE(isAsciiDigit('0') && isAsciiDigit('9'));
  EXPECT_FALSE(isAsciiDigit('/') || isAsciiDigit(':') || isAsciiDigit('\xB2'));
}

}  // namespace
}  // namespace tamblor
