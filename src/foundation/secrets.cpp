#include "foundation/secrets.h"

#include <algorithm>
#include <vector>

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
    start = end + 1;
  }
}

// Where the secret part of a cookie entry begins: after its "=", or at its
// first non-blank when it has none; npos for a blank entry.
std::size_t cookieValueStart(const std::string& entry) {
  std::size_t equals = entry.find('=');
  if (equals != std::string::npos) return equals + 1;
  return entry.find_first_not_of(" \t");
}

}  // namespace

std::string maskedCookie(const std::string& cookie) {
  std::string out;
  bool first = true;
  for (const auto& entry : cookieEntries(cookie)) {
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

bool isSecretFormField(const std::string& path, const std::string& name) {
  if (name == "password" || name == "pwd") return true;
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
      masked.emplace_back(name, value);
    }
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

std::string maskSecretValues(const std::string& text, std::vector<std::string> secrets) {
  // Longest first, so that a value holding a shorter one is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string masked = text;
  for (const auto& secret : secrets) {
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
      if (valueEnd == std::string::npos || valueEnd < valueStart) continue;
      keep(entry.substr(valueStart, valueEnd - valueStart + 1));
    }
  }
  return secrets;
}

}  // namespace tamblor
