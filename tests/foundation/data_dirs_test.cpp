/*
 * Checks how storage kinds and file names become paths below a base directory, and how the SQL
 * helpers run statements and report failures. The path tests set environment variables and then
 * look at the real file system, so the base must be set before the first call that makes a
 * directory. The database tests build on the same paths: they open files under the "state" kind in
 * a temporary base, then use plain calls or a reusable statement on that connection. A failed SQL
 * call is checked both as an exception and as console output.
 */
#include "foundation/data_dirs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "foundation/errors.h"
#include "foundation/sql.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::ScopedEnv;
using testing::TempDir;

// The mask keeps only the rwx bits. A failed stat records a test failure and goes on with the
// zeroed struct, so the result is then 0.
mode_t permissions(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// A missing path gives false, just as a regular file does, so this can also show that nothing was
// created.
bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(DataDirs, KindsUnderTheConfiguredBase) {
  TempDir temp;
  ScopedEnv base("TAMBLOR_DIRECTORY", temp.file("data"));
  EXPECT_EQ(getFilePathFor("state", "sessions.sqlite3"), temp.file("data") + "/state/sessions.sqlite3");
  EXPECT_TRUE(isDirectory(temp.file("data/state")));
  EXPECT_EQ(permissions(temp.file("data")), 0700u);
  EXPECT_EQ(permissions(temp.file("data/state")), 0700u);
  EXPECT_EQ(getDirectoryFor("detailed log"), temp.file("data") + "/logs/detailed/");
  EXPECT_EQ(getDirectoryFor("sqlite3 log"), temp.file("data") + "/logs/raw/");
  EXPECT_TRUE(isDirectory(temp.file("data/logs/detailed")));
  EXPECT_TRUE(isDirectory(temp.file("data/logs/raw")));
  // Asking again for an existing directory is fine.
  EXPECT_EQ(getDirectoryFor("state"), temp.file("data") + "/state/");
}

// The slash is not doubled: a base of "/t/" gives "/t/state/".
TEST(DataDirs, BaseWithTrailingSlashAndEmptyBase) {
  TempDir temp;
  {
    ScopedEnv base("TAMBLOR_DIRECTORY", temp.path() + "/");
    EXPECT_EQ(getDirectoryFor("state"), temp.path() + "/state/");
  }
  ScopedEnv empty("TAMBLOR_DIRECTORY", std::string(""));
  EXPECT_EQ(baseDirectory(), "");  // the working directory, never "/"
}

TEST(DataDirs, PerUserDirectory) {
  ScopedEnv unset("TAMBLOR_DIRECTORY", std::nullopt);
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::string("/somewhere/data"));
    EXPECT_EQ(baseDirectory(), "/somewhere/data/tamblor/");
  }
  ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::string("/home/player"));
  EXPECT_EQ(baseDirectory(), "/home/player/.local/share/tamblor/");
}

// Kinds match exactly, including case. "logs" is a directory name on disk but not a kind.
TEST(DataDirs, UnknownKindsFail) {
  TempDir temp;
  ScopedEnv base("TAMBLOR_DIRECTORY", temp.path());
  EXPECT_THROW(getDirectoryFor("State"), UserError);
  EXPECT_THROW(getDirectoryFor("logs"), UserError);
  EXPECT_THROW(getFilePathFor("", "x"), UserError);
}

TEST(DataDirs, RefusedFileNames) {
  TempDir temp;
  ScopedEnv base("TAMBLOR_DIRECTORY", temp.path());
  // The explicit length 3 keeps the NUL inside the name; without it the string would end at "a",
  // which is an acceptable name.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("../x"), std::string("a\\b"), std::string("a\0b", 3),
                                 std::string("a\nb"), std::string("a\x7f")}) {
    EXPECT_FALSE(isSafeFileName(bad)) << bad;
    EXPECT_THROW(getFilePathFor("state", bad), UserError) << bad;
    EXPECT_THROW(filePathFor("state", bad), UserError) << bad;
  }
  // filePathFor gives the same path without making the directory.
  EXPECT_EQ(filePathFor("state", "x.state"), temp.path() + "/state/x.state");
  // This has to come before the loop below, where getFilePathFor creates the directory.
  EXPECT_FALSE(isDirectory(temp.file("state")));
  // Only the exact names "." and ".." are refused, not dots in general, and bytes above 0x7f pass
  // even when they are not valid UTF-8.
  for (const std::string good : {"sessions.sqlite3", "Char Name-12.txt", "..hidden", "x..y", "\xe9t\xe9"}) {
    EXPECT_TRUE(isSafeFileName(good)) << good;
    EXPECT_EQ(getFilePathFor("state", good), temp.path() + "/state/" + good);
    EXPECT_EQ(filePathFor("state", good), getFilePathFor("state", good));
  }
}

TEST(DataDirs, DirectoryThatCannotBeCreatedFails) {
  TempDir temp;
  testing::writeFileText(temp.file("file"), "x");
  ScopedEnv base("TAMBLOR_DIRECTORY", temp.file("file"));
  // A regular file stands where the base should be, so the system refuses the directory. That
  // surfaces as std::system_error, unlike the UserError for a bad kind or name.
  EXPECT_THROW(getDirectoryFor("state"), std::system_error);
}

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = openDatabaseFor("state", "test.sqlite3"); }
  void TearDown() override { sqlite3_close(db_); }
  TempDir temp_;
  // Must stay below temp_, whose path it reads. Both exist before SetUp opens the database, and
  // TearDown closes it before either is destroyed.
  ScopedEnv base_{"TAMBLOR_DIRECTORY", temp_.path()};
  sqlite3* db_ = nullptr;
};

TEST_F(SqlTest, DatabaseFileIsPrivate) {
  // SQLite may put off creating the file until it is first used, so a table is written before the
  // mode is read.
  doDbExec(db_, "CREATE TABLE t (x TEXT)");
  EXPECT_EQ(permissions(temp_.file("state/test.sqlite3")), 0600u);
}

// Values are bound as text and come back as text, with nullopt standing for NULL both ways. The id
// column still stores integers, so -3 sorts before 7, and the blob x'4142' returns as its bytes,
// "AB". The name with a NUL inside shows that lengths are carried through.
TEST_F(SqlTest, RowsAndConversions) {
  EXPECT_EQ(doDbQuery(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, extra TEXT)"), std::vector<SqlRow>{});
  doDbExec(db_, "INSERT INTO t VALUES (?, ?, ?)", {"-3", "a'b", std::nullopt});
  doDbExec(db_, "INSERT INTO t (id, name) VALUES (7, ?)", {std::string("x\0y", 3)});
  auto rows = doDbQuery(db_, "SELECT id, name, extra, 1.5, x'4142' FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (SqlRow{"-3", "a'b", std::nullopt, "1.5", "AB"}));
  EXPECT_EQ(rows[1], (SqlRow{"7", std::string("x\0y", 3), std::nullopt, "1.5", "AB"}));
  EXPECT_EQ(doDbQuery(db_, "SELECT * FROM t WHERE name = ?", {"nobody"}), std::vector<SqlRow>{});
}

TEST_F(SqlTest, FailurePrintsTwoLinesAndRaises) {
  doDbExec(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
  const std::string insert = "INSERT INTO t VALUES (?)";
  doDbExec(db_, insert, {"1"});
  // Capturing starts after the successful insert, so the lines compared below come from the
  // duplicate alone.
  ConsoleCapture console;
  try {
    doDbExec(db_, insert, {"1"});
    FAIL() << "duplicate key accepted";
  } catch (const SqliteError& error) {
    // This is the primary result code, without the extended bits that tell which kind of
    // constraint failed.
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(error.operation(), "step");
    EXPECT_NE(std::string(error.what()).find("UNIQUE constraint failed: t.id"), std::string::npos) << error.what();
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"db exception: " + std::string(error.what()),
                                                         "  for query: " + insert}));
  }
}

TEST_F(SqlTest, SyntaxAndParameterCountErrors) {
  ConsoleCapture console;
  EXPECT_THROW(doDbQuery(db_, "SELEC 1"), SqliteError);
  EXPECT_THROW(doDbQuery(db_, "SELECT ?", {}), SqliteError);
  EXPECT_THROW(doDbQuery(db_, "SELECT 1", {"extra"}), SqliteError);
  auto lines = console.lines();
  // Three failures print two lines each; the odd indexes hold the query text.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "  for query: SELEC 1");
  EXPECT_EQ(lines[3], "  for query: SELECT ?");
}

TEST_F(SqlTest, APreparedStatementRunsAgainAfterEachKindOfFailure) {
  ConsoleCapture console;
  {
    // Constructing does not fail although the table is missing, because the statement is prepared
    // only when run. RETURNING makes each success visible: 1 gives 2, and 5 gives 10.
    PreparedStatement insert(db_, "INSERT INTO t VALUES (?) RETURNING id * 2");
    // No table yet: the failure is the prepare's, and the next run prepares anew.
    EXPECT_THROW(insert.run({"1"}), SqliteError);
    doDbExec(db_, "CREATE TABLE t (id INTEGER PRIMARY KEY)");
    EXPECT_EQ(insert.run({"1"}), (std::vector<SqlRow>{{"2"}}));
    // A failed step leaves the statement ready for the next values.
    EXPECT_THROW(insert.run({"1"}), SqliteError);
    EXPECT_THROW(insert.run({}), SqliteError);  // too few values
    EXPECT_EQ(insert.run({"5"}), (std::vector<SqlRow>{{"10"}}));
  }
  // The three failures are the missing table, the duplicate 1 and the missing value.
  EXPECT_EQ(console.lines().size(), 6u);  // two lines for each failure
  EXPECT_EQ(doDbQuery(db_, "SELECT id FROM t ORDER BY id"), (std::vector<SqlRow>{{"1"}, {"5"}}));
  // Nothing is left open on the connection by the statement.
  EXPECT_EQ(sqlite3_next_stmt(db_, nullptr), nullptr);
  // Nonzero means autocommit is on, so no transaction is pending.
  EXPECT_NE(sqlite3_get_autocommit(db_), 0);
}

TEST(OpenDatabase, FailureRaisesSqliteError) {
  TempDir temp;
  ScopedEnv base("TAMBLOR_DIRECTORY", temp.path());
  ASSERT_EQ(::mkdir(temp.file("state").c_str(), 0700), 0);
  // A directory occupies the database's path, so SQLite cannot open it as a file.
  ASSERT_EQ(::mkdir(temp.file("state/dir.sqlite3").c_str(), 0700), 0);
  EXPECT_THROW(openDatabaseFor("state", "dir.sqlite3"), SqliteError);
}

// A reader of another connection (the log viewer, the player's own tools)
// holds its lock for a moment: switching the journal mode, which needs the
// file to itself, waits for it instead of failing with "database is locked".
TEST(OpenDatabase, AStatementWaitsForAnotherConnectionsLock) {
  TempDir temp;
  ScopedEnv base("TAMBLOR_DIRECTORY", temp.path());
  sqlite3* db = openDatabaseFor("state", "shared.sqlite3");
  doDbExec(db, "CREATE TABLE t (x TEXT);");
  doDbExec(db, "INSERT INTO t VALUES ('a');");
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(temp.file("state/shared.sqlite3").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  // A plain BEGIN takes no lock yet; the SELECT that follows takes the shared lock, which lasts
  // until COMMIT.
  doDbExec(reader, "BEGIN;");
  EXPECT_EQ(doDbQuery(reader, "SELECT x FROM t;").size(), 1u);  // the read lock is held now
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    doDbExec(reader, "COMMIT;");
  });
  EXPECT_NO_THROW(doDbQuery(db, "PRAGMA journal_mode=WAL;"));
  // The thread uses the reader connection, so it must end before that connection is closed.
  release.join();
  EXPECT_EQ(doDbQuery(db, "PRAGMA journal_mode;").at(0).at(0).value_or(""), "wal");
  sqlite3_close(reader);
  sqlite3_close(db);
}

}  // namespace
}  // namespace tamblor
