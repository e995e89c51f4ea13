#include "foundation/change_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/platform.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::TempDir;
using testing::writeFileText;

// A file and a neighbour in a directory of their own; the file is looked at
// once, for the given kind of look, before each test (`seen`).
class WatchedFileTest : public ::testing::Test {
 protected:
  WatchedFileTest(const std::string& directory, const std::string& fileName, const std::string& neighbourName,
                  ChangeWatch::Watched what)
      : directory_(directory),
        what_(what),
        file(dir.file(directory + "/" + fileName)),
        neighbour(dir.file(directory + "/" + neighbourName)) {}
  void SetUp() override {
    std::filesystem::create_directories(dir.file(directory_));
    writeFileText(file, "first\n");
    writeFileText(neighbour, "next door\n");
    seen = watch.beforeLook(file, what_);
    // Watching needs a local file system under the test directory.
    if (seen == ChangeWatch::kUnwatched) GTEST_SKIP() << "the test directory cannot be watched here";
  }
  bool unchangedSince(const std::string& path, ChangeWatch::Moment since) {
    watch.catchUp();
    return watch.unchangedSince(path, since);
  }

 private:
  const std::string directory_;
  const ChangeWatch::Watched what_;

 protected:
  TempDir dir;
  const std::string file;
  const std::string neighbour;
  ChangeWatch watch;
  ChangeWatch::Moment seen = ChangeWatch::kUnwatched;
};

class ChangeWatchTest : public WatchedFileTest {
 protected:
  ChangeWatchTest() : WatchedFileTest("sub", "watched.state", "neighbour.state", ChangeWatch::Watched::Content) {}
  bool unchanged() { return unchangedSince(file, seen); }
};

TEST_F(ChangeWatchTest, VouchesForAFileNothingTouched) {
  EXPECT_TRUE(unchanged());
  EXPECT_TRUE(unchanged());  // asking again changes nothing
  // Reading it, and changing other files beside it, is no change of it.
  (void)testing::readFileText(file);
  writeFileText(neighbour, "moved in\n");
  std::filesystem::remove(neighbour);
  writeFileText(dir.file("elsewhere"), "x");
  EXPECT_TRUE(unchanged());
}

// Every way of changing what the path gives is reported, however small.
TEST_F(ChangeWatchTest, EveryChangeOfTheFileOrItsNameIsSeen) {
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"rewritten, same size", [&] { writeFileText(file, "fresh\n"); }},
      {"appended to",
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ::close(fd);
       }},
      {"truncated", [&] { ASSERT_EQ(::truncate(file.c_str(), 0), 0); }},
      {"times set back", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0); }},
      {"mode changed", [&] { ASSERT_EQ(::chmod(file.c_str(), 0644), 0); }},
      {"replaced by a rename", [&] { std::filesystem::rename(neighbour, file); }},
      {"removed", [&] { std::filesystem::remove(file); }},
      {"moved away", [&] { std::filesystem::rename(file, dir.file("sub/away")); }},
  };
  for (const Change& change : changes) {
    writeFileText(file, "first\n");
    writeFileText(neighbour, "next door\n");
    seen = watch.beforeLook(file);
    ASSERT_NE(seen, ChangeWatch::kUnwatched) << change.name;
    ASSERT_TRUE(unchanged()) << change.name;
    change.apply();
    EXPECT_FALSE(unchanged()) << change.name;
    // A new look makes it known again.
    seen = watch.beforeLook(file);
    EXPECT_TRUE(unchanged()) << change.name;
  }
}

TEST_F(ChangeWatchTest, AMissingFileStaysKnownMissingUntilOneAppears) {
  const std::string missing = dir.file("sub/missing.state");
  const ChangeWatch::Moment looked = watch.beforeLook(missing);
  watch.catchUp();
  EXPECT_TRUE(watch.unchangedSince(missing, looked));
  ASSERT_EQ(::link(neighbour.c_str(), missing.c_str()), 0);  // a second name appearing counts too
  watch.catchUp();
  EXPECT_FALSE(watch.unchangedSince(missing, looked));
}

// A directory on the way that is renamed, removed or replaced makes the path
// name something else: nothing under it is vouched for until looked at again.
TEST_F(ChangeWatchTest, AChangedDirectoryOnTheWayResetsTheWatch) {
  const std::uint64_t before = watch.resets();
  std::filesystem::rename(dir.file("sub"), dir.file("old-sub"));
  std::filesystem::create_directories(dir.file("sub"));
  writeFileText(file, "first\n");
  EXPECT_FALSE(unchanged());
  EXPECT_GT(watch.resets(), before);
  seen = watch.beforeLook(file);
  ASSERT_NE(seen, ChangeWatch::kUnwatched);
  EXPECT_TRUE(unchanged());
}

// A change beside the watched path that is no directory on the way (a
// sibling of the directory) leaves the watch as it is.
TEST_F(ChangeWatchTest, ASiblingOfADirectoryOnTheWayIsNoChange) {
  const std::uint64_t before = watch.resets();
  std::filesystem::create_directories(dir.file("other"));
  std::filesystem::rename(dir.file("other"), dir.file("renamed-other"));
  EXPECT_TRUE(unchanged());
  EXPECT_EQ(watch.resets(), before);
}

// Reports are taken in only when asked: a batch answers as of its start.
TEST_F(ChangeWatchTest, ABatchAnswersAsOfItsStart) {
  {
    ChangeWatchBatch batch(watch);
    writeFileText(file, "changed\n");
    ChangeWatchBatch::catchUp(watch);
    EXPECT_TRUE(watch.unchangedSince(file, seen));
  }
  ChangeWatchBatch::catchUp(watch);
  EXPECT_FALSE(watch.unchangedSince(file, seen));
}

// When the kernel drops reports (its queue overflowed), nothing is vouched for.
TEST_F(ChangeWatchTest, LostReportsVouchForNothing) {
  const std::uint64_t before = watch.resets();
  // Alternating between two files keeps the kernel from merging the reports.
  const int first = ::open(neighbour.c_str(), O_WRONLY);
  const std::string second = dir.file("sub/second");
  writeFileText(second, "");
  const int other = ::open(second.c_str(), O_WRONLY);
  ASSERT_GE(first, 0);
  ASSERT_GE(other, 0);
  for (int i = 0; i < 40000; ++i) ASSERT_EQ(::write(i % 2 ? first : other, "x", 1), 1);
  ::close(first);
  ::close(other);
  EXPECT_FALSE(unchanged());
  EXPECT_GT(watch.resets(), before);
}

// Looks for a name only (log files the process appends to), in a directory
// of their own unless a test looks at a file there for its content too.
class ChangeWatchNameTest : public WatchedFileTest {
 protected:
  using Watched = ChangeWatch::Watched;
  ChangeWatchNameTest() : WatchedFileTest("logs", "debug-log.txt", "other.txt", Watched::Name) {}
  bool unchanged(const std::string& path, ChangeWatch::Moment since) { return unchangedSince(path, since); }
  static void append(const std::string& path, const char* text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    ::close(fd);
  }

  const std::string& log = file;
  const std::string& other = neighbour;
};

// What the name names changes only with the directory's entries; the
// file's content, times and mode do not count.
TEST_F(ChangeWatchNameTest, OnlyAChangeOfWhatTheNameNamesCounts) {
  struct Change {
    const char* name;
    bool counts;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"appended to", false, [&] { append(log, "x"); }},
      {"rewritten in place", false, [&] { writeFileText(log, "fresh\n"); }},
      {"truncated", false, [&] { ASSERT_EQ(::truncate(log.c_str(), 0), 0); }},
      {"times set", false, [&] { ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), nullptr, 0), 0); }},
      {"mode changed", false, [&] { ASSERT_EQ(::chmod(log.c_str(), 0644), 0); }},
      {"replaced by a rename", true, [&] { std::filesystem::rename(other, log); }},
      {"removed", true, [&] { std::filesystem::remove(log); }},
      {"moved away", true, [&] { std::filesystem::rename(log, dir.file("logs/archived.txt")); }},
      {"replaced by a symlink", true,
       [&] {
         std::filesystem::remove(log);
         std::filesystem::create_symlink(other, log);
       }},
  };
  for (const Change& change : changes) {
    std::filesystem::remove(log);
    writeFileText(log, "first\n");
    writeFileText(other, "other\n");
    seen = watch.beforeLook(log, Watched::Name);
    ASSERT_NE(seen, ChangeWatch::kUnwatched) << change.name;
    change.apply();
    EXPECT_EQ(unchanged(log, seen), !change.counts) << change.name;
  }
}

// A directory only looked at for names is not watched for writes: appends
// there queue no reports, however many (too many would overflow the queue
// and reset the watch).
TEST_F(ChangeWatchNameTest, AppendsToANameOnlyDirectoryQueueNoReports) {
  const std::uint64_t before = watch.resets();
  ASSERT_NE(watch.beforeLook(other, Watched::Name), ChangeWatch::kUnwatched);
  const int first = ::open(log.c_str(), O_WRONLY | O_APPEND);
  const int second = ::open(other.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Alternating between two files keeps the kernel from merging the reports.
  for (int i = 0; i < 40000; ++i) ASSERT_EQ(::write(i % 2 ? first : second, "x", 1), 1);
  ::close(first);
  ::close(second);
  EXPECT_TRUE(unchanged(log, seen));
  EXPECT_EQ(watch.resets(), before);
}

// A file looked at for its content beside one looked at for its name, in
// either order: each is watched for what its look needs.
TEST_F(ChangeWatchNameTest, ContentAndNameLooksShareADirectory) {
  const ChangeWatch::Moment otherSeen = watch.beforeLook(other, Watched::Content);
  ASSERT_NE(otherSeen, ChangeWatch::kUnwatched);
  const std::string later = dir.file("logs/lua-log.txt");
  writeFileText(later, "");
  const ChangeWatch::Moment laterSeen = watch.beforeLook(later, Watched::Name);
  append(log, "x");
  append(later, "x");
  EXPECT_TRUE(unchanged(log, seen));
  EXPECT_TRUE(unchanged(later, laterSeen));
  EXPECT_TRUE(unchanged(other, otherSeen));
  append(other, "x");
  EXPECT_FALSE(unchanged(other, otherSeen));
  EXPECT_TRUE(unchanged(log, seen));
}

// A file once looked at for its content stays watched for it, whatever the
// looks after that are for.
TEST_F(ChangeWatchNameTest, AFileLookedAtBothWaysIsWatchedForItsContent) {
  const ChangeWatch::Moment forContent = watch.beforeLook(log, Watched::Content);
  ASSERT_NE(forContent, ChangeWatch::kUnwatched);
  const ChangeWatch::Moment forName = watch.beforeLook(log, Watched::Name);
  append(log, "x");
  EXPECT_FALSE(unchanged(log, forContent));
  EXPECT_FALSE(unchanged(log, forName));  // conservative: it is one file
}

TEST(ChangeWatchPaths, OnlyPlainAbsolutePathsAreWatched) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
  writeFileText(dir.file("real/f"), "x");
  ChangeWatch watch;
  if (watch.beforeLook(dir.file("real/f")) == ChangeWatch::kUnwatched) GTEST_SKIP() << "not watchable here";
  for (const std::string& path : {std::string("relative/f"), dir.file("link/f"), dir.file("real/../real/f"),
                                  dir.file("real/./f"), dir.file("real//f"), dir.file("real/")}) {
    EXPECT_EQ(watch.beforeLook(path), ChangeWatch::kUnwatched) << path;
  }
}

TEST(LookAtFile, TellsWhetherTheNameIsAPlainFileOfItsOwn) {
  TempDir dir;
  writeFileText(dir.file("plain"), "x");
  writeFileText(dir.file("linked"), "y");
  ASSERT_EQ(::link(dir.file("linked").c_str(), dir.file("second-name").c_str()), 0);
  std::filesystem::create_symlink(dir.file("plain"), dir.file("symlink"));
  std::filesystem::create_directories(dir.file("directory"));

  auto plain = lookAtFile(dir.file("plain"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->singleNamedRegularFile);
  EXPECT_EQ(plain->identity, currentFileIdentity(dir.file("plain")));
  auto symlink = lookAtFile(dir.file("symlink"));
  ASSERT_TRUE(symlink);
  EXPECT_FALSE(symlink->singleNamedRegularFile);
  EXPECT_EQ(symlink->identity, plain->identity);  // the file the link leads to
  for (const char* name : {"linked", "directory"}) {
    auto looked = lookAtFile(dir.file(name));
    ASSERT_TRUE(looked) << name;
    EXPECT_FALSE(looked->singleNamedRegularFile) << name;
  }
  EXPECT_FALSE(lookAtFile(dir.file("missing")));
}

// The look that asks for no times tells the same about each kind of name.
TEST(LookAtName, TellsWhatLookAtFileTells) {
  TempDir dir;
  writeFileText(dir.file("plain"), "x");
  writeFileText(dir.file("linked"), "y");
  ASSERT_EQ(::link(dir.file("linked").c_str(), dir.file("second-name").c_str()), 0);
  std::filesystem::create_symlink(dir.file("plain"), dir.file("symlink"));
  std::filesystem::create_symlink(dir.file("missing"), dir.file("dangling"));
  std::filesystem::create_directories(dir.file("directory"));
  for (const char* name : {"plain", "linked", "symlink", "directory", "dangling", "missing"}) {
    const auto file = lookAtFile(dir.file(name));
    const auto looked = lookAtName(dir.file(name));
    ASSERT_EQ(looked.has_value(), file.has_value()) << name;
    if (!file) continue;
    EXPECT_EQ(looked->device, file->identity.device) << name;
    EXPECT_EQ(looked->inode, file->identity.inode) << name;
    EXPECT_EQ(looked->singleNamedRegularFile, file->singleNamedRegularFile) << name;
  }
  EXPECT_TRUE(lookAtName(dir.file("plain"))->singleNamedRegularFile);
}

}  // namespace
}  // namespace tamblor
