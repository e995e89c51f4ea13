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

SqliteError failure(sqlite3* db, int code, const char* operation) {
  return SqliteError(code, operation, sqlite3_errmsg(db));
}

// Binds the parameters by position, the first to position 1.
// The texts are bound where they lie (SQLITE_STATIC, no copy: a page-load
// row carries the whole page): every caller steps and resets the statement,
// or binds anew, while params still lives.
void bindParameters(sqlite3* db, sqlite3_stmt* statement, const SqlParams& params) {
  int placeholders = sqlite3_bind_parameter_count(statement);
  if (placeholders != static_cast<int>(params.size())) {
    throw SqliteError(SQLITE_RANGE, "bind",
                      "statement has " + std::to_string(placeholders) + " parameters, " +
                          std::to_string(params.size()) + " given");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    int position = static_cast<int>(i) + 1;
    int code = params[i] ? sqlite3_bind_text(statement, position, params[i]->data(),
                                             static_cast<int>(params[i]->size()), SQLITE_STATIC)
                         : sqlite3_bind_null(statement, position);
    if (code != SQLITE_OK) throw failure(db, code, "bind");
  }
}

// Steps the bound statement to its end; the rows it gave.
std::vector<SqlRow> stepToEnd(sqlite3* db, sqlite3_stmt* statement) {
  std::vector<SqlRow> rows;
  while (true) {
    int code = sqlite3_step(statement);
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_ROW) throw failure(db, code, "step");
    int columns = sqlite3_column_count(statement);
    SqlRow row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int column = 0; column < columns; ++column) row.push_back(columnText(statement, column));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Prepares the statement; a null handle for a text of only white space or comments.
void prepare(sqlite3* db, const std::string& sql, Statement& statement) {
  int code = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement.handle, nullptr);
  if (code != SQLITE_OK) throw failure(db, code, "prepare");
}

void finalize(sqlite3* db, Statement& statement) {
  sqlite3_stmt* finished = statement.handle;
  statement.handle = nullptr;
  int code = sqlite3_finalize(finished);
  if (code != SQLITE_OK) throw failure(db, code, "finalize");
}

void runStatementEach(sqlite3* db, const std::string& sql, const std::vector<SqlParams>& runs) {
  ConnectionLock lock(db);
  Statement statement;
  prepare(db, sql, statement);
  if (!statement.handle) return;
  for (const SqlParams& params : runs) {
    bindParameters(db, statement.handle, params);
    stepToEnd(db, statement.handle);
    sqlite3_reset(statement.handle);
  }
  finalize(db, statement);
}

// Prints the statement runner's two lines for a failure and raises it again.
template <typename Run>
auto reportingFailures(const std::string& sql, Run&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const std::exception& error) {
    consoleLine("db exception: " + std::string(error.what()));
    consoleLine("  for query: " + sql);
    throw;
  }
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
  return PreparedStatement(db, sql).run(params);
}

void doDbExec(sqlite3* db, const std::string& sql, const SqlParams& params) { doDbQuery(db, sql, params); }

void doDbExecEach(sqlite3* db, const std::string& sql, const std::vector<SqlParams>& runs) {
  reportingFailures(sql, [&] { runStatementEach(db, sql, runs); });
}

PreparedStatement::~PreparedStatement() { sqlite3_finalize(handle_); }

std::vector<SqlRow> PreparedStatement::run(const SqlParams& params) {
  return reportingFailures(sql_, [&]() -> std::vector<SqlRow> {
    ConnectionLock lock(db_);
    if (!handle_) {
      Statement fresh;
      prepare(db_, sql_, fresh);
      if (!fresh.handle) return {};
      std::swap(handle_, fresh.handle);
    }
    // Ready for the next run whatever happens in this one; the error of a
    // failed step is the one thrown, not reset's repetition of it.
    struct ResetAfterRun {
      sqlite3_stmt* handle;
      ~ResetAfterRun() {
        sqlite3_reset(handle);
        sqlite3_clear_bindings(handle);
      }
    } reset{handle_};
    bindParameters(db_, handle_, params);
    return stepToEnd(db_, handle_);
  });
}

void inDbTransaction(sqlite3* db, const std::function<void()>& work) {
  doDbExec(db, "BEGIN IMMEDIATE;");
  try {
    work();
    doDbExec(db, "COMMIT;");
  } catch (...) {
    try {
      // Some failures (a full disk) end the transaction themselves.
      if (!sqlite3_get_autocommit(db)) doDbExec(db, "ROLLBACK;");
    } catch (...) {
      // The first error is the one to report.
    }
    throw;
  }
}

}  // namespace tamblor
