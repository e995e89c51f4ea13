/*
 * Replaces secret values in cookies, query strings, JSON, form parameters and free text with
 * kMask, and shortens long values for log lines. secretName makes the basic decision on a name,
 * and maskFields is the scanner that the query, form, JSON and free-text paths go through. The
 * logged functions for queries, URIs and parameters mask first and cut to kLoggedValueLimit
 * afterwards, while loggedValue only cuts. For free text, requestSecretValues collects the values
 * of one request and maskSecretValues then replaces them wherever they stand. Results are built as
 * new objects with no state shared between calls, so the caller's data stays unmasked.
 */
#include "foundation/secrets.h"

#include <algorithm>
#include <vector>

#include "foundation/util.h"

namespace tamblor {

namespace {

// The entries of a Cookie header value, split at ";" (blanks kept).
std::vector<std::string> cookieEntries(const std::string& cookie) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (true) {
    std::size_t end = cookie.find(';', start);
    entries.push_back(cookie.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return entries;
    // May equal cookie.size(), which substr accepts: "a=1;" gives "a=1" and an empty last entry.
    // An empty cookie gives one empty entry, so the result is never empty.
    start = end + 1;
  }
}

// Where the secret part of a cookie entry begins: after its "=", or at its
// first non-blank when it has none; npos for a blank entry.
std::size_t cookieValueStart(const std::string& entry) {
  std::size_t equals = entry.find('=');
  // The first "=" counts, so a value that itself holds "=" belongs to the secret part: "a=b=c"
  // becomes "a=...".
  if (equals != std::string::npos) return equals + 1;
  return entry.find_first_not_of(" \t");
}

}  // namespace

std::string maskedCookie(const std::string& cookie) {
  std::string out;
  bool first = true;
  for (const auto& entry : cookieEntries(cookie)) {
    // Separators go between entries only, so joining restores the ";" count of the input, a
    // trailing one included.
    if (!first) out += ';';
    first = false;
    std::size_t valueStart = cookieValueStart(entry);
    out += valueStart == std::string::npos ? entry : entry.substr(0, valueStart) + kMask;
  }
  return out;
}

std::optional<std::string> maskedCookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  return maskedCookie(*cookie);
}

namespace {

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 sequences, pass
// through.
char lowerAsciiChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool secretName(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) c = lowerAsciiChar(c);
  // "pwd" must be the whole name, "password" may stand anywhere in it: "pwd2" is not secret,
  // "oldpassword2" is.
  return lowered == "pwd" || lowered.find("password") != std::string::npos;
}

// The characters that end a field's name before any "=", and its value.
constexpr std::string_view kNameEnd = "=&;#? \t\r\n\"'";
constexpr std::string_view kValueEnd = "&;# \t\r\n\"',)]";

bool isFieldSeparator(char c) { return c == '?' || c == '&' || c == ';'; }

// The scanner behind maskQuerySecrets: masks the value of every secret field
// that starts a field (at the start of the text when startIsField, and after
// "?", "&" or ";").
std::string maskFields(const std::string& text, bool startIsField) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool fieldStart = startIsField;
  while (pos < text.size()) {
    if (fieldStart) {
      // Stopping at "?" keeps a path out of the name: in "password.php?x=1" the search ends at
      // "?", not "=", so x keeps its value.
      const std::size_t nameEnd = text.find_first_of(kNameEnd, pos);
      // The name is decoded for the test only; the output keeps its raw spelling, so "%70wd=0f3e"
      // becomes "%70wd=...".
      if (nameEnd != std::string::npos && nameEnd > pos && text[nameEnd] == '=' &&
          secretName(urlDecode(text.substr(pos, nameEnd - pos)))) {
        const std::size_t valueStart = nameEnd + 1;
        std::size_t valueEnd = text.find_first_of(kValueEnd, valueStart);
        if (valueEnd == std::string::npos) valueEnd = text.size();
        out.append(text, pos, valueStart - pos);
        // An empty value gets no mask, so the line still shows that the field was empty.
        if (valueEnd > valueStart) out += kMask;
        // Stays on the character that ended the value, so that the plain path below copies it and
        // can open the next field. In "pwd=0f3e&x=1" the value spans 4 to 8, and the "&" at 8
        // makes x a field start.
        pos = valueEnd;
        fieldStart = false;
        continue;
      }
    }
    const char c = text[pos++];
    out += c;
    fieldStart = isFieldSeparator(c);
  }
  return out;
}

// The end of the JSON string that starts at pos (one past its closing quote,
// or the end of the text when it is cut).
std::size_t jsonStringEnd(const std::string& text, std::size_t pos) {
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character, so that \" does not end the string.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAsciiChar(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text of a JSON string token (quotes included), its escapes read as far
// as a name needs them (\uXXXX of a byte, and the one-character escapes).
std::string jsonStringText(std::string_view token) {
  std::string out;
  // The size check keeps a lone opening quote from being taken for the closing one too.
  const std::size_t end = token.size() >= 2 && token.back() == '"' ? token.size() - 1 : token.size();
  for (std::size_t i = 1; i < end; ++i) {
    if (token[i] != '\\' || i + 1 >= end) {
      out += token[i];
      continue;
    }
    ++i;
    if (token[i] == 'u' && i + 4 < end && hexValue(token[i + 1]) == 0 && hexValue(token[i + 2]) == 0 &&
        hexValue(token[i + 3]) >= 0 && hexValue(token[i + 4]) >= 0) {
      out += static_cast<char>(hexValue(token[i + 3]) * 16 + hexValue(token[i + 4]));
      i += 4;
    } else {
      out += token[i];
    }
  }
  return out;
}

std::size_t skipJsonBlanks(const std::string& text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) {
    ++pos;
  }
  return pos;
}

std::string shortened(const std::string& text) {
  if (text.size() <= kLoggedValueLimit) return text;
  // A text of 1500 bytes keeps 1024 and reports 476 left out; one of exactly 1024 stays whole.
  return text.substr(0, kLoggedValueLimit) + "\xE2\x80\xA6 (" + std::to_string(text.size() - kLoggedValueLimit) +
         " bytes)";
}

}  // namespace

bool isSecretFieldName(std::string_view decodedName) {
  if (secretName(decodedName)) return true;
  const std::size_t semicolon = decodedName.rfind(';');
  // The tail needs its own test because "pwd" only matches as a whole: "a;pwd" fails the first
  // check and passes this one.
  return semicolon != std::string_view::npos && secretName(decodedName.substr(semicolon + 1));
}

bool isSecretFormField(const std::string& path, const std::string& name) {
  if (isSecretFieldName(name)) return true;
  // The path is compared exactly, so it must come with its leading slash and without a query.
  return path == "/login.php" && name != "loginname";
}

bool isSettingsDocumentField(const std::string& path, const std::string& name) {
  return path == "/actionbar.php" && name == "bar";
}

FormParams maskFormParams(const std::string& path, const FormParams& params) {
  FormParams masked;
  masked.reserve(params.size());
  for (const auto& [name, value] : params) {
    if (isSecretFormField(path, name)) {
      masked.emplace_back(name, kMask);
    } else if (isSettingsDocumentField(path, name)) {
      masked.emplace_back(name, "<" + std::to_string(value.size()) + " bytes>");
    } else {
      // Passes false because the start of the value continues the field already judged by name;
      // only what follows a separator inside it counts as a new field.
      masked.emplace_back(name, maskFields(value, false));
    }
  }
  return masked;
}

OptFormParams maskFormParams(const std::string& path, const OptFormParams& params) {
  if (!params) return std::nullopt;
  return maskFormParams(path, *params);
}

std::string maskQuerySecrets(const std::string& text) { return maskFields(text, true); }

std::string maskJsonSecrets(const std::string& text) {
  // The query pass comes first, so the positions below index fields, not text.
  const std::string fields = maskQuerySecrets(text);
  std::string out;
  out.reserve(fields.size());
  std::size_t pos = 0;
  while (pos < fields.size()) {
    if (fields[pos] != '"') {
      out += fields[pos++];
      continue;
    }
    const std::size_t nameEnd = jsonStringEnd(fields, pos);
    const std::string_view name(fields.data() + pos, nameEnd - pos);
    out.append(name);
    pos = nameEnd;
    std::size_t look = skipJsonBlanks(fields, pos);
    // A string counts as a member name only when ":" follows, so the value in {"a":"pwd"} is just
    // copied. Blanks skipped by look are not lost: pos still stands before them.
    if (look >= fields.size() || fields[look] != ':' || !isSecretFieldName(jsonStringText(name))) continue;
    look = skipJsonBlanks(fields, look + 1);
    if (look >= fields.size() || fields[look] == '{' || fields[look] == '[') continue;
    std::size_t valueEnd;
    if (fields[look] == '"') {
      valueEnd = jsonStringEnd(fields, look);
      out.append(fields, pos, look + 1 - pos);
      out += kMask;
      // Closes the quote only if the value ended with one beyond its opening quote; a text cut
      // after "pwd":"0f stays open.
      if (valueEnd > look + 1 && fields[valueEnd - 1] == '"') out += '"';
    } else {
      // A number, true, false or null has no quotes and ends at a delimiter: {"pwd":123} becomes
      // {"pwd":...}.
      valueEnd = fields.find_first_of(",}] \t\r\n", look);
      if (valueEnd == std::string::npos) valueEnd = fields.size();
      out.append(fields, pos, look - pos);
      out += kMask;
    }
    pos = valueEnd;
  }
  return out;
}

Uri maskedUri(const Uri& uri) {
  Uri masked = uri;
  if (masked.query) masked.query = maskQuerySecrets(*masked.query);
  return masked;
}

std::string maskedUriText(const Uri& uri) { return maskedUri(uri).printed(); }

std::string loggedValue(const std::string& value) { return shortened(value); }

std::string loggedQuery(const std::string& query) {
  const std::string masked = maskQuerySecrets(query);
  // If the whole text fits the limit, no single name or value can exceed it.
  if (masked.size() <= kLoggedValueLimit) return masked;
  // Each value (what follows a field's first "=" up to the next "&" or ";")
  // is shortened on its own.
  std::string out;
  std::size_t pos = 0;
  while (pos <= masked.size()) {
    std::size_t end = masked.find_first_of("&;", pos);
    if (end == std::string::npos) end = masked.size();
    const std::string field = masked.substr(pos, end - pos);
    const std::size_t equals = field.find('=');
    out += equals == std::string::npos ? shortened(field) : shortened(field.substr(0, equals)) + "=" +
                                                               shortened(field.substr(equals + 1));
    // This is the loop's real exit. For "a=1&" the last round starts at pos 4, the size, and adds
    // an empty field, so the trailing "&" is kept.
    if (end == masked.size()) break;
    out += masked[end];
    pos = end + 1;
  }
  return out;
}

Uri loggedUri(const Uri& uri) {
  Uri shown = uri;
  if (shown.query) shown.query = loggedQuery(*shown.query);
  return shown;
}

std::string loggedUriText(const Uri& uri) { return loggedUri(uri).printed(); }

FormParams loggedParams(const std::string& path, const FormParams& params) {
  // Masking needs the whole names: a name shortened first could lose the part that marks it as
  // secret.
  FormParams shown = maskFormParams(path, params);
  for (auto& [name, value] : shown) {
    name = shortened(name);
    value = shortened(value);
  }
  return shown;
}

OptFormParams loggedParams(const std::string& path, const OptFormParams& params) {
  if (!params) return std::nullopt;
  return loggedParams(path, *params);
}

std::string maskSecretValues(const std::string& text, std::vector<std::string> secrets) {
  // Longest first, so that a value holding a shorter one is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string masked = text;
  for (const auto& secret : secrets) {
    // An empty secret would match at pos without moving it on, and the loop below would never end.
    if (secret.empty()) continue;
    std::string out;
    std::size_t pos = 0;
    for (std::size_t found; (found = masked.find(secret, pos)) != std::string::npos; pos = found + secret.size()) {
      out.append(masked, pos, found - pos);
      out += kMask;
    }
    out.append(masked, pos, std::string::npos);
    masked = std::move(out);
  }
  // Also catches secret query fields whose values are not in the list. Values already masked come
  // out as "..." again.
  return maskQuerySecrets(masked);
}

std::vector<std::string> requestSecretValues(const std::string& path, const FormParams& params,
                                             const std::optional<std::string>& cookie) {
  std::vector<std::string> secrets;
  auto keep = [&secrets](std::string value) {
    if (value.size() >= kShortestMaskedValue) secrets.push_back(std::move(value));
  };
  for (const auto& [name, value] : params) {
    if (isSecretFormField(path, name)) keep(value);
  }
  if (cookie) {
    for (const auto& entry : cookieEntries(*cookie)) {
      std::size_t valueStart = cookieValueStart(entry);
      if (valueStart == std::string::npos) continue;
      std::size_t valueEnd = entry.find_last_not_of(" \t");
      // Skips a value of blanks only: in "x= " the value starts at 2 but the last non-blank is the
      // "=" at 1. For "x=abcd " the range 2 to 5 gives "abcd".
      if (valueEnd == std::string::npos || valueEnd < valueStart) continue;
      keep(entry.substr(valueStart, valueEnd - valueStart + 1));
    }
  }
  return secrets;
}

}  // namespace tamblor
