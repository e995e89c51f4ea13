#pragma once
// The one runner through which every SQL statement of the system is executed.
// Values are always bound parameters; never build SQL from outside texts.
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tamblor {

// A statement parameter: a text bound as TEXT, or absent bound as NULL.
using SqlParam = std::optional<std::string>;
using SqlParams = std::vector<SqlParam>;
// A result row: one optional text per column, in column order (NULL = absent).
using SqlRow = std::vector<std::optional<std::string>>;

// An SQLite failure: its result code, the operation that failed ("open",
// "prepare", "bind", "step", ...) and SQLite's message. what() reads
// "SQLite3 returned <code name> while attempting to perform <operation>: <message>".
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, std::string operation, std::string details);
  int code() const { return code_; }
  const std::string& operation() const { return operation_; }
  const std::string& details() const { return details_; }

 private:
  int code_;
  std::string operation_;
  std::string details_;
};

// Prepares the statement, binds the parameters by position (the first to
// position 1), steps it to the end and returns every row: INTEGER columns as
// decimal text, TEXT as text, REAL and BLOB as their text, NULL as absent.
// On any failure prints the console lines "db exception: " + error text and
// "  for query: " + sql, then throws the SqliteError.
std::vector<SqlRow> doDbQuery(sqlite3* db, const std::string& sql, const SqlParams& params = {});

// doDbQuery, dropping the rows (CREATE TABLE, INSERT, ...).
void doDbExec(sqlite3* db, const std::string& sql, const SqlParams& params = {});

// Runs one statement once for each parameter list, in order, preparing it
// only once (many rows of one INSERT). Failures as doDbQuery: the two
// console lines, then the SqliteError; the runs before the failing one stay done.
void doDbExecEach(sqlite3* db, const std::string& sql, const std::vector<SqlParams>& runs);

// One statement prepared once and run many times (a lookup on every
// request), so that its text is not parsed again each time. Runs as
// doDbQuery does, with the same failures and console lines; a statement that
// fails to prepare is prepared again at the next run. Its owner runs it one
// call at a time and destroys it before closing the connection.
class PreparedStatement {
 public:
  PreparedStatement(sqlite3* db, std::string sql) : db_(db), sql_(std::move(sql)) {}
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  std::vector<SqlRow> run(const SqlParams& params);

 private:
  sqlite3* db_;
  std::string sql_;
  sqlite3_stmt* handle_ = nullptr;
};

// Runs the work inside one transaction ("BEGIN IMMEDIATE;" ... "COMMIT;"):
// all its statements reach the database together or, when the work throws,
// none of them do ("ROLLBACK;", then the work's error passes on). Only for a
// connection that one thread uses at a time (a database writer's).
void inDbTransaction(sqlite3* db, const std::function<void()>& work);

}  // namespace tamblor
