#pragma once
// Appending lines to the log files (the text logs and the detailed page-load
// logs), as the log writer thread does it.
//
// Every line is appended whole with its line break. A file whose last line
// was cut short (the process killed in the middle of a write, a disk that
// filled up) first gets a line break, so that the torn record costs only
// itself and the next one starts on a line of its own.
//
// The writer keeps its files open and writes the lines queued together for
// one file with one write(2), in queue order (the files of one batch side by
// side, when a reused thread is free and watching for work); a file that was replaced or
// removed meanwhile (log archiving) is opened again by its name. Whether a
// name still names its open file is looked at only when the change watch
// cannot vouch for it (see change_watch.h), so that a batch of lines costs
// no look at all while nobody touches the log files or their directories.
#include <sys/types.h>

#include <deque>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/change_watch.h"
#include "foundation/records.h"
#include "foundation/reusable_threads.h"

namespace tamblor {

// Opens the file for appending (created mode 0600 when missing) and tells
// whether it ends without a line break (a non-empty file whose last byte is
// not "\n"). Fails with std::system_error (path + ": open").
int openLogForAppend(const std::string& path, bool& endsWithoutLineBreak);

// One queued line: the log writer recognises these among the log actions
// (LogAction::target<LogLineAppend>()) and writes them in batches. Run on its
// own (drainLogQueue, tests) it appends its line alone.
struct LogLineAppend {
  // The file: a path, or a data-directory kind and a file name that are
  // turned into a path when the line is written (getFilePathFor, which makes
  // the directory when missing).
  std::string path;
  std::string dataKind;
  std::string fileName;
  std::string line;  // without its line break
  // Empty: a failure is the writer's ("writelog error: " + text). Otherwise
  // the line's own report: this prefix directly followed by the error text.
  // A literal: the line keeps no copy of it.
  std::string_view failurePrefix;
  // False for a record made apart from any answer (the page-load log line,
  // written once the page's status is known): LogWriteBarrier does not wait
  // for it.
  bool answersWait = true;

  std::string filePath() const;
  void report(const std::exception& failure) const;
  // Appends the line on its own; reports its own failure as above and never throws.
  void operator()() const;
};

// The open log files of the process (log_files users hold them under one
// lock, see logging.cpp).
class LogFileWriter {
 public:
  // The lines of several files are written side by side: some on a thread
  // of `helpers` that is watching for work at that moment (none when no
  // thread watches), the rest on the calling thread.
  explicit LogFileWriter(ChangeWatch& watch = ChangeWatch::shared(), ReusableThreads* helpers = nullptr);
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Performs the queued actions in order. Consecutive lines are gathered per
  // file and written together; any other action runs where it stands, after
  // everything queued before it is written. Reports every failure (per lost
  // line) and never throws.
  void writeBatch(std::deque<LogAction> batch);
  // The same for the lines answers wait for: every other line (and every
  // action queued after one) is handed back in `deferred`, in order, to be
  // performed later with writeBatch.
  void writeAwaited(std::deque<LogAction> batch, std::deque<LogAction>& deferred);

  // How many times the writer has looked at a log file's name (for tests).
  std::uint64_t namesLookedAt() const { return namesLookedAt_; }

 private:
  struct OpenFile {
    int fd;
    std::uint64_t device;
    std::uint64_t inode;
    std::size_t lastUse;
    // The path made absolute for the change watch ("" when it cannot be),
    // and the moment from which the watch vouches that the path still names
    // this file (kUnwatched while it cannot).
    std::string watchedPath;
    ChangeWatch::Moment seenAt = ChangeWatch::kUnwatched;
  };
  // The descriptor for path, opened when the path is not open or now names
  // another file; sets endsWithoutLineBreak as openLogForAppend does. The
  // watch's reports are those taken in at the start of the batch.
  int descriptorFor(const std::string& path, bool& endsWithoutLineBreak);
  // True when path still names the open file: the watch vouches for it, or
  // a look finds it (after which the watch may vouch for it again).
  bool stillNamesOpenFile(const std::string& path, OpenFile& file);
  // Looks at what path names now: true when it is the open file, and then
  // keeps with it the moment from which the watch vouches for that.
  bool lookAgain(const std::string& path, OpenFile& file);
  // The moment to keep with the open file after a look at path (`looked`)
  // made after `before` (beforeLook) found it: `before` when the watch can
  // vouch for the name from then on, kUnwatched when it cannot.
  ChangeWatch::Moment momentToKeep(ChangeWatch::Moment before, const std::string& path, const LookedAtName& looked,
                                   const OpenFile& file);
  std::optional<LookedAtName> lookAtName(const std::string& path);
  void close(const std::string& path);

  // The lines of one file, to be written with one write(2).
  struct FileWrite {
    const std::string* path;
    const std::vector<const LogLineAppend*>* lines;
    int fd;
    std::string text;
    std::vector<std::size_t> ends;  // where each line's text ends
    std::size_t done = 0;           // the bytes written
    int error = 0;                  // errno of a failed write; 0 once all of it went out
  };
  // The write of the lines, or absent when the file cannot be opened (the
  // lines' failure reported).
  std::optional<FileWrite> prepareWrite(const std::string& path, const std::vector<const LogLineAppend*>& lines);
  // Writes them all, side by side when a helper watches.
  void writeSideBySide(std::vector<FileWrite>& writes);
  // Reports the lines a failed write lost and closes its file.
  void finishWrite(const FileWrite& write);

  ChangeWatch& watch_;
  ReusableThreads& helpers_;
  std::map<std::string, OpenFile> files_;
  std::size_t uses_ = 0;
  std::uint64_t namesLookedAt_ = 0;
};

}  // namespace tamblor
