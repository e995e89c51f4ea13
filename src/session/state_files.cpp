/*
 * Turns state maps into files of the state directory and back. Both directions get the path from
 * getFilePathFor before the file is touched. Reading loads the whole file, closes it, strips one
 * line break and parses the rest; writing renders the map and leaves the replacement to
 * writeFileSafely. A file that does not exist reads as an empty map, so a first use needs no
 * setup, while other failures throw. The name builders must get the same values when storing and
 * loading, or the map is not found again.
 */
#include "session/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "foundation/console.h"
#include "foundation/data_dirs.h"
#include "foundation/errors.h"
#include "foundation/platform.h"

namespace tamblor {
namespace {

const std::string kStateKind = "state";

// Closes the descriptor at the end of its scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void failIo(const std::string& what, const std::string& fileName) {
  // Saved first, since building the message may allocate and change errno. Call this directly
  // after the failed system call.
  int error = errno;
  throw std::system_error(error, std::generic_category(), what + " state file " + fileName);
}

// The whole content of the file, or absent when it does not exist. The file is
// closed before the caller parses it, so the same request may rewrite it.
std::optional<std::string> readWholeFile(const std::string& path, const std::string& fileName) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Absence alone counts as "no file". A permission error must throw, or the caller would take
    // the state for empty and could later store over it.
    if (errno == ENOENT) return std::nullopt;
    failIo("cannot open", fileName);
  }
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) failIo("cannot inspect", fileName);
  // Opening a directory for reading succeeds, so it is caught here with a clear message and not by
  // a failing read.
  if (!S_ISREG(info.st_mode)) throw UserError("state file " + fileName + " is not a regular file");
  std::string content;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before it delivered data; trying again loses nothing.
      if (errno == EINTR) continue;
      failIo("cannot read", fileName);
    }
    if (got == 0) break;
    // A read may return less than a full buffer, so just the bytes received are added. A
    // 10000-byte file can arrive as 8192, then 1808, then 0 for the end.
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

}  // namespace

std::string renderStateMap(const StateMap& map) { return printed(map); }

StateMap parseStateFileText(const std::string& text, const std::string& fileName) {
  // One line break may end the file; files copied from Windows end in CR LF.
  std::string_view body = text;
  // The longer ending is tested first: a text ending in CR LF also ends in LF, and the other
  // branch would leave the CR behind.
  if (body.ends_with("\r\n")) {
    body.remove_suffix(2);
  } else if (body.ends_with("\n")) {
    body.remove_suffix(1);
  }
  auto map = maybeRead<StateMap>(body);
  if (!map) throw UserError("unreadable state file " + fileName);
  return std::move(*map);
}

StateMap readStateFile(const std::string& fileName) {
  std::string path = getFilePathFor(kStateKind, fileName);
  auto content = readWholeFile(path, fileName);
  if (!content) {
    consoleLine("State file " + fileName + " does not already exist.");
    return {};
  }
  return parseStateFileText(*content, fileName);
}

void writeStateFile(const std::string& fileName, const StateMap& map) {
  std::string path = getFilePathFor(kStateKind, fileName);
  writeFileSafely(path, getDirectoryFor(kStateKind), renderStateMap(map));
}

std::string sessionStateFileName(const std::string& sessionId) { return "session-" + sessionId + ".state"; }

std::string characterStateFileName(const std::string& character) { return "char-" + character + ".state"; }

std::string ascensionStateFileName(const std::string& character, const BigInt& ascension) {
  return "ascension-" + character + "-" + ascension.toString() + ".state";
}

// Ascension comes before day: "Ann", 12 and 3 give "day-Ann-12-3.state".
std::string dayStateFileName(const std::string& character, const BigInt& ascension, const BigInt& day) {
  return "day-" + character + "-" + ascension.toString() + "-" + day.toString() + ".state";
}

std::string dayMapFileName(const std::string& character, std::int64_t startTurn, std::int64_t rollover) {
  return "daymap-" + character + "-" + std::to_string(startTurn) + "-" + std::to_string(rollover) + ".state";
}

}  // namespace tamblor
