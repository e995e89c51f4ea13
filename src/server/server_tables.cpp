/*
 * Reads and writes the stored game sessions through one shared SQLite connection. Lookups and
 * inserts all pass through the locked query method, and separate functions turn the returned rows
 * into typed values, so row handling needs no database.
 */
#include "server/server_tables.h"

#include "foundation/data_dirs.h"
#include "foundation/printed_form.h"

namespace tamblor {

// A row of a name and "12" gives that name and 12; an unreadable number drops only the ascension,
// not the name.
StoredCharacter storedCharacterFromRows(const std::vector<SqlRow>& rows) {
  if (rows.size() != 1 || rows.front().size() != 2) return {};
  const SqlRow& row = rows.front();
  StoredCharacter stored;
  stored.characterName = row[0];
  if (row[1]) stored.ascension = maybeRead<std::int64_t>(*row[1]);
  return stored;
}

std::optional<std::string> storedServerFromRows(const std::vector<SqlRow>& rows) {
  if (rows.size() != 1 || rows.front().size() != 1) return std::nullopt;
  return rows.front().front();
}

// A constructor that throws never gets its destructor run, so the connection taken over must be
// closed here before the error goes on.
SessionsDatabase::SessionsDatabase(sqlite3* db) : db_(db) {
  try {
    doDbExec(db_, kSessionsCreateSql);
  } catch (...) {
    sqlite3_close_v2(db_);
    throw;
  }
}

SessionsDatabase::~SessionsDatabase() { sqlite3_close_v2(db_); }

std::shared_ptr<SessionsDatabase> SessionsDatabase::open() {
  return std::make_shared<SessionsDatabase>(openDatabaseFor("state", "sessions.sqlite3"));
}

// The lock covers one statement, not a sequence: another thread may run its own between a lookup
// and a following insert.
std::vector<SqlRow> SessionsDatabase::query(const std::string& sql, const SqlParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  return doDbQuery(db_, sql, params);
}

StoredCharacter SessionsDatabase::lookupCharacter(const std::string& sessionId) {
  return storedCharacterFromRows(query(kSessionsCharacterSql, {sessionId}));
}

std::optional<std::string> SessionsDatabase::lookupServer(const std::string& sessionId) {
  return storedServerFromRows(query(kSessionsServerSql, {sessionId}));
}

void SessionsDatabase::registerSession(const std::string& sessionId, const Uri& server,
                                       const std::string& characterName, std::int64_t ascension) {
  // The address is stored whole (toString, not the masked printed text): it is
  // read back as the session's game server and must still reach it.
  query(kSessionsInsertSql, {sessionId, server.toString(), characterName, std::to_string(ascension)});
}

}  // namespace tamblor
