/*
 * Replaces secret values with kMask in cookies, form parameters, query text and URIs, building new
 * values so the caller's data stays intact. Form fields are judged by path and name, while query
 * text is scanned for two fixed field names. The optional overloads pass an absent value through
 * as nullopt.
 */
#include "foundation/secrets.h"

namespace tamblor {

std::string maskedCookie(const std::string& cookie) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = cookie.find(';', start);
    std::string entry = cookie.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::size_t equals = entry.find('=');
    std::size_t firstNonBlank = entry.find_first_not_of(" \t");
    // The first "=" splits the entry, so "a=b=c" becomes "a=...", and an empty value gets the mask
    // too.
    if (equals != std::string::npos) {
      out += entry.substr(0, equals + 1) + kMask;
    } else if (firstNonBlank != std::string::npos) {
      // Leading blanks survive: " abc" becomes " ...".
      out += entry.substr(0, firstNonBlank) + kMask;
    } else {
      // Blank entries, such as the one after a trailing ";", stay as they are.
      out += entry;
    }
    if (end == std::string::npos) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

std::optional<std::string> maskedCookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  return maskedCookie(*cookie);
}

bool isSecretFormField(const std::string& path, const std::string& name) {
  if (name == "password" || name == "pwd") return true;
  return path == "/login.php" && name != "loginname";
}

FormParams maskFormParams(const std::string& path, const FormParams& params) {
  FormParams masked;
  masked.reserve(params.size());
  for (const auto& [name, value] : params) {
    masked.emplace_back(name, isSecretFormField(path, name) ? kMask : value);
  }
  return masked;
}

OptFormParams maskFormParams(const std::string& path, const OptFormParams& params) {
  if (!params) return std::nullopt;
  return maskFormParams(path, *params);
}

std::string maskQuerySecrets(const std::string& text) {
  static const std::string kSecretNames[] = {"pwd=", "password="};
  static const std::string kValueEnd = "&;# \t\r\n\"',)]";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // "xpwd=1" is left alone because "x" precedes "pwd=".
    bool fieldStart = pos == 0 || text[pos - 1] == '?' || text[pos - 1] == '&' || text[pos - 1] == ';';
    bool masked = false;
    if (fieldStart) {
      for (const auto& name : kSecretNames) {
        if (text.compare(pos, name.size(), name) != 0) continue;
        std::size_t valueStart = pos + name.size();
        std::size_t valueEnd = text.find_first_of(kValueEnd, valueStart);
        if (valueEnd == std::string::npos) valueEnd = text.size();
        out += name;
        if (valueEnd > valueStart) out += kMask;
        // Stopping on the end character, not past it, lets the next round copy it and see a new
        // field: "pwd=1&password=2" resumes at 5, copies "&", then matches "password=" at 6.
        pos = valueEnd;
        masked = true;
        break;
      }
    }
    if (!masked) out += text[pos++];
  }
  return out;
}

Uri maskedUri(const Uri& uri) {
  Uri masked = uri;
  if (masked.query) masked.query = maskQuerySecrets(*masked.query);
  return masked;
}

std::string maskedUriText(const Uri& uri) { return maskedUri(uri).printed(); }

}  // namespace tamblor
