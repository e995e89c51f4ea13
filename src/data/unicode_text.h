#pragma once
// Unicode character operations on UTF-8 texts. The system keeps texts as
// bytes; where the reference data needs a character-wise rule (matching item
// names ignoring case, removing white space from the latest-version answer)
// the bytes are decoded as UTF-8 here. A byte that is not part of a valid
// UTF-8 sequence is no character and stays as it is.
#include <string>
#include <string_view>

namespace tamblor {

// Every character replaced by its Unicode (simple) lower case: "ÉCLAIR"
// becomes "éclair", "Straße" stays "straße".
std::string lowerUnicode(std::string_view text);

// True for the white-space characters: tab, line feed, vertical tab, form
// feed, carriage return, and every character of the Unicode category "space
// separator" (the blank, the no-break space U+00A0, U+1680, U+2000 to
// U+200A, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t character);

// The text without any white-space character (isUnicodeSpace), wherever it
// stands.
std::string withoutUnicodeSpaces(std::string_view text);

}  // namespace tamblor
