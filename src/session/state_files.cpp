#include "session/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "foundation/bounded_cache.h"
#include "foundation/change_watch.h"
#include "foundation/channel.h"
#include "foundation/console.h"
#include "foundation/data_dirs.h"
#include "foundation/errors.h"
#include "foundation/idle_work.h"
#include "foundation/platform.h"
#include "foundation/spin.h"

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

// The file text of the map: its print and one line break. A large stateset
// with one key changed is printed by copying the text this process printed
// for an earlier version of it, but for the changed entries.
std::string fileTextOf(const StateMap& map, const StateFileCache::Known* before) {
  std::string text;
  text.reserve(map.printedLength() + 1);  // whole, so that the line break does not move it
  if (before && before->printedHere && !before->text.empty()) {
    map.appendPrintedReusing(text, before->map, std::string_view(before->text).substr(0, before->text.size() - 1));
  } else {
    map.appendPrinted(text);
  }
  text += '\n';
  return text;
}

// True when the file, still the one last read or written (`known`), holds
// the map itself (a copy sharing its structure): nothing to print or write.
bool holdsTheMap(const std::string& path, const StateMap& map, const StateFileCache::KnownPtr& known) {
  return known && known->map.sharesStructureWith(map) && stillTheKnownFile(path, *known);
}
bool holdsTheMap(const std::string& path, const StateMap& map) {
  return holdsTheMap(path, map, stateFileCache().lookup(path));
}

// The text the file must be given for it to hold the map; absent when the
// file, still the one last read or written, holds it already.
std::optional<std::string> textToWrite(const std::string& path, const StateMap& map) {
  StateFileCache& cache = stateFileCache();
  auto known = cache.lookup(path);
  if (holdsTheMap(path, map, known)) return std::nullopt;
  std::string text = fileTextOf(map, known.get());
  if (known && known->text == text && stillTheKnownFile(path, *known)) {
    // The same text: only the map is new.
    cache.remember(path, std::move(text), map, known->identity, true, known->seenAt.load());
    return std::nullopt;
  }
  return text;
}

// Replaces the file and remembers what it holds now.
void replaceAndRemember(const std::string& path, std::string text, const StateMap& map) {
  StateFileCache& cache = stateFileCache();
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

// Gives the file the text of the map, unless it holds that text already.
void writeMap(const std::string& path, const StateMap& map) {
  if (auto text = textToWrite(path, map)) replaceAndRemember(path, std::move(*text), map);
}

// ---------------------------------------------------------------- the state file writer

// The replacements one scope (StateFileWritesBeside) handed over.
struct HandedOver {
  std::atomic<std::uint32_t> unfinished{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::exception_ptr failure;  // the first

  void fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!failure) failure = std::move(error);
    failed.store(true);
  }
};

// The scope living on this thread, if any.
thread_local std::shared_ptr<HandedOver> currentHandOver;

// How long the writer watches for the next replacement before it sleeps: a
// page's first replacement comes about a page after the last one's, and one
// handed to a watching writer needs no wake-up and is written at once.
constexpr std::chrono::microseconds kNextReplacementLinger{1500};
// How long a scope that waits for its replacements watches for them before it
// sleeps: the writer is nearly done when the page is.
constexpr std::chrono::microseconds kReplacementWaitSpin{500};

// One thread that replaces the state files handed over to it, one after
// another in the order they came. Made once and never destroyed: its thread
// may still run when the program ends.
class StateFileWriter {
 public:
  struct Pending {
    StateMap map;
    std::uint64_t ticket;
  };

  static StateFileWriter& shared() {
    static StateFileWriter* const writer = new StateFileWriter;
    return *writer;
  }

  // What was handed over last for the file at path and is not replaced yet.
  std::shared_ptr<const Pending> pendingFor(const std::string& path) {
    if (allDone()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pending_.find(path);
    return found == pending_.end() ? nullptr : found->second;
  }

  void handOver(const std::string& path, const StateMap& map, const std::shared_ptr<HandedOver>& owner) {
    startThreadOnce();
    // Under the lock, so that the tickets reach the queue in their order.
    std::lock_guard<std::mutex> lock(mutex_);
    auto pending = std::make_shared<const Pending>(Pending{map, handed_.load() + 1});
    std::shared_ptr<const Pending> before;
    if (auto found = pending_.find(path); found != pending_.end()) before = found->second;
    pending_.insert_or_assign(path, pending);
    try {
      queue_.put(Replacement{path, pending, owner});
    } catch (...) {
      // Not handed over (no memory for it): as if it had never been.
      if (before) {
        pending_.insert_or_assign(path, before);
      } else {
        pending_.erase(path);
      }
      throw;
    }
    // The writer takes the lock before it counts the replacement done.
    owner->unfinished.fetch_add(1);
    handed_.store(pending->ticket);
  }

  // Waits until every replacement handed over before this call is done.
  void awaitHandedOver() {
    const std::uint64_t target = handed_.load();
    awaitAtomic(done_, kReplacementWaitSpin, [target](std::uint64_t done) { return done >= target; });
  }

 private:
  struct Replacement {
    std::string path;
    std::shared_ptr<const Pending> pending;
    std::shared_ptr<HandedOver> owner;
  };

  bool allDone() const { return done_.load() == handed_.load(); }

  void startThreadOnce() {
    std::call_once(started_, [this] { std::thread([this] { serve(); }).detach(); });
  }

  [[noreturn]] void serve() {
    while (true) {
      Replacement replacement = queue_.take(kNextReplacementLinger);
      // The spare file of the next replacement is made once this one is
      // handed back (idle work at the scope's end).
      IdleWorkScope idleWork;
      replace(replacement);
    }
  }

  void replace(Replacement& replacement) {
    HandedOver& owner = *replacement.owner;
    // A scope's replacements after a failed one are dropped, as a failing
    // write ends a store.
    if (!owner.failed.load()) {
      try {
        writeMap(replacement.path, replacement.pending->map);
      } catch (...) {
        owner.fail(std::current_exception());
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = pending_.find(replacement.path);
      if (found != pending_.end() && found->second == replacement.pending) pending_.erase(found);
      done_.store(replacement.pending->ticket);
    }
    done_.notify_all();
    if (owner.unfinished.fetch_sub(1) == 1) owner.unfinished.notify_all();
  }

  std::once_flag started_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Pending>> pending_;
  std::atomic<std::uint64_t> handed_{0};
  std::atomic<std::uint64_t> done_{0};
  Channel<Replacement> queue_;
};

// Waits until the writer has done every replacement of the scope.
void awaitScope(HandedOver& scope) {
  awaitAtomic(scope.unfinished, kReplacementWaitSpin, [](std::uint32_t left) { return left == 0; });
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
  StateFileWriter::shared().awaitHandedOver();  // nobody reads a file older than one handed over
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
  StateFileWriter& writer = StateFileWriter::shared();
  const std::shared_ptr<HandedOver>& scope = currentHandOver;
  if (!scope) {
    writer.awaitHandedOver();
    writeMap(path, map);
    return;
  }
  // Beside the caller, the writer prints the map too: the caller only
  // compares it with what the file holds or is about to hold.
  if (auto pending = writer.pendingFor(path)) {
    if (!pending->map.sharesStructureWith(map)) writer.handOver(path, map, scope);
    return;
  }
  if (!holdsTheMap(path, map)) writer.handOver(path, map, scope);
}

StateFileWritesBeside::StateFileWritesBeside() : outermost_(!currentHandOver) {
  if (outermost_) currentHandOver = std::make_shared<HandedOver>();
}

StateFileWritesBeside::~StateFileWritesBeside() {
  if (!outermost_) return;
  awaitScope(*currentHandOver);
  currentHandOver.reset();
}

void StateFileWritesBeside::finish() {
  if (!outermost_) return;
  HandedOver& scope = *currentHandOver;
  awaitScope(scope);
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(scope.mutex);
    failure = std::exchange(scope.failure, nullptr);
  }
  // The scope goes on afresh: what it hands over from now on is written again.
  currentHandOver = std::make_shared<HandedOver>();
  if (failure) std::rethrow_exception(failure);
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
