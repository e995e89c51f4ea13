#include "foundation/log_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/console.h"
#include "foundation/data_dirs.h"
#include "foundation/logging.h"
#include "foundation/spin.h"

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

LogFileWriter::LogFileWriter(ChangeWatch& watch, ReusableThreads* helpers)
    : watch_(watch), helpers_(helpers ? *helpers : ReusableThreads::shared()) {}

LogFileWriter::~LogFileWriter() {
  for (const auto& [path, file] : files_) ::close(file.fd);
}

namespace {

bool isTheFile(const std::optional<LookedAtName>& looked, std::uint64_t device, std::uint64_t inode) {
  return looked && looked->device == device && looked->inode == inode;
}

}  // namespace

std::optional<LookedAtName> LogFileWriter::lookAtName(const std::string& path) {
  ++namesLookedAt_;
  return tamblor::lookAtName(path);
}

ChangeWatch::Moment LogFileWriter::momentToKeep(ChangeWatch::Moment before, const std::string& path,
                                                const LookedAtName& looked, const OpenFile& file) {
  if (before == ChangeWatch::kUnwatched || !looked.singleNamedRegularFile) return ChangeWatch::kUnwatched;
  if (file.watchedPath == path) return before;
  // A relative path: the watch vouches for its absolute form, which names
  // the same (one-named) file only while the working directory is still
  // the directory of that name.
  const std::optional<LookedAtName> absolute = lookAtName(file.watchedPath);
  const bool same = isTheFile(absolute, file.device, file.inode) && absolute->singleNamedRegularFile;
  return same ? before : ChangeWatch::kUnwatched;
}

bool LogFileWriter::lookAgain(const std::string& path, OpenFile& file) {
  // The watch vouches from a moment taken before a look by the name finds
  // the open file there as the name's own (no link, no second name): a
  // change after the moment is reported, one before it is what the look finds.
  const ChangeWatch::Moment before = file.watchedPath.empty()
                                         ? ChangeWatch::kUnwatched
                                         : watch_.beforeLook(file.watchedPath, ChangeWatch::Watched::Name);
  const std::optional<LookedAtName> looked = lookAtName(path);
  if (!isTheFile(looked, file.device, file.inode)) return false;
  file.seenAt = momentToKeep(before, path, *looked, file);
  return true;
}

bool LogFileWriter::stillNamesOpenFile(const std::string& path, OpenFile& file) {
  return watch_.unchangedSince(file.watchedPath, file.seenAt) || lookAgain(path, file);
}

int LogFileWriter::descriptorFor(const std::string& path, bool& withoutLineBreak) {
  withoutLineBreak = false;
  auto found = files_.find(path);
  if (found != files_.end()) {
    if (stillNamesOpenFile(path, found->second)) {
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
  OpenFile file{fd, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), ++uses_,
                absolutePathFor(path).value_or("")};
  // The open followed the name to a file, which may be a link's. The look
  // follows the open, so that the open's own creation of the file does not
  // count against it; a name already changed again is looked at next time.
  (void)lookAgain(path, file);
  files_.emplace(path, std::move(file));
  return fd;
}

void LogFileWriter::close(const std::string& path) {
  auto found = files_.find(path);
  if (found == files_.end()) return;
  ::close(found->second.fd);
  files_.erase(found);
}

std::optional<LogFileWriter::FileWrite> LogFileWriter::prepareWrite(const std::string& path,
                                                                     const std::vector<const LogLineAppend*>& lines) {
  FileWrite write{&path, &lines, -1, {}, {}};
  bool repair = false;
  try {
    write.fd = descriptorFor(path, repair);
  } catch (const std::exception& failure) {
    for (const LogLineAppend* line : lines) line->report(failure);
    return std::nullopt;
  }
  write.ends.reserve(lines.size());
  if (repair) write.text += '\n';
  for (const LogLineAppend* line : lines) {
    write.text += line->line;
    write.text += '\n';
    write.ends.push_back(write.text.size());
  }
  return write;
}

void LogFileWriter::writeSideBySide(std::vector<FileWrite>& writes) {
  auto writeOne = [](FileWrite& write) {
    if (!writeFully(write.fd, write.text, write.done)) write.error = errno;
  };
  // The second half goes to a watching helper: a page's batch is four files
  // or so, each an append of a few µs.
  std::size_t own = writes.size();
  // Shared: the helper still notifies after the caller may have seen it done.
  auto helped = std::make_shared<std::atomic<bool>>(false);
  if (writes.size() >= 2) {
    const std::size_t half = writes.size() / 2;
    ReusableThreads::Task helping = [&writes, helped, half, writeOne] {
      for (std::size_t i = half; i < writes.size(); ++i) writeOne(writes[i]);
      helped->store(true, std::memory_order_release);
      helped->notify_one();
    };
    if (helpers_.runOnWatchingThread(helping)) own = half;
  }
  for (std::size_t i = 0; i < own; ++i) writeOne(writes[i]);
  if (own == writes.size()) return;
  // The helper's appends are as short as these: it is nearly done.
  awaitAtomic(*helped, std::chrono::microseconds(500), [](bool done) { return done; });
}

void LogFileWriter::finishWrite(const FileWrite& write) {
  if (write.error == 0) return;
  std::system_error failure = fileError(write.error, *write.path, "write");
  // The file may now end inside a line: open it afresh next time, which
  // ends that line first.
  close(*write.path);
  for (std::size_t i = 0; i < write.lines->size(); ++i) {
    if (write.ends[i] > write.done) (*write.lines)[i]->report(failure);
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
  bool empty() const { return files_.empty(); }
  // Hands every file's lines to `write` at once, then forgets them.
  template <typename Write>
  void writeAll(Write&& write) {
    write(std::as_const(files_));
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
    if (pending.empty()) return;
    // One look at the watch's reports for all the files of these lines: a
    // change made before now is seen by every one of them.
    watch_.catchUp();
    pending.writeAll([this](const auto& files) {
      std::vector<FileWrite> writes;
      writes.reserve(files.size());
      for (const auto& [path, lines] : files) {
        if (auto write = prepareWrite(path, lines)) writes.push_back(std::move(*write));
      }
      writeSideBySide(writes);
      for (const FileWrite& write : writes) finishWrite(write);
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
