#include "foundation/printed_form.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/ascii.h"

namespace tamblor {

// ---------------------------------------------------------------- BigInt

namespace {
// Decides where a word ends: a token followed by one of these characters is part of a longer
// identifier and is refused.
bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '_' || c == '\'';
}

// Digits without leading zeros ("0" for zero).
std::string canonicalDigits(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return std::string(digits.substr(first));
}

// Compares two canonical digit strings as magnitudes.
int compareMagnitude(const std::string& a, const std::string& b) {
  // Without leading zeros a longer number is a larger one, so "9" comes before "10"; at equal
  // length, text order is numeric order. Both arguments must be canonical for this to hold.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}
}  // namespace

BigInt::BigInt(std::int64_t value) {
  negative_ = value < 0;
  // The minimum has no positive counterpart in 64 signed bits, so one is added before negating and
  // again afterwards: -9223372036854775808 goes through 9223372036854775807 to the magnitude
  // 9223372036854775808.
  std::uint64_t magnitude =
      negative_ ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  digits_ = std::to_string(magnitude);
}

std::optional<BigInt> BigInt::fromDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!isAsciiDigit(c)) return std::nullopt;
  }
  BigInt result;
  result.digits_ = canonicalDigits(text);
  // "-007" becomes a negative "7", but "-0" loses its sign. The defaulted equality compares sign
  // and digits, so a negative zero would differ from zero.
  result.negative_ = negative && result.digits_ != "0";
  return result;
}

std::string BigInt::toString() const { return negative_ ? "-" + digits_ : digits_; }

std::optional<std::int64_t> BigInt::toInt64() const {
  static const std::string kMax = "9223372036854775807";
  static const std::string kMinMagnitude = "9223372036854775808";
  int limit = compareMagnitude(digits_, negative_ ? kMinMagnitude : kMax);
  if (limit > 0) return std::nullopt;
  // The limit check above has already held the magnitude to at most 2^63, so stoull cannot go out
  // of range.
  std::uint64_t magnitude = std::stoull(digits_);
  if (!negative_) return static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(~magnitude + 1);  // two's complement negation, also for the minimum
}

bool BigInt::operator<(const BigInt& other) const {
  // With different signs the negative number is the smaller one. With two negatives the larger
  // magnitude is smaller: -10 comes before -9.
  if (negative_ != other.negative_) return negative_;
  int magnitude = compareMagnitude(digits_, other.digits_);
  return negative_ ? magnitude > 0 : magnitude < 0;
}

// ---------------------------------------------------------------- quoted texts

namespace {
// ASCII mnemonics of the codes 0 to 32 (32 is "SP", accepted by the reader only).
constexpr std::array<const char*, 33> kMnemonics = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT",  "LF",  "VT",  "FF", "CR", "SO", "SI", "DLE",
    "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US", "SP"};
}  // namespace

const char* sharedLetterEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case 7: return "\\a";
    case 8: return "\\b";
    case 9: return "\\t";
    case 10: return "\\n";
    case 11: return "\\v";
    case 12: return "\\f";
    case 13: return "\\r";
    default: return nullptr;
  }
}

namespace {
// What a byte becomes inside a quoted text: itself (length 0 here) or its
// escape, and whether an escape must be kept apart from the byte after it
// with "\&": a digit would extend a decimal escape, and "\SO" followed by
// "H" would read as "\SOH".
struct QuotedByte {
  char escape[6] = {};
  std::uint8_t length = 0;
  bool apartFromDigit = false;
  bool apartFromH = false;
};

std::array<QuotedByte, 256> makeQuotedBytes() {
  std::array<QuotedByte, 256> table{};
  auto set = [&](unsigned char c, const std::string& escape) {
    std::copy(escape.begin(), escape.end(), table[c].escape);
    table[c].length = static_cast<std::uint8_t>(escape.size());
  };
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    if (const char* shared = sharedLetterEscape(byte)) {
      set(byte, shared);
    } else if (c >= 32 && c <= 126) {
      continue;  // stands for itself
    } else if (c == 127) {
      set(byte, "\\DEL");
    } else if (c < 32) {
      set(byte, std::string("\\") + kMnemonics[static_cast<std::size_t>(c)]);
      table[byte].apartFromH = c == 14;
    } else {
      set(byte, "\\" + std::to_string(c));
      table[byte].apartFromDigit = true;
    }
  }
  return table;
}

const std::array<QuotedByte, 256>& quotedBytes() {
  static const std::array<QuotedByte, 256> table = makeQuotedBytes();
  return table;
}

// The first byte from `from` on that does not stand for itself in a quoted
// text (a control byte, DEL, a byte above 127, '"' or '\\'), or end. Sixteen
// bytes at a time where the processor can: a page is nearly all plain bytes.
const char* nextEscapedByte(const char* from, const char* end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (end - from >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    // Compared as signed bytes, those above 127 are below the space too.
    const __m128i controlOrHigh = _mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, del));
    const __m128i quoteOrBackslash = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    const int escaped = _mm_movemask_epi8(_mm_or_si128(controlOrHigh, quoteOrBackslash));
    if (escaped != 0) return from + __builtin_ctz(static_cast<unsigned>(escaped));
    from += 16;
  }
#endif
  const std::array<QuotedByte, 256>& quoted = quotedBytes();
  while (from < end && quoted[static_cast<unsigned char>(*from)].length == 0) ++from;
  return from;
}

}  // namespace

void writeQuotedText(std::string& out, std::string_view text) {
  const std::array<QuotedByte, 256>& quoted = quotedBytes();
  // Room for a few escapes; a text with more grows once or twice.
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out += '"';
  const char* next = text.data();
  const char* const end = next + text.size();
  while (next < end) {
    // Runs of plain bytes (nearly all of a page) are copied whole.
    const char* run = next;
    next = nextEscapedByte(next, end);
    out.append(run, static_cast<std::size_t>(next - run));
    if (next == end) break;
    const QuotedByte& byte = quoted[static_cast<unsigned char>(*next)];
    out.append(byte.escape, byte.length);
    ++next;
    if (next < end && ((byte.apartFromDigit && isAsciiDigit(*next)) || (byte.apartFromH && *next == 'H'))) {
      out += "\\&";
    }
  }
  out += '"';
}

std::string quoteText(std::string_view text) {
  std::string out;
  writeQuotedText(out, text);
  return out;
}

namespace {
// Appends a code point: one byte up to 255, UTF-8 above.
void appendCodePoint(std::string& out, std::uint32_t code) {
  // Codes up to 255 must stay single bytes because writeQuotedText escapes single bytes; encoding
  // them as UTF-8 here would change a text on its way through writer and reader. A larger code is
  // encoded: 8364 (0x20AC) gives the bytes E2 82 AC.
  if (code <= 0xFF) {
    out += static_cast<char>(code);
  } else if (code <= 0x7FF) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Gives -1 for a digit outside the base, which ends the number: in base 8, "18" stops before the
// 8.
int digitValue(char c, int base) {
  int value = hexDigitValue(c);
  return value >= 0 && value < base ? value : -1;
}

constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
}  // namespace

// ---------------------------------------------------------------- cursor

void FormCursor::skipSpace() {
  while (pos_ < text_.size() && isAsciiSpace(text_[pos_])) ++pos_;
}

bool FormCursor::readChar(char c) {
  std::size_t start = pos_;
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  pos_ = start;
  return false;
}

bool FormCursor::readWord(std::string_view word) {
  std::size_t start = pos_;
  skipSpace();
  // substr shortens itself at the end of the text, so a word that is cut off compares unequal. The
  // second test refuses "Just" at the start of "Justice".
  if (text_.substr(pos_, word.size()) == word &&
      (pos_ + word.size() >= text_.size() || !isIdentChar(text_[pos_ + word.size()]))) {
    pos_ += word.size();
    return true;
  }
  pos_ = start;
  return false;
}

std::optional<BigInt> FormCursor::readNatural() {
  std::size_t start = pos_;
  skipSpace();
  std::size_t first = pos_;
  while (pos_ < text_.size() && isAsciiDigit(text_[pos_])) ++pos_;
  // Skipped white space is given back too, so a failed attempt leaves no trace for the next
  // reader.
  if (pos_ == first) {
    pos_ = start;
    return std::nullopt;
  }
  return BigInt::fromDecimal(text_.substr(first, pos_ - first));
}

std::optional<BigInt> FormCursor::readInteger() {
  std::size_t start = pos_;
  // The sign is a token of its own, so "- 5" reads as -5. A "-" without digits after it is handed
  // back by the reset below.
  bool negative = readChar('-');
  auto magnitude = readNatural();
  if (!magnitude) {
    pos_ = start;
    return std::nullopt;
  }
  if (!negative) return magnitude;
  return BigInt::fromDecimal("-" + magnitude->digits());
}

// Decodes one escape per round of the loop and returns at the first unescaped quote. A text that
// ends before that quote, or an unknown escape, makes the whole reading fail through the lambda,
// which rewinds to before the opening quote and its white space.
std::optional<std::string> FormCursor::readQuotedText() {
  std::size_t start = pos_;
  auto fail = [&]() -> std::optional<std::string> {
    pos_ = start;
    return std::nullopt;
  };
  if (!readChar('"')) return std::nullopt;
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return fail();
    char c = text_[pos_++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ >= text_.size()) return fail();
    char e = text_[pos_];
    switch (e) {
      case 'a': out += '\a'; ++pos_; continue;
      case 'b': out += '\b'; ++pos_; continue;
      case 'f': out += '\f'; ++pos_; continue;
      case 'n': out += '\n'; ++pos_; continue;
      case 'r': out += '\r'; ++pos_; continue;
      case 't': out += '\t'; ++pos_; continue;
      case 'v': out += '\v'; ++pos_; continue;
      case '\\': out += '\\'; ++pos_; continue;
      case '"': out += '"'; ++pos_; continue;
      case '\'': out += '\''; ++pos_; continue;
      case '&': ++pos_; continue;  // the empty escape
      default: break;
    }
    if (isAsciiSpace(e)) {
      // A string gap: backslash, white space, backslash.
      while (pos_ < text_.size() && isAsciiSpace(text_[pos_])) ++pos_;
      if (pos_ >= text_.size() || text_[pos_] != '\\') return fail();
      ++pos_;
      continue;
    }
    if (e == '^') {
      // Control escape: "\^@" to "\^_".
      if (pos_ + 1 >= text_.size()) return fail();
      char k = text_[pos_ + 1];
      if (k < '@' || k > '_') return fail();
      // The distance from '@' is the control code: "\^A" gives 1 and "\^@" gives 0.
      out += static_cast<char>(k - '@');
      pos_ += 2;
      continue;
    }
    // Numbers are decimal unless "o" or "x" comes first, so "\65", "\o101" and "\x41" all give
    // "A".
    int base = 10;
    if (e == 'o' || e == 'x') {
      base = e == 'o' ? 8 : 16;
      ++pos_;
    }
    if (digitValue(pos_ < text_.size() ? text_[pos_] : '\0', base) >= 0) {
      std::uint32_t code = 0;
      while (pos_ < text_.size()) {
        int d = digitValue(text_[pos_], base);
        if (d < 0) break;
        code = code * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        // Testing after each digit keeps the 32-bit sum from wrapping: the largest value carried
        // into the next round, times 16 plus 15, still fits.
        if (code > kMaxCodePoint) return fail();
        ++pos_;
      }
      appendCodePoint(out, code);
      continue;
    }
    // "\o" and "\x" need a digit after them; only a backslash without a base letter may go on to
    // the mnemonics.
    if (base != 10) return fail();
    // Mnemonics, longest first so that "\SOH" is not read as "\SO" + "H".
    bool found = false;
    // DEL is code 127 and so lies outside the table, whose index is the code itself.
    if (text_.substr(pos_, 3) == "DEL") {
      out += '\x7f';
      pos_ += 3;
      found = true;
    }
    for (std::size_t length : {3u, 2u}) {
      if (found) break;
      for (std::size_t code = 0; code < kMnemonics.size(); ++code) {
        std::string_view name = kMnemonics[code];
        if (name.size() == length && text_.substr(pos_, length) == name) {
          out += static_cast<char>(code);
          pos_ += length;
          found = true;
          break;
        }
      }
    }
    if (!found) return fail();
  }
}

// For the text x and the kind Int the message ends in: for type Int: ("x",Nothing).
std::string readErrorMessage(std::string_view text, std::string_view kindName) {
  return "read_e error: for type " + std::string(kindName) + ": " +
         printed(std::make_pair(std::string(text), std::optional<std::string>()));
}

// ---------------------------------------------------------------- times

namespace {
using namespace std::chrono;

void appendPadded(std::string& out, long long value, int width) {
  char buffer[32];
  if (value < 0) {
    std::snprintf(buffer, sizeof buffer, "%0*lld", width, value);
    out += buffer;
    return;
  }
  // Every log line carries a time: digits by hand, not through snprintf.
  char* end = buffer + sizeof buffer;
  char* digit = end;
  do {
    *--digit = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (end - digit < width && digit > buffer) *--digit = '0';
  out.append(digit, static_cast<std::size_t>(end - digit));
}

// "YYYY-MM-DD HH:MM:SS" of a whole second of wall-clock time.
void writeWholeSecond(std::string& out, sys_seconds wall) {
  auto day = floor<days>(wall);
  year_month_day date{day};
  long long total = (wall - day).count();
  appendPadded(out, static_cast<int>(date.year()), 4);
  out += '-';
  appendPadded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendPadded(out, static_cast<unsigned>(date.day()), 2);
  out += ' ';
  appendPadded(out, total / 3600, 2);
  out += ':';
  appendPadded(out, total / 60 % 60, 2);
  out += ':';
  appendPadded(out, total % 60, 2);
}

// The text of the whole second this thread printed last. Log lines come many
// to a second, so the calendar arithmetic is done about once a second.
struct LastSecondText {
  bool filled = false;
  sys_seconds second;
  std::string text;
};

void appendWholeSecond(std::string& out, sys_seconds wall) {
  thread_local LastSecondText last;
  if (!last.filled || last.second != wall) {
    last.text.clear();
    writeWholeSecond(last.text, wall);
    last.second = wall;
    last.filled = true;
  }
  out += last.text;
}

// "." and the nine digits of the nanoseconds (0 < nanos < 10^9) without their
// trailing zeros.
void appendFraction(std::string& out, std::uint32_t nanos) {
  char digits[10];
  digits[0] = '.';
  for (int i = 9; i > 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  std::size_t length = sizeof digits;
  while (digits[length - 1] == '0') --length;
  out.append(digits, length);
}

// "YYYY-MM-DD HH:MM:SS[.fraction]" of a time given as local wall-clock time.
void writeDateTime(std::string& out, sys_time<nanoseconds> wall) {
  appendWholeSecond(out, floor<seconds>(wall));
  // The nanoseconds past the whole second, taken from the count itself: the
  // whole second of the clock's earliest times is out of its range in
  // nanoseconds, so it cannot be subtracted.
  long long fraction = wall.time_since_epoch().count() % 1'000'000'000;
  if (fraction < 0) fraction += 1'000'000'000;
  if (fraction != 0) appendFraction(out, static_cast<std::uint32_t>(fraction));
}

sys_time<nanoseconds> asNanoseconds(UtcTime time) { return time_point_cast<nanoseconds>(time); }

// Reads 1 to maxDigits decimal digits as a number (no leading white space).
std::optional<long long> readDigits(std::string_view rest, std::size_t& used, std::size_t maxDigits) {
  used = 0;
  long long value = 0;
  // Reading stops at maxDigits even when more digits follow; the caller's next expected character
  // then fails on the surplus one. The limits passed in this document, 9 and 2, keep the value
  // small.
  while (used < rest.size() && used < maxDigits && isAsciiDigit(rest[used])) {
    value = value * 10 + (rest[used] - '0');
    ++used;
  }
  if (used == 0) return std::nullopt;
  return value;
}

// Reads "YYYY-MM-DD HH:MM:SS[.fraction]" (white space before the date and the
// time) as a wall-clock time.
std::optional<sys_time<nanoseconds>> readDateTime(FormCursor& cursor) {
  std::size_t start = cursor.position();
  auto fail = [&]() -> std::optional<sys_time<nanoseconds>> {
    cursor.reset(start);
    return std::nullopt;
  };
  cursor.skipSpace();
  std::string_view rest = cursor.rest();
  // The parsing moves only this local offset into rest; the cursor itself advances once, after all
  // checks have passed.
  std::size_t pos = 0;
  std::size_t used = 0;
  auto number = [&](std::size_t maxDigits) {
    auto value = readDigits(rest.substr(pos), used, maxDigits);
    pos += used;
    return value;
  };
  auto expect = [&](char c) {
    if (pos < rest.size() && rest[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  auto yearValue = number(9);
  // A year needs at least four digits, so "999-01-01" is refused; the limit of nine digits lets
  // the value fit the int cast below.
  if (!yearValue || used < 4 || !expect('-')) return fail();
  auto monthValue = number(2);
  if (!monthValue || !expect('-')) return fail();
  auto dayValue = number(2);
  if (!dayValue) return fail();
  std::size_t spaceStart = pos;
  while (pos < rest.size() && isAsciiSpace(rest[pos])) ++pos;
  if (pos == spaceStart) return fail();
  auto hourValue = number(2);
  if (!hourValue || !expect(':')) return fail();
  auto minuteValue = number(2);
  if (!minuteValue || !expect(':')) return fail();
  auto secondValue = number(2);
  if (!secondValue) return fail();
  long long nanos = 0;
  if (expect('.')) {
    std::size_t fractionStart = pos;
    while (pos < rest.size() && isAsciiDigit(rest[pos])) {
      std::size_t index = pos - fractionStart;
      // Digits after the ninth are dropped without rounding, and up to twelve are accepted. A
      // short fraction is scaled up afterwards: ".5" starts as 5 and is multiplied by ten eight
      // times to reach 500000000.
      if (index < 9) nanos = nanos * 10 + (rest[pos] - '0');
      ++pos;
    }
    std::size_t count = pos - fractionStart;
    if (count == 0 || count > 12) return fail();
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  year_month_day date{year{static_cast<int>(*yearValue)}, month{static_cast<unsigned>(*monthValue)},
                      day{static_cast<unsigned>(*dayValue)}};
  // date.ok() refuses days such as 30 February. The numbers were read without a sign, so upper
  // bounds suffice for the time; a leap second written as 60 is no reading.
  if (!date.ok() || *hourValue > 23 || *minuteValue > 59 || *secondValue > 59) return fail();
  // The clock counts nanoseconds in 64 bits (about the years 1678 to 2262): a
  // time outside that range (kept two days inside it, so a zone offset can
  // still be applied) is no reading rather than an overflow.
  sys_seconds wholeSeconds = sys_days{date} + hours(*hourValue) + minutes(*minuteValue) + seconds(*secondValue);
  constexpr auto kEarliest = ceil<seconds>(sys_time<nanoseconds>::min()) + days(2);
  constexpr auto kLatest = floor<seconds>(sys_time<nanoseconds>::max()) - days(2);
  if (wholeSeconds < kEarliest || wholeSeconds > kLatest) return fail();
  cursor.reset(cursor.position() + pos);
  return time_point_cast<nanoseconds>(wholeSeconds) + nanoseconds(nanos);
}
}  // namespace

void writeUtcTime(std::string& out, UtcTime time) {
  writeDateTime(out, asNanoseconds(time));
  out += " UTC";
}

// Prints the wall clock at the zone, that is the instant plus the offset, and readZonedTime
// subtracts it again. When a zone name is present the offset is not written, so the reader has to
// recover it from the name.
void writeZonedTime(std::string& out, const ZonedTime& time) {
  writeDateTime(out, asNanoseconds(time.instant) + minutes(time.offsetMinutes));
  out += ' ';
  if (!time.zoneName.empty()) {
    out += time.zoneName;
    return;
  }
  int offset = time.offsetMinutes;
  out += offset < 0 ? '-' : '+';
  // The sign is already written, and dividing a negative offset would give negative parts: -330
  // must come out as "-0530".
  if (offset < 0) offset = -offset;
  appendPadded(out, offset / 60, 2);
  appendPadded(out, offset % 60, 2);
}

std::optional<UtcTime> readUtcTime(FormCursor& cursor) {
  std::size_t start = cursor.position();
  auto wall = readDateTime(cursor);
  if (!wall || !cursor.readWord("UTC")) {
    cursor.reset(start);
    return std::nullopt;
  }
  return time_point_cast<UtcTime::duration>(*wall);
}

namespace {
// Zone names the reader knows the offset of.
std::optional<int> knownZoneOffset(std::string_view name) {
  // This table is consulted before the local zone, so these abbreviations mean the same offset on
  // any machine, even where the local zone uses one of them differently.
  static const std::pair<const char*, int> kZones[] = {
      {"UTC", 0},       {"UT", 0},        {"GMT", 0},       {"Z", 0},         {"EST", -5 * 60},
      {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60}, {"MDT", -6 * 60},
      {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (const auto& [zone, offset] : kZones) {
    if (name == zone) return offset;
  }
  return std::nullopt;
}
// The offset of the local time zone at a wall-clock time when the zone is
// called by that name there (the names this system itself writes).
std::optional<int> localZoneOffset(sys_time<nanoseconds> wall, const std::string& name) {
  auto day = floor<days>(wall);
  year_month_day date{day};
  long long secondsOfDay = floor<seconds>(wall - day).count();
  // When clocks go back, one wall-clock hour occurs twice with different offsets. Standard and
  // daylight time are therefore both tried, and the zone name decides which one is meant.
  for (int isDst : {0, 1}) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
    local.tm_year = static_cast<int>(date.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    local.tm_hour = static_cast<int>(secondsOfDay / 3600);
    local.tm_min = static_cast<int>(secondsOfDay / 60 % 60);
    local.tm_sec = static_cast<int>(secondsOfDay % 60);
    local.tm_isdst = isDst;
    std::time_t instant = std::mktime(&local);
    if (instant == static_cast<std::time_t>(-1)) continue;
    std::tm check{};
    if (!localtime_r(&instant, &check) || !check.tm_zone || name != check.tm_zone) continue;
    // tm_gmtoff holds seconds east of UTC, while ZonedTime counts minutes: 3600 becomes 60.
    return static_cast<int>(check.tm_gmtoff / 60);
  }
  return std::nullopt;
}
}  // namespace

std::optional<ZonedTime> readZonedTime(FormCursor& cursor) {
  std::size_t start = cursor.position();
  auto fail = [&]() -> std::optional<ZonedTime> {
    cursor.reset(start);
    return std::nullopt;
  };
  auto wall = readDateTime(cursor);
  if (!wall) return fail();
  std::size_t beforeZone = cursor.position();
  cursor.skipSpace();
  // At least one white space must separate time and zone, so "03:04:05+0100" is refused.
  if (cursor.position() == beforeZone) return fail();
  std::string_view rest = cursor.rest();
  ZonedTime zoned;
  std::size_t used = 0;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    if (rest.size() < 5) return fail();
    for (std::size_t i = 1; i < 5; ++i) {
      if (!isAsciiDigit(rest[i])) return fail();
    }
    // A longer run such as "+01000" must not be read as "+0100" with a rest left over.
    if (rest.size() > 5 && isIdentChar(rest[5])) return fail();
    int hours = (rest[1] - '0') * 10 + (rest[2] - '0');
    int mins = (rest[3] - '0') * 10 + (rest[4] - '0');
    if (mins > 59) return fail();
    // The sign applies to hours and minutes together: "-0530" gives -(5 * 60 + 30) = -330.
    zoned.offsetMinutes = (rest[0] == '-' ? -1 : 1) * (hours * 60 + mins);
    used = 5;
  } else {
    while (used < rest.size() && ((rest[used] >= 'A' && rest[used] <= 'Z') || (rest[used] >= 'a' && rest[used] <= 'z')))
      ++used;
    if (used == 0 || (used < rest.size() && isIdentChar(rest[used]))) return fail();
    std::string name(rest.substr(0, used));
    auto offset = knownZoneOffset(name);
    // The wall-clock time is passed along because a local name counts only if the zone bears it at
    // that very time.
    if (!offset) offset = localZoneOffset(*wall, name);
    if (!offset) return fail();
    zoned.offsetMinutes = *offset;
    zoned.zoneName = name;
  }
  cursor.reset(cursor.position() + used);
  // The text carries local time, so the offset comes off to get the instant: 12:00 at +0100 is
  // 11:00 UTC.
  zoned.instant = time_point_cast<UtcTime::duration>(*wall - minutes(zoned.offsetMinutes));
  return zoned;
}

}  // namespace tamblor
