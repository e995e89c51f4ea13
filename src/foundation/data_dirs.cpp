#include "foundation/data_dirs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/sql.h"
#include "foundation/util.h"

namespace tamblor {
namespace {

std::string withTrailingSlash(std::string path) {
  // An empty path means the working directory and must stay empty, since a lone "/" would be the
  // root.
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

std::string homeDirectory() {
  // An empty HOME counts as unset, and the user's passwd entry is tried next.
  if (auto home = getEnvSetting("HOME"); home && !home->empty()) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
  throw UserError("cannot find the home directory for the data directory");
}

// The per-user data location (XDG base directories); only an absolute
// XDG_DATA_HOME counts, as that specification says.
std::string perUserDataDirectory() {
  if (auto xdg = getEnvSetting("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return withTrailingSlash(*xdg) + "tamblor/";
  }
  return withTrailingSlash(homeDirectory()) + ".local/share/tamblor/";
}

const char* kindSubdirectory(const std::string& kind) {
  if (kind == "detailed log") return "logs/detailed/";
  if (kind == "sqlite3 log") return "logs/raw/";
  if (kind == "state") return "state/";
  return nullptr;
}

}  // namespace

void createDirectories(const std::string& path) {
  // Nearly always the directory is there: one look instead of a mkdir per part.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string prefix = path.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    if (error == EEXIST) error = ENOTDIR;
    throw std::system_error(error, std::generic_category(), "cannot create directory " + prefix);
  }
}

std::string baseDirectory() {
  if (auto configured = getEnvSetting("TAMBLOR_DIRECTORY")) return withTrailingSlash(*configured);
  return perUserDataDirectory();
}

bool isSafeFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below 32; as
    // unsigned, UTF-8 names pass.
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 32 || byte == 127) return false;
  }
  return true;
}

void validateFileName(const std::string& name) {
  if (!isSafeFileName(name)) throw UserError("unsafe file name: " + printed(name));
}

std::string directoryPathFor(const std::string& kind) {
  const char* subdirectory = kindSubdirectory(kind);
  if (!subdirectory) throw UserError("unknown data directory kind: " + printed(kind));
  return baseDirectory() + subdirectory;
}

std::string getDirectoryFor(const std::string& kind) {
  std::string directory = directoryPathFor(kind);
  createDirectories(directory);
  return directory;
}

std::string getFilePathFor(const std::string& kind, const std::string& fileName) {
  validateFileName(fileName);
  return getDirectoryFor(kind) + fileName;
}

std::string filePathFor(const std::string& kind, const std::string& fileName) {
  validateFileName(fileName);
  return directoryPathFor(kind) + fileName;
}

sqlite3* openDatabaseFor(const std::string& kind, const std::string& fileName) {
  std::string path = getFilePathFor(kind, fileName);
  // Create the file ourselves so that it is private to the user; SQLite gives
  // its journal files the mode of the database file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
  if (code != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close(db);
    throw SqliteError(code, "open", message + " (" + path + ")");
  }
  // Another connection to the file (the log viewer, a second process, the
  // player's own tools) may hold a lock for a moment; a statement waits for
  // it instead of failing at once with "database is locked".
  sqlite3_busy_timeout(db, static_cast<int>(kDatabaseBusyTimeout.count()));
  return db;
}

}  // namespace tamblor
