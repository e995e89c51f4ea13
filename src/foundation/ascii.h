#pragma once
// Character classes of the ASCII texts the system reads (HTTP heads, percent
// escapes, chunk sizes, printed forms). They never depend on a locale: a byte
// from 0x80 up is never a letter, digit or space.

#include <string_view>

namespace tamblor {

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Blank, tab, line feed, carriage return, vertical tab, form feed.
constexpr bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The text without the blanks and tabs around it (header values, cookie pairs).
constexpr std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "A".."Z" as "a".."z"; every other character as it is.
constexpr char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The value 0..15 of a hexadecimal digit in either case; -1 for any other
// character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tamblor
