/*
 * Runs one SQL statement on an open connection and returns its rows as optional text. A call goes
 * through doDbQuery to runStatement, which prepares, binds, steps and finalizes under the
 * connection's mutex. An SQLite failure becomes a SqliteError, which doDbQuery reports on the
 * console and rethrows. doDbExec takes the same path and drops the rows.
 */
#include "foundation/sql.h"

#include "foundation/console.h"

namespace tamblor {

namespace {
std::string errorDescription(int code, const std::string& operation, const std::string& details) {
  return "SQLite3 returned " + std::string(sqlite3_errstr(code)) + " while attempting to perform " + operation +
         ": " + details;
}

// Holds a connection's own mutex (serialized mode) so that the error text read
// after a failed call belongs to this thread's call.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;  // nullptr outside serialized mode: enter/leave do nothing
};

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

std::optional<std::string> columnText(sqlite3_stmt* statement, int column) {
  // The type is read before sqlite3_column_text, because a conversion there would leave it
  // undefined.
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  // INTEGER comes back as its decimal text; REAL and BLOB as SQLite's text of them.
  const unsigned char* text = sqlite3_column_text(statement, column);
  // The length is asked for after the conversion, which can change it, and it keeps text with
  // embedded zero bytes whole.
  int length = sqlite3_column_bytes(statement, column);
  // Gives empty text, so nullopt stands only for SQL NULL.
  if (!text) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

std::vector<SqlRow> runStatement(sqlite3* db, const std::string& sql, const SqlParams& params) {
  auto fail = [db](int code, const char* operation) {
    return SqliteError(code, operation, sqlite3_errmsg(db));
  };
  // Declared before the statement, so it outlives it, and error text is read while the mutex is
  // held. The mutex is recursive, so the SQLite calls below can enter it again.
  ConnectionLock lock(db);
  Statement statement;
  int code = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement.handle, nullptr);
  if (code != SQLITE_OK) throw fail(code, "prepare");
  if (!statement.handle) return {};  // only white space or comments
  int placeholders = sqlite3_bind_parameter_count(statement.handle);
  // Checked before binding, since SQLite would treat an unbound placeholder as NULL.
  if (placeholders != static_cast<int>(params.size())) {
    throw SqliteError(SQLITE_RANGE, "bind",
                      "statement has " + std::to_string(placeholders) + " parameters, " +
                          std::to_string(params.size()) + " given");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    int position = static_cast<int>(i) + 1;
    // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
    code = params[i] ? sqlite3_bind_text(statement.handle, position, params[i]->data(),
                                         static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                     : sqlite3_bind_null(statement.handle, position);
    if (code != SQLITE_OK) throw fail(code, "bind");
  }
  std::vector<SqlRow> rows;
  while (true) {
    code = sqlite3_step(statement.handle);
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_ROW) throw fail(code, "step");
    int columns = sqlite3_column_count(statement.handle);
    SqlRow row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int column = 0; column < columns; ++column) row.push_back(columnText(statement.handle, column));
    rows.push_back(std::move(row));
  }
  // Clearing the handle first keeps the destructor from finalizing the statement twice; finalizing
  // nullptr does nothing.
  sqlite3_stmt* finished = statement.handle;
  statement.handle = nullptr;
  code = sqlite3_finalize(finished);
  if (code != SQLITE_OK) throw fail(code, "finalize");
  return rows;
}
}  // namespace

// The base is initialised before the members, so the message is built before operation and details
// are moved from.
SqliteError::SqliteError(int code, std::string operation, std::string details)
    : std::runtime_error(errorDescription(code, operation, details)),
      code_(code),
      operation_(std::move(operation)),
      details_(std::move(details)) {}

std::vector<SqlRow> doDbQuery(sqlite3* db, const std::string& sql, const SqlParams& params) {
  try {
    return runStatement(db, sql, params);
  } catch (const std::exception& error) {
    consoleLine("db exception: " + std::string(error.what()));
    consoleLine("  for query: " + sql);
    // A bare throw keeps the original exception type.
    throw;
  }
}

void doDbExec(sqlite3* db, const std::string& sql, const SqlParams& params) { doDbQuery(db, sql, params); }

}  // namespace tamblor
