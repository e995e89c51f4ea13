#include "foundation/util.h"

#include <openssl/evp.h>
#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "foundation/ascii.h"
#include "foundation/errors.h"

namespace tamblor {

// ---------------------------------------------------------------- regular expressions

namespace {

// A compiled pattern; glibc's regexec may be called on it from several threads.
class CompiledRegex {
 public:
  explicit CompiledRegex(const std::string& pattern) {
    int code = regcomp(&regex_, pattern.c_str(), REG_EXTENDED);
    // Throwing from the constructor means the destructor doesn't run, which is right here: after a
    // failed regcomp there is no compiled pattern for regfree to release.
    if (code != 0) {
      char message[256];
      regerror(code, &regex_, message, sizeof message);
      throw UserError("regex error: " + std::string(message) + " in pattern " + pattern);
    }
  }
  ~CompiledRegex() { regfree(&regex_); }
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  const regex_t* get() const { return &regex_; }
  std::size_t groupCount() const { return regex_.re_nsub; }

 private:
  regex_t regex_{};
};

// Patterns are few and fixed in the program and the scripts, so compiled ones
// are kept; the cache is emptied if it ever grows large.
std::shared_ptr<const CompiledRegex> compiledPattern(const std::string& pattern) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const CompiledRegex>> cache;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = cache.find(pattern);
    if (found != cache.end()) return found->second;
  }
  // Compiled outside the lock, so a slow pattern doesn't hold up other threads. Two threads may
  // compile the same pattern at once; emplace then keeps the first, and the second caller simply
  // uses its own copy. A pattern that fails throws here and is never cached.
  auto compiled = std::make_shared<const CompiledRegex>(pattern);
  std::lock_guard<std::mutex> lock(mutex);
  // Callers hold shared pointers, so emptying the cache can't destroy a pattern that is still
  // being matched.
  if (cache.size() >= 512) cache.clear();
  cache.emplace(pattern, compiled);
  return compiled;
}

}  // namespace

std::vector<MatchGroups> matchGroups(const std::string& pattern, const std::string& text) {
  auto regex = compiledPattern(pattern);
  std::size_t groups = regex->groupCount();
  // Slot 0 is the whole match and slots 1 to n are the groups. Slot 0 also carries the search
  // range into regexec, so it must be set again before each call.
  std::vector<regmatch_t> found(groups + 1);
  std::vector<MatchGroups> matches;
  std::size_t start = 0;
  // The end position itself is searched too, so an empty match there is found. "(a*)" on "baa"
  // gives "", "aa" and "": the searches start at 0, 1 and 3, and the next start, 4, ends the loop.
  while (start <= text.size()) {
    // REG_STARTEND searches text[start, size) and allows NUL inside; offsets
    // come back relative to the beginning of the text.
    found[0].rm_so = static_cast<regoff_t>(start);
    found[0].rm_eo = static_cast<regoff_t>(text.size());
    // Without REG_NOTBOL, "^" would match again at each new start.
    int flags = REG_STARTEND | (start > 0 ? REG_NOTBOL : 0);
    if (regexec(regex->get(), text.c_str(), found.size(), found.data(), flags) != 0) break;
    MatchGroups match;
    match.reserve(groups);
    for (std::size_t i = 1; i <= groups; ++i) {
      if (found[i].rm_so < 0) {
        match.emplace_back();
      } else {
        match.emplace_back(text, static_cast<std::size_t>(found[i].rm_so),
                           static_cast<std::size_t>(found[i].rm_eo - found[i].rm_so));
      }
    }
    matches.push_back(std::move(match));
    std::size_t end = static_cast<std::size_t>(found[0].rm_eo);
    // An empty match has to move one character on, or the same position would match forever.
    start = end > static_cast<std::size_t>(found[0].rm_so) ? end : end + 1;
  }
  return matches;
}

std::string getMatchStr(const std::string& pattern, const std::string& text) {
  auto matches = matchGroups(pattern, text);
  // Each match has one entry per group of the pattern, so the second test rejects patterns with no
  // group or with several.
  if (matches.size() != 1 || matches.front().size() != 1) throw UserError("getMatchStr error: " + pattern);
  return matches.front().front();
}

// ---------------------------------------------------------------- digests and the session id

std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw UserError("md5Hex: digest failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // The high half of the byte comes first, so 0x0A is written "0a"; MD5's 16 bytes give 32 digits.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

namespace {

std::optional<std::string> computeSessionId(const std::string& cookie) {
  // The matches of "PHPSESSID=([0-9a-z]+)" found by hand: every request asks
  // for its session id several times, and the regular expression engine
  // costs more than the rest of the work. A match takes the longest run of
  // digits and lowercase letters after the name; the search goes on behind it.
  static constexpr std::string_view kName = "PHPSESSID=";
  auto isValueByte = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
  const std::string_view text = cookie;
  std::optional<std::string_view> value;
  int matches = 0;
  std::size_t from = 0;
  while ((from = text.find(kName, from)) != std::string_view::npos) {
    std::size_t start = from + kName.size(), end = start;
    while (end < text.size() && isValueByte(text[end])) ++end;
    if (end == start) {
      ++from;  // no value here; a later name may still match
      continue;
    }
    value = text.substr(start, end - start);
    ++matches;
    from = end;
  }
  if (matches != 1) return std::nullopt;
  return md5Hex(std::string(*value));
}

}  // namespace

std::optional<std::string> sessionIdFromCookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  // A request asks for its session id several times, and each answer costs
  // a digest: the last answer of this thread is kept.
  thread_local std::optional<std::string> lastCookie;
  thread_local std::optional<std::string> lastSessionId;
  if (lastCookie != cookie) {
    lastSessionId = computeSessionId(*cookie);
    lastCookie = cookie;
  }
  return lastSessionId;
}

std::pair<std::optional<std::string>, std::optional<StateSets>> getSessionIdAndState(Ref ref) {
  // The two parts are independent: either can be absent while the other is present.
  return {sessionIdFromCookie(ref.connection().cookie), ref.stateHolder().get()};
}

bool canReadState(Ref ref) { return ref.stateHolder().hasState(); }

// ---------------------------------------------------------------- numbers

BigInt parseCommaNumber(const std::string& text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    // Commas are dropped wherever they stand, so "12,34" reads as 1234; grouping isn't checked.
    if (c != ',') digits += c;
  }
  auto value = maybeRead<BigInt>(digits);
  if (!value) throw UserError("parseCommaNumber: not a number: " + text);
  return *value;
}

std::int64_t parseCommaNumberInt64(const std::string& text) {
  // The number is read at full size first, so one that is too large is reported instead of
  // wrapping around.
  auto value = parseCommaNumber(text).toInt64();
  if (!value) throw UserError("parseCommaNumber: number out of range: " + text);
  return *value;
}

// ---------------------------------------------------------------- form data

namespace {

// "%XX" for the byte, with uppercase hex digits.
void appendPercentEscape(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace

std::string urlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // Decoding is a single pass: "%2B" gives a "+" that is not then turned into a blank.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string urlEncode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed; as an unsigned byte, values from 0x80 up give valid indexes into
    // the hex table.
    unsigned char byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '*') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercentEscape(out, byte);
    }
  }
  return out;
}

namespace {

bool isUnreservedUriChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Reserved characters that keep their form inside a query field. "&", "=",
// "+" and "#" are reserved too but are escaped: they would change where a
// field or the query ends ("%" is escaped too: it would start an escape).
bool isKeptReservedChar(unsigned char c) { return c != 0 && std::strchr(":/?[]@!$'()*,;", c) != nullptr; }

}  // namespace

std::string formEncodeComponent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (isUnreservedUriChar(c) || isKeptReservedChar(c)) {
      // "a&b~" becomes "a%26b~" here, while urlEncode gives "a%26b%7E".
      out += ch;
    } else {
      appendPercentEscape(out, c);
    }
  }
  return out;
}

std::string escapeBrackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only brackets are touched, so text that is already encoded can be passed without its "%"
    // being escaped twice.
    if (c == '[') {
      out += "%5B";
    } else if (c == ']') {
      out += "%5D";
    } else {
      out += c;
    }
  }
  return out;
}

FormParams decodeFormData(const std::string& data) {
  FormParams params;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('&', start);
    if (end == std::string::npos) end = data.size();
    // Fields are split before they are decoded, so an escaped "%26" or "%3D" stays part of its
    // name or value. "a=b=c" gives the value "b=c", "a&&b" has a nameless empty field in the
    // middle, and a trailing "&" adds nothing.
    std::string field = data.substr(start, end - start);
    std::size_t equals = field.find('=');
    if (equals == std::string::npos) {
      params.emplace_back(urlDecode(field), "");
    } else {
      params.emplace_back(urlDecode(field.substr(0, equals)), urlDecode(field.substr(equals + 1)));
    }
    start = end + 1;
  }
  return params;
}

std::string encodeFormData(const FormParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    // A written pair holds at least "=", so the text is empty only before the first one.
    if (!out.empty()) out += '&';
    out += urlEncode(name) + "=" + urlEncode(value);
  }
  return out;
}

std::optional<std::string> firstValue(const FormParams& pairs, const std::string& name) {
  // When a name occurs more than once the earliest pair wins; the comparison is case-sensitive.
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

OptFormParams uriQueryParams(const Uri& uri) {
  if (!uri.query) return std::nullopt;
  return decodeFormData(*uri.query);
}

// ---------------------------------------------------------------- environment

std::optional<std::string> getEnvSetting(const std::string& name) {
  // A name with "=" in it names no setting (getenv would match a prefix).
  if (name.find('=') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::mutex& environmentChangeMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace tamblor
