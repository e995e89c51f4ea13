#include "foundation/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/ascii.h"
#include "foundation/console.h"
#include "foundation/idle_work.h"

extern char** environ;

namespace tamblor {

// ---------------------------------------------------------------- socket layer

void initSocketLayer() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot ignore SIGPIPE");
  }
}

// ---------------------------------------------------------------- stop signals

namespace {
sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignalSet();
  int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot block the stop signals");
}

void watchStopSignals(std::function<void(int count)> onSignal) {
  std::thread([onSignal = std::move(onSignal)] {
    const sigset_t set = stopSignalSet();
    for (int count = 1;; ++count) {
      int taken = 0;
      while (::sigwait(&set, &taken) != 0) {
      }
      try {
        onSignal(count);
      } catch (...) {
        // The stop goes on without this notice; the watcher must not end.
      }
    }
  }).detach();
}

// ---------------------------------------------------------------- browser

std::string browserAddress(int port) { return "http://localhost:" + std::to_string(port) + "/"; }

void openBrowserWith(const std::string& program, int port) {
  std::string address = browserAddress(port);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};
  // The browser starts with no signal blocked and SIGPIPE at its default,
  // whatever this process has set for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  int error = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error == ENOENT) return;  // no such program: there is no browser to open
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot start " + program);
  // Reap the child in the background so that it leaves no zombie.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void openBrowser(int port) { openBrowserWith("xdg-open", port); }

// ---------------------------------------------------------------- safe file writes

namespace {

std::system_error fileError(int error, const std::string& operation, const std::string& path) {
  return std::system_error(error, std::generic_category(), path + ": " + operation);
}

// Writes text from the start of the open file (which holds `held` bytes
// already: what lies beyond the text is cut off), flushes it to disk when
// asked and closes it; the descriptor is closed on failure too.
void writeSyncClose(int fd, const std::string& text, const std::string& path, FileSync sync, std::size_t held = 0) {
  try {
    writeAllToFile(fd, text, path);
    if (held > text.size() && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
      throw fileError(errno, "truncate", path);
    }
    if (sync == FileSync::BeforeRename && ::fsync(fd) != 0) throw fileError(errno, "fsync", path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw fileError(errno, "close", path);
}

int systemRename(const char* from, const char* to) { return ::rename(from, to); }

// The temporary file names: a prefix, six letters or digits chosen by
// mkstemps, kTemporarySuffix. A write's own temporary file is "temp-file...";
// a spare made ahead of time for a later write is "spare-file...".
constexpr std::string_view kTemporaryPrefix = "temp-file";
constexpr std::string_view kSparePrefix = "spare-file";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryUniqueLength = 6;

std::string temporaryTemplate(const std::string& directory, std::string_view prefix = kTemporaryPrefix) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + std::string(prefix) + std::string(kTemporaryUniqueLength, 'X') + std::string(kTemporarySuffix);
}

bool isTemporaryNameWith(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTemporaryUniqueLength + kTemporarySuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) return false;
  for (char c : name.substr(prefix.size(), kTemporaryUniqueLength)) {
    if (!isAsciiDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

bool isTemporaryFileName(std::string_view name) {
  return isTemporaryNameWith(name, kTemporaryPrefix) || isTemporaryNameWith(name, kSparePrefix);
}

// A new empty file from the template (mode 0600, never an existing file):
// its descriptor and its name.
std::pair<int, std::string> createTemporaryFile(const std::string& pattern) {
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = ::mkstemps(buffer.data(), static_cast<int>(kTemporarySuffix.size()));
  if (fd < 0) throw fileError(errno, "create temporary file", pattern);
  return {fd, std::string(buffer.data())};
}

}  // namespace

void writeAllToFile(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may accept fewer bytes than offered: if 4 of 10 go out, the next round starts at
    // offset 4 with 6 left.
    ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw fileError(errno, "write", path);
    }
    done += static_cast<std::size_t>(written);
  }
}

FileIdentity fileIdentityOf(const struct ::stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      static_cast<std::int64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                      info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

std::optional<FileIdentity> currentFileIdentity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return fileIdentityOf(info);
}

std::optional<LookedAtFile> lookAtFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) {
    auto identity = currentFileIdentity(path);
    if (!identity) return std::nullopt;
    return LookedAtFile{*identity, false};
  }
  return LookedAtFile{fileIdentityOf(info), S_ISREG(info.st_mode) && info.st_nlink == 1};
}

std::optional<LookedAtName> lookAtName(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_NLINK | STATX_INO,
              &info) != 0)
    return std::nullopt;
  const bool link = S_ISLNK(info.stx_mode);
  if (link && ::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_INO, &info) != 0) return std::nullopt;
  const bool counted = (info.stx_mask & STATX_NLINK) != 0;  // a file system may not tell
  return LookedAtName{static_cast<std::uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor)), info.stx_ino,
                      !link && S_ISREG(info.stx_mode) && counted && info.stx_nlink == 1};
}

std::optional<std::string> absolutePathFor(const std::string& path) {
  if (path.empty() || path.back() == '/') return std::nullopt;
  std::string absolute;
  if (path.front() != '/') {
    char directory[PATH_MAX];
    // A working directory out of reach (removed, or outside the root) has no
    // name: getcwd fails, or gives one that does not start at "/".
    if (::getcwd(directory, sizeof directory) == nullptr || directory[0] != '/') return std::nullopt;
    if (directory[1] != '\0') absolute = directory;  // parts are appended with their "/"
  }
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + from, end - from);
    // ".." would have to know which links the path goes through.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      absolute += '/';
      absolute += part;
    }
    from = end + 1;
  }
  if (absolute.empty()) return "/";
  return absolute;
}

bool identitySettled(const FileIdentity& identity, std::chrono::milliseconds age) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  const std::int64_t changedNs = identity.changedSeconds * 1'000'000'000 + identity.changedNanoseconds;
  return nowNs - changedNs >= std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
}

std::string readFileContents(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;  // a directory fails here with EISDIR
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "cannot read " + path);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

void writeFileSafelyExact(const std::string& target, const std::string& directory, const std::string& text,
                          const RenameFunction& rename, FileSync sync) {
  std::pair<int, std::string> made = createTemporaryFile(temporaryTemplate(directory));
  const int fd = made.first;
  const std::string temporary = std::move(made.second);
  auto removeTemporary = [&temporary] { ::unlink(temporary.c_str()); };
  try {
    writeSyncClose(fd, text, temporary, sync);
  } catch (...) {
    removeTemporary();
    throw;
  }
  if (rename(temporary.c_str(), target.c_str()) == 0) return;
  int renameError = errno;
  consoleLine("windows file write error: " + std::string(fileError(renameError, "rename", target).what()));
  consoleLine("  perfoming an unsafe non-atomic write instead");
  try {
    int direct = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (direct < 0) throw fileError(errno, "open", target);
    writeSyncClose(direct, text, target, sync);
  } catch (...) {
    removeTemporary();
    throw;
  }
  if (::unlink(temporary.c_str()) != 0) throw fileError(errno, "remove", temporary);
}

std::size_t removeLeftoverFiles(const std::string& directory, const std::function<bool(std::string_view)>& isLeftover) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory.empty() ? "." : directory, error);
  if (error) return 0;  // missing or unreadable: nothing of ours to remove
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    if (!isLeftover(entry.path().filename().string())) continue;
    std::error_code kind;
    if (!entry.is_regular_file(kind) || entry.is_symlink(kind)) continue;
    std::error_code failure;
    if (std::filesystem::remove(entry.path(), failure)) {
      ++removed;
    } else if (failure) {
      consoleLine(std::string("cannot remove leftover temporary file ") +
                  fileError(failure.value(), "remove", entry.path().string()).what());
    }
  }
  return removed;
}

std::size_t removeLeftoverTemporaryFiles(const std::string& directory) {
  return removeLeftoverFiles(directory, isTemporaryFileName);
}

namespace {

// Puts the new file in the place of an existing regular file by swapping the
// two names (one atomic step, like a rename); the old file is then left at
// `from` and oldLeftAtFrom is set. A plain rename over an existing file
// makes ext4 write the new file's data out there and then (its guard for
// files replaced without fsync), which costs a millisecond or more: with no
// fsync wanted, the swap avoids it. Any other target, and a file system that
// cannot swap, gets the plain rename.
int exchangeOrRename(const char* from, const char* to, bool& oldLeftAtFrom) {
  oldLeftAtFrom = false;
  struct stat existing {};
  if (::lstat(to, &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
    oldLeftAtFrom = true;
    return 0;
  }
  return ::rename(from, to);
}

int replaceBySwap(const char* from, const char* to) {
  bool oldLeftAtFrom = false;
  const int result = exchangeOrRename(from, to, oldLeftAtFrom);
  // A failure to remove leaves only a stale temporary file behind.
  if (oldLeftAtFrom) ::unlink(from);
  return result;
}

// The rename step of a write without a seam of its own.
RenameFunction replaceStepFor(FileSync sync) {
  return sync == FileSync::ByKernel ? RenameFunction(&replaceBySwap) : RenameFunction(&systemRename);
}

// The file a thread made ahead of time for its next write into a directory,
// so that a write with idle work deferred neither creates its temporary file
// nor removes the old file on its way: both are idle work. Removed when the
// thread ends; one left by a killed process is a leftover temporary file like
// any other.
//
// The old file a swap leaves at the spare's name becomes the next spare
// (recycle): its pages are in memory and it is about the size of the next
// version, so the next write overwrites them (and cuts off the rest) instead
// of making a file and its pages anew.
class SpareFile {
 public:
  SpareFile() = default;
  SpareFile(const SpareFile&) = delete;
  SpareFile& operator=(const SpareFile&) = delete;
  ~SpareFile() { discard(); }

  bool readyFor(const std::string& directory) const { return fd_ >= 0 && directory_ == directory; }

  void prepare(const std::string& directory) {
    if (readyFor(directory)) return;
    discard();
    auto [fd, path] = createTemporaryFile(temporaryTemplate(directory, kSparePrefix));
    fd_ = fd;
    path_ = std::move(path);
    directory_ = directory;
    size_ = 0;
  }

  // Keeps the file at path (in directory) as the spare, when the thread has
  // none there and it is a file as this thread makes them: regular, of this
  // user, mode 0600 and no other name (writing over a file with a second
  // name would change that one too). False when it was not kept.
  bool recycle(const std::string& path, const std::string& directory) {
    if (readyFor(directory)) return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid() ||
        (info.st_mode & 07777) != 0600) {
      ::close(fd);
      return false;
    }
    discard();
    fd_ = fd;
    path_ = path;
    directory_ = directory;
    size_ = static_cast<std::size_t>(info.st_size);
    return true;
  }

  struct Taken {
    int fd;
    std::string path;
    std::size_t size;  // what the file holds already
  };
  // Hands the open file over to the caller, who closes it.
  Taken take() {
    const int fd = fd_;
    fd_ = -1;
    directory_.clear();
    return {fd, std::move(path_), size_};
  }

 private:
  void discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
  }

  int fd_ = -1;
  std::string path_;
  std::string directory_;
  std::size_t size_ = 0;
};

thread_local SpareFile spareFile;

// Replaces target through this thread's spare in directory, when it has one
// and the swap or rename works; keeping the old file as the next spare (or
// removing it) is idle work. False when nothing was replaced: the caller then takes the
// ordinary way, with its own temporary file and its failure handling.
bool replaceThroughSpare(const std::string& target, const std::string& directory, const std::string& text) {
  if (!spareFile.readyFor(directory)) {
    deferIdleWork([directory] { spareFile.prepare(directory); });
    return false;
  }
  SpareFile::Taken spare = spareFile.take();
  try {
    writeSyncClose(spare.fd, text, spare.path, FileSync::ByKernel, spare.size);
  } catch (...) {
    ::unlink(spare.path.c_str());
    deferIdleWork([directory] { spareFile.prepare(directory); });
    throw;
  }
  bool oldLeftAtSpare = false;
  if (exchangeOrRename(spare.path.c_str(), target.c_str(), oldLeftAtSpare) != 0) {
    // The spare is gone or the target cannot be replaced this way.
    ::unlink(spare.path.c_str());
    deferIdleWork([directory] { spareFile.prepare(directory); });
    return false;
  }
  deferIdleWork([old = oldLeftAtSpare ? std::move(spare.path) : std::string(), directory] {
    if (!old.empty() && !spareFile.recycle(old, directory)) ::unlink(old.c_str());
    spareFile.prepare(directory);
  });
  return true;
}

}  // namespace

void writeFileSafely(const std::string& target, const std::string& directory, const std::string& content,
                     const RenameFunction& rename, FileSync sync) {
  writeFileSafelyExact(target, directory, content + "\n", rename, sync);
}

void writeFileSafely(const std::string& target, const std::string& directory, const std::string& content,
                     FileSync sync) {
  writeFileSafelyExact(target, directory, content + "\n", sync);
}

void writeFileSafelyExact(const std::string& target, const std::string& directory, const std::string& text,
                          FileSync sync) {
  if (sync == FileSync::ByKernel && idleWorkDeferred() && replaceThroughSpare(target, directory, text)) return;
  writeFileSafelyExact(target, directory, text, replaceStepFor(sync), sync);
}

}  // namespace tamblor
