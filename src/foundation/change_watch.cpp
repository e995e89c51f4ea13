#include "foundation/change_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace tamblor {

namespace {

// What changes what a name names: the entries of its directory.
constexpr std::uint32_t kEntryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// What changes a file looked at: its content, its times or mode, or what its
// name names.
constexpr std::uint32_t kFileChanges = IN_MODIFY | IN_ATTRIB | kEntryChanges;
// The watch of a directory itself going away.
constexpr std::uint32_t kSelfChanges = IN_DELETE_SELF | IN_MOVE_SELF;

// What a directory is watched for so that the watch can vouch for a look of
// that kind at a file in it.
std::uint32_t changesToWatch(ChangeWatch::Watched what) {
  return (what == ChangeWatch::Watched::Content ? kFileChanges : kEntryChanges) | kSelfChanges;
}
constexpr std::uint32_t kWatchGone = IN_IGNORED | IN_UNMOUNT | kSelfChanges;

// A file longer than this many names in one directory is forgotten there
// (and looked at again): the watch stays small whatever the directory holds.
constexpr std::size_t kMostFilesPerDirectory = 4096;
// So many directories found unwatchable are forgotten (and tried again).
constexpr std::size_t kMostUnwatchableDirectories = 1024;

// File systems whose changes all pass through this machine's kernel, which
// reports them. Network and user-space file systems are looked at instead.
bool isLocalFileSystem(const std::string& directory) {
  struct statfs info {};
  if (::statfs(directory.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // f2fs
    case 0x794C7630UL:  // overlayfs
    case 0x2FC12FC1UL:  // zfs
      return true;
    default:
      return false;
  }
}

// The directories on the way to an absolute directory path, from "/" down
// to the path itself, with the name that follows each; nothing when the path
// is not absolute or has an empty, "." or ".." part.
struct Step {
  std::string directory;
  std::string next;  // empty for the last
};
std::vector<Step> stepsTo(const std::string& directory) {
  if (directory.empty() || directory.front() != '/') return {};
  std::vector<Step> steps;
  std::string at = "/";
  std::size_t from = 1;
  while (from < directory.size()) {
    std::size_t end = directory.find('/', from);
    if (end == std::string::npos) end = directory.size();
    const std::string_view part(directory.data() + from, end - from);
    if (part.empty() || part == "." || part == "..") return {};
    steps.push_back(Step{at, std::string(part)});
    if (at.size() > 1) at += '/';
    at += part;
    from = end + 1;
  }
  steps.push_back(Step{at, ""});
  return steps;
}

// The directory part and the name of an absolute file path.
bool splitPath(const std::string& path, std::string_view& directory, std::string_view& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  directory = slash == 0 ? std::string_view("/") : std::string_view(path.data(), slash);
  name = std::string_view(path).substr(slash + 1);
  return true;
}

thread_local int batchDepth = 0;

}  // namespace

ChangeWatch::~ChangeWatch() {
  if (reports_ >= 0) ::close(reports_);
  if (mounts_ >= 0) ::close(mounts_);
}

ChangeWatch& ChangeWatch::shared() {
  static auto* const watch = new ChangeWatch;  // used by any thread until the process ends
  return *watch;
}

bool ChangeWatch::open() {
  if (opened_) return usable_;
  opened_ = true;
  reports_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without the mount table's change signal a mount over a watched
  // directory would go unseen: then the watch vouches for nothing.
  mounts_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  usable_ = reports_ >= 0 && mounts_ >= 0;
  return usable_;
}

void ChangeWatch::catchUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (usable_) takeInReports();
}

void ChangeWatch::takeInReports() {
  pollfd waiting[2] = {{reports_, POLLIN, 0}, {mounts_, POLLPRI, 0}};
  int ready;
  do {
    ready = ::poll(waiting, 2, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    reset();
    return;
  }
  if (waiting[1].revents & (POLLPRI | POLLERR)) reset();
  if (!(waiting[0].revents & POLLIN)) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(reports_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // EAGAIN: all taken in. Anything else leaves the reports unknown.
      if (got < 0 && errno != EAGAIN) reset();
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* report = reinterpret_cast<const inotify_event*>(buffer + at);
      handleReport(report->wd, report->mask, report->len > 0 ? report->name : nullptr);
      at += static_cast<ssize_t>(sizeof(inotify_event) + report->len);
    }
    // A read with room for one more report left took in all there was when
    // it was made; what came meanwhile counts as after this moment.
    if (static_cast<std::size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
  }
}

void ChangeWatch::handleReport(int descriptor, std::uint32_t mask, const char* name) {
  if (mask & IN_Q_OVERFLOW) {
    reset();  // reports were lost
    return;
  }
  auto found = byDescriptor_.find(descriptor);
  if (found == byDescriptor_.end()) return;  // a watch already given up
  Directory& directory = *found->second;
  if (mask & kWatchGone) {
    reset();  // a watched directory moved or went away: paths name other things now
    return;
  }
  if (name == nullptr || *name == '\0') return;
  const std::string entry(name);
  if ((mask & kEntryChanges) && directory.onTheWay.contains(entry)) {
    reset();  // a directory on the way was replaced, moved or removed
    return;
  }
  auto file = directory.files.find(entry);
  if (file == directory.files.end()) return;
  // A write to a file looked at for its name only (the process's own append
  // to a log file, in a directory also watched for content) is no change of it.
  if ((mask & kEntryChanges) || file->second.content) file->second.changed = ++now_;
}

void ChangeWatch::reset() {
  for (const auto& [descriptor, directory] : byDescriptor_) ::inotify_rm_watch(reports_, descriptor);
  byDescriptor_.clear();
  byPath_.clear();
  unwatchable_.clear();
  ++resets_;
  ++now_;
}

ChangeWatch::Directory* ChangeWatch::addWatch(const std::string& path, std::uint32_t mask) {
  auto known = byPath_.find(path);
  if (known != byPath_.end() && (known->second->mask & mask) == mask) return known->second.get();
  // No link as the last part (the parts before it are watched already);
  // IN_MASK_ADD keeps what the directory is watched for besides.
  const int descriptor =
      ::inotify_add_watch(reports_, path.c_str(), mask | IN_MASK_ADD | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (descriptor < 0) return nullptr;
  if (known != byPath_.end()) {
    if (known->second->descriptor != descriptor) return nullptr;
    known->second->mask |= mask;
    return known->second.get();
  }
  if (byDescriptor_.contains(descriptor)) return nullptr;  // the same directory under another path
  auto directory = std::make_unique<Directory>();
  directory->descriptor = descriptor;
  directory->path = path;
  directory->mask = mask;
  Directory* added = directory.get();
  byDescriptor_.emplace(descriptor, added);
  byPath_.emplace(path, std::move(directory));
  return added;
}

ChangeWatch::Directory* ChangeWatch::watchedDirectory(const std::string& path, Watched what) {
  const std::uint32_t wanted = changesToWatch(what);
  if (auto known = byPath_.find(path); known != byPath_.end() && (known->second->mask & wanted) == wanted)
    return known->second.get();
  if (unwatchable_.contains(path)) return nullptr;
  const std::vector<Step> steps = stepsTo(path);
  Directory* directory = nullptr;
  if (!steps.empty() && isLocalFileSystem(path)) {
    // From the top down: a directory replaced once its parent is watched is
    // reported, and one replaced before is the one the next watch names.
    for (const Step& step : steps) {
      const bool last = step.next.empty();
      directory = addWatch(step.directory, last ? wanted : kEntryChanges | kSelfChanges);
      if (directory == nullptr) break;
      if (!last) directory->onTheWay.insert(step.next);
    }
  }
  if (directory == nullptr) {
    if (unwatchable_.size() >= kMostUnwatchableDirectories) unwatchable_.clear();  // only a memo
    unwatchable_.insert(path);
  }
  return directory;
}

ChangeWatch::Moment ChangeWatch::beforeLook(const std::string& path, Watched what) {
  std::string_view directoryPart, name;
  if (!splitPath(path, directoryPart, name)) return kUnwatched;
  const std::string directoryPath(directoryPart);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open()) return kUnwatched;
  if (watchedDirectory(directoryPath, what) == nullptr) return kUnwatched;
  takeInReports();
  // Taking in may have reset the watch; the directory is then looked at
  // again the next time.
  auto directory = byPath_.find(directoryPath);
  if (directory == byPath_.end()) return kUnwatched;
  auto& files = directory->second->files;
  if (files.size() >= kMostFilesPerDirectory && !files.contains(name)) files.clear();
  File& file = files[std::string(name)];
  file.changed = now_;
  file.content = file.content || what == Watched::Content;
  return now_;
}

bool ChangeWatch::unchangedSince(const std::string& path, Moment since) {
  if (since == kUnwatched) return false;
  std::string_view directoryPart, name;
  if (!splitPath(path, directoryPart, name)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto directory = byPath_.find(directoryPart);
  if (directory == byPath_.end()) return false;
  auto file = directory->second->files.find(name);
  return file != directory->second->files.end() && file->second.changed <= since;
}

std::uint64_t ChangeWatch::resets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

ChangeWatch::Moment vouchedFrom(ChangeWatch::Moment before, const std::optional<LookedAtFile>& looked) {
  return !looked || looked->singleNamedRegularFile ? before : ChangeWatch::kUnwatched;
}

ChangeWatchBatch::ChangeWatchBatch(ChangeWatch& watch) {
  if (batchDepth++ == 0) watch.catchUp();
}

ChangeWatchBatch::~ChangeWatchBatch() { --batchDepth; }

void ChangeWatchBatch::catchUp(ChangeWatch& watch) {
  if (batchDepth == 0) watch.catchUp();
}

}  // namespace tamblor
