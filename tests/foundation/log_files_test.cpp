// Appending to the log files: a torn last line is ended before the next
// record, the lines of a batch keep their order per file, a file replaced
// behind the writer is opened again by name, a cut write costs only the
// lines it cut, and the lines an answer waits for are written by the caller.
#include "foundation/log_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logging.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::readFileText;
using testing::TempDir;
using testing::writeFileText;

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

}  // namespace
}  // namespace tamblor
