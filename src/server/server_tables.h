#pragma once
// The server-wide tables: a locked table (one lock held from the lookup until
// a new entry is stored, including the work of building it), the table of game
// sessions with their two upstream connections, and the shared connection to
// the sessions database with its `sessions` table.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/records.h"
#include "foundation/sql.h"
#include "foundation/uri.h"

namespace tamblor {

// A map guarded by one lock. Entries are added, never removed.
template <typename Key, typename Value>
class LockedTable {
 public:
  // The entry under key; when there is none, make() builds it under the lock
  // and it is stored. A make() that fails leaves the table unchanged and its
  // error reaches the caller.
  template <typename Make>
  Value lookupOrInsert(const Key& key, Make&& make) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found != entries_.end()) return found->second;
    Value value = std::forward<Make>(make)();
    entries_.emplace(key, value);
    return value;
  }

  std::optional<Value> find(const Key& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, Value> entries_;
};

// (session id or absent, game-server base address text).
using ServerSessionKey = std::pair<std::optional<std::string>, std::string>;
using ServerSessions = LockedTable<ServerSessionKey, ServerSessionType>;

// The exact statements of the `sessions` table.
inline const std::string kSessionsCreateSql =
    "CREATE TABLE IF NOT EXISTS sessions(sessionid TEXT, timestamp TEXT, serverurl TEXT, charactername TEXT, "
    "ascension INTEGER, PRIMARY KEY(sessionid));";
inline const std::string kSessionsInsertSql =
    "INSERT INTO sessions (sessionid, timestamp, serverurl, charactername, ascension) VALUES(?, datetime('now'), "
    "?, ?, ?);";
inline const std::string kSessionsServerSql = "SELECT serverurl FROM sessions WHERE sessionid = ?;";
inline const std::string kSessionsCharacterSql = "SELECT charactername, ascension FROM sessions WHERE sessionid = ?;";

// The character and ascension stored for a session.
struct StoredCharacter {
  std::optional<std::string> characterName;
  std::optional<std::int64_t> ascension;
  bool operator==(const StoredCharacter&) const = default;
};

// The rows of the character read: exactly one row of exactly two columns
// gives the name (absent when NULL) and the ascension read as a decimal
// integer (absent when NULL or not readable); anything else gives both absent.
StoredCharacter storedCharacterFromRows(const std::vector<SqlRow>& rows);
// The rows of the server read: the single column of a single row; anything
// else (NULL included) is absent.
std::optional<std::string> storedServerFromRows(const std::vector<SqlRow>& rows);

// The open sessions database ("sessions.sqlite3" in the "state" directory),
// shared by the connection threads and the login flow. Statements run one at
// a time under its own lock, so a statement and its error text never
// interleave with another thread's.
class SessionsDatabase {
 public:
  // Takes over the open connection and runs the create statement. The server
  // keeps it for the life of the process; it is closed only when the last
  // user lets go of it.
  explicit SessionsDatabase(sqlite3* db);
  ~SessionsDatabase();
  SessionsDatabase(const SessionsDatabase&) = delete;
  SessionsDatabase& operator=(const SessionsDatabase&) = delete;
  // Opens "sessions.sqlite3" (kind "state") and creates the table.
  static std::shared_ptr<SessionsDatabase> open();

  std::vector<SqlRow> query(const std::string& sql, const SqlParams& params);

  // The stored character and ascension of the session.
  StoredCharacter lookupCharacter(const std::string& sessionId);
  // The stored game-server base address of the session.
  std::optional<std::string> lookupServer(const std::string& sessionId);
  // The plain insert of a new session row; a second insert for the same
  // session id fails on the primary key and the error reaches the caller.
  void registerSession(const std::string& sessionId, const Uri& server, const std::string& characterName,
                       std::int64_t ascension);

 private:
  std::mutex mutex_;
  sqlite3* db_;
};
using SessionsDatabasePtr = std::shared_ptr<SessionsDatabase>;

}  // namespace tamblor
