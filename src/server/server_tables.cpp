/*
 * Keeps two kinds of server-wide state, each behind its own mutex: live game sessions with their
 * upstream connections, and the database rows that tie a session id to its character and game
 * server. A request goes through acquire, which opens what is lacking, stamps the use time and
 * then trims other sessions, while a detached thread repeats the trimming between requests.
 * Database lookups first check whether the files changed, and answer from memory only when the
 * remembered rows still match them.
 */
#include "server/server_tables.h"

#include <algorithm>
#include <thread>

#include "foundation/data_dirs.h"
#include "foundation/http/upstream_connection.h"
#include "foundation/printed_form.h"
#include "server/server_limits.h"

namespace tamblor {

// ---- the table of game sessions

ServerSessions::ServerSessions(std::chrono::milliseconds idleLimit, std::size_t maxWithConnections, Clock clock)
    : idleLimit_(idleLimit), maxWithConnections_(std::max<std::size_t>(maxWithConnections, 1)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

ServerSessions::ServerSessions() : ServerSessions(kSessionIdleLimit, kMaxSessionsWithConnections) {}

// The handles are gathered instead of dropped here because the callers hold the table's mutex, and
// destroying a connection may wait for its thread. A half-open entry adds just the one it has.
void ServerSessions::giveUp(Entry& entry, Released& released) {
  if (entry.session.pageConnection) released.push_back(std::move(entry.session.pageConnection));
  if (entry.session.chatConnection) released.push_back(std::move(entry.session.chatConnection));
  entry.session.pageConnection.reset();
  entry.session.chatConnection.reset();
}

// Works in two passes: idle entries lose their connections first, and only the survivors count
// against the maximum.
std::size_t ServerSessions::trim(const ServerSessionKey* keep, Released& released) {
  const auto now = clock_();
  std::size_t given = 0;
  std::vector<std::map<ServerSessionKey, Entry>::iterator> open;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    Entry& entry = it->second;
    if (!entry.session.pageConnection && !entry.session.chatConnection) continue;
    // The kept session skips the idle test but still takes up one place in the count.
    if (keep && it->first == *keep) {
      open.push_back(it);
      continue;
    }
    // A session idle for exactly the limit keeps its connections; it has to exceed it.
    if (now - entry.lastUse > idleLimit_) {
      giveUp(entry, released);
      ++given;
    } else {
      open.push_back(it);
    }
  }
  if (open.size() > maxWithConnections_) {
    // Least recently used first; the session being served is never chosen.
    std::sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a->second.lastUse < b->second.lastUse; });
    // With a maximum of 64 and 66 open sessions the excess is 2, so the two oldest other than the
    // kept one give up. The constructor raises the maximum to at least 1, so skipping the kept
    // session still leaves enough others to bring the excess to zero.
    std::size_t excess = open.size() - maxWithConnections_;
    for (auto it : open) {
      if (excess == 0) break;
      if (keep && it->first == *keep) continue;
      giveUp(it->second, released);
      ++given;
      --excess;
    }
  }
  return given;
}

ServerSessionType ServerSessions::acquire(const ServerSessionKey& key, const OpenConnections& open,
                                          const MakeData& makeData) {
  Released released;  // destroyed after the lock: closing joins their threads
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end() || !found->second.session.pageConnection || !found->second.session.chatConnection) {
    // Both connect at once, under the table's lock; if the second fails the
    // first is released again and nothing is stored.
    auto [page, chat] = open();
    // open yields page then chat, but the session's initializer takes chat first. If makeData
    // throws, emplace is not reached and no entry appears.
    if (found == entries_.end()) {
      found = entries_.emplace(key, Entry{ServerSessionType{chat, page, makeData()}, {}}).first;
    } else {
      giveUp(found->second, released);  // a half-open entry keeps nothing old
      found->second.session.pageConnection = std::move(page);
      found->second.session.chatConnection = std::move(chat);
    }
  }
  // A new entry starts with an empty time point, so this must be set before the lock is let go, or
  // the next sweep could judge it by that time.
  found->second.lastUse = clock_();
  // The caller gets a copy, so a later giveUp empties the entry's handles and leaves the caller's
  // in place.
  ServerSessionType session = found->second.session;
  trim(&key, released);
  return session;
}

std::size_t ServerSessions::closeIdle() {
  // Declared ahead of the lock guard because locals are destroyed in reverse order: the mutex is
  // free before connections close.
  Released released;
  std::lock_guard<std::mutex> lock(mutex_);
  return trim(nullptr, released);
}

// Leaves lastUse alone, so looking a session up does not put off its idle limit.
std::optional<ServerSessionType> ServerSessions::find(const ServerSessionKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second.session;
}

std::size_t ServerSessions::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void startIdleSessionSweep(std::weak_ptr<ServerSessions> sessions) {
  auto table = sessions.lock();
  if (!table) return;
  // The default ten minutes gives a sweep each minute; a limit lowered to 50 ms would give 5 ms
  // and is held at 10 ms.
  auto interval = std::clamp<std::chrono::milliseconds>(table->idleLimit() / 10, std::chrono::milliseconds(10),
                                                        std::chrono::minutes(1));
  table.reset();
  std::thread([sessions = std::move(sessions), interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
      // The strong reference lasts for one sweep and is dropped before the next sleep, so this
      // thread does not keep the table alive and ends at the first wake after it is gone.
      auto current = sessions.lock();
      if (!current) return;
      // An exception leaving a thread's function would terminate the whole process.
      try {
        current->closeIdle();
      } catch (...) {
        // Giving up connections cannot fail in a way worth stopping for.
      }
    }
  }).detach();
}

std::size_t ServerSessions::withConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  // The page handle stands for both, since acquire stores the two together and giveUp clears them
  // together.
  for (const auto& [key, entry] : entries_) count += entry.session.pageConnection ? 1 : 0;
  return count;
}

StoredCharacter storedCharacterFromRows(const std::vector<SqlRow>& rows) {
  if (rows.size() != 1 || rows.front().size() != 2) return {};
  const SqlRow& row = rows.front();
  StoredCharacter stored;
  stored.characterName = row[0];
  // An ascension that is NULL or unreadable leaves the name in place; just the number is absent.
  if (row[1]) stored.ascension = maybeRead<std::int64_t>(*row[1]);
  return stored;
}

std::optional<std::string> storedServerFromRows(const std::vector<SqlRow>& rows) {
  if (rows.size() != 1 || rows.front().size() != 1) return std::nullopt;
  return rows.front().front();
}

SessionsDatabase::SessionsDatabase(sqlite3* db)
    : db_(db),
      characterLookup_(std::make_unique<PreparedStatement>(db, kSessionsCharacterSql)),
      serverLookup_(std::make_unique<PreparedStatement>(db, kSessionsServerSql)) {
  // A database without a file leaves the path empty, which lookupsKept takes as the sign to
  // remember nothing.
  if (const char* file = sqlite3_db_filename(db, "main")) path_ = file;
  logPath_ = path_ + "-wal";
  try {
    doDbExec(db_, kSessionsCreateSql);
  } catch (...) {
    // The destructor does not run when a constructor throws, so its steps are repeated here in the
    // same order, statements before connection.
    characterLookup_.reset();
    serverLookup_.reset();
    sqlite3_close_v2(db_);
    throw;
  }
}

SessionsDatabase::~SessionsDatabase() {
  // The statements go first: a connection with statements left open would
  // stay half closed.
  characterLookup_.reset();
  serverLookup_.reset();
  sqlite3_close_v2(db_);
}

std::shared_ptr<SessionsDatabase> SessionsDatabase::open() {
  return std::make_shared<SessionsDatabase>(openDatabaseFor("state", "sessions.sqlite3"));
}

// Takes the mutex itself, and std::mutex is not recursive, so a method already holding it must not
// call this.
std::vector<SqlRow> SessionsDatabase::query(const std::string& sql, const SqlParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  return doDbQuery(db_, sql, params);
}

namespace {

// The caller works out usable before lookUp runs, so a result is filed under a file identity seen
// before the read. A write landing in between shows as a changed identity at the next check and
// clears it. Absent results are kept too.
template <typename Value, typename Lookup>
Value keptOrLookedUp(BoundedCache<std::string, Value>& kept, bool usable, const std::string& sessionId,
                     Lookup&& lookUp) {
  if (usable) {
    if (const Value* found = kept.find(sessionId)) return *found;
  }
  Value result = lookUp();
  if (usable) kept.put(sessionId, result);
  return result;
}

}  // namespace

namespace {

// The identity of the file at path as a look finds it (absent when there is
// none), and the moment from which the change watch vouches for it: for a
// missing file or a plain one, kUnwatched otherwise.
std::optional<FileIdentity> lookAtWatched(ChangeWatch& watch, const std::string& path, ChangeWatch::Moment& seenAt) {
  // Taken before the look, so that a change arriving during the look counts as later than this
  // moment.
  const ChangeWatch::Moment moment = watch.beforeLook(path);
  const std::optional<LookedAtFile> looked = lookAtFile(path);
  seenAt = vouchedFrom(moment, looked);
  if (!looked) return std::nullopt;
  return looked->identity;
}

}  // namespace

bool SessionsDatabase::lookupsKept() {
  if (path_.empty()) return false;
  ChangeWatch& watch = ChangeWatch::shared();
  watch.catchUp();
  // The quick path: both files must be vouched for, because in write-ahead mode a commit can touch
  // the log alone.
  if (watch.unchangedSince(path_, databaseSeenAt_) && watch.unchangedSince(logPath_, logSeenAt_)) return true;
  ChangeWatch::Moment databaseMoment = ChangeWatch::kUnwatched, logMoment = ChangeWatch::kUnwatched;
  Files now{lookAtWatched(watch, path_, databaseMoment), lookAtWatched(watch, logPath_, logMoment)};
  // keptFor_ starts empty, so the first look always differs. A log that appears or vanishes counts
  // as a change as well.
  if (keptFor_ != now) {
    keptCharacters_.clear();
    keptServers_.clear();
    keptFor_ = now;
  }
  constexpr auto kSettled = std::chrono::seconds(1);
  // The database file must exist, whereas a missing log is fine. Until both have settled the
  // lookups go to the database and store nothing, and the next call looks at the files again.
  const bool settled = now.database && identitySettled(*now.database, kSettled) &&
                       (!now.log || identitySettled(*now.log, kSettled));
  // Settled stays settled: while nothing changes, the next lookups need not look.
  databaseSeenAt_ = settled ? databaseMoment : ChangeWatch::kUnwatched;
  logSeenAt_ = settled ? logMoment : ChangeWatch::kUnwatched;
  return settled;
}

StoredCharacter SessionsDatabase::lookupCharacter(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return keptOrLookedUp(keptCharacters_, lookupsKept(), sessionId,
                        [&] { return storedCharacterFromRows(characterLookup_->run({sessionId})); });
}

std::optional<std::string> SessionsDatabase::lookupServer(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  return keptOrLookedUp(keptServers_, lookupsKept(), sessionId,
                        [&] { return storedServerFromRows(serverLookup_->run({sessionId})); });
}

// Goes through query for the lock, so it must be called without it. The four values follow the
// order of the placeholders; the timestamp comes from the statement itself.
void SessionsDatabase::registerSession(const std::string& sessionId, const Uri& server,
                                       const std::string& characterName, std::int64_t ascension) {
  // The address is stored whole (toString, not the masked printed text): it is
  // read back as the session's game server and must still reach it.
  query(kSessionsInsertSql, {sessionId, server.toString(), characterName, std::to_string(ascension)});
}

}  // namespace tamblor
