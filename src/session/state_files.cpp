#include "session/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "foundation/bounded_cache.h"
#include "foundation/change_watch.h"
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
  int error = errno;
  throw std::system_error(error, std::generic_category(), what + " state file " + fileName);
}

struct FileContent {
  std::string text;
  FileIdentity identity;
};

// The whole content of the file, or absent when it does not exist. The file is
// closed before the caller parses it, so the same request may rewrite it.
std::optional<FileContent> readWholeFile(const std::string& path, const std::string& fileName) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    failIo("cannot open", fileName);
  }
  FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) failIo("cannot inspect", fileName);
  if (!S_ISREG(info.st_mode)) throw UserError("state file " + fileName + " is not a regular file");
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      failIo("cannot read", fileName);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return FileContent{std::move(content), fileIdentityOf(info)};
}

// The text of each state file as this process last read or wrote it, with
// its map and the file's identity then. A file whose text is the one read is
// not parsed again (the map is shared, at no cost), and a map that is the
// one read or written, or prints as that text, is not written again while
// the file is still the one seen then (nobody has replaced, changed or
// removed it since). Bounded: the least recently used files go first.
class StateFileCache {
 public:
  struct Known {
    Known(std::string text, StateMap map, FileIdentity identity, bool printedHere, ChangeWatch::Moment seenAt)
        : text(std::move(text)), map(std::move(map)), identity(identity), printedHere(printedHere), seenAt(seenAt) {}
    const std::string text;  // the whole file, with its line break
    const StateMap map;
    const FileIdentity identity;
    const bool printedHere;  // the text is this process's print of the map (not a file read in)
    // When the file was last seen to have that identity, for the change
    // watch to vouch for it since (kUnwatched when it cannot).
    mutable std::atomic<ChangeWatch::Moment> seenAt;
  };
  using KnownPtr = std::shared_ptr<const Known>;

  KnownPtr lookup(const std::string& path) { return files_.find(path).value_or(nullptr); }

  void remember(const std::string& path, std::string text, StateMap map, FileIdentity identity, bool printedHere,
                ChangeWatch::Moment seenAt) {
    files_.put(path, std::make_shared<const Known>(std::move(text), std::move(map), identity, printedHere, seenAt));
  }

  void forget(const std::string& path) { files_.erase(path); }

 private:
  // A request touches five or six state files; this holds those of a few
  // dozen sessions and days.
  SharedBoundedCache<std::string, KnownPtr> files_{64};
};

StateFileCache& stateFileCache() {
  static StateFileCache cache;
  return cache;
}

// True when the file at path is still the one known: the change watch
// vouches for it, or a look finds the same identity (after which the watch
// may vouch for it again).
bool stillTheKnownFile(const std::string& path, const StateFileCache::Known& known) {
  ChangeWatch& watch = ChangeWatch::shared();
  ChangeWatchBatch::catchUp(watch);
  if (watch.unchangedSince(path, known.seenAt.load())) return true;
  const ChangeWatch::Moment moment = watch.beforeLook(path);
  const std::optional<LookedAtFile> looked = lookAtFile(path);
  if (!looked || looked->identity != known.identity) return false;
  known.seenAt.store(vouchedFrom(moment, looked));
  return true;
}

// Replaces the state file through a temporary file in the state directory.
// The directory is nearly always there (every request's first read makes
// it), so it is not looked at first: only a write that finds it gone makes
// it again and is made once more.
void replaceStateFile(const std::string& path, const std::string& text) {
  const std::string directory = directoryPathFor(kStateKind);
  try {
    writeFileSafelyExact(path, directory, text, FileSync::ByKernel);
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::no_such_file_or_directory) throw;
    (void)getDirectoryFor(kStateKind);
    writeFileSafelyExact(path, directory, text, FileSync::ByKernel);
  }
}

}  // namespace

std::string renderStateMap(const StateMap& map) { return printed(map); }

StateMap parseStateFileText(const std::string& text, const std::string& fileName) {
  // One line break may end the file; files copied from Windows end in CR LF.
  std::string_view body = text;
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
  StateFileCache& cache = stateFileCache();
  // A file still the one last read or written is taken from memory: one
  // look at it instead of opening and reading it (every page reads its
  // four state files).
  const std::string path = filePathFor(kStateKind, fileName);
  if (auto known = cache.lookup(path); known && stillTheKnownFile(path, *known)) return known->map;
  (void)getDirectoryFor(kStateKind);  // made when missing, as on every first read
  const ChangeWatch::Moment moment = ChangeWatch::shared().beforeLook(path);
  auto content = readWholeFile(path, fileName);
  if (!content) {
    cache.forget(path);
    consoleLine("State file " + fileName + " does not already exist.");
    return {};
  }
  auto known = cache.lookup(path);
  const bool sameText = known && known->text == content->text;
  StateMap map = sameText ? known->map : parseStateFileText(content->text, fileName);
  // Vouched for only when the name still names the file read.
  const std::optional<LookedAtFile> looked = lookAtFile(path);
  const ChangeWatch::Moment seenAt =
      looked && looked->identity == content->identity ? vouchedFrom(moment, looked) : ChangeWatch::kUnwatched;
  cache.remember(path, std::move(content->text), map, content->identity, sameText && known->printedHere, seenAt);
  return map;
}

void writeStateFile(const std::string& fileName, const StateMap& map) {
  std::string path = filePathFor(kStateKind, fileName);
  StateFileCache& cache = stateFileCache();
  auto known = cache.lookup(path);
  if (known && known->map.sharesStructureWith(map) && stillTheKnownFile(path, *known)) return;
  // A large stateset with one key changed is printed by copying the text
  // printed for its earlier version, but for the changed entries.
  std::string text;  // the file: the printed map and one line break
  text.reserve(map.printedLength() + 1);  // whole, so that the line break does not move it
  if (known && known->printedHere && !known->text.empty()) {
    map.appendPrintedReusing(text, known->map, std::string_view(known->text).substr(0, known->text.size() - 1));
  } else {
    map.appendPrinted(text);
  }
  text += '\n';
  if (known && known->text == text && stillTheKnownFile(path, *known)) {
    // The same text: only the map is new.
    cache.remember(path, std::move(text), map, known->identity, true, known->seenAt.load());
    return;
  }
  cache.forget(path);
  // The file is replaced on every page that changes it: a disk flush per
  // write would cost more than the page. The rename still makes the new text
  // whole and lasting once this returns, whatever becomes of the process.
  replaceStateFile(path, text);
  const ChangeWatch::Moment moment = ChangeWatch::shared().beforeLook(path);
  if (auto looked = lookAtFile(path)) {
    cache.remember(path, std::move(text), map, looked->identity, true, vouchedFrom(moment, looked));
  }
}

std::string sessionStateFileName(const std::string& sessionId) { return "session-" + sessionId + ".state"; }

std::string characterStateFileName(const std::string& character) { return "char-" + character + ".state"; }

std::string ascensionStateFileName(const std::string& character, const BigInt& ascension) {
  return "ascension-" + character + "-" + ascension.toString() + ".state";
}

std::string dayStateFileName(const std::string& character, const BigInt& ascension, const BigInt& day) {
  return "day-" + character + "-" + ascension.toString() + "-" + day.toString() + ".state";
}

std::string dayMapFileName(const std::string& character, std::int64_t startTurn, std::int64_t rollover) {
  return "daymap-" + character + "-" + std::to_string(startTurn) + "-" + std::to_string(rollover) + ".state";
}

}  // namespace tamblor
