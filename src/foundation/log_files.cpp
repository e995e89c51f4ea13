#include "foundation/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/console.h"
#include "foundation/data_dirs.h"
#include "foundation/logging.h"

namespace tamblor {
namespace {

// More open files than the writer keeps: the least recently used one closes
// first (a few text logs and a detailed log per character are the usual set).
constexpr std::size_t kMaxOpenLogFiles = 32;

std::system_error fileError(int error, const std::string& path, const char* operation) {
  return std::system_error(error, std::generic_category(), path + ": " + operation);
}

// The last byte of the open file of the given size is not a line break.
bool endsWithoutLineBreak(int fd, off_t size) {
  if (size <= 0) return false;
  char last = '\n';
  ssize_t got = ::pread(fd, &last, 1, size - 1);
  return got == 1 && last != '\n';
}

// Writes all of text; false (errno set) on a failure, with `done` the bytes
// written before it.
bool writeFully(int fd, const std::string& text, std::size_t& done) {
  done = 0;
  while (done < text.size()) {
    ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

int openLogForAppend(const std::string& path, bool& withoutLineBreak) {
  withoutLineBreak = false;
  // Read access only to look at the last byte; a file we may only write to
  // is appended to without that look.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  bool readable = fd >= 0;
  if (!readable && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw fileError(errno, path, "open");
  struct stat info {};
  if (readable && ::fstat(fd, &info) == 0) withoutLineBreak = endsWithoutLineBreak(fd, info.st_size);
  return fd;
}

std::string LogLineAppend::filePath() const { return dataKind.empty() ? path : getFilePathFor(dataKind, fileName); }

void LogLineAppend::report(const std::exception& failure) const {
  consoleLine(std::string(failurePrefix.empty() ? "writelog error: " : failurePrefix) + failure.what());
}

void LogLineAppend::operator()() const {
  try {
    std::string target = filePath();
    bool repair = false;
    int fd = openLogForAppend(target, repair);
    std::string text = (repair ? "\n" : "") + line + "\n";
    std::size_t done = 0;
    bool written = writeFully(fd, text, done);
    int error = errno;
    ::close(fd);
    if (!written) throw fileError(error, target, "write");
  } catch (const std::exception& failure) {
    report(failure);
  }
}

LogFileWriter::~LogFileWriter() {
  for (const auto& [path, file] : files_) ::close(file.fd);
}

namespace {

// True when path still names the file with that device and inode. Asks for
// nothing but the inode: a look at a file's times makes the kernel stamp its
// next change with the fine clock, which costs every append to a log file an
// inode update of its own.
bool namesFile(const std::string& path, dev_t device, ino_t inode) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_INO, &info) != 0) return false;
  return makedev(info.stx_dev_major, info.stx_dev_minor) == device && info.stx_ino == inode;
}

}  // namespace

int LogFileWriter::descriptorFor(const std::string& path, bool& withoutLineBreak) {
  withoutLineBreak = false;
  auto found = files_.find(path);
  if (found != files_.end()) {
    if (namesFile(path, found->second.device, found->second.inode)) {
      found->second.lastUse = ++uses_;
      return found->second.fd;
    }
    close(path);  // replaced or removed: the name decides
  }
  if (files_.size() >= kMaxOpenLogFiles) {
    auto oldest = files_.begin();
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      if (it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    close(oldest->first);
  }
  int fd = openLogForAppend(path, withoutLineBreak);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    throw fileError(error, path, "open");
  }
  files_.emplace(path, OpenFile{fd, info.st_dev, info.st_ino, ++uses_});
  return fd;
}

void LogFileWriter::close(const std::string& path) {
  auto found = files_.find(path);
  if (found == files_.end()) return;
  ::close(found->second.fd);
  files_.erase(found);
}

void LogFileWriter::writeLines(const std::string& path, const std::vector<const LogLineAppend*>& lines) {
  int fd = -1;
  bool repair = false;
  try {
    fd = descriptorFor(path, repair);
  } catch (const std::exception& failure) {
    for (const LogLineAppend* line : lines) line->report(failure);
    return;
  }
  std::string text;
  std::vector<std::size_t> ends;  // where each line's text ends
  ends.reserve(lines.size());
  if (repair) text += '\n';
  for (const LogLineAppend* line : lines) {
    text += line->line;
    text += '\n';
    ends.push_back(text.size());
  }
  std::size_t done = 0;
  if (writeFully(fd, text, done)) return;
  std::system_error failure = fileError(errno, path, "write");
  // The file may now end inside a line: open it afresh next time, which
  // ends that line first.
  close(path);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (ends[i] > done) lines[i]->report(failure);
  }
}

namespace {

// Lines gathered per file, in the order the files came up.
class PendingLines {
 public:
  void add(std::string path, const LogLineAppend* line) {
    auto slot = files_.begin();
    while (slot != files_.end() && slot->first != path) ++slot;
    if (slot == files_.end()) {
      files_.emplace_back(std::move(path), std::vector<const LogLineAppend*>{});
      slot = std::prev(files_.end());
    }
    slot->second.push_back(line);
  }
  template <typename Write>
  void writeAll(Write&& write) {
    for (const auto& [path, lines] : files_) write(path, lines);
    files_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::vector<const LogLineAppend*>>> files_;
};

}  // namespace

void LogFileWriter::writeAwaited(std::deque<LogAction> batch, std::deque<LogAction>& deferred) {
  // The actions handed back keep their order: once one is handed back,
  // everything after it that is not an awaited line goes too.
  std::deque<LogAction> kept;
  for (LogAction& action : batch) {
    const LogLineAppend* append = action.target<LogLineAppend>();
    if (append && append->answersWait) {
      kept.push_back(std::move(action));
      continue;
    }
    if (!append && deferred.empty()) {
      // An action of its own: it runs after the lines before it.
      writeBatch(std::move(kept));
      kept.clear();
      runLogAction(action);
      continue;
    }
    deferred.push_back(std::move(action));
  }
  writeBatch(std::move(kept));
}

void LogFileWriter::writeBatch(std::deque<LogAction> batch) {
  PendingLines pending;
  auto flush = [&] {
    pending.writeAll([this](const std::string& path, const std::vector<const LogLineAppend*>& lines) {
      writeLines(path, lines);
    });
  };
  for (const LogAction& action : batch) {
    const LogLineAppend* append = action.target<LogLineAppend>();
    if (!append) {
      flush();
      runLogAction(action);
      continue;
    }
    std::string path;
    try {
      path = append->filePath();
    } catch (const std::exception& failure) {
      append->report(failure);
      continue;
    }
    pending.add(std::move(path), append);
  }
  flush();
}

}  // namespace tamblor
