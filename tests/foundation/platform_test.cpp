/*
 * Exercises the platform layer against the real file system: replacing files by rename, reading
 * them whole, cleaning up leftovers, making paths absolute, socket startup and launching a
 * browser. A write goes to a temporary file that is renamed onto the target, and falls back to
 * writing the target directly if the rename fails. Inside an IdleWorkScope, a ByKernel write can
 * instead trade places with a spare file that runIdleWork() prepared earlier, and the old target
 * becomes the next spare. The tests therefore depend on the order of writes and idle work, and
 * follow files by inode as well as by content.
 */
#include "foundation/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/idle_work.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::readFileText;
using testing::TempDir;

// Names in the directory that start with the prefix.
std::vector<std::string> namesStartingWith(const std::string& directory, const std::string& prefix) {
  // Returns bare names, not paths, in whatever order the directory yields them; callers put them
  // through temp.file() to open them.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    // rfind with position 0 tests the start of the name and nothing further along, so "xtemp-file"
    // does not count as "temp-file".
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// An empty result after a write shows that its temporary file was renamed or removed, on the
// failure paths too.
std::vector<std::string> temporaryFiles(const std::string& directory) {
  return namesStartingWith(directory, "temp-file");
}

// The spare files made ahead of a later write.
std::vector<std::string> spareFiles(const std::string& directory) {
  return namesStartingWith(directory, "spare-file");
}

// Takes the place of the rename call and reports failure the way the system call does, through -1
// and errno. It moves nothing, so the temporary file is still there for the fallback to clean up.
int failingRename(const char*, const char*) {
  errno = EBUSY;
  return -1;
}

// Both sync modes must give the same visible result. One line break is added to whatever text is
// given: "abc" becomes "abc\n", and a break inside the text is left alone.
TEST(WriteFileSafely, WritesContentAndOneLineBreak) {
  for (FileSync sync : {FileSync::BeforeRename, FileSync::ByKernel}) {
    TempDir temp;
    ConsoleCapture console;
    writeFileSafely(temp.file("state.txt"), temp.path(), "abc", sync);
    EXPECT_EQ(readFileText(temp.file("state.txt")), "abc\n");
    writeFileSafely(temp.file("state.txt"), temp.path(), "second\nline", sync);  // replaces a file
    EXPECT_EQ(readFileText(temp.file("state.txt")), "second\nline\n");
    EXPECT_TRUE(temporaryFiles(temp.path()).empty());
    EXPECT_TRUE(console.lines().empty());
    struct stat info {};
    ASSERT_EQ(::stat(temp.file("state.txt").c_str(), &info), 0);
    // The mask keeps the permission bits: the file is readable and writable by its owner alone,
    // even after replacing an earlier one.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST(WriteFileSafely, ATargetThatIsNoFileIsNeverSwappedAway) {
  // A directory in the target's place stays a directory: the rename and its
  // direct-write fallback fail as they always did.
  TempDir temp;
  ConsoleCapture console;
  // The inner directory keeps the target from being empty and shows afterwards that its content
  // was not disturbed.
  std::filesystem::create_directories(temp.file("state.txt/inside"));
  EXPECT_THROW(writeFileSafely(temp.file("state.txt"), temp.path(), "abc", FileSync::ByKernel), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(temp.file("state.txt/inside")));
  EXPECT_TRUE(temporaryFiles(temp.path()).empty());
}

// The old content is longer than the new on purpose. The direct write has to truncate, or the tail
// of the old text would follow "abc\n".
TEST(WriteFileSafely, FailedRenameFallsBackToDirectWrite) {
  TempDir temp;
  testing::writeFileText(temp.file("state.txt"), "old content that is longer\n");
  ConsoleCapture console;
  writeFileSafely(temp.file("state.txt"), temp.path(), "abc", failingRename);
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("windows file write error: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("rename"), std::string::npos);
  EXPECT_EQ(lines[1], "  perfoming an unsafe non-atomic write instead");
  EXPECT_EQ(readFileText(temp.file("state.txt")), "abc\n");
  EXPECT_TRUE(temporaryFiles(temp.path()).empty());
}

// The exact variant adds no line break, so an empty text gives an empty file, and the fallback
// must not add one either.
TEST(WriteFileSafelyExact, WritesExactlyTheTextBothWays) {
  TempDir temp;
  ConsoleCapture console;
  writeFileSafelyExact(temp.file("stamp"), temp.path(), "(\"v\",x)");
  EXPECT_EQ(readFileText(temp.file("stamp")), "(\"v\",x)");
  writeFileSafelyExact(temp.file("stamp"), temp.path(), "");
  EXPECT_EQ(readFileText(temp.file("stamp")), "");
  EXPECT_TRUE(console.lines().empty());
  // The direct write after a failed rename writes the same text.
  writeFileSafelyExact(temp.file("stamp"), temp.path(), "failed", failingRename);
  EXPECT_EQ(readFileText(temp.file("stamp")), "failed");
  // The console was empty before the failing rename, so both lines come from that one call.
  EXPECT_EQ(console.lines().size(), 2u);
  EXPECT_TRUE(temporaryFiles(temp.path()).empty());
}

// The temporary file itself cannot be created here, so the call throws before any rename is tried,
// and the fallback messages are not printed.
TEST(WriteFileSafely, MissingDirectoryFailsSilently) {
  TempDir temp;
  ConsoleCapture console;
  EXPECT_THROW(writeFileSafely(temp.file("none/state.txt"), temp.file("none"), "abc"), std::system_error);
  EXPECT_TRUE(console.lines().empty());
}

// Here the temporary directory exists and only the target's is missing. The temporary file is
// therefore created, and has to be removed even though the call ends in an exception. The two
// messages come out before the direct write fails.
TEST(WriteFileSafely, FailedFallbackRemovesTemporaryFile) {
  TempDir temp;
  ConsoleCapture console;
  // The rename fails and the direct write cannot open its target either.
  EXPECT_THROW(writeFileSafely(temp.file("none/state.txt"), temp.path(), "abc", failingRename), std::system_error);
  EXPECT_EQ(console.lines().size(), 2u);
  EXPECT_TRUE(temporaryFiles(temp.path()).empty());
}

TEST(ReadFileContents, ReadsEveryByteOfALargeFile) {
  TempDir dir;
  std::string content(200'000, 'x');
  // A zero byte would cut the text short if it were handled as a C string, and a final 0xff could
  // be mistaken for end of file when held in a char.
  content[7] = '\0';
  content[150'000] = '\n';
  content.back() = '\xff';
  testing::writeFileText(dir.file("data"), content);
  EXPECT_EQ(readFileContents(dir.file("data")), content);
  testing::writeFileText(dir.file("empty"), "");
  EXPECT_EQ(readFileContents(dir.file("empty")), "");
}

// The prefix tells which step failed. A missing file fails on opening; a directory can be opened
// for reading, so it fails on the first read instead.
TEST(ReadFileContents, FailuresCarryTheFileSystemsText) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("missing"), "cannot open " + dir.file("missing") + ": No such file or directory"},
      {dir.path(), "cannot read " + dir.path() + ": Is a directory"},
  };
  for (const auto& [path, text] : cases) {
    try {
      readFileContents(path);
      ADD_FAILURE() << path << " was read";
    } catch (const std::system_error& error) {
      EXPECT_EQ(std::string(error.what()), text);
    }
  }
}
// An inode number stays with a file through renames, which lets a test tell a file that was moved
// into place from one whose content was copied. Uses EXPECT because ASSERT needs a function
// returning void.
ino_t inodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// With idle work deferred, a write without a disk flush takes the file the
// thread made ahead of time, and leaves removing the old file for idle work.
TEST(AbsolutePathFor, JoinsTheWorkingDirectoryAndRefusesWhatNeedsTheLinks) {
  const std::string cwd = std::filesystem::current_path().string();
  // In the root directory cwd already is "/", and adding "/scripts" to it would give a double
  // slash.
  const std::string base = cwd == "/" ? "" : cwd;
  struct Case {
    std::string path;
    std::optional<std::string> absolute;
  };
  // Single dots and repeated slashes can be dropped from the text alone. A ".." cannot: after a
  // symbolic link it leads to the parent of the link's target, so such paths give nullopt instead
  // of a guess. An empty path and one ending in a slash are refused too.
  const std::vector<Case> cases = {
      {"/srv/run/scripts/hook.lua", "/srv/run/scripts/hook.lua"},
      {"//srv/./run//hook.lua", "/srv/run/hook.lua"},
      {"scripts/intercept.lua", base + "/scripts/intercept.lua"},
      {"./scripts//./intercept.lua", base + "/scripts/intercept.lua"},
      {"hook.lua", base + "/hook.lua"},
      {"", std::nullopt},
      {"scripts/", std::nullopt},
      {"/srv/run/", std::nullopt},
      {"../hook.lua", std::nullopt},
      {"scripts/../hook.lua", std::nullopt},
      {"/srv/..", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(absolutePathFor(c.path), c.absolute) << c.path;
}

TEST(AbsolutePathFor, AWorkingDirectoryRemovedHasNoName) {
  // The working directory belongs to the whole process, so it is remembered here and put back
  // before dir goes, or later tests would start in a removed directory.
  const std::filesystem::path previous = std::filesystem::current_path();
  {
    TempDir dir;
    std::filesystem::create_directories(dir.file("gone"));
    std::filesystem::current_path(dir.file("gone"));
    std::filesystem::remove(dir.file("gone"));
    EXPECT_EQ(absolutePathFor("scripts/hook.lua"), std::nullopt);
    // An absolute path does not need the working directory, so it still gets an answer.
    EXPECT_EQ(absolutePathFor("/srv/hook.lua"), "/srv/hook.lua");
    std::filesystem::current_path(previous);
  }
}

TEST(WriteFileSafely, WithIdleWorkDeferredAWriteTakesTheSpareMadeBefore) {
  TempDir temp;
  ConsoleCapture console;
  // The deferred work is run by hand through runIdleWork(), so the test can look at the directory
  // both before and after it.
  IdleWorkScope scope;
  const std::string target = temp.file("state.txt");
  writeFileSafely(target, temp.path(), "first", FileSync::ByKernel);  // no spare yet: the ordinary way
  EXPECT_EQ(readFileText(target), "first\n");
  EXPECT_TRUE(spareFiles(temp.path()).empty());
  runIdleWork();
  const std::vector<std::string> spares = spareFiles(temp.path());
  ASSERT_EQ(spares.size(), 1u);
  // The inodes of the spare and of the current target are noted before the second write.
  // Afterwards each should be found under the other's name.
  const ino_t spare = inodeOf(temp.file(spares[0]));

  const ino_t first = inodeOf(target);
  writeFileSafely(target, temp.path(), "second", FileSync::ByKernel);
  EXPECT_EQ(readFileText(target), "second\n");
  // The target now is the very file that was the spare, so it was moved into place under its new
  // content.
  EXPECT_EQ(inodeOf(target), spare);
  EXPECT_EQ(readFileText(temp.file(spares[0])), "first\n");  // the old file, left at the spare's name
  runIdleWork();
  // The old file is the next write's spare, and the next writes overwrite
  // it exactly, longer or shorter than what it held.
  EXPECT_EQ(spareFiles(temp.path()), spares);
  EXPECT_EQ(inodeOf(temp.file(spares[0])), first);
  // The lengths go up, down and up again, so a spare that was not cut to the new length would show
  // the rest of an older text. "4" after a longer text is the telling case.
  for (const std::string text : {"a longer third text", "4", "fifth"}) {
    writeFileSafely(target, temp.path(), text, FileSync::ByKernel);
    EXPECT_EQ(readFileText(target), text + "\n");
    runIdleWork();
    EXPECT_EQ(spareFiles(temp.path()).size(), 1u);
  }
  EXPECT_TRUE(temporaryFiles(temp.path()).empty());
  EXPECT_TRUE(console.lines().empty());
  struct stat info {};
  // The target has been through several exchanges by now and must still have the mode of a freshly
  // written file.
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A new file, and a file in another directory (which gets no spare of this one).
  writeFileSafely(temp.file("new.txt"), temp.path(), "new", FileSync::ByKernel);
  EXPECT_EQ(readFileText(temp.file("new.txt")), "new\n");
  std::filesystem::create_directory(temp.file("other"));
  writeFileSafely(temp.file("other/x.txt"), temp.file("other"), "x", FileSync::ByKernel);
  EXPECT_EQ(readFileText(temp.file("other/x.txt")), "x\n");
  // A flushed write never takes a spare.
  runIdleWork();
  // The spare in this directory is still there after a flushed write, next to the renamed target.
  writeFileSafely(temp.file("other/x.txt"), temp.file("other"), "flushed", FileSync::BeforeRename);
  EXPECT_EQ(spareFiles(temp.file("other")).size(), 1u);
}

// An old file with a second name, or made otherwise than the thread makes
// its files, is removed rather than written over as the next spare: the
// other name keeps its text.
TEST(WriteFileSafely, AnOldFileIsKeptAsTheSpareOnlyWhenItIsLikeOneOfOurOwn) {
  struct Case {
    const char* name;
    std::function<void(const std::string& target, const std::string& directory)> change;
  };
  const Case cases[] = {
      {"a second name", [](const std::string& target, const std::string& directory) {
         // A hard link gives the same file two names, so writing over it as a spare would change
         // the text seen under second-name as well.
         ASSERT_EQ(::link(target.c_str(), (directory + "/second-name").c_str()), 0);
       }},
      {"another mode", [](const std::string& target, const std::string&) {
         // Files written here have mode 0600; 0644 marks this one as made or altered by someone
         // else.
         ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
       }},
  };
  for (const Case& c : cases) {
    TempDir temp;
    IdleWorkScope scope;
    const std::string target = temp.file("state.txt");
    // Two writes with idle work between them bring the exchange into play before the change, so
    // the altered file is the one holding "second".
    writeFileSafely(target, temp.path(), "first", FileSync::ByKernel);
    runIdleWork();
    writeFileSafely(target, temp.path(), "second", FileSync::ByKernel);
    runIdleWork();
    c.change(target, temp.path());
    writeFileSafely(target, temp.path(), "third", FileSync::ByKernel);  // the old "second" leaves
    // Still one file at this point, since the exchange only moved the old target; whether it may
    // be kept is decided in the idle work that follows.
    EXPECT_EQ(spareFiles(temp.path()).size(), 1u) << c.name;           // at the spare's name
    runIdleWork();
    const std::vector<std::string> spares = spareFiles(temp.path());
    ASSERT_EQ(spares.size(), 1u) << c.name;
    // Empty content shows a newly made spare. Had the old file been kept, this would read
    // "second\n".
    EXPECT_EQ(readFileText(temp.file(spares[0])), "") << c.name;  // a new one, not the old file
    writeFileSafely(target, temp.path(), "fourth", FileSync::ByKernel);
    EXPECT_EQ(readFileText(target), "fourth\n") << c.name;
    // Exists in the hard link case alone; its text must have survived two further writes.
    if (std::filesystem::exists(temp.file("second-name"))) {
      EXPECT_EQ(readFileText(temp.file("second-name")), "second\n") << c.name;
    }
  }
}

TEST(WriteFileSafely, ASpareThatCannotServeLeavesTheOrdinaryWay) {
  TempDir temp;
  ConsoleCapture console;
  IdleWorkScope scope;
  writeFileSafely(temp.file("state.txt"), temp.path(), "first", FileSync::ByKernel);
  runIdleWork();
  // Another process's start removed the spare.
  EXPECT_EQ(removeLeftoverTemporaryFiles(temp.path()), 1u);
  writeFileSafely(temp.file("state.txt"), temp.path(), "second", FileSync::ByKernel);
  // The thread still counts on a spare that is gone, and the write has to succeed without it.
  EXPECT_EQ(readFileText(temp.file("state.txt")), "second\n");
  // A directory in the target's place stays a directory, and the spare goes.
  runIdleWork();
  std::filesystem::create_directories(temp.file("dir.txt/inside"));
  EXPECT_THROW(writeFileSafely(temp.file("dir.txt"), temp.path(), "abc", FileSync::ByKernel), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(temp.file("dir.txt/inside")));
  runIdleWork();
  // One spare exists again after the failed write, so the failure does not stop later writes from
  // being served.
  EXPECT_EQ(spareFiles(temp.path()).size(), 1u);
  EXPECT_TRUE(temporaryFiles(temp.path()).empty());
}

TEST(WriteFileSafely, AThreadsSpareIsRemovedWhenTheThreadEnds) {
  TempDir temp;
  std::thread([&] {
    IdleWorkScope scope;
    writeFileSafely(temp.file("state.txt"), temp.path(), "first", FileSync::ByKernel);
  }).join();
  // join() returns after the thread's own cleanup has finished, so the directory is looked at in
  // its final state.
  EXPECT_TRUE(spareFiles(temp.path()).empty());
  EXPECT_EQ(readFileText(temp.file("state.txt")), "first\n");
}


// After a kill between creating and renaming a temporary file, only the
// system's own leftovers are removed: exact name shape, regular files only.
TEST(LeftoverTemporaryFiles, OnlyTheSystemsOwnAreRemoved) {
  // The accepted shape is a known prefix, exactly six letters or digits, then ".tmp". Hence AbC12
  // (five), AbC1234 (seven) and -bc123 (a hyphen) all stay.
  TempDir directory;
  const std::vector<std::string> ours = {"temp-fileAbC123.tmp", "temp-file000000.tmp", "temp-filezzzzzz.tmp",
                                         "spare-fileAbC123.tmp"};
  const std::vector<std::string> others = {"temp-fileAbC12.tmp", "temp-fileAbC1234.tmp", "temp-file-bc123.tmp",
                                           "temp-fileAbC123.tmp.bak", "char-Bob.state", "xtemp-fileAbC123.tmp",
                                           "spare-fileAbC12.tmp", "spare-temp-fileAbC123.tmp"};
  for (const auto& name : ours) testing::writeFileText(directory.file(name), "half a state file");
  for (const auto& name : others) testing::writeFileText(directory.file(name), "keep");
  std::filesystem::create_directory(directory.file("temp-fileDIRDIR.tmp"));
  // This name and the directory's fit the pattern, so it is the file type that spares them. The
  // link points to a regular file, which means the type must be read from the link itself, not
  // from what it leads to.
  std::filesystem::create_symlink(directory.file("char-Bob.state"), directory.file("temp-fileLINKED.tmp"));
  EXPECT_EQ(removeLeftoverTemporaryFiles(directory.path()), ours.size());
  for (const auto& name : ours) EXPECT_FALSE(std::filesystem::exists(directory.file(name))) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(directory.file(name))) << name;
  EXPECT_TRUE(std::filesystem::is_directory(directory.file("temp-fileDIRDIR.tmp")));
  EXPECT_TRUE(std::filesystem::is_symlink(directory.file("temp-fileLINKED.tmp")));
  // A missing directory counts as nothing to remove, not as an error.
  EXPECT_EQ(removeLeftoverTemporaryFiles(directory.file("missing")), 0u);
}

// Without this setting, a write to a socket closed by the peer would end the process. The
// disposition is process-wide and still in force after the callback has returned.
TEST(WithSocketStartup, IgnoresSigpipeAndReturnsTheResult) {
  EXPECT_EQ(withSocketStartup([] { return 42; }), 42);
  struct sigaction current {};
  // A null new action makes sigaction report the current setting without changing it.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(OpenBrowser, AddressAndLaunch) {
  EXPECT_EQ(browserAddress(18481), "http://localhost:18481/");
  EXPECT_EQ(platformName, "windows");
  TempDir temp;
  std::string script = temp.file("fake-browser");
  // The script stores its first argument under a temporary name and then renames it, so the .out
  // file is complete from the moment it appears and the wait below needs to test only for its
  // existence.
  testing::writeFileText(script, "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.out.tmp\" && mv \"$0.out.tmp\" \"$0.out\"\n");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  try {
    openBrowserWith(script, 1234);
  } catch (const std::system_error& error) {
    // A temporary directory mounted without execute permission says nothing about the launch code,
    // so the test is skipped; other errors still fail it.
    if (error.code().value() == EACCES) GTEST_SKIP() << "temporary directory does not allow running programs";
    throw;
  }
  std::string output = script + ".out";
  // The output may appear after openBrowserWith has returned, so it is polled every 10 ms for up
  // to ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(output) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(output));
  EXPECT_EQ(readFileText(output), "http://localhost:1234/");
}

// The server must keep running on a machine without a browser, so a program that cannot be found
// is passed over without an exception.
TEST(OpenBrowser, MissingProgramIsNotAnError) {
  EXPECT_NO_THROW(openBrowserWith("tamblor-no-such-browser-program", 1));
}

}  // namespace
}  // namespace tamblor
