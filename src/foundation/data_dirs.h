#pragma once
// The data directories under the base directory, their file paths, and opening
// a database file in one of them.
//
// Base directory: TAMBLOR_DIRECTORY when set (an empty value means the working
// directory), else the per-user data directory: $XDG_DATA_HOME/tamblor, else
// ~/.local/share/tamblor. Kinds (exact, case-sensitive):
//   "detailed log" -> base + "logs/detailed/"
//   "sqlite3 log"  -> base + "logs/raw/"
//   "state"        -> base + "state/"
// Directories are created (with missing parents) mode 0700; files the system
// creates there are mode 0600. Every file name from outside goes through
// validateFileName before it becomes part of a path.
#include <sqlite3.h>

#include <chrono>
#include <string>

namespace tamblor {

// Creates the directory and its missing parents, each mode 0700. A directory
// that exists already (also one made by another thread meanwhile) is fine; a
// part that exists as another kind of file fails with a std::system_error.
void createDirectories(const std::string& path);

// The base directory, ending with "/" (empty when it is the working directory).
std::string baseDirectory();

// True when the name is one plain file name: not empty, not "." or "..", and
// without "/", "\", NUL or other control characters (codes 0-31 and 127).
bool isSafeFileName(const std::string& name);
// Fails with a UserError ("unsafe file name: " + printed name) unless
// isSafeFileName(name).
void validateFileName(const std::string& name);

// The directory of the kind, ending with "/", as a path only (nothing is
// created). An unknown kind fails with a UserError.
std::string directoryPathFor(const std::string& kind);

// The directory of the kind, ending with "/", created when missing. An unknown
// kind fails with a UserError; a directory that cannot be created fails with
// a std::system_error.
std::string getDirectoryFor(const std::string& kind);

// getDirectoryFor(kind) + fileName, after validateFileName(fileName).
std::string getFilePathFor(const std::string& kind, const std::string& fileName);
// The same path as a path only: the directory is neither looked at nor made.
std::string filePathFor(const std::string& kind, const std::string& fileName);

// Opens (creating it when missing, mode 0600) the SQLite database at
// getFilePathFor(kind, fileName) for reading and writing in serialized
// threading mode. A failure raises a SqliteError (sql.h). The connection is
// never closed by the system. A statement that finds the file locked by
// another connection waits up to kDatabaseBusyTimeout for it.
inline constexpr std::chrono::milliseconds kDatabaseBusyTimeout{5000};
sqlite3* openDatabaseFor(const std::string& kind, const std::string& fileName);

}  // namespace tamblor
