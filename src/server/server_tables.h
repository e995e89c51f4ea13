#pragma once
// The server-wide tables: a locked table (one lock held from the lookup until
// a new entry is stored, including the work of building it), the table of game
// sessions with their two upstream connections, and the shared connection to
// the sessions database with its `sessions` table.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/bounded_cache.h"
#include "foundation/change_watch.h"
#include "foundation/platform.h"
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

  std::vector<Value> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Value> all;
    all.reserve(entries_.size());
    for (const auto& [key, value] : entries_) all.push_back(value);
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::map<Key, Value> entries_;
};

// (session id or absent, game-server base address text).
using ServerSessionKey = std::pair<std::optional<std::string>, std::string>;

// The table of game sessions. An entry is made on a session's first request
// and never removed, but its two game connections (and their threads) are
// given up while the session is idle: after idleLimit without a request, or
// when more than maxWithConnections sessions hold connections (the least
// recently used gives up first). The session's next request opens new ones;
// the entry's data (status cache, item data) stays. A connection still used
// by a request in progress lives on until that request lets go of it.
class ServerSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Starts the page connection channel, then the chat connection channel
  // (each connects at once); a failure is thrown.
  using OpenConnections = std::function<std::pair<UpstreamConnectionPtr, UpstreamConnectionPtr>()>;
  using MakeData = std::function<SessionDataPtr()>;

  ServerSessions(std::chrono::milliseconds idleLimit, std::size_t maxWithConnections, Clock clock = {});
  ServerSessions();  // the server's limits and the steady clock

  // The entry of the key with open connections, marked as used now: a new
  // entry (open, then makeData), or an existing one, whose given-up
  // connections are opened again. All of it under the table's lock, connects
  // included; a failed open leaves the table unchanged and is thrown. Then
  // the connections of idle sessions and of those past the maximum are given
  // up (released after the lock).
  ServerSessionType acquire(const ServerSessionKey& key, const OpenConnections& open, const MakeData& makeData);

  // Gives up the connections of sessions idle longer than the limit; returns
  // how many sessions gave them up. The server runs it periodically.
  std::size_t closeIdle();

  // The entry as it stands (its connections are null while given up).
  std::optional<ServerSessionType> find(const ServerSessionKey& key) const;
  std::size_t size() const;
  // Sessions that hold open connections.
  std::size_t withConnections() const;
  std::chrono::milliseconds idleLimit() const { return idleLimit_; }

 private:
  struct Entry {
    ServerSessionType session;
    std::chrono::steady_clock::time_point lastUse;
  };
  using Released = std::vector<UpstreamConnectionPtr>;
  // Moves the connections of the entry out (into released).
  static void giveUp(Entry& entry, Released& released);
  // Gives up idle entries and, past the maximum, the least recently used ones
  // (never `keep`). The caller holds the lock.
  std::size_t trim(const ServerSessionKey* keep, Released& released);

  const std::chrono::milliseconds idleLimit_;
  const std::size_t maxWithConnections_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::map<ServerSessionKey, Entry> entries_;
};

// Runs closeIdle on a thread of its own every tenth of the idle limit (at
// least every minute, at most every 10 ms) for as long as the table exists.
void startIdleSessionSweep(std::weak_ptr<ServerSessions> sessions);

// The exact statements of the `sessions` table.
inline const std::string kSessionsCreateSql =
    "CREATE TABLE IF NOT EXISTS sessions(sessionid TEXT, timestamp TEXT, serverurl TEXT, charactername TEXT, "
    "ascension INTEGER, PRIMARY KEY(sessionid));";
// A login replaces the row of its session id: the game may hand a browser that
// logs in again (as another character) the session id it had before.
inline const std::string kSessionsInsertSql =
    "INSERT INTO sessions (sessionid, timestamp, serverurl, charactername, ascension) VALUES(?, datetime('now'), "
    "?, ?, ?) ON CONFLICT(sessionid) DO UPDATE SET timestamp = excluded.timestamp, serverurl = excluded.serverurl, "
    "charactername = excluded.charactername, ascension = excluded.ascension;";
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
  // Writes the session's row: a new row, or the row of that session id
  // replaced (timestamp, server, character and ascension of the new login).
  void registerSession(const std::string& sessionId, const Uri& server, const std::string& characterName,
                       std::int64_t ascension);

 private:
  // What the lookups found is kept while the database file (and a
  // write-ahead log beside it, should another program have switched the
  // file to one) is still the one seen then, and only once the file's last
  // change has settled: the kernel stamps changes with a coarse clock, so two
  // quick changes can leave one identity. Any write, this connection's own
  // included, changes the identity and so clears what is kept. While the
  // change watch vouches that neither file changed since they were last seen
  // settled, neither is looked at. True when what is kept may be used; the
  // caller holds mutex_.
  bool lookupsKept();

  std::mutex mutex_;
  sqlite3* db_;
  // The two lookups of every request, prepared once.
  std::unique_ptr<PreparedStatement> characterLookup_;
  std::unique_ptr<PreparedStatement> serverLookup_;
  std::string path_;  // the database file; empty for one in memory (nothing kept)
  std::string logPath_;  // its write-ahead log's
  struct Files {
    std::optional<FileIdentity> database, log;
    bool operator==(const Files&) const = default;
  };
  std::optional<Files> keptFor_;
  // When both were last seen settled and unchanged (kUnwatched: look again).
  ChangeWatch::Moment databaseSeenAt_ = ChangeWatch::kUnwatched, logSeenAt_ = ChangeWatch::kUnwatched;
  // More sessions than a player has; the least recently used go first.
  BoundedCache<std::string, StoredCharacter> keptCharacters_{256};
  BoundedCache<std::string, std::optional<std::string>> keptServers_{256};
};
using SessionsDatabasePtr = std::shared_ptr<SessionsDatabase>;

}  // namespace tamblor
