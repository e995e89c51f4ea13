#pragma once
// The printed text form: the one text form in which the system writes values
// into state files, cache files, stamps, detailed logs and messages, and the
// strict reader that reads it back.
//
// Writer: printed(value) for integers (any machine integer, BigInt), texts
// (std::string, std::string_view, const char*), bool, std::vector (list), std::pair and
// std::tuple (tuple of any arity), std::optional, std::map (with text keys:
// "fromList [...]"), UtcTime, ZonedTime and Uri. The writer is exact:
//   5  -5  "a\"b"  [1,2]  (1,"x")  Nothing  Just 5  Just (-5)  Just (Nothing)
//   Just (fromList [("k","v")])  True  2024-01-02 03:04:05.5 UTC
//
// Reader: maybeRead<T>(text) / read_e<T>(text, kindName) for the same kinds
// except Uri (a printed URI has no delimiter, so it cannot be read back inside
// a larger value). A zoned time reads back when its zone is an offset, one of
// UTC/UT/GMT/Z/EST/EDT/CST/CDT/MST/MDT/PST/PDT, or the local zone's name. The reader accepts white space before every token,
// parentheses around any value, leading zeros, decimal/mnemonic/control/
// octal/hex escapes, "\&" and string gaps; nothing may follow the value (not
// even white space). Machine integer targets are range-checked: a number that
// does not fit reads as absent. Code points above 255 are stored as UTF-8.
//
// New kinds: specialise PrintedForm<T> (write, needsParensInJust) and
// ReadForm<T> (read from a FormCursor) in namespace tamblor.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/time.h"
#include "foundation/uri.h"

namespace tamblor {

// An unbounded integer: a sign and decimal digits (no leading zeros; zero is
// never negative). Enough for reading and printing; arithmetic is not needed.
class BigInt {
 public:
  BigInt() = default;
  BigInt(std::int64_t value);  // NOLINT(google-explicit-constructor): integers convert freely
  // From an optional "-" and one or more decimal digits; leading zeros allowed.
  // Absent for anything else.
  static std::optional<BigInt> fromDecimal(std::string_view text);

  bool negative() const { return negative_; }
  const std::string& digits() const { return digits_; }
  // The printed form: digits with a leading "-" when negative.
  std::string toString() const;
  // Checked conversion to a machine integer: absent when out of range.
  std::optional<std::int64_t> toInt64() const;

  bool operator==(const BigInt&) const = default;
  bool operator<(const BigInt& other) const;

 private:
  bool negative_ = false;
  std::string digits_ = "0";
};

// ---------------------------------------------------------------- writer

// How each kind is written. `write` appends the printed form; `needsParensInJust`
// tells whether "Just " + form must wrap the form in parentheses.
template <typename T, typename Enable = void>
struct PrintedForm;

template <typename T>
void writePrinted(std::string& out, const T& value) {
  PrintedForm<T>::write(out, value);
}

// The printed form of a value.
template <typename T>
std::string printed(const T& value) {
  std::string out;
  writePrinted(out, value);
  return out;
}
inline std::string printed(const char* text);

// The two-character escape of a byte that the printed form shares with C and
// Lua string literals (\" \\ \a \b \t \n \v \f \r); nullptr for any other byte.
const char* sharedLetterEscape(unsigned char c);

// Appends the quoted, escaped form of a text.
void writeQuotedText(std::string& out, std::string_view text);
// The quoted form of a text ("printed" of a std::string).
std::string quoteText(std::string_view text);

void writeUtcTime(std::string& out, UtcTime time);
void writeZonedTime(std::string& out, const ZonedTime& time);

template <>
struct PrintedForm<std::string> {
  static void write(std::string& out, const std::string& value) { writeQuotedText(out, value); }
  static bool needsParensInJust(const std::string&) { return false; }
};

template <>
struct PrintedForm<std::string_view> {
  static void write(std::string& out, std::string_view value) { writeQuotedText(out, value); }
  static bool needsParensInJust(std::string_view) { return false; }
};

template <>
struct PrintedForm<bool> {
  static void write(std::string& out, bool value) { out += value ? "True" : "False"; }
  static bool needsParensInJust(bool) { return false; }
};

// Machine integers (not bool, not the character types).
template <typename T>
struct PrintedForm<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                       !std::is_same_v<T, char> && !std::is_same_v<T, signed char> &&
                                       !std::is_same_v<T, unsigned char>>> {
  static void write(std::string& out, T value) { out += std::to_string(value); }
  static bool needsParensInJust(T value) {
    if constexpr (std::is_signed_v<T>) return value < 0;
    return false;
  }
};

template <>
struct PrintedForm<BigInt> {
  static void write(std::string& out, const BigInt& value) { out += value.toString(); }
  static bool needsParensInJust(const BigInt& value) { return value.negative(); }
};

template <>
struct PrintedForm<UtcTime> {
  static void write(std::string& out, UtcTime value) { writeUtcTime(out, value); }
  static bool needsParensInJust(UtcTime) { return false; }
};

template <>
struct PrintedForm<ZonedTime> {
  static void write(std::string& out, const ZonedTime& value) { writeZonedTime(out, value); }
  static bool needsParensInJust(const ZonedTime&) { return false; }
};

template <>
struct PrintedForm<Uri> {
  static void write(std::string& out, const Uri& value) { out += value.printed(); }
  static bool needsParensInJust(const Uri&) { return false; }
};

template <typename T>
struct PrintedForm<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& values) {
    out += '[';
    bool first = true;
    for (const auto& value : values) {
      if (!first) out += ',';
      first = false;
      writePrinted(out, value);
    }
    out += ']';
  }
  static bool needsParensInJust(const std::vector<T>&) { return false; }
};

template <typename... Ts>
struct PrintedForm<std::tuple<Ts...>> {
  static void write(std::string& out, const std::tuple<Ts...>& value) {
    out += '(';
    std::apply(
        [&out](const auto&... parts) {
          bool first = true;
          ((out += first ? "" : ",", first = false, writePrinted(out, parts)), ...);
        },
        value);
    out += ')';
  }
  static bool needsParensInJust(const std::tuple<Ts...>&) { return false; }
};

template <typename A, typename B>
struct PrintedForm<std::pair<A, B>> {
  static void write(std::string& out, const std::pair<A, B>& value) {
    out += '(';
    writePrinted(out, value.first);
    out += ',';
    writePrinted(out, value.second);
    out += ')';
  }
  static bool needsParensInJust(const std::pair<A, B>&) { return false; }
};

template <typename T>
struct PrintedForm<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& value) {
    if (!value) {
      out += "Nothing";
      return;
    }
    out += "Just ";
    bool parens = PrintedForm<T>::needsParensInJust(*value);
    if (parens) out += '(';
    writePrinted(out, *value);
    if (parens) out += ')';
  }
  static bool needsParensInJust(const std::optional<T>&) { return true; }
};

template <typename K, typename V, typename C, typename A>
struct PrintedForm<std::map<K, V, C, A>> {
  static void write(std::string& out, const std::map<K, V, C, A>& value) {
    out += "fromList [";
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ',';
      first = false;
      out += '(';
      writePrinted(out, key);
      out += ',';
      writePrinted(out, item);
      out += ')';
    }
    out += ']';
  }
  static bool needsParensInJust(const std::map<K, V, C, A>&) { return true; }
};

inline std::string printed(const char* text) { return quoteText(text); }

// ---------------------------------------------------------------- reader

// The lower-level token reader over a text, for readers of further kinds and
// for parsers of similar notations. Every read* method first skips white space
// (the token's leading white space) and returns absent without consuming
// anything when the token is not there.
class FormCursor {
 public:
  explicit FormCursor(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }
  void reset(std::size_t position) { pos_ = position; }
  bool atEnd() const { return pos_ >= text_.size(); }
  std::string_view rest() const { return text_.substr(pos_ < text_.size() ? pos_ : text_.size()); }

  void skipSpace();
  // The punctuation character c ("[", "]", "(", ")", ",", "-", ...).
  bool readChar(char c);
  // An identifier (letters, digits, "_", "'") exactly equal to word, not a
  // prefix of a longer identifier.
  bool readWord(std::string_view word);
  // Decimal digits, leading zeros allowed; no sign.
  std::optional<BigInt> readNatural();
  // An optionally negative decimal integer ("-" may be followed by white space).
  std::optional<BigInt> readInteger();
  // A quoted text with its escapes.
  std::optional<std::string> readQuotedText();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Operator precedence of the context a value is read in: 0 at top level and
// inside brackets, 11 as the argument of "Just". A negative integer needs
// at most 6, "Just x" and "fromList [...]" at most 10.
inline constexpr int kTopPrecedence = 0;
inline constexpr int kArgumentPrecedence = 11;

// How each kind is read: `readBare` reads the value's own syntax (without
// surrounding parentheses) at the given precedence.
template <typename T, typename Enable = void>
struct ReadForm;

// At most this many parentheses around one value: deeper nesting is no
// printed form the system writes, and the limit keeps hostile input cheap.
inline constexpr int kMaxParentheses = 100;

// Reads a value of T at the given precedence, accepting parentheses around it
// (inside them the precedence starts again at 0); on failure the cursor is
// left where it was.
template <typename T>
std::optional<T> readValue(FormCursor& cursor, int precedence) {
  std::size_t start = cursor.position();
  for (int depth = 0; depth <= kMaxParentheses; ++depth) {
    std::size_t here = cursor.position();
    if (auto value = ReadForm<T>::readBare(cursor, depth == 0 ? precedence : kTopPrecedence)) {
      int closed = 0;
      while (closed < depth && cursor.readChar(')')) ++closed;
      if (closed == depth) return value;
      break;
    }
    cursor.reset(here);
    if (!cursor.readChar('(')) break;
  }
  cursor.reset(start);
  return std::nullopt;
}

// Reads the whole text as one printed value of T; absent when the text is not
// exactly one printed form (nothing may follow it).
template <typename T>
std::optional<T> maybeRead(std::string_view text) {
  FormCursor cursor(text);
  auto value = readValue<T>(cursor, kTopPrecedence);
  if (!value || !cursor.atEnd()) return std::nullopt;
  return value;
}

// The message of a failed read_e: "read_e error: for type " + kind + ": " +
// the printed pair (text, Nothing).
std::string readErrorMessage(std::string_view text, std::string_view kindName);

// Like maybeRead, but fails with a UserError carrying readErrorMessage.
template <typename T>
T read_e(std::string_view text, std::string_view kindName) {
  auto value = maybeRead<T>(text);
  if (!value) throw UserError(readErrorMessage(text, kindName));
  return std::move(*value);
}

std::optional<UtcTime> readUtcTime(FormCursor& cursor);
std::optional<ZonedTime> readZonedTime(FormCursor& cursor);

template <>
struct ReadForm<BigInt> {
  static std::optional<BigInt> readBare(FormCursor& cursor, int precedence) {
    std::size_t start = cursor.position();
    cursor.skipSpace();
    bool negative = !cursor.atEnd() && cursor.rest().front() == '-';
    cursor.reset(start);
    if (negative && precedence > 6) return std::nullopt;
    return cursor.readInteger();
  }
};

template <typename T>
struct ReadForm<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                    !std::is_same_v<T, char> && !std::is_same_v<T, signed char> &&
                                    !std::is_same_v<T, unsigned char>>> {
  static std::optional<T> readBare(FormCursor& cursor, int precedence) {
    std::size_t start = cursor.position();
    auto big = ReadForm<BigInt>::readBare(cursor, precedence);
    if (!big) return std::nullopt;
    auto machine = big->toInt64();
    bool fits = machine.has_value();
    if constexpr (std::is_unsigned_v<T>) {
      fits = fits && *machine >= 0 &&
             static_cast<std::uint64_t>(*machine) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else {
      fits = fits && *machine >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
             *machine <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
    }
    if (!fits) {
      cursor.reset(start);
      return std::nullopt;
    }
    return static_cast<T>(*machine);
  }
};

template <>
struct ReadForm<std::string> {
  static std::optional<std::string> readBare(FormCursor& cursor, int) { return cursor.readQuotedText(); }
};

template <>
struct ReadForm<bool> {
  static std::optional<bool> readBare(FormCursor& cursor, int) {
    if (cursor.readWord("True")) return true;
    if (cursor.readWord("False")) return false;
    return std::nullopt;
  }
};

template <>
struct ReadForm<UtcTime> {
  static std::optional<UtcTime> readBare(FormCursor& cursor, int) { return readUtcTime(cursor); }
};

template <>
struct ReadForm<ZonedTime> {
  static std::optional<ZonedTime> readBare(FormCursor& cursor, int) { return readZonedTime(cursor); }
};

template <typename T>
struct ReadForm<std::vector<T>> {
  static std::optional<std::vector<T>> readBare(FormCursor& cursor, int) {
    std::size_t start = cursor.position();
    std::vector<T> values;
    if (!cursor.readChar('[')) return std::nullopt;
    if (cursor.readChar(']')) return values;
    while (true) {
      auto value = readValue<T>(cursor, kTopPrecedence);
      if (!value) break;
      values.push_back(std::move(*value));
      if (cursor.readChar(']')) return values;
      if (!cursor.readChar(',')) break;
    }
    cursor.reset(start);
    return std::nullopt;
  }
};

template <typename... Ts>
struct ReadForm<std::tuple<Ts...>> {
  static std::optional<std::tuple<Ts...>> readBare(FormCursor& cursor, int) {
    std::size_t start = cursor.position();
    if (cursor.readChar('(')) {
      if (auto parts = readParts(cursor, std::index_sequence_for<Ts...>())) {
        if (cursor.readChar(')')) return parts;
      }
    }
    cursor.reset(start);
    return std::nullopt;
  }

 private:
  // Reads the components in order, separated by ",".
  template <std::size_t... I>
  static std::optional<std::tuple<Ts...>> readParts(FormCursor& cursor, std::index_sequence<I...>) {
    std::tuple<std::optional<Ts>...> parts;
    bool ok = true;
    ((ok = ok && (I == 0 || cursor.readChar(',')) &&
           (std::get<I>(parts) = readValue<Ts>(cursor, kTopPrecedence)).has_value()),
     ...);
    if (!ok) return std::nullopt;
    return std::tuple<Ts...>(std::move(*std::get<I>(parts))...);
  }
};

template <typename A, typename B>
struct ReadForm<std::pair<A, B>> {
  static std::optional<std::pair<A, B>> readBare(FormCursor& cursor, int precedence) {
    auto tuple = ReadForm<std::tuple<A, B>>::readBare(cursor, precedence);
    if (!tuple) return std::nullopt;
    return std::pair<A, B>(std::move(std::get<0>(*tuple)), std::move(std::get<1>(*tuple)));
  }
};

// GCC 12 reports a false "may be used uninitialized" for the empty inner
// optional returned here once it is inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <typename T>
struct ReadForm<std::optional<T>> {
  // Returns optional<optional<T>>: outer absent = no reading.
  static std::optional<std::optional<T>> readBare(FormCursor& cursor, int precedence) {
    std::size_t start = cursor.position();
    if (cursor.readWord("Nothing")) return std::optional<T>();
    if (precedence <= 10 && cursor.readWord("Just")) {
      if (auto value = readValue<T>(cursor, kArgumentPrecedence)) return std::optional<T>(std::move(*value));
    }
    cursor.reset(start);
    return std::nullopt;
  }
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <typename K, typename V, typename C, typename A>
struct ReadForm<std::map<K, V, C, A>> {
  static std::optional<std::map<K, V, C, A>> readBare(FormCursor& cursor, int precedence) {
    std::size_t start = cursor.position();
    if (precedence <= 10 && cursor.readWord("fromList")) {
      if (auto pairs = readValue<std::vector<std::pair<K, V>>>(cursor, kArgumentPrecedence)) {
        std::map<K, V, C, A> result;
        for (auto& [key, value] : *pairs) result.insert_or_assign(std::move(key), std::move(value));
        return result;
      }
    }
    cursor.reset(start);
    return std::nullopt;
  }
};

}  // namespace tamblor
