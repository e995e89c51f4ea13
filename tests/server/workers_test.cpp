// The request and chat workers (what they log, with secrets masked, what the
// handler receives, serial order, the two running side by side) and the
// database queues with their writer threads and per-session file names.
#include "server/workers.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "foundation/idle_work.h"
#include "foundation/logging.h"
#include "foundation/sql.h"
#include "server/responses.h"
#include "session/state_files.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"
#include "support/thread_state.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::TempDir;

// The job starts with an unfilled reply slot and a default context. Tests that need an early
// writer or a log channel set job.writeEarly or job.context.logChannel afterwards.
RequestJob makeJob(const std::string& address, OptFormParams parameters = std::nullopt) {
  return RequestJob{mkUri(address), std::move(parameters), ConnectionContext{}, ResponseSlot{}, {}};
}

Response answer(const std::string& body) { return makePlainResponse(body, mkUri("/"), {}); }

// Points the text logs at a fresh temporary directory for the length of one test, and gives the
// test a log queue of its own. The fixture starts no log writer thread, so queued lines reach the
// files when logFile drains the queue or when the job run itself writes them.
class RequestJobTest : public ::testing::Test {
 protected:
  // The log directory is a setting that outlives the fixture, so the previous value is kept here
  // and put back in TearDown. TearDown runs before the members are destroyed, so the setting no
  // longer names the temporary directory when temp_ goes away.
  void SetUp() override { previousDirectory_ = setTextLogDirectory(temp_.path()); }
  void TearDown() override { setTextLogDirectory(previousDirectory_); }
  // Drains the queue on the calling thread before reading, so that lines still queued are not
  // missed. It returns the whole file, not just what was added since the last call.
  std::string logFile(const std::string& name) {
    drainLogQueue(*channel_);
    return testing::readFileText(temp_.file(name));
  }

  TempDir temp_;
  LogChannelPtr channel_ = std::make_shared<LogChannel>();
  // Shares channel_, so what a run logs through serverLog_ lands in the queue that logFile drains.
  // channel_ has to stay declared above it, because members are initialized in declaration order.
  RefType serverLog_ = RefType::logOnly(channel_);
  std::string previousDirectory_;
};

TEST_F(RequestJobTest, LogsTheRequestAndRunsTheHandlerWithItsOwnValues) {
  // The same secret sits in the address and in the form, because the two are masked separately in
  // the log lines checked below.
  RequestJob job = makeJob("/inv_use.php?pwd=0f3e9a&which=3", FormParams{{"a", "1"}, {"pwd", "0f3e9a"}});
  Uri seenUri;
  OptFormParams seenParameters;
  // The job runs on the calling thread, so the handler may capture locals by reference and the
  // slot is filled by the time the call returns.
  runRequestJob(
      job,
      [&](const Uri& uri, const OptFormParams& parameters, const ConnectionContext&) {
        seenUri = uri;
        seenParameters = parameters;
        return answer("done");
      },
      serverLog_);
  ASSERT_TRUE(job.replySlot.filled());
  EXPECT_EQ(job.replySlot.get().body, "done");
  // The handler gets the request as it came, secrets included.
  EXPECT_EQ(seenUri.toString(), "/inv_use.php?pwd=0f3e9a&which=3");
  EXPECT_EQ(seenParameters, (FormParams{{"a", "1"}, {"pwd", "0f3e9a"}}));

  // Masking replaces the value and keeps the key: pwd=0f3e9a becomes pwd=..., while which=3 and
  // the form field a=1 stay readable. Form parameters are written as Just [...], and a job without
  // any gives Nothing.
  EXPECT_EQ(logFile("files-downloaded.txt"),
            "\"proxy:/inv_use.php?pwd=...&which=3\"  Just [(\"a\",\"1\"),(\"pwd\",\"...\")]\n");
  std::string timing = logFile("timing-log.txt");
  EXPECT_NE(timing.find("request: /inv_use.php?pwd=...&which=3"), std::string::npos) << timing;
  // An interval writes one line marked >] at its start and one marked <] at its end. The end line
  // goes on with an opening parenthesis after the address, which is why the next check includes
  // it.
  EXPECT_NE(timing.find(">] creating response for: /inv_use.php?pwd=...&which=3"), std::string::npos) << timing;
  EXPECT_NE(timing.find("<] creating response for: /inv_use.php?pwd=...&which=3 ("), std::string::npos) << timing;
  // Looks for the bare secret rather than for a given line, so a leak in a line this test does not
  // spell out is found too.
  for (const char* file : {"files-downloaded.txt", "timing-log.txt", "debug-log.txt"}) {
    EXPECT_EQ(logFile(file).find("0f3e9a"), std::string::npos) << file;
  }
}

// For the login page the rule is turned round: everything is masked but loginname. Even secure=1
// comes out as "...", whereas an ordinary field such as a=1 in the test above is logged as it is.
TEST_F(RequestJobTest, LoginParametersAreMaskedExceptTheName) {
  RequestJob job = makeJob("/login.php", FormParams{{"loginname", "Bob"}, {"password", "hunter2"}, {"secure", "1"}});
  runRequestJob(job, [](const Uri&, const OptFormParams&, const ConnectionContext&) { return answer(""); }, serverLog_);
  EXPECT_EQ(logFile("files-downloaded.txt"),
            "\"proxy:/login.php\"  Just [(\"loginname\",\"Bob\"),(\"password\",\"...\"),(\"secure\",\"...\")]\n");
  EXPECT_EQ(logFile("debug-log.txt").find("hunter2"), std::string::npos);
}

TEST_F(RequestJobTest, HandlerErrorBecomesTheOutcome) {
  RequestJob job = makeJob("/main.php");
  // The handler's exception must not leave runRequestJob. It is stored in the slot and thrown
  // again, with its type kept, by get().
  runRequestJob(
      job, [](const Uri&, const OptFormParams&, const ConnectionContext&) -> Response { throw UserError("broken"); },
      serverLog_);
  ASSERT_TRUE(job.replySlot.filled());
  // The inner try checks the text and rethrows, so that EXPECT_THROW still sees the exception and
  // can check its type.
  EXPECT_THROW(
      {
        try {
          job.replySlot.get();
        } catch (const UserError& error) {
          // UserError wraps its message: "broken" is reported as "user error (broken)".
          EXPECT_STREQ(error.what(), "user error (broken)");
          throw;
        }
      },
      UserError);
  // The interval has its start line only.
  std::string timing = logFile("timing-log.txt");
  EXPECT_NE(timing.find(">] creating response for: /main.php"), std::string::npos);
  EXPECT_EQ(timing.find("<] creating response for"), std::string::npos);
}

TEST_F(RequestJobTest, ChatJobsWriteNoLogLines) {
  RequestJob job = makeJob("/newchatmessages.php");
  runChatJob(job, [](const Uri&, const OptFormParams&, const ConnectionContext&) { return answer("chat"); });
  EXPECT_EQ(job.replySlot.get().body, "chat");
  RequestJob failing = makeJob("/newchatmessages.php");
  runChatJob(failing,
             [](const Uri&, const OptFormParams&, const ConnectionContext&) -> Response { throw std::bad_alloc(); });
  // An exception that is not one of the program's own types passes through the slot in the same
  // way, with its type unchanged.
  EXPECT_THROW(failing.replySlot.get(), std::bad_alloc);
  EXPECT_EQ(channel_->size(), 0u);
}

// Checks the order slot first, put-off work second, for both outcomes. The work runs before
// runRequestJob returns, which is also what lets the lambda below refer to the locals of this
// loop.
TEST_F(RequestJobTest, WhatTheJobPutOffRunsOnceTheAnswerOrTheFailureIsHandedOver) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing handler" : "answering handler");
    RequestJob job = makeJob("/main.php");
    bool answeredFirst = false;
    bool ran = false;
    runRequestJob(
        job,
        [&](const Uri&, const OptFormParams&, const ConnectionContext&) {
          // Put off before the throw, so the failing round also has work waiting when the handler
          // ends by exception.
          deferIdleWork([&] {
            // Samples the slot at the moment the work runs; checking after the run could not tell
            // which came first.
            answeredFirst = job.replySlot.filled();
            ran = true;
          });
          if (fails) throw UserError("no page");
          return answer("done");
        },
        serverLog_);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(answeredFirst);
    // Nothing may be left over, or one job's work would run as part of a later one.
    EXPECT_FALSE(idleWorkDeferred());
  }
}

// Fixes the whole order at the end of a job: log lines written to their files, early writer
// called, slot filled, idle work run.
TEST_F(RequestJobTest, TheEarlyWriterGetsTheAnswerOnceItsLogLinesAreWrittenAndBeforeTheSlotIsFilled) {
  RequestJob job = makeJob("/main.php");
  // This is the queue that serverLog_ fills, so the job carries the channel whose lines must be in
  // the files before the early writer is called.
  job.context.logChannel = channel_;
  bool idleWorkRan = false;
  std::vector<std::string> seen;
  job.writeEarly = [&](const Response& response) {
    seen.push_back(response.body);
    EXPECT_FALSE(job.replySlot.filled());
    EXPECT_FALSE(idleWorkRan);  // housekeeping waits until the answer is out
    // Read without draining the queue: the job's lines are in the file already.
    EXPECT_EQ(testing::readFileText(temp_.file("files-downloaded.txt")), "\"proxy:/main.php\"  Nothing\n");
  };
  runRequestJob(
      job,
      [&](const Uri&, const OptFormParams&, const ConnectionContext&) {
        deferIdleWork([&] { idleWorkRan = true; });
        return answer("done");
      },
      serverLog_);
  // The vector also shows that the writer was called exactly once.
  EXPECT_EQ(seen, std::vector<std::string>{"done"});
  EXPECT_EQ(job.replySlot.get().body, "done");
  EXPECT_TRUE(idleWorkRan);

  // A failed job has no answer to write early: its error goes to the slot alone.
  RequestJob failing = makeJob("/main.php");
  failing.writeEarly = [&](const Response& response) { seen.push_back(response.body); };
  runRequestJob(
      failing, [](const Uri&, const OptFormParams&, const ConnectionContext&) -> Response { throw UserError("no"); },
      serverLog_);
  // Still the single entry from the first job, so the failing job's writer was not called.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_THROW(failing.replySlot.get(), UserError);
}

TEST_F(RequestJobTest, TheAnswerIsHandedOverOnlyOnceTheStateFilesTheJobChangedAreReplaced) {
  // State files are placed under this directory, in its state subdirectory, so the handler's
  // "page.state" ends up at the path held in stateFile.
  testing::ScopedEnv directory{"TAMBLOR_DIRECTORY", temp_.path()};
  const std::string stateFile = temp_.path() + "/state/page.state";
  StateMap large;  // long enough to write that the early writer would come first
  for (int i = 0; i < 20000; ++i) large.insert_or_assign("key " + std::to_string(i), "value");
  RequestJob job = makeJob("/main.php");
  std::string textAtAnswer;
  // Reads the file at the moment the answer goes out. Were the answer handed over before the file
  // was replaced, the text would differ from the full map compared below.
  job.writeEarly = [&](const Response&) { textAtAnswer = testing::readFileText(stateFile); };
  runRequestJob(
      job,
      [&](const Uri&, const OptFormParams&, const ConnectionContext&) {
        writeStateFile("page.state", large);
        return answer("done");
      },
      serverLog_);
  EXPECT_EQ(job.replySlot.get().body, "done");
  // The file holds the rendered map followed by one newline.
  EXPECT_EQ(textAtAnswer, renderStateMap(large) + "\n");

  // A state file the job could not write fails its answer.
  RequestJob failing = makeJob("/main.php");
  bool earlyWritten = false;
  failing.writeEarly = [&](const Response&) { earlyWritten = true; };
  runRequestJob(
      failing,
      [](const Uri&, const OptFormParams&, const ConnectionContext&) {
        writeStateFile(std::string(300, 'x'), StateMap{{"n", "1"}});  // no file system takes the name
        return answer("done");
      },
      serverLog_);
  EXPECT_FALSE(earlyWritten);
  // The write error takes the place of the answer "done": the early writer stays uncalled and
  // get() throws the system_error.
  EXPECT_THROW(failing.replySlot.get(), std::system_error);
}

// The worker threads are detached and can outlive the test body, so everything the page handler
// touches is held by shared_ptr and captured by value. References to locals would dangle here.
TEST(Workers, PageRequestsRunOneAtATimeInOrderWhileChatGoesOn) {
  auto requests = std::make_shared<RequestChannel>();
  auto chats = std::make_shared<RequestChannel>();
  // The mutex is kept next to the vector it guards: the worker thread appends to the list and the
  // test thread reads it.
  auto state = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  auto active = std::make_shared<std::atomic<int>>(0);
  auto overlap = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be copied, which the handler needs because it is stored in a
  // RequestHandler; a plain future can only be moved.
  std::shared_future<void> released = release->get_future().share();

  RequestHandler pageHandler = [=](const Uri& uri, const OptFormParams&, const ConnectionContext&) {
    // fetch_add returns the count before the addition. The first handler to enter sees 0; one
    // entering while another is still inside would see 1 and set the overlap flag.
    if (active->fetch_add(1) != 0) overlap->store(true);
    // The wait is bounded so that a test that fails before the release does not leave the detached
    // worker blocked for good.
    if (uri.path == "/slow.php") released.wait_for(10s);
    {
      std::lock_guard<std::mutex> lock(state->first);
      state->second.push_back(uri.path);
    }
    active->fetch_sub(1);
    return answer(uri.path);
  };
  RequestHandler chatHandler = [](const Uri& uri, const OptFormParams&, const ConnectionContext&) {
    return answer("chat " + uri.path);
  };
  // The last argument is the worker's gate; with a null gate the worker serves its channel without
  // one.
  std::thread(requestWorker, requests, pageHandler, RefType::logOnly(std::make_shared<LogChannel>()), nullptr).detach();
  std::thread(chatWorker, chats, chatHandler, nullptr).detach();

  std::vector<RequestJob> pageJobs{makeJob("/slow.php"), makeJob("/second.php"), makeJob("/third.php")};
  // put gets a copy of the job, yet the answer appears in the job kept here, so copies of a job
  // share one reply slot.
  for (auto& job : pageJobs) requests->put(job);
  RequestJob chatJob = makeJob("/submitnewchat.php");
  chats->put(chatJob);

  // The chat answer comes while the slow page request still holds the worker.
  ASSERT_TRUE(chatJob.replySlot.waitFor(5s));
  EXPECT_EQ(chatJob.replySlot.get().body, "chat /submitnewchat.php");
  EXPECT_FALSE(pageJobs[1].replySlot.filled());

  release->set_value();
  for (auto& job : pageJobs) ASSERT_TRUE(job.replySlot.waitFor(5s));
  EXPECT_FALSE(overlap->load());
  // The detached worker still holds the same list, so it is read under the lock here as well.
  std::lock_guard<std::mutex> lock(state->first);
  EXPECT_EQ(state->second, (std::vector<std::string>{"/slow.php", "/second.php", "/third.php"}));
}

// At a stop the job in progress finishes, a job still queued is answered
// with the stopping error, and the wait for the workers ends with the job.
TEST(Workers, ClosedGateLetsTheRunningJobFinishAndRefusesTheQueuedOnes) {
  auto requests = std::make_shared<RequestChannel>();
  auto gate = std::make_shared<WorkerGate>();
  auto started = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  RequestHandler handler = [=](const Uri& uri, const OptFormParams&, const ConnectionContext&) {
    if (uri.path == "/slow.php") {
      // A promise can be set only once; this works because /slow.php is queued a single time.
      started->set_value();
      released.wait_for(10s);
    }
    return answer(uri.path);
  };
  std::thread(requestWorker, requests, handler, RefType::logOnly(std::make_shared<LogChannel>()), gate).detach();
  RequestJob running = makeJob("/slow.php");
  requests->put(running);
  // The gate may be closed only after the handler has begun. Closed earlier, it could turn away
  // the slow job as well, and there would be no running job to wait for.
  ASSERT_EQ(started->get_future().wait_for(5s), std::future_status::ready);
  RequestJob queued = makeJob("/queued.php");
  requests->put(queued);
  gate->close();

  // waitIdle blocks until the running job is done, so it gets its own thread while this one checks
  // that it is still waiting and then releases the job.
  auto waited = std::async(std::launch::async, [gate] { return gate->waitIdle(); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);  // the slow job still runs
  release->set_value();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  // True means the workers became idle; a wait ended by abandon() returns false, as the next test
  // shows.
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(running.replySlot.get().body, "/slow.php");
  ASSERT_TRUE(queued.replySlot.waitFor(5s));
  EXPECT_THROW(
      {
        try {
          queued.replySlot.get();
        } catch (const UserError& error) {
          EXPECT_EQ(errorText(std::current_exception()), "user error (Tamblor is stopping.)");
          throw;
        }
      },
      UserError);
}

TEST(Workers, AbandonEndsTheWaitForAJobThatDoesNotFinish) {
  WorkerGate gate;
  // An enter without a leave stands in for a job that is still running.
  ASSERT_TRUE(gate.enter());
  gate.close();
  // A closed gate admits no further job. The refused enter needs no leave of its own, so the
  // single leave at the end matches the one successful enter.
  EXPECT_FALSE(gate.enter());
  auto waited = std::async(std::launch::async, [&gate] { return gate.waitIdle(); });
  // Nothing makes sure that waitIdle has begun by now. The wait must end with false in either
  // order, so abandon has to be remembered and not merely wake those already waiting.
  gate.abandon();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  gate.leave();
}

// ---- database queues

// An opener over in-memory databases that records what it opened.
struct RecordingOpener {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> opened =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  // The number of openings that are still to fail.
  std::shared_ptr<std::atomic<int>> failuresLeft = std::make_shared<std::atomic<int>>(0);

  DatabaseQueues::Opener opener() const {
    return [*this](const std::string& kind, const std::string& fileName) {
      {
        std::lock_guard<std::mutex> lock(*mutex);
        // Recorded before the failure check, so a failed attempt counts in list() too.
        opened->emplace_back(kind, fileName);
      }
      // fetch_sub returns the value before the subtraction. Starting at 1, the first call sees 1
      // and throws, the second sees 0 and opens. Later calls push the count below zero and open as
      // well.
      if (failuresLeft->fetch_sub(1) > 0) throw SqliteError(SQLITE_CANTOPEN, "open", "cannot open " + fileName);
      sqlite3* db = nullptr;
      // Each ":memory:" connection is a new, empty database of its own; the file name is only
      // recorded.
      if (sqlite3_open(":memory:", &db) != SQLITE_OK) throw SqliteError(SQLITE_CANTOPEN, "open", "memory");
      return db;
    };
  }
  std::vector<std::pair<std::string, std::string>> list() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return *opened;
  }
};

TEST(DatabaseQueues, LogDatabaseOpensOnceWithItsTableAndRunsActionsInOrder) {
  ConsoleCapture console;
  RecordingOpener recorder;
  DatabaseQueues queues(recorder.opener());
  // Actions run on the writer's thread, so they report through a channel, shared by pointer
  // because the actions keep their own reference to it.
  auto results = std::make_shared<Channel<std::string>>();

  queues.queueOnLogDatabase("Bob-7.ascension-log.sqlite3", [results](sqlite3* db) {
    // This is the first action on the database, so finding the table shows that it was created as
    // part of opening.
    auto rows = doDbQuery(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'pageloads';");
    results->put(rows.size() == 1 ? "table" : "no table");
    // A new log database holds its large rows in large pages.
    results->put(doDbQuery(db, "PRAGMA page_size;").at(0).at(0).value_or(""));
  });
  queues.queueOnLogDatabase("Bob-7.ascension-log.sqlite3", [](sqlite3* db) { doDbExec(db, "NOT SQL;"); });
  queues.queueOnLogDatabase("Bob-7.ascension-log.sqlite3", [](sqlite3*) { throw std::runtime_error("odd"); });
  queues.queueOnLogDatabase("Bob-7.ascension-log.sqlite3", [results](sqlite3*) { results->put("after"); });

  EXPECT_EQ(results->takeFor(5s), "table");
  EXPECT_EQ(results->takeFor(5s), "65536");
  // Actions run in order, so once "after" has arrived the two failing ones have already printed
  // their messages and the console text can be compared in full.
  EXPECT_EQ(results->takeFor(5s), "after");  // failing actions did not stop the writer
  // Four actions under one file name led to a single opening.
  EXPECT_EQ(recorder.list(), (std::vector<std::pair<std::string, std::string>>{
                                 {"sqlite3 log", "Bob-7.ascension-log.sqlite3"}}));
  std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 4u) << console.text();
  EXPECT_EQ(lines[0], "opening log db: Bob-7.ascension-log.sqlite3");
  // rfind with position 0 tests for a prefix, since the rest of the line is the database's own
  // message. A database error prints its query on a second line; another exception takes one line.
  EXPECT_EQ(lines[1].rfind("db exception: ", 0), 0u);
  EXPECT_EQ(lines[2], "  for query: NOT SQL;");
  EXPECT_EQ(lines[3], "db action error: odd");
}

TEST(DatabaseQueues, StateDatabaseRunsNoStatementOnOpening) {
  ConsoleCapture console;
  RecordingOpener recorder;
  DatabaseQueues queues(recorder.opener());
  auto results = std::make_shared<Channel<std::size_t>>();
  queues.queueOnStateDatabase("character-Bob.state.sqlite3", [results](sqlite3* db) {
    results->put(doDbQuery(db, "SELECT name FROM sqlite_master;").size());
  });
  // A new log database already has its pageloads table at this point, while a state database is
  // handed to its first action with an empty schema.
  EXPECT_EQ(results->takeFor(5s), 0u);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"opening state db: character-Bob.state.sqlite3"}));
  EXPECT_EQ(recorder.list().at(0).first, "state");
  EXPECT_EQ(queues.openStateDatabases(), 1u);
  EXPECT_EQ(queues.openLogDatabases(), 0u);
}

TEST(DatabaseQueues, FailedOpenReachesTheCallerAndIsRetried) {
  ConsoleCapture console;
  RecordingOpener recorder;
  recorder.failuresLeft->store(1);
  DatabaseQueues queues(recorder.opener());
  // The opening fails in the caller's own call, not later on the writer thread, and leaves no
  // entry behind. That is why the next call for the same name tries again.
  EXPECT_THROW(queues.queueOnLogDatabase("Bob-1.ascension-log.sqlite3", [](sqlite3*) {}), SqliteError);
  EXPECT_EQ(queues.openLogDatabases(), 0u);
  auto results = std::make_shared<Channel<int>>();
  queues.queueOnLogDatabase("Bob-1.ascension-log.sqlite3", [results](sqlite3*) { results->put(1); });
  EXPECT_EQ(results->takeFor(5s), 1);
  // One failed and one successful attempt.
  EXPECT_EQ(recorder.list().size(), 2u);
}

TEST(DatabaseQueues, RealFilesInTheDataDirectoriesAndUnsafeNamesRefused) {
  TempDir base;
  testing::ScopedEnv env("TAMBLOR_DIRECTORY", base.path() + "/");
  ConsoleCapture console;
  // Without an opener argument the queues open real files, below the directory set in the
  // environment.
  DatabaseQueues queues;
  auto results = std::make_shared<Channel<int>>();
  queues.queueOnLogDatabase("Bob-2.ascension-log.sqlite3", [results](sqlite3*) { results->put(1); });
  EXPECT_EQ(results->takeFor(5s), 1);
  EXPECT_TRUE(std::filesystem::exists(base.file("logs/raw/Bob-2.ascension-log.sqlite3")));
  // The name would lead out of the data directory, so it is refused with an error and no database
  // is counted as open.
  EXPECT_THROW(queues.queueOnStateDatabase("character-../../x.state.sqlite3", [](sqlite3*) {}), UserError);
  EXPECT_EQ(queues.openStateDatabases(), 0u);
}

TEST(DatabaseQueues, AStateActionWaitsUntilTheOneBeforeItHasRun) {
  // The tables are never more than one store behind: queueing a second
  // action returns only once the first has run.
  ConsoleCapture console;
  RecordingOpener recorder;
  DatabaseQueues queues(recorder.opener());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto firstDone = std::make_shared<std::atomic<bool>>(false);
  queues.queueOnStateDatabase("character-Bob.state.sqlite3", [released, firstDone](sqlite3*) {
    released.wait_for(5s);
    firstDone->store(true);
  });
  std::atomic<bool> secondQueued{false};
  // The second call is expected to block, so it runs on a thread of its own. The join below keeps
  // the captured locals alive long enough.
  std::thread second([&] {
    queues.queueOnStateDatabase("character-Bob.state.sqlite3", [](sqlite3*) {});
    secondQueued = true;
  });
  // Gives the second call time to return if it were not held up; otherwise the check below might
  // pass merely because the thread had not got that far.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondQueued.load());  // still waiting for the first action
  release.set_value();
  second.join();
  EXPECT_TRUE(firstDone->load());
  // Another database is not held up by this one.
  queues.queueOnStateDatabase("character-Amy.state.sqlite3", [](sqlite3*) {});
}

TEST(CatchUpGate, AStuckActionHoldsTheNextOneOnlyUpToTheLimit) {
  CatchUpGate gate(30ms);
  // admit returns the action in a wrapped form, and running the wrapper is what tells the gate
  // that the action is done. Both calls use the key "db", so the second waits for the first.
  DatabaseAction first = gate.admit("db", [](sqlite3*) {});  // never run: stuck
  auto start = std::chrono::steady_clock::now();
  DatabaseAction second = gate.admit("db", [](sqlite3*) {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // The action ignores its database argument, so null will do.
  second(nullptr);  // the late one still runs
}

// As in a job: the writer of the action before is woken only as the job's
// idle work. A second action waiting for it wakes it first instead of
// waiting the whole limit for an action that nothing would run.
TEST(CatchUpGate, AnActionWaitingForTheOneBeforeRunsTheIdleWorkThatWakesItsWriter) {
  // The limit is far longer than the test's own 10s, so the wait can end in time only by way of
  // the idle work.
  CatchUpGate gate(1h);
  DatabaseAction first = gate.admit("db", [](sqlite3*) {});
  auto admitted = std::async(std::launch::async, [&] {
    IdleWorkScope job;
    deferIdleWork([&first] { first(nullptr); });  // what waking the writer leads to
    gate.admit("db", [](sqlite3*) {});
  });
  const bool ended = admitted.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended);
  // The future of std::async waits in its destructor until the thread has ended. Without this, a
  // failing test would hang there for the whole hour.
  if (!ended) first(nullptr);  // lets the admit end
}

TEST(DatabaseQueues, InAJobTheStateWriterIsWokenAtItsIdlePointOrByTheNextActionOfTheJob) {
  ConsoleCapture console;
  RecordingOpener recorder;
  DatabaseQueues queues(recorder.opener());
  const std::string file = "character-Bob.state.sqlite3";
  auto ran = std::make_shared<Channel<std::string>>();
  // The writer waits for its next action.
  std::promise<pid_t> writer;
  queues.queueOnStateDatabase(file, [&writer](sqlite3*) { writer.set_value(testing::currentThreadId()); });
  auto writerId = writer.get_future();
  ASSERT_EQ(writerId.wait_for(10s), std::future_status::ready);
  // The writer must be asleep before the job starts. Still awake, it could find the first action
  // by itself, and the check that nobody woke it would fail.
  ASSERT_TRUE(testing::waitUntilBlockedInFutex(writerId.get()));

  // Runs on its own thread, which plays the part of the request worker; the scope marks the
  // stretch that counts as one job.
  auto job = std::async(std::launch::async, [&] {
    IdleWorkScope scope;
    queues.queueOnStateDatabase(file, [ran](sqlite3*) { ran->put("first"); });
    std::this_thread::sleep_for(100ms);  // a sleep is no idle point
    EXPECT_EQ(ran->tryTake(), std::nullopt) << "the writer was woken before the job's idle point";
    // The next action of the job waits for the first one, waking its writer.
    queues.queueOnStateDatabase(file, [ran](sqlite3*) { ran->put("second"); });
    // No waiting is needed: the second call returns only after the first action has run.
    EXPECT_EQ(ran->tryTake(), "first");
  });
  ASSERT_EQ(job.wait_for(20s), std::future_status::ready);
  // Throws again here whatever the job's thread may have thrown.
  job.get();
  // The job's end woke the writer for the second one.
  EXPECT_EQ(ran->takeFor(10s), "second");
}

// ---- the per-session queueing operations

RefType contextWithState(const StateMap& session, std::optional<std::string> characterName = std::nullopt) {
  RefType ref;
  StateSets sets;
  sets.session = session;
  ref.stateHolderField = std::make_shared<StateHolder>(sets);
  ConnectionType connection;
  connection.characterName = std::move(characterName);
  ref.connectionField = connection;
  return ref;
}

TEST(SessionQueueing, LogActionGoesToTheCharacterAndAscensionDatabase) {
  ConsoleCapture console;
  RecordingOpener recorder;
  auto queues = std::make_shared<DatabaseQueues>(recorder.opener());
  auto queueLog = makeQueueLogDbAction(queues);
  auto results = std::make_shared<Channel<int>>();
  // The ascension number is read as a number, so "007" leads to the file Bob-7 and not to Bob-007.
  queueLog(contextWithState({{"character", "Bob"}, {"ascension number", "007"}}),
           [results](sqlite3*) { results->put(1); });
  EXPECT_EQ(results->takeFor(5s), 1);
  EXPECT_EQ(recorder.list().at(0).second, "Bob-7.ascension-log.sqlite3");

  // The refusals in turn: no ascension number, no character, a number that does not parse, a
  // character name holding a path, no state holder at all, and a holder whose state is empty. Each
  // is thrown to the caller as a UserError.
  EXPECT_THROW(queueLog(contextWithState({{"character", "Bob"}}), [](sqlite3*) {}), UserError);
  EXPECT_THROW(queueLog(contextWithState({{"ascension number", "3"}}), [](sqlite3*) {}), UserError);
  EXPECT_THROW(queueLog(contextWithState({{"character", "Bob"}, {"ascension number", "x"}}), [](sqlite3*) {}),
               UserError);
  EXPECT_THROW(queueLog(contextWithState({{"character", "../Bob"}, {"ascension number", "1"}}), [](sqlite3*) {}),
               UserError);
  RefType noState;
  EXPECT_THROW(queueLog(noState, [](sqlite3*) {}), UserError);
  noState.stateHolderField = std::make_shared<StateHolder>();
  EXPECT_THROW(queueLog(noState, [](sqlite3*) {}), UserError);
  EXPECT_EQ(recorder.list().size(), 1u);  // nothing else was opened or queued
}

TEST(SessionQueueing, StateActionGoesToTheConnectionsCharacter) {
  ConsoleCapture console;
  RecordingOpener recorder;
  auto queues = std::make_shared<DatabaseQueues>(recorder.opener());
  auto queueState = makeQueueStateDbAction(queues);
  auto results = std::make_shared<Channel<int>>();
  // The session state is empty here, so the name can only have come from the connection.
  queueState(contextWithState({}, "Bob"), [results](sqlite3*) { results->put(1); });
  EXPECT_EQ(results->takeFor(5s), 1);
  EXPECT_EQ(recorder.list().at(0), (std::pair<std::string, std::string>{"state", "character-Bob.state.sqlite3"}));
  EXPECT_THROW(queueState(contextWithState({}), [](sqlite3*) {}), UserError);
}

TEST(SessionQueueing, StateFileName) {
  // The space in the name is kept as it is.
  EXPECT_EQ(stateDatabaseFileName("Ann Lee"), "character-Ann Lee.state.sqlite3");
}

}  // namespace
}  // namespace tamblor
