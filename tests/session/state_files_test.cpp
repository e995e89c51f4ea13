#include "session/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "foundation/idle_work.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::readFileText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFileText;

class StateFiles : public ::testing::Test {
 protected:
  std::string statePath(const std::string& name) const { return dir.path() + "/state/" + name; }
  // Bypasses writeStateFile so that a test can store text the writer would not produce. It creates
  // the directory itself because no reader or writer may have run yet.
  void writeRaw(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir.path() + "/state");
    writeFileText(statePath(name), text);
  }

  TempDir dir;
  // The initializer calls dir.path(), and members are initialized in declaration order, so dir has
  // to stay above this line.
  ScopedEnv env{"TAMBLOR_DIRECTORY", dir.path()};
  ConsoleCapture console;
};

TEST_F(StateFiles, RoundTripsWithTheExactText) {
  struct Case {
    StateMap map;
    std::string text;
  };
  // The text has the form of Haskell's show for a map, with keys in sorted order. Byte 0xE9
  // becomes \233, and the \& after it keeps the following digit 1 from being read as part of the
  // number. In the C++ literal that "1" is appended separately for the same reason, and the NUL
  // case passes a length because the literal would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {{}, "fromList []\n"},
      {{{"day", "3"}, {"ascension number", "12"}}, "fromList [(\"ascension number\",\"12\"),(\"day\",\"3\")]\n"},
      {{{"", ""}}, "fromList [(\"\",\"\")]\n"},
      {{{std::string("q\"b\\n\n\x7f\xe9") + "1", "v"}},
       "fromList [(\"q\\\"b\\\\n\\n\\DEL\\233\\&1\",\"v\")]\n"},
      {{{"tab\there", std::string("nul\0x", 5)}, {"\x01", "\x1b"}},
       "fromList [(\"\\SOH\",\"\\ESC\"),(\"tab\\there\",\"nul\\NULx\")]\n"},
  };
  for (const auto& c : cases) {
    writeStateFile("round.state", c.map);
    std::string text = readFileText(statePath("round.state"));
    EXPECT_EQ(text, c.text);
    // Leaves out the final newline; the other characters must be printable ASCII, 32 to 126,
    // whatever bytes the map holds.
    for (unsigned char ch : text.substr(0, text.size() - 1)) EXPECT_TRUE(ch >= 32 && ch < 127) << text;
    EXPECT_EQ(readStateFile("round.state"), c.map) << c.text;
  }
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(StateFiles, ReaderAcceptsWhiteSpaceAndOneLineEnding) {
  const StateMap expected{{"a", "1"}, {"b", "2"}};
  for (const std::string& text : {
           std::string("fromList [(\"a\",\"1\"),(\"b\",\"2\")]"),
           std::string("fromList [(\"a\",\"1\"),(\"b\",\"2\")]\n"),
           std::string("fromList [(\"a\",\"1\"),(\"b\",\"2\")]\r\n"),
           std::string(" \tfromList\n[ ( \"a\" , \"1\" ) ,\t(\"b\",\"2\") ]\n"),
           std::string("fromList [(\"b\",\"2\"),(\"a\",\"1\")]\n"),
       }) {
    writeRaw("accepted.state", text);
    EXPECT_EQ(readStateFile("accepted.state"), expected) << text;
  }
}

TEST_F(StateFiles, ReaderRefusesAnythingElseAfterTheMap) {
  // Even one blank or a second newline after the bracket is refused. An empty file is an error as
  // well, unlike a missing file, which reads as the empty map.
  for (const std::string& text : {
           std::string("fromList []\n\n"),
           std::string("fromList [] "),
           std::string("fromList [] \n"),
           std::string("fromList []\nfromList []\n"),
           std::string("fromList [(\"a\",\"1\")"),
           std::string("fromList [(\"a\",1)]"),
           std::string("[(\"a\",\"1\")]"),
           std::string(""),
       }) {
    writeRaw("refused.state", text);
    EXPECT_THROW(readStateFile("refused.state"), UserError) << text;
    EXPECT_EQ(readFileText(statePath("refused.state")), text) << "the file is left as it is";
  }
}

TEST_F(StateFiles, RepeatedKeyKeepsItsLastValue) {
  writeRaw("dup.state", "fromList [(\"k\",\"first\"),(\"j\",\"x\"),(\"k\",\"last\")]\n");
  EXPECT_EQ(readStateFile("dup.state"), (StateMap{{"j", "x"}, {"k", "last"}}));
}

TEST_F(StateFiles, MissingFileIsTheEmptyMapWithItsConsoleLine) {
  EXPECT_EQ(readStateFile("session-nothing.state"), StateMap{});
  EXPECT_EQ(console.lines(), std::vector<std::string>{"State file session-nothing.state does not already exist."});
  EXPECT_FALSE(std::filesystem::exists(statePath("session-nothing.state")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/state")) << "reading creates the state directory";
}

TEST_F(StateFiles, DirectoryOfThatNameIsAnError) {
  std::filesystem::create_directories(statePath("char-Dir.state"));
  EXPECT_ANY_THROW(readStateFile("char-Dir.state"));
  // No console line means the directory was not mistaken for a missing file.
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(StateFiles, UnreadableFileIsAnError) {
  // Permission bits do not stop root, so the read below would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  writeRaw("locked.state", "fromList []\n");
  ::chmod(statePath("locked.state").c_str(), 0);
  EXPECT_THROW(readStateFile("locked.state"), std::system_error);
}

TEST_F(StateFiles, NamesThatWouldLeaveTheDirectoryAreRefused) {
  // The last name contains a NUL, which a C file call would take as the end, cutting it to "nul".
  for (const std::string& name : std::vector<std::string>{"../escape.state", "a/b.state", "..", "", "x\\y", std::string("nul\0x", 5)}) {
    EXPECT_THROW(writeStateFile(name, {{"a", "b"}}), UserError) << name;
    EXPECT_THROW(readStateFile(name), UserError) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/escape.state"));
  // Ordinary names keep their exact spelling, blanks and all.
  writeStateFile("char-Sir Hero's $1.state", {});
  EXPECT_TRUE(std::filesystem::exists(statePath("char-Sir Hero's $1.state")));
}

TEST_F(StateFiles, RewritingReplacesTheWholeFile) {
  writeStateFile("x.state", {{"a", "1"}, {"b", "2"}});
  writeStateFile("x.state", {{"c", "3"}});
  EXPECT_EQ(readFileText(statePath("x.state")), "fromList [(\"c\",\"3\")]\n");
  // No temporary file is left behind.
  int files = 0;
  // Counts every entry whatever its name, so a leftover temporary file would make it 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path() + "/state")) ++files;
  EXPECT_EQ(files, 1);
}

TEST(StateFileNames, NumbersArePrintedCanonically) {
  EXPECT_EQ(sessionStateFileName("0123abcd"), "session-0123abcd.state");
  EXPECT_EQ(characterStateFileName("Sir Hero"), "char-Sir Hero.state");
  // The leading zero of "012" is gone after parsing, so one number leads to one file name however
  // it was spelled.
  EXPECT_EQ(ascensionStateFileName("Hero", *BigInt::fromDecimal("012")), "ascension-Hero-12.state");
  EXPECT_EQ(dayStateFileName("Hero", 12, 3), "day-Hero-12-3.state");
  EXPECT_EQ(dayMapFileName("Hero", 1000, 40), "daymap-Hero-1000-40.state");
}

}  // namespace
}  // namespace tamblor

namespace tamblor {
namespace {

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

TEST_F(StateFiles, UnchangedTextIsNotWrittenAgain) {
  // Every write replaces the file through a new temporary file, so a file
  // that keeps its inode was not written.
  StateMap map{{"a", "1"}};
  writeStateFile("same.state", map);
  ino_t written = inodeOf(statePath("same.state"));
  writeStateFile("same.state", map);                     // the map last written
  writeStateFile("same.state", StateMap{{"a", "1"}});  // another map with the same text
  EXPECT_EQ(inodeOf(statePath("same.state")), written);
  EXPECT_EQ(readStateFile("same.state"), map);
  writeStateFile("same.state", readStateFile("same.state"));  // the map last read
  EXPECT_EQ(inodeOf(statePath("same.state")), written);

  map.insert_or_assign("a", "2");
  writeStateFile("same.state", map);
  EXPECT_NE(inodeOf(statePath("same.state")), written);
  EXPECT_EQ(readFileText(statePath("same.state")), "fromList [(\"a\",\"2\")]\n");
}

// A changed map is written as it prints, also when its text is made from the
// text written before it, and when the file read in was laid out otherwise.
TEST_F(StateFiles, AChangedMapIsWrittenExactlyAsItPrints) {
  StateMap large;
  for (int i = 0; i < 2000; ++i) large.insert_or_assign("key " + std::to_string(i), "value " + std::to_string(i));
  writeStateFile("large.state", large);
  for (const char* key : {"key 5", "key 1999", "a new key", "key 0"}) {
    large.insert_or_assign(key, "changed");
    writeStateFile("large.state", large);
    EXPECT_EQ(readFileText(statePath("large.state")), printed(large) + "\n") << key;
  }
  large.erase("key 700");
  writeStateFile("large.state", large);
  EXPECT_EQ(readFileText(statePath("large.state")), printed(large) + "\n");

  // Keys out of order: as long as the print, but not it.
  writeRaw("unordered.state", "fromList [(\"c\",\"3\"),(\"b\",\"2\"),(\"a\",\"1\")]\n");
  StateMap read = readStateFile("unordered.state");
  read.insert_or_assign("b", "4");
  writeStateFile("unordered.state", read);
  EXPECT_EQ(readFileText(statePath("unordered.state")), "fromList [(\"a\",\"1\"),(\"b\",\"4\"),(\"c\",\"3\")]\n");
}

TEST_F(StateFiles, AFileChangedOrRemovedBehindTheProcessIsWrittenAgain) {
  const StateMap map{{"k", "v"}};
  const std::string written = "fromList [(\"k\",\"v\")]\n";
  for (std::string change : {"edit", "remove", "same size"}) {
    writeStateFile("outside.state", map);
    if (change == std::string("remove")) {
      std::filesystem::remove(statePath("outside.state"));
    } else {
      writeRaw("outside.state", change == std::string("edit") ? "fromList [(\"k\",\"other\")]\n"
                                                              : "fromList [(\"k\",\"w\")]\n");
      // What was changed is what a read gives.
      EXPECT_NE(readStateFile("outside.state"), map) << change;
      writeRaw("outside.state", change == std::string("edit") ? "fromList [(\"k\",\"again\")]\n"
                                                              : "fromList [(\"k\",\"x\")]\n");
    }
    writeStateFile("outside.state", map);
    EXPECT_EQ(readFileText(statePath("outside.state")), written) << change;
  }
}

// A write does not look at the state directory first: one that finds it gone
// (removed with every file and the spare made for the next write) makes it
// again, and the file holds the new text.
TEST_F(StateFiles, AWriteAfterTheDirectoryWasRemovedMakesItAgain) {
  for (bool spareReady : {false, true}) {
    SCOPED_TRACE(spareReady ? "with a spare made ahead" : "the ordinary way");
    IdleWorkScope scope;
    const std::string name = spareReady ? "spare.state" : "plain.state";
    writeStateFile(name, StateMap{{"k", "1"}});
    if (spareReady) runIdleWork();  // the spare for the next write is made now
    std::filesystem::remove_all(dir.path() + "/state");
    writeStateFile(name, StateMap{{"k", "2"}});
    EXPECT_EQ(readFileText(statePath(name)), "fromList [(\"k\",\"2\")]\n");
    runIdleWork();
  }
}

// A file read before is taken from memory only while it is still that file:
// a read after any change behind the process gives what the file holds now.
TEST_F(StateFiles, ARepeatedReadSeesEveryChangeBehindTheProcess) {
  struct Change {
    const char* name;
    std::function<void()> apply;
    StateMap expected;
  };
  const std::vector<Change> changes = {
      {"rewritten in place, same size", [this] { writeRaw("r.state", "fromList [(\"k\",\"w\")]\n"); },
       StateMap{{"k", "w"}}},
      {"replaced by another file",
       [this] {
         writeRaw("other.state", "fromList [(\"k\",\"longer\")]\n");
         std::filesystem::rename(statePath("other.state"), statePath("r.state"));
       },
       StateMap{{"k", "longer"}}},
      {"removed", [this] { std::filesystem::remove(statePath("r.state")); }, StateMap{}},
  };
  for (const Change& change : changes) {
    writeRaw("r.state", "fromList [(\"k\",\"v\")]\n");
    EXPECT_EQ(readStateFile("r.state"), (StateMap{{"k", "v"}})) << change.name;
    EXPECT_EQ(readStateFile("r.state"), (StateMap{{"k", "v"}})) << change.name;  // from memory
    change.apply();
    EXPECT_EQ(readStateFile("r.state"), change.expected) << change.name;
  }
}

// A state file that is reached through a link, or has a second name, can be
// changed through the other name without its directory hearing of it: it is
// looked at on every read.
TEST_F(StateFiles, AFileWithAnotherNameIsLookedAtOnEveryRead) {
  std::filesystem::create_directories(dir.path() + "/state");
  const std::string outside = dir.path() + "/outside.state";
  for (bool symbolic : {false, true}) {
    const std::string name = symbolic ? "symlinked.state" : "hardlinked.state";
    writeFileText(outside, "fromList [(\"k\",\"v\")]\n");
    if (symbolic) {
      std::filesystem::create_symlink(outside, statePath(name));
    } else {
      std::filesystem::create_hard_link(outside, statePath(name));
    }
    EXPECT_EQ(readStateFile(name), (StateMap{{"k", "v"}})) << name;
    EXPECT_EQ(readStateFile(name), (StateMap{{"k", "v"}})) << name;
    writeFileText(outside, "fromList [(\"k\",\"w\")]\n");  // in place, through the other name
    EXPECT_EQ(readStateFile(name), (StateMap{{"k", "w"}})) << name;
    std::filesystem::remove(outside);
  }
}

// ---------------------------------------------------------------- writes beside the caller

StateMap counter(int value) { return StateMap{{"n", std::to_string(value)}}; }
std::string counterText(int value) { return "fromList [(\"n\",\"" + std::to_string(value) + "\")]\n"; }

TEST_F(StateFiles, AReaderOnAnyThreadSeesWhatWasHandedOverBeforeItsRead) {
  writeStateFile("seen.state", counter(0));
  StateFileWritesBeside writes;
  for (int i = 1; i <= 20; ++i) {
    writeStateFile("seen.state", counter(i));
    EXPECT_EQ(std::async(std::launch::async, [] { return readStateFile("seen.state"); }).get(), counter(i));
    EXPECT_EQ(readStateFile("seen.state"), counter(i));
  }
  writes.finish();
  EXPECT_EQ(readFileText(statePath("seen.state")), counterText(20));
}

TEST_F(StateFiles, TheLastMapHandedOverIsTheFileEvenWhenItIsTheOneTheFileHeldBefore) {
  // The file holds 0 and the process knows it; a scope hands over 1 and then
  // 0 again, before the writer (asleep, and slow to wake) has started on 1:
  // the 0 must be written.
  writeStateFile("back.state", counter(0));
  const StateMap zero = readStateFile("back.state");
  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // past the writer's watch for more
    StateFileWritesBeside writes;
    writeStateFile("back.state", counter(1));
    writeStateFile("back.state", counter(1));  // what is handed over already
    writeStateFile("back.state", zero);
    writes.finish();
    ASSERT_EQ(readFileText(statePath("back.state")), counterText(0)) << "round " << round;
  }
}

TEST_F(StateFiles, AFailedWriteBesideFailsTheScopeAndDropsTheScopesLaterWrites) {
  const std::string tooLong(300, 'x');  // a safe name that no file system takes
  writeStateFile("later.state", counter(0));
  {
    StateFileWritesBeside writes;
    writeStateFile(tooLong, counter(1));
    writeStateFile("later.state", counter(1));
    EXPECT_THROW(writes.finish(), std::system_error);
    EXPECT_EQ(readFileText(statePath("later.state")), counterText(0));
    // After its finish the scope hands over afresh.
    writeStateFile("later.state", counter(2));
    EXPECT_NO_THROW(writes.finish());
    EXPECT_EQ(readFileText(statePath("later.state")), counterText(2));
  }
  {
    // A scope that ends without finishing waits for its writes and drops the failure.
    StateFileWritesBeside writes;
    writeStateFile(tooLong, counter(3));
  }
  EXPECT_EQ(readStateFile("later.state"), counter(2));
}

TEST_F(StateFiles, WritesOutsideAScopeComeAfterThoseHandedOverBeforeThem) {
  // A large map takes the writer a while; the small one written outside the
  // scope meanwhile must land after it.
  StateMap large;
  for (int i = 0; i < 100000; ++i) large.insert_or_assign("key " + std::to_string(i), std::string(40, 'v'));
  std::promise<void> handedOver, written;
  std::thread request([&] {
    StateFileWritesBeside writes;
    writeStateFile("order.state", large);
    handedOver.set_value();
    written.get_future().wait();
    writes.finish();
  });
  handedOver.get_future().wait();
  writeStateFile("order.state", counter(2));  // on another thread, outside any scope
  written.set_value();
  request.join();
  EXPECT_EQ(readFileText(statePath("order.state")), counterText(2));
}

}  // namespace
}  // namespace tamblor
