#pragma once
// The cookies that belong to the game. Browsers do not keep cookies apart by
// port, so the "Cookie" header of a request to this server also carries what
// other local services set on localhost; only the game's cookies may travel
// on to the game server. The game's cookies are "PHPSESSID" and every cookie
// whose name the game server has set through this server (the Set-Cookie
// headers of the answers passed to the browser). The names are remembered in
// a file of the data directory, so that a restart keeps them.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/http/message.h"

namespace tamblor {

// The game's own session cookie, always forwarded.
inline const std::string kGameSessionCookie = "PHPSESSID";
// The file of remembered names, in the "state" data directory.
inline const std::string kGameCookieNamesFile = "game-cookie-names.txt";
// Bounds on what a game server can make this server remember.
inline constexpr std::size_t kMaxGameCookieNames = 128;
inline constexpr std::size_t kMaxGameCookieNameBytes = 256;

// The name of each "name=value" pair of a Cookie header value (or of a
// Set-Cookie value's first pair), without surrounding blanks; absent when
// the text holds no "=" before its first ";".
std::optional<std::string> cookieName(const std::string& pair);

class GameCookieNames {
 public:
  // The names kept in memory only (tests).
  GameCookieNames() = default;
  // The names remembered in the file at path (written through a temporary
  // file in directory). A missing file means none yet; an unreadable one
  // prints "game cookie names: " + the reason and starts with none.
  GameCookieNames(std::string path, std::string directory);
  // The file kGameCookieNamesFile of the "state" data directory.
  static std::shared_ptr<GameCookieNames> openInDataDirectory();

  // The Cookie header value reduced to the game's cookies, in their order,
  // joined by "; "; absent when none is left (or there was no header).
  std::optional<std::string> forwarded(const std::optional<std::string>& cookieHeader) const;
  // Remembers the names that the answer's Set-Cookie headers set; a new name
  // is written to the file at once (a failure prints "game cookie names: " +
  // the error; the name is still used until the process ends). Names that are
  // not plain cookie-name tokens, or past the bounds, are not remembered.
  void learnFrom(const Headers& answerHeaders);
  bool isGameCookie(const std::string& name) const;

 private:
  void save() const;

  std::string path_;  // empty: memory only
  std::string directory_;
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};
using GameCookieNamesPtr = std::shared_ptr<GameCookieNames>;

}  // namespace tamblor
