#include "data/unicode_text.h"

#include <gtest/gtest.h>

namespace tamblor {
namespace {

TEST(LowerUnicode, EveryCharacterAndOnlyValidUtf8) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Hot WING 42", "hot wing 42"},
      {"\xC3\x89\x43LAIR", "\xC3\xA9\x63lair"},                          // ÉCLAIR -> éclair
      {"\xD0\x91\xD0\x9E\xD0\xA0\xD0\xA9", "\xD0\xB1\xD0\xBE\xD1\x80\xD1\x89"},  // БОРЩ -> борщ
      {"\xCE\xA3", "\xCF\x83"},                                          // Σ -> σ
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                      // ẞ -> ß (shorter in UTF-8)
      {"stra\xC3\x9F\x65", "stra\xC3\x9F\x65"},                          // ß has no other lower case
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                          // a letter outside the BMP
      // bytes that are no UTF-8 stay: a lone Latin-1 É, a cut sequence, a surrogate
      {"A\xC9Z", "a\xC9z"},
      {"\xC3", "\xC3"},
      {"\xE2\x82X", "\xE2\x82x"},
      {"\xED\xA0\x80" "A", "\xED\xA0\x80" "a"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerUnicode(c.text), c.expected) << c.text;
}

TEST(UnicodeSpaces, RemovedWhereverTheyStand) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" v 2.25\n", "v2.25"},
      {"\t\v\f\r\n", ""},
      {"v\xC2\xA0" "1", "v1"},           // no-break space
      {"v\xE2\x80\x83" "1", "v1"},       // em space
      {"v\xE3\x80\x80" "1", "v1"},       // ideographic space
      {"v\xE2\x80\xAF" "1", "v1"},       // narrow no-break space
      {"v\xE1\x9A\x80" "1", "v1"},       // ogham space mark
      {"v\xE2\x80\x8B" "1", "v\xE2\x80\x8B" "1"},  // zero width space is no space separator
      {"v\xC2\x85" "1", "v\xC2\x85" "1"},          // NEL is not among them either
      {"v\xA0" "1", "v\xA0" "1"},                  // a lone byte 160 is no UTF-8 character
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUnicodeSpaces(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tamblor
