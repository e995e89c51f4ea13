/*
 * Runs the compression of old detailed logs on real files in temporary directories and checks the
 * files left behind, the console lines and the decompressed archives. For each ascension below the
 * current one, a pass writes a temporary archive, compares it with the log, and only after that
 * lets the archive take its final name and the log go. The pause callback that a pass calls
 * between chunks is the tests' way in: they use it to count chunks, change a log midway, detect
 * overlapping passes and kill a child process at a chosen point.
 */
#include "data/log_archive.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/bzip2_stream.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::readFileText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFileText;

using Lines = std::vector<std::string>;

// The fixed seed gives the same bytes on every run. Random bytes hardly compress, so the archive
// stays about as large as the log and spans many chunks.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Lines are numbered from 0, so logText(3) is a true beginning of logText(4), like a log that has
// grown by one line.
std::string logText(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "[(\"time\",\"line " + std::to_string(i) + "\")]\n";
  return text;
}

class LogArchiveTest : public ::testing::Test {
 protected:
  std::string directory() const { return dir_.path() + "/"; }
  std::string path(const std::string& name) const { return directory() + name; }
  void write(const std::string& name, const std::string& content) { writeFileText(path(name), content); }
  std::string read(const std::string& name) const { return readFileText(path(name)); }
  bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }

  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // The pause count runs on over several passes of a test; nothing sets it back.
  void pass(const std::string& character, std::int64_t current) {
    compressOldLogsIn(directory(), character, current, [this] { ++pauses_; });
  }

  // The console lines of one log archived without trouble.
  Lines archivedLines(const std::string& name) const {
    return {"compressing " + path(name), "compressed " + path(name), "compression ok, removing file " + path(name)};
  }

  TempDir dir_;
  ConsoleCapture console_;
  int pauses_ = 0;
};

TEST_F(LogArchiveTest, CurrentAscensionOneOrLessDoesNothing) {
  {
    ScopedEnv base("TAMBLOR_DIRECTORY", dir_.file("base") + "/");
    compressOldLogs("Bob", 1);
    compressOldLogsReporting("Bob", 0);
  }
  EXPECT_FALSE(exists("base"));  // not even the log directory was made
  // A log of ascension 1 exists, but nothing lies below a current ascension of 1, 0 or -5, so it
  // must stay as it is.
  write("Bob-1-detailed.txt", "x\n");
  for (std::int64_t current : {1, 0, -5}) pass("Bob", current);
  EXPECT_EQ(names(), Lines{"Bob-1-detailed.txt"});
  EXPECT_TRUE(console_.lines().empty());
}

TEST_F(LogArchiveTest, EarlierAscensionsAreArchivedInOrderAndGapsSkipped) {
  write("Bob-1-detailed.txt", logText(3));
  write("Bob-3-detailed.txt", logText(5));
  write("Bob-4-detailed.txt", logText(2));  // the current ascension
  // Other characters' logs and names the page-load log never writes.
  write("Bobby-1-detailed.txt", "a\n");
  write("Bob-1-2-detailed.txt", "b\n");
  write("Bob-01-detailed.txt", "c\n");
  write("Bob-2-detailed.txt.tmp", "d\n");
  pass("Bob", 4);

  Lines expected = archivedLines("Bob-1-detailed.txt");
  Lines third = archivedLines("Bob-3-detailed.txt");
  expected.insert(expected.end(), third.begin(), third.end());
  // Comparing all lines also shows that the missing ascension 2 is passed over without a message.
  EXPECT_EQ(console_.lines(), expected);
  EXPECT_EQ(names(), (Lines{"Bob-01-detailed.txt", "Bob-1-2-detailed.txt", "Bob-1-detailed.txt.bz2",
                            "Bob-2-detailed.txt.tmp", "Bob-3-detailed.txt.bz2", "Bob-4-detailed.txt",
                            "Bobby-1-detailed.txt"}));
  EXPECT_EQ(bzip2Decompress(read("Bob-1-detailed.txt.bz2")), logText(3));
  EXPECT_EQ(bzip2Decompress(read("Bob-3-detailed.txt.bz2")), logText(5));
  // The archive must be readable and writable by its owner and closed to everybody else. The mask
  // keeps just the ordinary permission bits for the comparison.
  EXPECT_EQ(std::filesystem::status(path("Bob-1-detailed.txt.bz2")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second pass finds nothing left to do.
  console_.clear();
  pass("Bob", 4);
  EXPECT_TRUE(console_.lines().empty());
}

TEST_F(LogArchiveTest, AnExistingArchiveIsReportedAndTheNextAscensionStillHandled) {
  write("Bob-2-detailed.txt", logText(2));
  write("Bob-2-detailed.txt.bz2", "an older archive");
  write("Bob-3-detailed.txt", logText(4));
  pass("Bob", 4);
  // There is no "compressing" line for ascension 2: the archive is noticed before any work starts,
  // and both files keep their content. This error does not end the pass, unlike an exception.
  Lines expected = {"Error: \"" + path("Bob-2-detailed.txt.bz2") + "\" already exists."};
  Lines third = archivedLines("Bob-3-detailed.txt");
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(console_.lines(), expected);
  EXPECT_EQ(read("Bob-2-detailed.txt"), logText(2));
  EXPECT_EQ(read("Bob-2-detailed.txt.bz2"), "an older archive");
  EXPECT_FALSE(exists("Bob-3-detailed.txt"));
}

TEST_F(LogArchiveTest, AnEmptyLogIsArchivedCheckedAndRemoved) {
  write("Bob-1-detailed.txt", "");
  pass("Bob", 2);
  EXPECT_EQ(console_.lines(), archivedLines("Bob-1-detailed.txt"));
  // An empty log is not simply deleted; it passes through all three steps and leaves a valid
  // archive that decompresses to nothing.
  EXPECT_EQ(names(), Lines{"Bob-1-detailed.txt.bz2"});
  EXPECT_EQ(bzip2Decompress(read("Bob-1-detailed.txt.bz2")), "");
}

TEST_F(LogArchiveTest, TheSystemBzip2ToolReadsEveryArchive) {
  if (std::system("bzip2 --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bzip2 tool";
  // The contents cover ordinary text, an empty log, 1500000 random bytes, which exceed the largest
  // bzip2 block of 900000 and so need several, and one very long run of the same byte.
  std::vector<std::string> contents = {logText(200), "", randomBytes(1500000, 7), std::string(2000000, 'z')};
  for (std::size_t i = 0; i < contents.size(); ++i) write("Bob-" + std::to_string(i + 1) + "-detailed.txt", contents[i]);
  // One more than the last log's number, so that log also counts as an earlier ascension.
  pass("Bob", static_cast<std::int64_t>(contents.size()) + 1);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    std::string archive = path("Bob-" + std::to_string(i + 1) + "-detailed.txt.bz2");
    std::string out = dir_.file("out");
    ASSERT_EQ(std::system(("bzip2 -dc '" + archive + "' > '" + out + "'").c_str()), 0) << archive;
    EXPECT_EQ(readFileText(out), contents[i]) << archive;
  }
}

TEST_F(LogArchiveTest, OnePausePerChunkWrittenAndReadBack) {
  write("Bob-1-detailed.txt", randomBytes(200000, 5));
  pass("Bob", 2);
  auto archiveSize = static_cast<int>(std::filesystem::file_size(path("Bob-1-detailed.txt.bz2")));
  // Rounds up to whole chunks. An archive of 200000 bytes would give 13 chunks of 16376 for
  // writing and 7 of 32760 for reading back, so between 20 and 33 pauses would be accepted. The
  // upper limit leaves room for written pieces smaller than a full chunk.
  auto chunks = [archiveSize](int chunk) { return (archiveSize + chunk - 1) / chunk; };
  EXPECT_GE(pauses_, chunks(16376) + chunks(32760));
  EXPECT_LE(pauses_, 2 * chunks(16376) + chunks(32760));
}

TEST_F(LogArchiveTest, ALogThatChangedMeanwhileIsKeptAndArchivedNextTime) {
  write("Bob-1-detailed.txt", logText(3));
  bool appended = false;
  // The log grows at the first pause, after compression has begun. The comparison uses the log as
  // it stands on disk, so it finds the added line missing from the archive and must keep the log,
  // or that line would be lost.
  compressOldLogsIn(directory(), "Bob", 2, [&] {
    // The log writer appends a late line while the archive is written.
    if (!appended) writeFileText(path("Bob-1-detailed.txt"), logText(4));
    appended = true;
  });
  EXPECT_EQ(console_.lines(), (Lines{"compressing " + path("Bob-1-detailed.txt"),
                                     "compressed " + path("Bob-1-detailed.txt"),
                                     "Error: compressed file is different from the original."}));
  // The unsuitable archive is gone too. Left under its final name, it would make the next pass
  // report that it already exists.
  EXPECT_EQ(names(), Lines{"Bob-1-detailed.txt"});
  EXPECT_EQ(read("Bob-1-detailed.txt"), logText(4));

  pass("Bob", 2);
  EXPECT_EQ(names(), Lines{"Bob-1-detailed.txt.bz2"});
  EXPECT_EQ(bzip2Decompress(read("Bob-1-detailed.txt.bz2")), logText(4));
}

TEST_F(LogArchiveTest, AFailureEndsThePassAndIsReported) {
  ScopedEnv base("TAMBLOR_DIRECTORY", directory());
  std::string logs = directory() + "logs/detailed/";
  std::filesystem::create_directories(logs + "Bob-1-detailed.txt");  // cannot be read as a file
  writeFileText(logs + "Bob-2-detailed.txt", logText(2));
  compressOldLogsReporting("Bob", 3);
  Lines lines = console_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "compressing " + logs + "Bob-1-detailed.txt");
  // A search limited to position 0 succeeds only if the line starts with this text. What follows
  // depends on the system, so the test asks just for the file name in it.
  EXPECT_EQ(lines[1].rfind("compressOldLogs error: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("Bob-1-detailed.txt"), std::string::npos) << lines[1];
  // The exception ended the whole pass, so the intact log of ascension 2 was not reached.
  EXPECT_TRUE(std::filesystem::exists(logs + "Bob-2-detailed.txt"));
  EXPECT_FALSE(std::filesystem::exists(logs + "Bob-1-detailed.txt.bz2.tmp"));

  console_.clear();
  // A character name that would lead out of the log directory is refused with a UserError, which
  // this function prints instead of passing on.
  compressOldLogsReporting("../Bob", 3);
  EXPECT_EQ(console_.lines(), Lines{"compressOldLogs error: user error (unsafe file name: \"../Bob\")"});
}

TEST_F(LogArchiveTest, PassesForOneCharacterRunOneAtATime) {
  for (int n = 1; n <= 3; ++n) write("Bob-" + std::to_string(n) + "-detailed.txt", logText(50 * n));
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  // The callback detects overlap: fetch_add returns the earlier value, so anything above 0 means
  // that the other pass is inside its callback too. The short sleep widens the window in which an
  // overlap would be seen.
  auto slowPass = [&] {
    compressOldLogsIn(directory(), "Bob", 4, [&] {
      if (running.fetch_add(1) > 0) ++overlapped;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
    });
  };
  std::thread first(slowPass);
  std::thread second(slowPass);
  first.join();
  second.join();
  EXPECT_EQ(overlapped.load(), 0);
  for (int n = 1; n <= 3; ++n) {
    std::string name = "Bob-" + std::to_string(n) + "-detailed.txt";
    // Whichever pass comes second finds the logs already gone, so each name is announced once and
    // no existing archive is reported as an error.
    EXPECT_EQ(console_.count("compressing " + path(name)), 1u) << name;
    EXPECT_EQ(bzip2Decompress(read(name + ".bz2")), logText(50 * n));
  }
  EXPECT_FALSE(console_.contains("Error"));
  EXPECT_EQ(names().size(), 3u);
}

// Runs a pass in a child process that is killed at its pause number `at`;
// false when the child never got there.
bool killPassAt(const std::string& directory, int at) {
  // The child sends one byte through this pipe when it has reached the wanted pause.
  int ready[2];
  if (::pipe(ready) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(ready[0]);
    // The forked child inherits the parent's console set-up; its own lines are dropped here.
    setConsoleSink([](const std::string&) {});
    int seen = 0;
    compressOldLogsIn(directory, "Bob", 2, [&] {
      if (++seen != at) return;
      char signal = 'k';
      // The child leaves through _exit, which runs neither destructors nor exit handlers of the
      // copied test process.
      if (::write(ready[1], &signal, 1) != 1) ::_exit(2);
      // Up to 30 seconds, longer than the 20 seconds for which the parent waits for the byte.
      for (int i = 0; i < 300; ++i) ::usleep(100000);  // killed long before this ends
      ::_exit(3);
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  // The parent has closed its own writing end, so a child that finishes without reporting causes
  // an end of file. Then poll returns early, read gives 0 and the result is false.
  pollfd entry{ready[0], POLLIN, 0};
  bool reached = ::poll(&entry, 1, 20000) == 1;
  char signal = 0;
  reached = reached && ::read(ready[0], &signal, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  // Waiting for the child's end means that nobody is still writing when the caller looks at the
  // files.
  int status = 0;
  ::waitpid(child, &status, 0);
  return reached;
}

TEST_F(LogArchiveTest, APassKilledAnywhereLeavesTheLogAndNoFalseArchive) {
  std::string content = randomBytes(120000, 9);
  // Counts the pauses of an undisturbed pass over the same content in a separate directory. The
  // loop below then kills a pass at each of these points.
  int total = 0;
  {
    TempDir scratch;
    writeFileText(scratch.file("Bob-1-detailed.txt"), content);
    compressOldLogsIn(scratch.path() + "/", "Bob", 2, [&total] { ++total; });
  }
  ASSERT_GT(total, 4);
  write("Bob-1-detailed.txt", content);
  for (int at = 1; at <= total; ++at) {
    SCOPED_TRACE(at);
    // Each round starts with the temporary file left by the round before, so a leftover must not
    // hinder a pass at any point.
    ASSERT_TRUE(killPassAt(directory(), at));
    EXPECT_EQ(read("Bob-1-detailed.txt"), content);
    // This holds even at the last pause: the final name appears only after the whole archive has
    // been written and compared.
    EXPECT_FALSE(exists("Bob-1-detailed.txt.bz2"));
  }
  // The next pass replaces the leftover temporary file and finishes.
  pass("Bob", 2);
  EXPECT_EQ(names(), Lines{"Bob-1-detailed.txt.bz2"});
  EXPECT_EQ(bzip2Decompress(read("Bob-1-detailed.txt.bz2")), content);
}

}  // namespace
}  // namespace tamblor

namespace tamblor {
namespace {

// Start-up removes what a pass killed in the middle left: the temporary
// archives, and nothing else of the directory.
TEST(LeftoverArchives, OnlyTheTemporaryArchivesAreRemoved) {
  testing::TempDir dir;
  const std::string directory = dir.path() + "/";
  for (const char* name : {"Bob-3-detailed.txt.bz2.tmp", "Al Ice-12-detailed.txt.bz2.tmp"}) {
    testing::writeFileText(directory + name, "half an archive");
  }
  // Names that resemble a temporary archive but lack a part of it: one has no character and
  // number, one has no .bz2, and one is not a detailed log.
  const std::vector<std::string> kept = {"Bob-3-detailed.txt", "Bob-2-detailed.txt.bz2", "-detailed.txt.bz2.tmp",
                                         "Bob-3-detailed.txt.tmp", "notes.bz2.tmp"};
  for (const auto& name : kept) testing::writeFileText(directory + name, "keep");
  EXPECT_EQ(removeLeftoverArchiveFiles(directory), 2u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) left.push_back(entry.path().filename());
  // A directory iterator gives names in no fixed order, so both lists are sorted before the
  // comparison.
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace tamblor
