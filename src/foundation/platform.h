#pragma once
// The operations that depend on the operating system: the socket layer around
// the program, the platform name of the User-Agent, opening the player's
// browser, and replacing a file safely through a temporary file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct stat;

namespace tamblor {

// Prepares the socket layer for the whole process. On this platform: ignores
// SIGPIPE, so that a write to a closed socket fails with EPIPE instead of
// killing the process. Fails (std::system_error) when that is not possible.
void initSocketLayer();

// Runs the action with the socket layer initialised and returns its result.
template <typename Action>
auto withSocketStartup(Action&& action) -> decltype(std::forward<Action>(action)()) {
  initSocketLayer();
  return std::forward<Action>(action)();
}

// SIGINT and SIGTERM as requests to stop. blockStopSignals blocks both in the
// calling thread; threads started afterwards inherit that, so none of them
// is interrupted by a stop signal (browser processes are started with an
// empty mask). watchStopSignals starts the one thread that takes them:
// onSignal(n) runs there for the n-th stop signal (1, 2, ...). Failures
// throw std::system_error.
void blockStopSignals();
void watchStopSignals(std::function<void(int count)> onSignal);

// The platform name inside the upstream User-Agent.
inline const std::string platformName = "windows";

// "http://localhost:" + port + "/".
std::string browserAddress(int port);

// Opens the player's browser on browserAddress(port) and returns at once: starts
// "xdg-open" with the address as its one argument (no shell), output to
// /dev/null; the child is reaped in the background. A missing xdg-open is not
// an error (nothing happens); a failure to start the process otherwise throws
// a std::system_error.
void openBrowser(int port);
// The same with another program in place of xdg-open (for tests).
void openBrowserWith(const std::string& program, int port);

// Which file a path names and its last change, as the file system tells it:
// two equal identities are the same file with the same content, as far as
// anyone can tell without reading it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0, changedNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at path now (following links); absent when it
// cannot be looked at.
std::optional<FileIdentity> currentFileIdentity(const std::string& path);
// What a look at a path finds: the identity of the file it names (following
// links), and whether the name itself is a regular file that has no other
// name (no link on the way from the name to the file, no second hard link):
// the kind of file a ChangeWatch can vouch for. Absent when it cannot be
// looked at.
struct LookedAtFile {
  FileIdentity identity;
  bool singleNamedRegularFile = false;
};
std::optional<LookedAtFile> lookAtFile(const std::string& path);
// The same look, asking for nothing but which file the name names (its
// device and inode, following links) and whether the name is a regular file
// of its own: for files the process appends to (the logs), since a look at a
// file's times makes the kernel stamp its next change with the fine clock,
// which costs an append an inode update of its own.
struct LookedAtName {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool singleNamedRegularFile = false;
};
std::optional<LookedAtName> lookAtName(const std::string& path);
// The absolute form of a path, the form a ChangeWatch takes: a relative path
// is joined to the working directory as the system names it now (getcwd),
// and empty and "." parts are dropped. Links are not followed (a path
// through a link keeps it). Absent when that cannot be made: an empty path,
// one that ends in "/" or has a ".." part, or a working directory the system
// cannot name.
std::optional<std::string> absolutePathFor(const std::string& path);
// The identity of what fstat or stat told about a file.
FileIdentity fileIdentityOf(const struct ::stat& info);
// True when the identity's last change lies at least `age` before now. The
// kernel stamps changes with a coarse clock, so two changes close together
// can leave one identity; a memo keyed on an identity that has settled for a
// moment cannot miss a later change, which stamps a later time.
bool identitySettled(const FileIdentity& identity, std::chrono::milliseconds age);

// Writes all of text to the open descriptor fd (again after an interrupted
// write). A failure throws std::system_error with the text path + ": write";
// the descriptor stays open either way.
void writeAllToFile(int fd, const std::string& text, const std::string& path);

// The whole content of the file at path, byte for byte: the system's one
// reader of whole files. A file that cannot be opened or read throws
// std::system_error with the file system's text: "cannot open " + path (or
// "cannot read " + path) + ": " + the reason, e.g. "No such file or directory".
std::string readFileContents(const std::string& path);

// How a safe file write hands the new text to the disk. Either way a reader
// sees the old or the new text, never a part of it, and the new text
// survives the end of the process at any moment (kill -9 included) once the
// call has returned.
enum class FileSync {
  // The temporary file is fsynced before the rename: the new text also
  // survives a power failure. Costs a disk flush (about a millisecond).
  BeforeRename,
  // No fsync: the kernel writes the text to disk in its own time. For files
  // rewritten on every page (the state files), where a flush per write would
  // cost more than the whole page.
  ByKernel,
};

// Replaces the file at target with content + "\n": writes a new temporary file
// "temp-file<unique>.tmp" (mode 0600) in directory, fsyncs it (FileSync) and
// renames it onto target. When the rename fails, prints the console lines
// "windows file write error: " + error text and
// "  perfoming an unsafe non-atomic write instead", writes target directly and
// deletes the temporary file. Other failures (std::system_error) reach the
// caller; the temporary file is removed on every failure path.
void writeFileSafely(const std::string& target, const std::string& directory, const std::string& content,
                     FileSync sync = FileSync::BeforeRename);

// Removes the regular files of the directory whose names the predicate picks
// (files a killed process left half-written). A missing directory has none.
// Returns how many were removed; one that cannot be removed prints
// "cannot remove leftover temporary file " + the error.
std::size_t removeLeftoverFiles(const std::string& directory, const std::function<bool(std::string_view)>& isLeftover);
// The temporary files writeFileSafely leaves behind when the process is
// killed between creating and renaming one, "temp-file" + six letters or
// digits + ".tmp", and the spare files of the same form that start with
// "spare-file" (see below).
std::size_t removeLeftoverTemporaryFiles(const std::string& directory);

// The same with the rename step replaced (for tests); rename returns 0 on
// success, else -1 with errno set, like ::rename.
using RenameFunction = std::function<int(const char* from, const char* to)>;
void writeFileSafely(const std::string& target, const std::string& directory, const std::string& content,
                     const RenameFunction& rename, FileSync sync = FileSync::BeforeRename);

// The same replacement with exactly text as the new content, no line break
// added: for files whose readers take the whole text as one printed value
// (the reference-data caches and their stamps).
//
// A FileSync::ByKernel write on a thread with idle work deferred (see
// idle_work.h) takes its temporary file from a spare "spare-file<unique>.tmp"
// that the thread made in the directory as idle work, and leaves the removal
// of the old file to idle work too: the same steps, two fewer on the way.
void writeFileSafelyExact(const std::string& target, const std::string& directory, const std::string& text,
                          FileSync sync = FileSync::BeforeRename);
void writeFileSafelyExact(const std::string& target, const std::string& directory, const std::string& text,
                          const RenameFunction& rename, FileSync sync = FileSync::BeforeRename);

}  // namespace tamblor
