#include "foundation/logging.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <atomic>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/idle_work.h"
#include "foundation/log_files.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"
#include "support/thread_state.h"

namespace tamblor {
namespace {

using namespace std::chrono;
using testing::ConsoleCapture;
using testing::TempDir;

const UtcTime kStart = time_point_cast<UtcTime::duration>(sys_days{year{2024} / 1 / 2} + hours(3) + minutes(4) +
                                                          seconds(5));

// Text logs in a temporary directory, a clock the test moves by hand, and a
// queue that the test drains on its own thread.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousDirectory_ = setTextLogDirectory(temp_.path());
    previousClock_ = setLogClock([this] { return now_; });
  }
  void TearDown() override {
    setTextLogDirectory(previousDirectory_);
    setLogClock(previousClock_);
  }

  void advance(double milliseconds) {
    now_ += duration_cast<UtcTime::duration>(duration<double, std::milli>(milliseconds));
  }
  std::vector<std::string> logLines(const std::string& name) {
    drainLogQueue(*channel_);
    std::vector<std::string> lines;
    std::istringstream in(testing::readFileText(temp_.file(name)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::string stamp(UtcTime time) { return padRight(printed(time), 35); }

  TempDir temp_;
  UtcTime now_ = kStart;
  LogChannelPtr channel_ = std::make_shared<LogChannel>();
  RefType ref_ = RefType::logOnly(channel_);
  std::string previousDirectory_;
  LogClock previousClock_;
};

TEST_F(LoggingTest, DebugLineFormatAndQueueing) {
  log_debug_msg(ref_, "x");
  EXPECT_EQ(channel_->size(), 1u);  // queued, not yet written
  EXPECT_EQ(logLines("debug-log.txt"), (std::vector<std::string>{"[2024-01-02 03:04:05 UTC            ] x"}));
  log_debug_msg(ref_, "second");
  EXPECT_EQ(logLines("debug-log.txt").back(), "[" + stamp(kStart) + "] second");
}

TEST_F(LoggingTest, LuaLogLineTimesTheAction) {
  int result = lua_log_line(ref_, "m", [this] {
    advance(2.34);
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(logLines("lua-log.txt"), (std::vector<std::string>{"[     2.3ms] m"}));
  EXPECT_EQ(logLines("debug-log.txt"), (std::vector<std::string>{"[" + stamp(now_) + "] lua-log: [     2.3ms] m"}));
}

TEST_F(LoggingTest, FailingActionsLogNothingAndPassTheFailure) {
  EXPECT_THROW(lua_log_line(ref_, "m", []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(channel_->size(), 0u);
  Cell<std::optional<UtcTime>> last;
  EXPECT_THROW(logRetrieval(ref_, "page", last, [] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(last.get().has_value());
  EXPECT_EQ(logLines("debug-log.txt"), (std::vector<std::string>{"[" + stamp(kStart) + "] log-retrieval/start: page"}));
}

TEST_F(LoggingTest, NestedIntervals) {
  std::string result = logTimeInterval(ref_, "a", [this] {
    advance(1);
    logTimeInterval(ref_, "b", [this] {
      EXPECT_EQ(intervalDepth(), 2);
      advance(2.25);
    });
    return std::string("done");
  });
  EXPECT_EQ(result, "done");
  EXPECT_EQ(intervalDepth(), 0);
  std::string t0 = printed(kStart);
  std::string t1 = printed(kStart + milliseconds(1));
  std::string t2 = printed(now_);
  EXPECT_EQ(logLines("timing-log.txt"), (std::vector<std::string>{
                                            "  [" + t0 + " >] a",
                                            "  [" + t1 + " :>] b",
                                            "  [" + t2 + " :<] b (    2.2ms)",
                                            "  [" + t2 + " <] a (    3.2ms)",
                                        }));
  auto debug = logLines("debug-log.txt");
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_EQ(debug[0], "[" + stamp(kStart) + "] logtime interval start: a");
  EXPECT_EQ(debug[2], "[" + stamp(now_) + "] logtime interval end: b [    2.2ms]");
}

TEST_F(LoggingTest, FailedIntervalRestoresDepthWithoutEndLine) {
  EXPECT_THROW(logTimeInterval(ref_, "a", []() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(intervalDepth(), 0);
  EXPECT_EQ(logLines("timing-log.txt"), (std::vector<std::string>{"  [" + printed(kStart) + " >] a"}));
}

TEST_F(LoggingTest, TimeUrlRetrievalAndFileRetrieval) {
  logTimeUrl(ref_, "fetch", mkUri("/a.php?x=1"));
  Cell<std::optional<UtcTime>> last;
  int value = logRetrieval(ref_, "main.php", last, [this] {
    advance(5);
    return 3;
  });
  EXPECT_EQ(value, 3);
  EXPECT_EQ(last.get(), now_);
  logFileRetrieval(ref_, mkUri("http://host/x.txt"), OptFormParams(FormParams{{"a", "b"}}));
  EXPECT_EQ(logLines("timing-log.txt"), (std::vector<std::string>{"fetch: /a.php?x=1"}));
  EXPECT_EQ(logLines("http-log.txt"), (std::vector<std::string>{"[     5.0ms load] main.php"}));
  EXPECT_EQ(logLines("files-downloaded.txt"),
            (std::vector<std::string>{R"(http://host/x.txt  Just [("a","b")])"}));
  auto debug = logLines("debug-log.txt");
  std::vector<std::string> messages;
  for (const auto& line : debug) messages.push_back(line.substr(38));  // after "[" + 35 + "] "
  EXPECT_EQ(messages, (std::vector<std::string>{"logtime url: /a.php?x=1", "log-retrieval/start: main.php",
                                                "log-retrieval/done: [     5.0ms load] main.php",
                                                "retrieve file: http://host/x.txt"}));
}

TEST_F(LoggingTest, FailingWritesAreReportedAndLaterLinesStillWritten) {
  ASSERT_EQ(::mkdir(temp_.file("timing-log.txt").c_str(), 0700), 0);
  ConsoleCapture console;
  appendTimingLine(ref_, "one", "timing one");
  appendTimingLine(ref_, "two", "timing two");
  log_debug_msg(ref_, "after");
  EXPECT_EQ(logLines("debug-log.txt").size(), 3u);
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("writelog error: ", 0), 0u) << line;
  EXPECT_NE(lines[0].find("timing-log.txt"), std::string::npos);
}

TEST_F(LoggingTest, DebugAndLuaWritesCatchTheirOwnFailures) {
  ASSERT_EQ(::mkdir(temp_.file("debug-log.txt").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(temp_.file("lua-log.txt").c_str(), 0700), 0);
  ConsoleCapture console;
  lua_log_line(ref_, "m", [] {});
  drainLogQueue(*channel_);
  auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("log_debug_msg error:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].substr(20, 1), " ");  // no blank after the colon
  EXPECT_EQ(lines[1].rfind("lua_log_line error:", 0), 0u) << lines[1];
}

TEST_F(LoggingTest, WriterThreadRunsActionsInOrder) {
  auto channel = std::make_shared<LogChannel>();
  std::thread(logWriter, channel).detach();  // runs for the life of the test process
  auto done = std::make_shared<std::promise<std::string>>();
  auto seen = std::make_shared<std::string>();
  ConsoleCapture console;
  RefType ref = RefType::logOnly(channel);
  queueLogAction(ref, [seen] { *seen += "1"; });
  queueLogAction(ref, [] { throw std::runtime_error("failed action"); });
  queueLogAction(ref, [seen] { *seen += "2"; });
  queueLogAction(ref, [seen, done] { done->set_value(*seen); });
  auto future = done->get_future();
  ASSERT_EQ(future.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "12");
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"writelog error: failed action"}));
}

// A job's lines are written by the job itself before it answers
// (waitForLogWrites): the writer thread is woken for them only at the job's
// idle point.
TEST_F(LoggingTest, InAJobTheWriterIsWokenForItsLinesAtTheJobsIdlePoint) {
  auto channel = std::make_shared<LogChannel>();
  std::thread(logWriter, channel).detach();  // runs for the life of the test process
  RefType ref = RefType::logOnly(channel);
  std::promise<pid_t> writer;
  queueLogAction(ref, [&writer] { writer.set_value(testing::currentThreadId()); });
  auto writerId = writer.get_future();
  ASSERT_EQ(writerId.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_TRUE(testing::waitUntilBlockedInFutex(writerId.get()));

  const std::string file = temp_.file("debug-log.txt");
  IdleWorkScope job;
  log_debug_msg(ref, "in a job");
  std::this_thread::sleep_for(kLogWriterLinger + milliseconds(100));  // a sleep is no idle point
  EXPECT_FALSE(std::filesystem::exists(file)) << "the writer was woken before the job's idle point";
  runIdleWork();
  bool written = false;
  for (int i = 0; i < 500 && !written; ++i) {
    written = std::filesystem::exists(file) && testing::readFileText(file).find("in a job") != std::string::npos;
    if (!written) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(written);
}

// A log writer thread that holds the writing turn, in an action of the
// test's, until released (at the latest when it goes out of scope).
class BusyLogWriter {
 public:
  BusyLogWriter() {
    std::thread(logWriter, channel).detach();  // runs for the life of the test process
    std::shared_future<void> released = release_.get_future().share();
    auto writing = std::make_shared<std::promise<void>>();
    std::future<void> started = writing->get_future();
    queueLogAction(ref, [writing, released] {
      writing->set_value();
      released.wait_for(hours(1));
    });
    started.wait();
  }
  ~BusyLogWriter() { release(); }
  void release() {
    std::call_once(once_, [this] { release_.set_value(); });
  }

  LogChannelPtr channel = std::make_shared<LogChannel>();
  RefType ref = RefType::logOnly(channel);

 private:
  std::promise<void> release_;
  std::once_flag once_;
};

// The writer holds the writing turn while it writes; a job waiting for the
// turn does its idle work first (here the writer's write waits for it).
TEST(LogQueue, AJobWaitingForTheWritersTurnDoesItsIdleWorkFirst) {
  BusyLogWriter writer;
  auto answered = std::async(std::launch::async, [&] {
    IdleWorkScope job;
    deferIdleWork([&writer] { writer.release(); });
    waitForLogWrites(writer.channel, hours(1));
  });
  EXPECT_EQ(answered.wait_for(seconds(10)), std::future_status::ready);
}

// Writing what is queued "if free" never waits for the writer: while the
// writer holds the turn it returns at once; once the turn is free it writes
// the lines on the calling thread.
TEST_F(LoggingTest, LinesAreWrittenIfTheTurnIsFreeAndNeverWaitedFor) {
  BusyLogWriter writer;
  log_debug_msg(writer.ref, "while the writer is busy");
  auto tried = std::async(std::launch::async, [&] { writeLogLinesIfFree(writer.channel); });
  const bool returned = tried.wait_for(seconds(10)) == std::future_status::ready;
  writer.release();
  ASSERT_TRUE(returned) << "it waited for the writer's turn";
  drainLogQueue(*writer.channel);  // the busy writer's action is over; the turn is free again

  log_debug_msg(writer.ref, "with the turn free");
  writeLogLinesIfFree(writer.channel);
  EXPECT_NE(testing::readFileText(temp_.file("debug-log.txt")).find("with the turn free"), std::string::npos);
}

// A page-load record the writer cannot finish: its file is a pipe that no
// one reads yet, so the writer's write of a long record stays in the middle
// until the test reads the pipe (readAll).
class StuckRecord {
 public:
  explicit StuckRecord(const std::string& path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opened for reading without waiting: the writer's open then does not wait either.
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader_, 0);
  }
  ~StuckRecord() {
    if (reader_ >= 0) ::close(reader_);
  }
  // The record's line: far more than a pipe holds.
  LogLineAppend line() const { return LogLineAppend{path_, "", "", record, "", false}; }
  // Reads until the record and its line break are there.
  std::string readAll() {
    std::string got;
    char buffer[65536];
    for (int i = 0; i < 100000 && got.size() < record.size() + 1; ++i) {
      std::lock_guard<std::mutex> lock(mutex_);
      const ssize_t n = ::read(reader_, buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        read_ += static_cast<std::size_t>(n);
      } else {
        std::this_thread::sleep_for(milliseconds(1));
      }
    }
    return got;
  }
  // How much of the record the writer has written so far (read, or in the pipe).
  std::size_t writtenSoFar() {
    std::lock_guard<std::mutex> lock(mutex_);
    int waiting = 0;
    ::ioctl(reader_, FIONREAD, &waiting);
    return read_ + static_cast<std::size_t>(waiting);
  }

  const std::string record = std::string(1 << 20, 'r');

 private:
  std::string path_;
  int reader_ = -1;
  std::mutex mutex_;
  std::size_t read_ = 0;
};

// A log writer of its own, in the middle of writing a long record to a pipe.
struct WriterStuckOnARecord {
  explicit WriterStuckOnARecord(const std::string& recordPath) : stuck(recordPath) {
    std::thread(logWriter, channel).detach();  // runs for the life of the test process
    queueLogLine(ref, stuck.line());
    // Long enough for the writer to have taken it and to be in the middle of its write.
    std::this_thread::sleep_for(kLogWriterLinger + milliseconds(300));
    EXPECT_LT(stuck.writtenSoFar(), stuck.record.size());
  }
  LogChannelPtr channel = std::make_shared<LogChannel>();
  RefType ref = RefType::logOnly(channel);
  StuckRecord stuck;
};

// The writer writes a long record (a whole page) without holding the turn
// that a job's lines need: the job answers while the record is still being
// written, and the record arrives whole.
TEST_F(LoggingTest, AJobsLinesDoNotWaitForALongRecord) {
  WriterStuckOnARecord writer(temp_.file("Bob-1-detailed.txt"));
  log_debug_msg(writer.ref, "a job's line");
  auto answered = std::async(std::launch::async, [&] { waitForLogWrites(writer.channel, hours(1)); });
  const bool returned = answered.wait_for(seconds(10)) == std::future_status::ready;
  const std::string got = writer.stuck.readAll();
  ASSERT_TRUE(returned) << "the job waited for the record";
  EXPECT_NE(testing::readFileText(temp_.file("debug-log.txt")).find("a job's line"), std::string::npos);
  EXPECT_EQ(got, writer.stuck.record + "\n");
}

// An action queued after a record runs once the record is written, also
// when a job, not the writer, runs it.
TEST_F(LoggingTest, AnActionAfterARecordRunsOnceTheRecordIsWritten) {
  WriterStuckOnARecord writer(temp_.file("Bob-1-detailed.txt"));
  StuckRecord& stuck = writer.stuck;
  std::atomic<std::size_t> writtenWhenRun{0};
  queueLogAction(writer.ref, [&] { writtenWhenRun = stuck.writtenSoFar(); });
  auto answered = std::async(std::launch::async, [&] { waitForLogWrites(writer.channel, hours(1)); });
  std::this_thread::sleep_for(milliseconds(100));  // the job takes the action meanwhile
  const std::string got = stuck.readAll();
  ASSERT_EQ(answered.wait_for(seconds(10)), std::future_status::ready);
  drainLogQueue(*writer.channel);
  EXPECT_EQ(got, stuck.record + "\n");
  EXPECT_EQ(writtenWhenRun.load(), stuck.record.size() + 1);
}

// A job does not wait longer than its limit for a record that does not end
// (a file that takes nothing): it answers, and the action it left behind
// still runs after the record.
TEST_F(LoggingTest, AJobWaitsForAStuckRecordOnlyUpToItsLimit) {
  WriterStuckOnARecord writer(temp_.file("Bob-1-detailed.txt"));
  StuckRecord& stuck = writer.stuck;
  std::atomic<std::size_t> writtenWhenRun{0};
  queueLogAction(writer.ref, [&] { writtenWhenRun = stuck.writtenSoFar(); });
  auto answered = std::async(std::launch::async, [&] { waitForLogWrites(writer.channel, milliseconds(50)); });
  const bool returned = answered.wait_for(seconds(10)) == std::future_status::ready;
  const std::string got = stuck.readAll();
  ASSERT_TRUE(returned) << "the job waited past its limit";
  drainLogQueue(*writer.channel);
  EXPECT_EQ(got, stuck.record + "\n");
  EXPECT_EQ(writtenWhenRun.load(), stuck.record.size() + 1);
}

TEST(LogFormatting, PaddingAndFixedPoint) {
  EXPECT_EQ(padRight("ab", 5), "ab   ");
  EXPECT_EQ(padRight("abcdef", 5), "abcdef");
  EXPECT_EQ(fixedOneDecimal(2.34, 8), "     2.3");
  EXPECT_EQ(fixedOneDecimal(123456789.06, 8), "123456789.1");
  EXPECT_EQ(fixedOneDecimal(-1.25, 7), "   -1.2");
}

TEST(LogFormatting, TextLogPathFollowsTheDirectoryOfTheMoment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "debug-log.txt"},
      {"logs", "logs/debug-log.txt"},
      {"/player/logs/", "/player/logs/debug-log.txt"},
      {"/", "/debug-log.txt"},
  };
  std::string previous = setTextLogDirectory("");
  for (const auto& [directory, path] : cases) {
    setTextLogDirectory(directory);
    EXPECT_EQ(textLogPath("debug-log.txt"), path) << directory;
  }
  setTextLogDirectory(previous);
}

// printf's "%*.1f", which fixedOneDecimal must match byte for byte.
std::string printfOneDecimal(double value, int width) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%*.1f", width, value);
  return buffer;
}

// Values where rounding to tenths is easy to get wrong: exact ties (x.25 and
// x.75 round to even), decimal "ties" that are not exact in binary (0.05,
// 0.15, 999.95), their neighbours one step away, signed zeros and values
// that round to zero, the ends of the exact range, and what printf is left with.
std::vector<double> edgeValues() {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  std::vector<double> values = {
      0.0, -0.0, 1e-9, -1e-9, 0.04999, 5e-324, -5e-324, 2.2250738585072014e-308,     // zero and near it
      0.05, 0.15, 0.35, 0.45, -0.05, 999.95, -999.95, 123456789.06, 999999999999.95,  // inexact ties
      0.25, 0.75, 1.25, -0.25, -1.25, 2.5, 1e12 + 0.25, 1e15 - 0.125,                 // exact ties
      1e12, 1e15, -1e15, 4503599627370495.5, 1e16, 1e300, -1e300,                     // large
      kNaN, -kNaN, kInfinity, -kInfinity};
  for (int k = -2000; k <= 2000; ++k) {
    double tie = k / 20.0;  // every x.x5 decimal, as near as binary gets
    for (double near : {tie, std::nextafter(tie, -1e300), std::nextafter(tie, 1e300)}) values.push_back(near);
  }
  return values;
}

TEST(LogFormatting, FixedOneDecimalMatchesPrintf) {
  const std::vector<int> widths = {0, 1, 3, 7, 8, 12, 40, -8};
  std::vector<double> values = edgeValues();
  std::mt19937_64 random(20240102);
  std::uniform_real_distribution<double> milliseconds(0.0, 60000.0);
  std::uniform_int_distribution<std::uint64_t> anyBits;
  for (int i = 0; i < 25000; ++i) {
    values.push_back(milliseconds(random));
    values.push_back(-milliseconds(random) / 1000.0);
    values.push_back(std::bit_cast<double>(anyBits(random)));  // any exponent, NaNs and infinities too
    values.push_back(std::ldexp(static_cast<double>(anyBits(random) >> 11), -static_cast<int>(random() % 60)));
  }
  int mismatches = 0;
  for (double value : values) {
    for (int width : widths) {
      std::string expected = printfOneDecimal(value, width);
      std::string got = fixedOneDecimal(value, width);
      if (got != expected && ++mismatches <= 10) {
        ADD_FAILURE() << std::hexfloat << value << " width " << width << ": got \"" << got << "\", printf \""
                      << expected << "\"";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(LogQueue, LogOnlyContextWithoutChannelDropsQuietly) {
  RefType ref = RefType::logOnly(nullptr);
  EXPECT_NO_THROW(log_debug_msg(ref, "nowhere"));
}

}  // namespace
}  // namespace tamblor
