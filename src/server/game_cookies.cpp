#include "server/game_cookies.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/ascii.h"
#include "foundation/console.h"
#include "foundation/data_dirs.h"
#include "foundation/errors.h"
#include "foundation/platform.h"
#include "foundation/printed_form.h"

namespace tamblor {

namespace {

// A cookie name as the cookie rules allow it: a token of visible ASCII
// characters without separators.
bool isCookieNameToken(const std::string& name) {
  if (name.empty() || name.size() > kMaxGameCookieNameBytes) return false;
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// The pairs of a Cookie header value.
std::vector<std::string> cookiePairs(const std::string& header) {
  std::vector<std::string> pairs;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string pair = std::string(trimBlanks(std::string_view(header).substr(start, end - start)));
    if (!pair.empty()) pairs.push_back(std::move(pair));
    start = end + 1;
  }
  return pairs;
}

}  // namespace

std::optional<std::string> cookieName(const std::string& pair) {
  std::string first = pair.substr(0, pair.find(';'));
  std::size_t equals = first.find('=');
  if (equals == std::string::npos) return std::nullopt;
  return std::string(trimBlanks(std::string_view(first).substr(0, equals)));
}

GameCookieNames::GameCookieNames(std::string path, std::string directory)
    : path_(std::move(path)), directory_(std::move(directory)) {
  std::error_code missing;
  if (!std::filesystem::exists(path_, missing)) return;
  std::ifstream file(path_, std::ios::binary);
  if (!file) {
    consoleLine("game cookie names: cannot read " + path_);
    return;
  }
  std::ostringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::optional<std::vector<std::string>> names = maybeRead<std::vector<std::string>>(text);
  if (!names) {
    consoleLine("game cookie names: unreadable file " + path_);
    return;
  }
  for (auto& name : *names) {
    if (names_.size() >= kMaxGameCookieNames) break;
    if (isCookieNameToken(name)) names_.insert(std::move(name));
  }
}

std::shared_ptr<GameCookieNames> GameCookieNames::openInDataDirectory() {
  std::string directory = getDirectoryFor("state");
  return std::make_shared<GameCookieNames>(getFilePathFor("state", kGameCookieNamesFile), directory);
}

bool GameCookieNames::isGameCookie(const std::string& name) const {
  if (name == kGameSessionCookie) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return names_.count(name) > 0;
}

std::optional<std::string> GameCookieNames::forwarded(const std::optional<std::string>& cookieHeader) const {
  if (!cookieHeader) return std::nullopt;
  std::string kept;
  for (const std::string& pair : cookiePairs(*cookieHeader)) {
    std::optional<std::string> name = cookieName(pair);
    if (!name || !isGameCookie(*name)) continue;
    if (!kept.empty()) kept += "; ";
    kept += pair;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

void GameCookieNames::learnFrom(const Headers& answerHeaders) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool added = false;
  for (const Header& header : answerHeaders) {
    if (!header.name.sameKind("Set-Cookie")) continue;
    std::optional<std::string> name = cookieName(header.value);
    if (!name || *name == kGameSessionCookie || !isCookieNameToken(*name) || names_.count(*name)) continue;
    if (names_.size() >= kMaxGameCookieNames) break;
    names_.insert(*name);
    added = true;
  }
  if (added) save();
}

void GameCookieNames::save() const {
  if (path_.empty()) return;
  try {
    writeFileSafely(path_, directory_, printed(std::vector<std::string>(names_.begin(), names_.end())));
  } catch (...) {
    consoleLine("game cookie names: " + errorText(std::current_exception()));
  }
}

}  // namespace tamblor
