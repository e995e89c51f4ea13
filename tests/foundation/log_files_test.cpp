// Appending to the log files: a torn last line is ended before the next
// record, the lines of a batch keep their order per file, a file replaced
// behind the writer is opened again by name, a cut write costs only the
// lines it cut, and the lines an answer waits for are written by the caller.
#include "foundation/log_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/change_watch.h"
#include "foundation/logging.h"
#include "foundation/reusable_threads.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::readFileText;
using testing::TempDir;
using testing::writeFileText;
using namespace std::chrono_literals;

LogAction lineFor(const std::string& path, const std::string& line, std::string_view prefix = {}) {
  return LogAction(LogLineAppend{path, "", "", line, prefix});
}

TEST(LogFiles, ATornLastLineIsEndedBeforeTheNextRecord) {
  // Each way a line reaches a file, on a file whose last record was cut.
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> writers = {
      {"batch", [](const std::string& path) { LogFileWriter().writeBatch({lineFor(path, "next")}); }},
      {"alone", [](const std::string& path) { lineFor(path, "next")(); }},
      {"appendLineToFile", [](const std::string& path) { appendLineToFile(path, "next"); }},
  };
  for (const auto& [name, write] : writers) {
    TempDir temp;
    const std::string path = temp.file("debug-log.txt");
    writeFileText(path, "whole\n[2024-01-02 03:04:05 UTC ] cut in the mid");
    write(path);
    EXPECT_EQ(readFileText(path), "whole\n[2024-01-02 03:04:05 UTC ] cut in the mid\nnext\n") << name;
    write(path);  // a file that ends well gets nothing extra
    EXPECT_EQ(readFileText(path), "whole\n[2024-01-02 03:04:05 UTC ] cut in the mid\nnext\nnext\n") << name;
    std::filesystem::remove(path);
    write(path);  // a new file starts with its record
    EXPECT_EQ(readFileText(path), "next\n") << name;
  }
}

TEST(LogFiles, ABatchKeepsTheOrderOfEachFileAndRunsActionsInPlace) {
  TempDir temp;
  ConsoleCapture console;
  const std::string a = temp.file("a.txt");
  const std::string b = temp.file("b.txt");
  std::string seenByAction;
  LogFileWriter writer;
  writer.writeBatch({lineFor(a, "a1"), lineFor(b, "b1"), lineFor(a, "a2"),
                     LogAction([&] { seenByAction = readFileText(a); }), lineFor(b, "b2"), lineFor(a, "a3")});
  EXPECT_EQ(seenByAction, "a1\na2\n");  // the lines before an action are written before it runs
  EXPECT_EQ(readFileText(a), "a1\na2\na3\n");
  EXPECT_EQ(readFileText(b), "b1\nb2\n");
  EXPECT_TRUE(console.lines().empty());
}

TEST(LogFiles, AFileReplacedOrRemovedBehindTheWriterIsOpenedByItsName) {
  TempDir temp;
  const std::string path = temp.file("lua-log.txt");
  LogFileWriter writer;  // keeps the file open between batches
  writer.writeBatch({lineFor(path, "first")});
  std::filesystem::rename(path, temp.file("archived.txt"));
  writer.writeBatch({lineFor(path, "second")});
  std::filesystem::remove(path);
  writer.writeBatch({lineFor(path, "third")});
  EXPECT_EQ(readFileText(temp.file("archived.txt")), "first\n");
  EXPECT_EQ(readFileText(path), "third\n");
}

// A writer whose change watch is its own: what it vouches for depends on
// this test's looks only.
class WatchedLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp.file("logs"));
    writeFileText(temp.file("logs/probe"), "");
    ChangeWatch probe;
    if (probe.beforeLook(temp.file("logs/probe"), ChangeWatch::Watched::Name) == ChangeWatch::kUnwatched)
      GTEST_SKIP() << "the test directory cannot be watched here";
  }
  void write(const std::string& line) { writer.writeBatch({lineFor(path, line)}); }
  // The looks at names the next write makes.
  std::uint64_t looksToWrite(const std::string& line) {
    const std::uint64_t before = writer.namesLookedAt();
    write(line);
    return writer.namesLookedAt() - before;
  }

  TempDir temp;
  std::string path = temp.file("logs/debug-log.txt");
  ChangeWatch watch;
  LogFileWriter writer{watch};
};

// Every way the name can come to name another file between two batches:
// the next batch goes to the file by the name, and so does the one after
// the next such change.
TEST_F(WatchedLogFiles, AFileWhoseNameNamesAnotherOneNowIsOpenedByTheName) {
  struct Change {
    const char* name;
    std::function<void()> apply;
    // The file the second line goes to and what it holds then.
    std::string target, targetText;
    // Where the first line is then.
    std::string first;
  };
  const std::string archived = temp.file("logs/archived.txt");
  const std::string other = temp.file("logs/other.txt");
  const std::vector<Change> changes = {
      {"renamed away", [&] { std::filesystem::rename(path, archived); }, path, "second\n", archived},
      {"removed", [&] { std::filesystem::remove(path); }, path, "second\n", ""},
      {"replaced by another file",
       [&] {
         writeFileText(other, "other\n");
         std::filesystem::rename(other, path);
       },
       path, "other\nsecond\n", ""},
      {"replaced by a symlink",
       [&] {
         writeFileText(other, "other\n");
         std::filesystem::rename(path, archived);
         std::filesystem::create_symlink(other, path);
       },
       other, "other\nsecond\n", archived},
      {"its directory renamed",
       [&] {
         std::filesystem::rename(temp.file("logs"), temp.file("logs-old"));
         std::filesystem::create_directories(temp.file("logs"));
       },
       path, "second\n", temp.file("logs-old/debug-log.txt")},
      {"its directory removed and made again",
       [&] {
         std::filesystem::remove_all(temp.file("logs"));
         std::filesystem::create_directories(temp.file("logs"));
       },
       path, "second\n", ""},
  };
  for (const Change& change : changes) {
    std::filesystem::remove_all(temp.file("logs"));
    std::filesystem::remove_all(temp.file("logs-old"));
    std::filesystem::create_directories(temp.file("logs"));
    write("first");
    change.apply();
    write("second");
    EXPECT_EQ(readFileText(change.target), change.targetText) << change.name;
    if (!change.first.empty()) {
      EXPECT_EQ(readFileText(change.first), "first\n") << change.name;
    }
    std::filesystem::remove(path);
    write("third");
    EXPECT_EQ(readFileText(path), "third\n") << change.name;
  }
}

// The writer's own appends, another writer's appends to the same file and a
// file beside it watched for its content and rewritten: none of these is a
// reason to look at the log files' names again.
TEST_F(WatchedLogFiles, AppendsAloneNeverMakeTheWriterLookAgain) {
  const std::string lua = temp.file("logs/lua-log.txt");
  const std::string state = temp.file("logs/neighbour.state");
  writeFileText(state, "{}\n");
  ChangeWatch::Moment stateSeen = watch.beforeLook(state);
  writer.writeBatch({lineFor(path, "opened"), lineFor(lua, "opened")});
  const std::uint64_t looks = writer.namesLookedAt();
  for (int i = 0; i < 20; ++i) {
    writer.writeBatch({lineFor(path, "debug"), lineFor(lua, "lua"), lineFor(path, "debug")});
    appendLineToFile(lua, "someone else's");
    writeFileText(state, "{" + std::to_string(i) + "}\n");
    watch.catchUp();
    EXPECT_FALSE(watch.unchangedSince(state, stateSeen));  // its content still counts
    stateSeen = watch.beforeLook(state);
  }
  EXPECT_EQ(writer.namesLookedAt(), looks);
  EXPECT_EQ(looksToWrite("last"), 0u);
}

// After the watch lost reports (its queue overflowed), the writer looks
// once, finds its file and trusts the watch again.
TEST_F(WatchedLogFiles, AWatchResetMakesTheWriterLookAgain) {
  write("first");
  ASSERT_EQ(looksToWrite("second"), 0u);
  // Content looks beside the log make writes there reported; so many of
  // them overflow the queue.
  const std::string a = temp.file("logs/a.state"), b = temp.file("logs/b.state");
  writeFileText(a, "");
  writeFileText(b, "");
  ASSERT_NE(watch.beforeLook(a), ChangeWatch::kUnwatched);
  ASSERT_NE(watch.beforeLook(b), ChangeWatch::kUnwatched);
  const int first = ::open(a.c_str(), O_WRONLY), second = ::open(b.c_str(), O_WRONLY);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  for (int i = 0; i < 40000; ++i) ASSERT_EQ(::write(i % 2 ? first : second, "x", 1), 1);
  ::close(first);
  ::close(second);
  const std::uint64_t resets = watch.resets();
  EXPECT_EQ(looksToWrite("third"), 1u);
  EXPECT_GT(watch.resets(), resets);
  EXPECT_EQ(looksToWrite("fourth"), 0u);
  EXPECT_EQ(readFileText(path), "first\nsecond\nthird\nfourth\n");
}

// A name the watch cannot vouch for (a link to the file, a second name of
// it) is looked at before every batch, as without the watch.
TEST_F(WatchedLogFiles, ANameThatIsNotTheFilesOwnIsLookedAtEveryTime) {
  const std::string real = temp.file("logs/real.txt");
  const std::vector<std::pair<const char*, std::function<void()>>> names = {
      {"a symlink", [&] { std::filesystem::create_symlink(real, path); }},
      {"a second name", [&] { ASSERT_EQ(::link(real.c_str(), path.c_str()), 0); }},
  };
  for (const auto& [name, make] : names) {
    std::filesystem::remove(path);
    writeFileText(real, "");
    make();
    write("opened");
    EXPECT_EQ(looksToWrite("one"), 1u) << name;
    EXPECT_EQ(looksToWrite("two"), 1u) << name;
    EXPECT_EQ(readFileText(real), "opened\none\ntwo\n") << name;
    std::filesystem::remove(path);  // the next case's file is a new one
    std::filesystem::remove(real);
  }
}

// A path relative to the working directory is watched in its absolute form.
TEST_F(WatchedLogFiles, ARelativePathIsWatchedToo) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.file("logs"));
  const std::string relative = "timing-log.txt";
  writer.writeBatch({lineFor(relative, "first")});
  const std::uint64_t looks = writer.namesLookedAt();
  writer.writeBatch({lineFor(relative, "second")});
  const std::uint64_t afterAppend = writer.namesLookedAt();
  std::filesystem::rename(relative, "timing-archived.txt");
  writer.writeBatch({lineFor(relative, "third")});
  std::filesystem::current_path(previous);
  EXPECT_EQ(afterAppend, looks);
  EXPECT_EQ(readFileText(temp.file("logs/timing-archived.txt")), "first\nsecond\n");
  EXPECT_EQ(readFileText(temp.file("logs/timing-log.txt")), "third\n");
}

// The working directory renamed with the file in it: the relative name
// still names the open file, but its absolute form no longer does, so the
// watch cannot vouch for it.
TEST_F(WatchedLogFiles, ARelativePathInAWorkingDirectoryMovedAwayIsLookedAt) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.file("logs"));
  const std::string relative = "timing-log.txt";
  writer.writeBatch({lineFor(relative, "first")});
  std::filesystem::rename(temp.file("logs"), temp.file("moved"));
  std::filesystem::create_directories(temp.file("logs"));
  writer.writeBatch({lineFor(relative, "second")});  // looks, finds its file
  std::filesystem::remove(relative);                // in the moved directory
  writer.writeBatch({lineFor(relative, "third")});
  std::filesystem::current_path(previous);
  EXPECT_EQ(readFileText(temp.file("moved/timing-log.txt")), "third\n");
  EXPECT_FALSE(std::filesystem::exists(temp.file("logs/timing-log.txt")));
}

TEST(LogFiles, FailuresAreReportedPerLostLineWithTheirPrefix) {
  TempDir temp;
  ConsoleCapture console;
  std::filesystem::create_directories(temp.file("timing-log.txt"));  // cannot be opened as a file
  LogFileWriter writer;
  writer.writeBatch({lineFor(temp.file("timing-log.txt"), "t1"), lineFor(temp.file("timing-log.txt"), "t2"),
                     lineFor(temp.file("timing-log.txt"), "d", "log_debug_msg error:"),
                     lineFor(temp.file("debug-log.txt"), "written")});
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 3u) << console.text();
  EXPECT_EQ(lines[0].rfind("writelog error: " + temp.file("timing-log.txt") + ": open", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("writelog error: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("log_debug_msg error:" + temp.file("timing-log.txt"), 0), 0u) << lines[2];
  EXPECT_EQ(readFileText(temp.file("debug-log.txt")), "written\n");
}

TEST(LogFiles, AWriteCutShortByAFullDiskCostsOnlyTheLinesItCut) {
  // A file size limit cuts the write the way a full disk does: the kernel
  // writes what fits, then refuses the rest.
  TempDir temp;
  ConsoleCapture console;
  const std::string path = temp.file("debug-log.txt");
  writeFileText(path, "before\n");
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
  rlimit small = original;
  small.rlim_cur = 7 + 10 + 6;  // "before\n", one whole line, then six bytes of the next
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  LogFileWriter writer;
  writer.writeBatch({lineFor(path, "123456789"), lineFor(path, "abcdefghij"), lineFor(path, "lost too")});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);  // space is back
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(console.lines().size(), 2u) << console.text();  // the cut line and the one after it
  writer.writeBatch({lineFor(path, "after")});
  EXPECT_EQ(readFileText(path), "before\n123456789\nabcdef\nafter\n");
}

TEST(LogFiles, AnAnswerWaitsOnlyForItsOwnKindOfLines) {
  TempDir temp;
  const std::string text = temp.file("debug-log.txt");
  const std::string detailed = temp.file("Bob-7-detailed.txt");
  auto channel = std::make_shared<LogChannel>();
  RefType ref = RefType::logOnly(channel);
  queueLogLine(ref, LogLineAppend{text, "", "", "debug 1", ""});
  queueLogLine(ref, LogLineAppend{detailed, "", "", "page load 1", "", false});
  queueLogLine(ref, LogLineAppend{text, "", "", "debug 2", ""});
  // No writer thread runs: the caller writes what an answer waits for.
  waitForLogWrites(channel, std::chrono::seconds(2));
  EXPECT_EQ(readFileText(text), "debug 1\ndebug 2\n");
  EXPECT_FALSE(std::filesystem::exists(detailed));
  queueLogLine(ref, LogLineAppend{detailed, "", "", "page load 2", "", false});
  drainLogQueue(*channel);  // what the writer thread does with the rest
  EXPECT_EQ(readFileText(detailed), "page load 1\npage load 2\n");
}

TEST(LogFiles, TheFilesOfABatchAreWrittenSideBySideWhenAHelperWatches) {
  // The batch's first file is a pipe that takes its lines only once read;
  // while the caller's write waits on it, the helper writes the other file.
  TempDir temp;
  ConsoleCapture console;
  const std::string pipe = temp.file("slow-log.txt"), other = temp.file("debug-log.txt");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ReusableThreads helpers(10s, 30s);
  {
    std::promise<void> ran;
    helpers.run([&] { ran.set_value(); });
    ran.get_future().wait();
  }
  for (int i = 0; i < 500 && helpers.idleThreads() != 1; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(helpers.idleThreads(), 1u);  // free, and watching for 30 s

  const std::string big(100 * 1024, 'x');  // more than the pipe holds
  LogFileWriter writer(ChangeWatch::shared(), &helpers);
  std::thread batch([&] { writer.writeBatch({lineFor(pipe, big), lineFor(other, "one"), lineFor(other, "two")}); });
  bool otherFirst = false;
  for (int i = 0; i < 2500 && !otherFirst; ++i) {
    otherFirst = std::filesystem::exists(other) && readFileText(other) == "one\ntwo\n";
    if (!otherFirst) std::this_thread::sleep_for(2ms);
  }
  // Now let the pipe's write through.
  const int reader = ::open(pipe.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  std::string piped;
  char buffer[65536];
  while (piped.size() < big.size() + 1) {
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    if (got <= 0) break;
    piped.append(buffer, static_cast<std::size_t>(got));
  }
  batch.join();
  ::close(reader);
  EXPECT_TRUE(otherFirst) << "the second file waited for the first one's write";
  EXPECT_EQ(piped, big + "\n");
  EXPECT_EQ(readFileText(other), "one\ntwo\n");
  EXPECT_TRUE(console.lines().empty()) << console.text();
}

}  // namespace
}  // namespace tamblor
