#include "foundation/change_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

class ChangeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("sub"));
    writeFileText(file, "first\n");
    writeFileText(neighbour, "next door\n");
    seen = watch.beforeLook(file);
    // Watching needs a local file system under the test directory.
    if (seen == ChangeWatch::kUnwatched) GTEST_SKIP() << "the test directory cannot be watched here";
  }
  bool unchanged() {
    watch.catchUp();
    return watch.unchangedSince(file, seen);
  }

  TempDir dir;
  std::string file = dir.file("sub/watched.state");
  std::string neighbour = dir.file("sub/neighbour.state");
  ChangeWatch watch;
  ChangeWatch::Moment seen = ChangeWatch::kUnwatched;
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

}  // namespace
}  // namespace tamblor
