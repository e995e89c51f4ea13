#include "data/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tamblor {
namespace {

// Walks the text character by character: each valid UTF-8 sequence is handed
// to onCharacter as its code point, every other byte to onByte as it is.
template <typename OnCharacter, typename OnByte>
void forEachCharacter(std::string_view text, OnCharacter onCharacter, OnByte onByte) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t next = 0;
  while (next < length) {
    const std::int32_t start = next;
    UChar32 character = 0;
    U8_NEXT(bytes, next, length, character);
    if (character < 0) {
      // Not valid UTF-8: keep the first byte and go on right after it, so
      // that a valid sequence behind it is still read as a character.
      onByte(text[start]);
      next = start + 1;
    } else {
      onCharacter(character);
    }
  }
}

void appendUtf8(std::string& out, UChar32 character) {
  std::uint8_t buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, character);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

std::string lowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCharacter(
      text, [&out](UChar32 character) { appendUtf8(out, u_tolower(character)); }, [&out](char byte) { out += byte; });
  return out;
}

bool isUnicodeSpace(char32_t character) {
  if (character >= U'\t' && character <= U'\r') return true;
  return u_charType(static_cast<UChar32>(character)) == U_SPACE_SEPARATOR;
}

std::string withoutUnicodeSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCharacter(
      text,
      [&out](UChar32 character) {
        if (!isUnicodeSpace(static_cast<char32_t>(character))) appendUtf8(out, character);
      },
      [&out](char byte) { out += byte; });
  return out;
}

}  // namespace tamblor
