#include "session/state_tables.h"

#include <compare>
#include <optional>
#include <utility>

#include "foundation/bounded_cache.h"
#include "foundation/sql.h"

namespace tamblor {
namespace {

// What this process last wrote into each table of each open database, by
// connection and database file (the server never closes a database; the
// file name keeps a connection opened later at the same address apart).
// Bounded: the least recently written tables go first (and are written
// whole when they come back).
class WrittenTables {
 public:
  struct Key {
    sqlite3* db;
    std::string file;
    std::string table;
    auto operator<=>(const Key&) const = default;
  };

  std::optional<StateMap> lookup(const Key& key) { return tables_.find(key); }
  void remember(const Key& key, StateMap map) { tables_.put(key, std::move(map)); }
  void forget(const Key& key) { tables_.erase(key); }

 private:
  // Four tables per store; this holds those of a few dozen sessions and days.
  SharedBoundedCache<Key, StateMap> tables_{256};
};

WrittenTables& writtenTables() {
  static WrittenTables tables;
  return tables;
}

}  // namespace

std::string quotedIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string createStatesetTableSql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + quotedIdentifier(table) + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}

std::string insertStatesetRowSql(const std::string& table) {
  return "INSERT OR REPLACE INTO " + quotedIdentifier(table) + "(name, value) VALUES(?, ?);";
}

void writeStatesetTable(sqlite3* db, const std::string& table, const StateMap& map) {
  doDbExec(db, createStatesetTableSql(table));
  std::vector<SqlParams> rows;
  rows.reserve(map.size());
  for (const auto& [name, value] : map) rows.push_back({name, value});
  if (!rows.empty()) doDbExecEach(db, insertStatesetRowSql(table), rows);
}

void writeChangedStatesetTables(sqlite3* db, const std::vector<StatesetTable>& tables) {
  WrittenTables& written = writtenTables();
  const char* file = sqlite3_db_filename(db, "main");
  auto keyOf = [&](const StatesetTable& table) { return WrittenTables::Key{db, file ? file : "", table.table}; };
  struct Work {
    const StatesetTable* table;
    bool whole;
    std::vector<SqlParams> rows;
  };
  std::vector<Work> work;
  for (const StatesetTable& table : tables) {
    std::optional<StateMap> before = written.lookup(keyOf(table));
    if (!before) {
      work.push_back(Work{&table, true, {}});
      continue;
    }
    std::vector<SqlParams> rows;
    StateMap::forEachChange(*before, table.map,
                            [&rows](const std::string& name, const std::string& value) { rows.push_back({name, value}); });
    if (!rows.empty()) work.push_back(Work{&table, false, std::move(rows)});
  }
  if (work.empty()) return;
  try {
    inDbTransaction(db, [&] {
      for (const Work& item : work) {
        if (item.whole) {
          writeStatesetTable(db, item.table->table, item.table->map);
        } else {
          doDbExecEach(db, insertStatesetRowSql(item.table->table), item.rows);
        }
      }
    });
  } catch (...) {
    for (const Work& item : work) written.forget(keyOf(*item.table));
    throw;
  }
  for (const Work& item : work) written.remember(keyOf(*item.table), item.table->map);
}

}  // namespace tamblor
