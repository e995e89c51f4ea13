#include "session/state_load_store.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/bounded_cache.h"
#include "foundation/change_watch.h"
#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/util.h"
#include "session/character_pages.h"
#include "session/state_access.h"
#include "session/state_files.h"
#include "session/state_tables.h"

namespace tamblor {
namespace {

// The tables each state database (by character) was last given by a store,
// so that a store of the very same statesets (makeResponse stores twice
// more after the page pipeline) queues nothing. A store whose action failed
// is queued again the next time.
class QueuedStores {
 public:
  bool sameAsLast(const std::string& database, const std::vector<StatesetTable>& tables) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* last = last_.find(database);
    if (!last || last->failed->load()) return false;
    const std::vector<StatesetTable>& before = last->tables;
    if (before.size() != tables.size()) return false;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (before[i].table != tables[i].table || !before[i].map.sharesStructureWith(tables[i].map)) return false;
    }
    return true;
  }

  void remember(const std::string& database, std::vector<StatesetTable> tables,
                std::shared_ptr<std::atomic<bool>> failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_.put(database, Entry{std::move(tables), std::move(failed)});
  }

 private:
  struct Entry {
    std::vector<StatesetTable> tables;
    std::shared_ptr<std::atomic<bool>> failed;
  };
  std::mutex mutex_;
  BoundedCache<std::string, Entry> last_{64};  // characters played in one process
};

QueuedStores& queuedStores() {
  static QueuedStores stores;
  return stores;
}

const std::string kCreateDaymapSql =
    "CREATE TABLE IF NOT EXISTS daymap(ascensionnumber INTEGER NOT NULL, rollover INTEGER NOT NULL, "
    "ascensionday INTEGER NOT NULL, PRIMARY KEY(ascensionnumber, rollover));";

bool isSessionIdText(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The result refers into the map, so the map must outlive it and keep the key. An empty value
// counts as recorded.
const std::string& requiredText(const StateMap& map, const std::string& key, const std::string& where) {
  auto found = map.find(key);
  if (found == map.end()) throw UserError(where + ": no " + printed(key) + " recorded");
  return found->second;
}

// Throws when the session has no queue. loadState gets here before it reads the state files,
// storeState after it has written them.
void queueStateDbAction(Ref ref, DatabaseAction action) {
  const SessionDataType& data = ref.sessionData();
  if (!data.queueStateDbAction) throw UserError("no state database queue for this session");
  data.queueStateDbAction(ref, std::move(action));
}

// Asks the game who is playing and the form hash; the new session map holds
// only these two keys.
StateMap retrieveSessionData(Ref ref) {
  // The caller replaces its whole session map with this result, dropping other keys the file held.
  // As the result has no day, retrieveDayData runs next.
  consoleLine("Retrieving session data...");
  CharpaneInfo pane = getCharpaneInfo(ref);
  std::string name = pane.charName();
  consoleLine("retrieved name=" + name);
  std::string pwd = getPwdHash(ref);
  return StateMap{{kCharacterKey, name}, {kPwdKey, pwd}};
}

// Finds the ascension number and day of the game day the pane shows, through
// its day map; the character sheet is fetched only for a day not seen before.
void retrieveDayData(Ref ref, StateMap& session) {
  consoleLine("Retrieving day data...");
  CharpaneInfo pane = getCharpaneInfo(ref);
  std::string mapName = dayMapFileName(pane.charName(), pane.turnsplayed() - pane.turnsthisrun(), pane.rollover());
  if (!readStateFile(mapName).contains(kDayKey)) {
    CharsheetInfo sheet = getCharsheetInfo(ref);
    std::int64_t ascension = sheet.ascensionNumber();
    std::int64_t day = sheet.dayThisRun();
    consoleLine("retrieved asc=" + std::to_string(ascension) + " day=" + std::to_string(day));
    writeStateFile(mapName, StateMap{{kAscensionNumberKey, std::to_string(ascension)}, {kDayKey, std::to_string(day)}});
  }
  StateMap dayMap = readStateFile(mapName);
  session.insert_or_assign(kAscensionNumberKey, requiredText(dayMap, kAscensionNumberKey, "day map " + mapName));
  session.insert_or_assign(kDayKey, requiredText(dayMap, kDayKey, "day map " + mapName));
}

StateSets loadStateFiles(Ref ref, const std::optional<std::string>& sessionId) {
  if (!sessionId) throw UserError("loadState: the request has no session id");
  // The files are looked at as of one moment (one look at the change watch
  // for all of them), but for a wait for the game in between.
  std::optional<ChangeWatchBatch> looks;
  looks.emplace(ChangeWatch::shared());
  StateMap session = readStateFile(sessionStateFileName(*sessionId));
  if (!session.contains(kCharacterKey) || !session.contains(kDayKey)) {
    looks.reset();
    if (!session.contains(kCharacterKey)) session = retrieveSessionData(ref);
    if (!session.contains(kDayKey)) retrieveDayData(ref, session);
    looks.emplace(ChangeWatch::shared());
  }

  std::string character = requiredText(session, kCharacterKey, "loadState: session");
  BigInt ascension = sessionNumber(session, kAscensionNumberKey);
  BigInt day = sessionNumber(session, kDayKey);

  StateSets sets;
  sets.session = std::move(session);
  sets.character = readStateFile(characterStateFileName(character));
  sets.ascension = readStateFile(ascensionStateFileName(character, ascension));
  sets.day = readStateFile(dayStateFileName(character, ascension, day));
  return sets;
}

}  // namespace

std::string sessionTableName(const std::string& sessionId) {
  if (!isSessionIdText(sessionId)) throw UserError("state database: session id is not 32 lowercase hex digits");
  return "session_" + sessionId;
}

std::string ascensionTableName(const BigInt& ascension) { return "ascension_" + ascension.toString(); }

std::string dayTableName(const BigInt& ascension, const BigInt& day) {
  return "day_" + ascension.toString() + "_" + day.toString();
}

// Parsing rejects text that is no integer before it can become part of a file or table name.
BigInt sessionNumber(const StateMap& session, const std::string& key) {
  const std::string& text = requiredText(session, key, "session state");
  auto number = maybeRead<BigInt>(text);
  if (!number) throw UserError("session state: " + printed(key) + " is not an integer: " + printed(text));
  return *number;
}

StateSets loadState(Ref ref) {
  auto sessionId = getSessionIdAndState(ref).first;
  // The database gets its tables ready on its own writer thread; the request
  // loads from the state files and never waits for it.
  std::optional<std::string> sessionTable;
  if (sessionId && isSessionIdText(*sessionId)) sessionTable = sessionTableName(*sessionId);
  queueStateDbAction(ref, [sessionTable](sqlite3* db) {
    if (sessionTable) doDbExec(db, createStatesetTableSql(*sessionTable));
    doDbExec(db, kCreateDaymapSql);
  });
  return logTimeInterval(ref, "state file load", [&] { return loadStateFiles(ref, sessionId); });
}

void storeState(Ref ref) {
  auto [sessionId, state] = getSessionIdAndState(ref);
  if (!sessionId || !state) return;
  ChangeWatchBatch looks(ChangeWatch::shared());  // the four files as of one moment
  const StateMap& session = state->session;
  writeStateFile(sessionStateFileName(*sessionId), session);
  std::string character = requiredText(session, kCharacterKey, "storeState: session");
  writeStateFile(characterStateFileName(character), state->character);
  BigInt ascension = sessionNumber(session, kAscensionNumberKey);
  writeStateFile(ascensionStateFileName(character, ascension), state->ascension);
  BigInt day = sessionNumber(session, kDayKey);
  writeStateFile(dayStateFileName(character, ascension, day), state->day);

  // The action holds snapshots (copies share their structure): the request
  // goes on changing its own statesets.
  std::vector<StatesetTable> tables{
      {sessionTableName(*sessionId), state->session},
      {"character", state->character},
      {ascensionTableName(ascension), state->ascension},
      {dayTableName(ascension, day), state->day},
  };
  const auto& database = ref.connection().characterName;
  QueuedStores& queued = queuedStores();
  if (database && queued.sameAsLast(*database, tables)) return;  // the writer has all of it already
  auto failed = std::make_shared<std::atomic<bool>>(false);
  queueStateDbAction(ref, [tables, failed](sqlite3* db) {
    try {
      writeChangedStatesetTables(db, tables);
    } catch (...) {
      failed->store(true);
      throw;
    }
  });
  if (database) queued.remember(*database, std::move(tables), std::move(failed));
}

void resetSessionStateFile(Ref ref) {
  auto sessionId = getSessionIdAndState(ref).first;
  if (!sessionId) throw UserError("resetSessionStateFile: the request has no session id");
  // With an empty session file the next loadState finds neither character nor day and asks the
  // game for both again. The character, ascension and day files are left alone.
  writeStateFile(sessionStateFileName(*sessionId), {});
}

// Taken from the connection, not from the session map, so it works before any state is loaded.
std::string getCharName(Ref ref) {
  const auto& name = ref.connection().characterName;
  if (!name) throw UserError("no character name is recorded for this session");
  return *name;
}

}  // namespace tamblor
