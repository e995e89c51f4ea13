#pragma once
// Knowing that a file is still as it was last looked at, without looking again.
//
// The state files are looked at several times on every page, so that a file
// someone changed behind the process's back is read or written afresh. The
// kernel reports each change of a watched directory's entries at the moment
// it is made (inotify), so a file in a watched directory for which nothing
// has been reported since it was looked at is still as it was then; one look
// at the report queue answers for every such file at once.
//
// The watch vouches only for what it can see: a regular file with one name,
// named by an absolute path without links, "." or ".." on it, in a directory
// of a local file system. A change through another name, a link or a write
// through a memory mapping is not reported, and another machine's change of a
// network file system never is. A full report queue, a change of the mounts or
// of a directory on the way resets the watch: it vouches again for a file once
// the file has been looked at anew. What it cannot vouch for is looked at, as
// without it.
//
// A look is for the file's content (the default: state files, scripts) or
// for its name only (Watched::Name: a log file the process keeps open and
// appends to itself, which only needs to know whether the name still names
// the open file). For a name, only changes of the directory's entries count:
// writes to the file and changes of its times or mode do not. A directory in
// which only names are looked at is not watched for writes at all, so the
// process's own appends there cost no reports.
//
// Usage:
//   Moment seen = watch.beforeLook(path);  // then look: stat, open, read...
//   ... later ...
//   watch.catchUp();
//   if (!watch.unchangedSince(path, seen)) look again;
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "foundation/platform.h"

namespace tamblor {

class ChangeWatch {
 public:
  // The number of changes the watch has taken in; a moment is such a count.
  using Moment = std::uint64_t;
  // The moment kept with a file the watch cannot vouch for.
  static constexpr Moment kUnwatched = 0;

  // What a look at a file is for: what changes must count against it.
  enum class Watched {
    Content,  // any change of the file or of what its name names
    Name,     // only a change of what its name names
  };

  ChangeWatch() = default;
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Takes in what the kernel has reported so far: one system call when
  // nothing was.
  void catchUp();

  // To be called before looking at the file at path. Watches its directory
  // (and the directories above it) when that can be done, takes in what has
  // been reported so far and returns the moment to keep with what the look
  // finds: kUnwatched when the watch cannot vouch for the file. A file once
  // looked at for its content stays watched for it (until the watch resets),
  // whatever later looks are for.
  Moment beforeLook(const std::string& path, Watched what = Watched::Content);

  // True when the watch vouches that nothing has changed the file at path
  // since the moment beforeLook gave, as far as the reports taken in by the
  // last catchUp (of any thread) tell. The file itself must have been a
  // regular file with one name when it was looked at; the caller checks that
  // (see lookAtFile in platform.h).
  bool unchangedSince(const std::string& path, Moment since);

  // The watch of the process.
  static ChangeWatch& shared();

  // How many times the watch has started afresh (for tests).
  std::uint64_t resets();

 private:
  // Looks texts up without making a string of them (a look runs on every page).
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <typename Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

  struct File {
    // The moment of the last report that counts against the file (or of the
    // look that made it known).
    Moment changed = 0;
    // Looked at for its content: writes and changes of its times or mode count too.
    bool content = false;
  };
  struct Directory {
    int descriptor = -1;
    std::string path;
    std::uint32_t mask = 0;
    // Files looked at in it.
    TextMap<File> files;
    // Its entries that are directories on the way to a watched one.
    std::unordered_set<std::string> onTheWay;
  };

  bool open();
  void takeInReports();
  void handleReport(int descriptor, std::uint32_t mask, const char* name);
  // The watched directory of that path, watched now (for the changes that
  // count for a look of that kind) when it was not; nullptr when it cannot be
  // watched.
  Directory* watchedDirectory(const std::string& directory, Watched what);
  Directory* addWatch(const std::string& path, std::uint32_t mask);
  void reset();

  std::mutex mutex_;
  bool opened_ = false, usable_ = false;
  int reports_ = -1;  // the inotify descriptor
  int mounts_ = -1;   // /proc/self/mountinfo, which polls as changed when the mounts do
  Moment now_ = 1;
  std::uint64_t resets_ = 0;
  TextMap<std::unique_ptr<Directory>> byPath_;
  std::unordered_map<int, Directory*> byDescriptor_;
  // Directories that cannot be watched (not local, links on the way...).
  std::unordered_set<std::string> unwatchable_;
};

// The moment from which the watch vouches for what a look (lookAtFile) found,
// given the moment beforeLook returned before it: that one for a missing
// file or a regular file with one name, kUnwatched for anything else.
ChangeWatch::Moment vouchedFrom(ChangeWatch::Moment before, const std::optional<LookedAtFile>& looked);

// While one lives on a thread, ChangeWatchBatch::catchUp takes in nothing
// more: the looks of one load or store of several files are answered as of
// its start, as if they were all made at that moment.
class ChangeWatchBatch {
 public:
  explicit ChangeWatchBatch(ChangeWatch& watch);
  ~ChangeWatchBatch();
  ChangeWatchBatch(const ChangeWatchBatch&) = delete;
  ChangeWatchBatch& operator=(const ChangeWatchBatch&) = delete;

  // The watch's catchUp, unless the calling thread is inside a batch.
  static void catchUp(ChangeWatch& watch);
};

}  // namespace tamblor
