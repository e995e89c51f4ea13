#pragma once
// The tables of a character's state database as a store writes them: one
// table per stored stateset, (name TEXT, value TEXT, PRIMARY KEY(name)), one
// row per key, rows never deleted.
//
// A store writes only what changed since this process last wrote the table on
// that database, all of it in one transaction: a table not written before
// gets its CREATE TABLE IF NOT EXISTS and every row; a known table only the
// rows of keys that are new or hold another value. A store that changed
// nothing runs no statement at all. Runs on the database's writer thread.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "foundation/state_sets.h"

namespace tamblor {

// The identifier in double quotes (for the checked table names of
// state_load_store.h).
std::string quotedIdentifier(const std::string& name);
// "CREATE TABLE IF NOT EXISTS <table>(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));"
std::string createStatesetTableSql(const std::string& table);
// "INSERT OR REPLACE INTO <table>(name, value) VALUES(?, ?);"
std::string insertStatesetRowSql(const std::string& table);

// Writes one stateset into its table whole: the CREATE, then one INSERT OR
// REPLACE per key in ascending key order.
void writeStatesetTable(sqlite3* db, const std::string& table, const StateMap& map);

struct StatesetTable {
  std::string table;  // a checked name (see state_load_store.h)
  StateMap map;
};

// Writes what changed in the tables (in the given order) in one transaction.
// A failing statement rolls the whole store back and reaches the caller; the
// tables are then written whole at the next store.
void writeChangedStatesetTables(sqlite3* db, const std::vector<StatesetTable>& tables);

}  // namespace tamblor
