// What a store writes into the state database: every row the first time,
// then only new and changed rows, all tables of a store in one transaction,
// nothing at all when nothing changed, and nothing of a store that failed.
#include "session/state_tables.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "foundation/sql.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::TempDir;

// Gives each test its own database file and records the SQL run on it, so tests can check both the
// rows and the exact statements.
class StateTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // If opening fails, GoogleTest skips the test body but still runs TearDown, where closing a
    // null handle is harmless.
    ASSERT_EQ(sqlite3_open((temp_.file("character-Hero.state.sqlite3")).c_str(), &db_), SQLITE_OK);
    doDbExec(db_, "PRAGMA synchronous=OFF;");  // what is written matters here, not the disk flushes
    // SQLite calls back whenever a statement starts running, so one prepared statement run for
    // several rows is recorded several times. The callback gets a pointer to statements_, which
    // therefore has to outlive the connection.
    sqlite3_trace_v2(
        db_, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
          // sqlite3_sql gives the text with its placeholders unfilled, which is why the expected
          // statements contain "?" and not values.
          static_cast<std::vector<std::string>*>(context)->push_back(
              sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
          return 0;
        },
        &statements_);
  }
  void TearDown() override { sqlite3_close(db_); }

  std::vector<SqlRow> rows(const std::string& table) {
    return doDbQuery(db_, "SELECT name, value FROM " + quotedIdentifier(table) + " ORDER BY name;");
  }
  // The statements run by one store.
  std::vector<std::string> store(const std::vector<StatesetTable>& tables) {
    // Drops what setup and earlier rows() queries left in the trace.
    statements_.clear();
    writeChangedStatesetTables(db_, tables);
    return statements_;
  }

  TempDir temp_;
  sqlite3* db_ = nullptr;
  std::vector<std::string> statements_;
};

TEST_F(StateTables, EveryRowFirstThenOnlyWhatChangedInOneTransaction) {
  StateMap character{{"a", "1"}, {"b", "2"}};
  StateMap day;
  auto first = store({{"character", character}, {"day_7_3", day}});
  // Fatal, because front() and back() on an empty vector would be undefined.
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.front(), "BEGIN IMMEDIATE;");
  EXPECT_EQ(first.back(), "COMMIT;");
  EXPECT_EQ(rows("character"), (std::vector<SqlRow>{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(rows("day_7_3").empty());  // an empty stateset still has its table

  character.insert_or_assign("b", "20");
  character.erase("a");  // rows are never deleted
  day.insert_or_assign("fight.round", "1");
  auto second = store({{"character", character}, {"day_7_3", day}});
  // One changed row in each table gives one INSERT each. The unchanged or erased entries cause no
  // statement, and the tables are not created again.
  EXPECT_EQ(second, (std::vector<std::string>{"BEGIN IMMEDIATE;",
                                              "INSERT OR REPLACE INTO \"character\"(name, value) VALUES(?, ?);",
                                              "INSERT OR REPLACE INTO \"day_7_3\"(name, value) VALUES(?, ?);",
                                              "COMMIT;"}));
  EXPECT_EQ(rows("character"), (std::vector<SqlRow>{{"a", "1"}, {"b", "20"}}));
  EXPECT_EQ(rows("day_7_3"), (std::vector<SqlRow>{{"fight.round", "1"}}));

  // Not even BEGIN and COMMIT may run when there is nothing to write.
  EXPECT_TRUE(store({{"character", character}, {"day_7_3", day}}).empty());
  EXPECT_TRUE(store({{"character", StateMap{{"b", "20"}}}, {"day_7_3", day}}).empty());  // same content
}

TEST_F(StateTables, AFailedStoreLeavesNothingAndTheNextWritesTheTablesWhole) {
  ConsoleCapture console;
  // The CHECK makes the second table refuse 'boom' after the first table's work is already in the
  // transaction, so the rollback has something to undo.
  doDbExec(db_, "CREATE TABLE \"day_7_3\"(name TEXT NOT NULL, value TEXT NOT NULL CHECK(value != 'boom'), "
                "PRIMARY KEY(name));");
  StateMap character{{"a", "1"}};
  EXPECT_THROW(store({{"character", character}, {"day_7_3", StateMap{{"k", "boom"}}}}), SqliteError);
  EXPECT_NE(console.text().find("db exception: "), std::string::npos);
  // Rolled back with the failing table, its CREATE included.
  EXPECT_EQ(doDbQuery(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'character';"),
            (std::vector<SqlRow>{{"0"}}));

  // The character map is the same as in the failed store. Its row must be written now, so a rolled
  // back row may not count as already stored.
  store({{"character", character}, {"day_7_3", StateMap{{"k", "fine"}}}});
  EXPECT_EQ(rows("character"), (std::vector<SqlRow>{{"a", "1"}}));
  EXPECT_EQ(rows("day_7_3"), (std::vector<SqlRow>{{"k", "fine"}}));
}

TEST_F(StateTables, OneStatementRunsForManyRows) {
  std::vector<SqlParams> runs;
  // nullopt is bound as NULL: count(*) then sees 300 rows while count(value), which skips NULLs,
  // gives 0.
  for (int i = 0; i < 300; ++i) runs.push_back({"k" + std::to_string(i), std::nullopt});
  doDbExec(db_, "CREATE TABLE t(name TEXT, value TEXT);");
  doDbExecEach(db_, "INSERT INTO t(name, value) VALUES(?, ?);", runs);
  EXPECT_EQ(doDbQuery(db_, "SELECT count(*), count(value) FROM t;"), (std::vector<SqlRow>{{"300", "0"}}));
  ConsoleCapture console;
  // One parameter for two placeholders must be an error, not a row with a silent NULL.
  EXPECT_THROW(doDbExecEach(db_, "INSERT INTO t(name, value) VALUES(?, ?);", {{"one"}}), SqliteError);
  EXPECT_NE(console.text().find("  for query: INSERT INTO t(name, value) VALUES(?, ?);"), std::string::npos);
}

}  // namespace
}  // namespace tamblor
