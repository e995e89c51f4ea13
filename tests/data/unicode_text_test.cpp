#include "data/unicode_text.h"

#include <gtest/gtest.h>

namespace tamblor {
namespace {

// The literals below are UTF-8: "\u00C9" is the two bytes C3 89.
TEST(LowerUnicode, EveryCharacterAndOnlyValidUtf8) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Hot WING 42", "hot wing 42"},
      {"\u00C9CLAIR", "\u00E9clair"},
      {"\u0411\u041E\u0420\u0429", "\u0431\u043E\u0440\u0449"},  // Cyrillic
      {"\u03A3", "\u03C3"},                                      // sigma
      {"\u1E9E", "\u00DF"},                                      // capital sharp s: shorter in UTF-8
      {"stra\u00DFe", "stra\u00DFe"},                            // sharp s has no other lower case
      {"\U00010400", "\U00010428"},                              // a letter outside the BMP
      // bytes that are no UTF-8 stay: a lone Latin-1 byte, a cut sequence, a surrogate
      {"A\xC9Z", "a\xC9z"},
      {"\xC3", "\xC3"},
      {"\xE2\x82X", "\xE2\x82x"},
      {std::string("\xED\xA0\x80") + "A", std::string("\xED\xA0\x80") + "a"},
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
      {"v\u00A01", "v1"},                                        // no-break space
      {"v\u20031", "v1"},                                        // em space
      {"v\u30001", "v1"},                                        // ideographic space
      {"v\u202F1", "v1"},                                        // narrow no-break space
      {"v\u16801", "v1"},                                        // ogham space mark
      {"v\u200B1", "v\u200B1"},                                  // zero width space is no space separator
      {"v\u00851", "v\u00851"},                                  // nor is the next-line control
      {std::string("v\xA0") + "1", std::string("v\xA0") + "1"},  // a lone byte 160 is no UTF-8 character
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUnicodeSpaces(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tamblor
