/*
 * Exercises how a page request's context obtains, caches and renews the game's status, and how
 * work is put off to background tasks. The status sits in a slot of the session's current
 * generation: the first reader fills it, later readers reuse it, and a raw page fetch begins a new
 * generation whose slot a background refresher then fills. One fixture runs the real loader
 * against a counting local server, another swaps the operations for stubs, and the remaining tests
 * call the slot, refresher, log context and background functions directly. Tests with real
 * background threads join them before reading the counts those threads change.
 */
#include "server/request_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/http/upstream_connection.h"
#include "foundation/idle_work.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "road_fixtures.h"
#include "server/page_pipeline.h"
#include "session/game_api.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundTasks;
using testing::ConsoleCapture;
using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::QueueRecord;
using testing::RecordedRequest;

// The status answer numbered by how many status requests came before it, so
// a test can tell which request a cached status came from.
std::string statusAnswer(int number) {
  // "n" has to stay the last key of the status object, because statusNumberOf reads from it up to
  // the next closing brace.
  return R"({"status":{"name":"Bob","ascensions":"6","rollover":40,"n":)" + std::to_string(number) +
         R"(},"inventory":{}})";
}

// The real status loader and connection fetch against a counting fake game
// server, over a real upstream channel.
class StatusCacheTest : public ::testing::Test {
 protected:
  StatusCacheTest() {
    server_.route("/api.php", [this](const RecordedRequest&) {
      // Incremented before use, so the first request is answered with 1. The delay is read anew
      // for each request, which lets a test change it after the fixture is built.
      int number = ++statusRequests_;
      return FakeAnswer::ok(statusAnswer(number)).delayed(statusDelay_);
    });
    server_.route("/main.php", FakeAnswer::ok("<html>main</html>"));
    context_ = testing::recordingConnectionContext(server_.baseAddress(), queues_, std::string("PHPSESSID=abc123"),
                                                   std::string("Bob"),
                                                   startUpstreamConnection(server_.baseAddress()));
    ref_ = makePageRequestContext(mkUri("/main.php"), std::nullopt, context_);
  }

  // For a status containing "n":2},"inventory" the search stops at the opening quote of "n";
  // skipping the four characters of "n": leaves the text up to the brace, "2". A text without that
  // key gives an empty string instead of throwing.
  std::string statusNumberOf(const std::string& status) {
    auto at = status.find("\"n\":");
    return at == std::string::npos ? "" : status.substr(at + 4, status.find('}', at) - at - 4);
  }

  FakeGameServer server_;
  std::atomic<int> statusRequests_{0};
  // A plain value that the server's handler reads, so set it before the first request that should
  // be delayed.
  std::chrono::milliseconds statusDelay_{0};
  std::shared_ptr<QueueRecord> queues_ = std::make_shared<QueueRecord>();
  ConnectionContext context_;
  RefType ref_;
};

TEST_F(StatusCacheTest, OneStatusRequestPerGeneration) {
  BackgroundTasks background;
  std::string first = ref_.getApiStatus(ref_);
  std::string second = ref_.getApiStatus(ref_);
  // With the slot already filled, the prefetch has nothing to ask for; the count below stays at 1.
  ref_.prefetchApiStatus(ref_);
  EXPECT_EQ(first, statusAnswer(1));
  EXPECT_EQ(second, first);
  EXPECT_EQ(statusRequests_.load(), 1);
}

TEST_F(StatusCacheTest, ConcurrentCallersShareOneFetch) {
  BackgroundTasks background;
  statusDelay_ = 200ms;  // keeps the first fetch in flight while the others ask
  std::vector<std::thread> callers;
  // Sized before any thread starts, so the elements never move and each thread writes only its
  // own.
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([this, &results, i] { results[i] = ref_.getApiStatus(ref_); });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(statusRequests_.load(), 1);
  for (const auto& result : results) EXPECT_EQ(result, statusAnswer(1));
}

TEST_F(StatusCacheTest, RawFetchBeginsANewGenerationAndRefreshesIt) {
  BackgroundTasks background;
  EXPECT_EQ(statusNumberOf(ref_.getApiStatus(ref_)), "1");
  // Ends the generation that holds status 1. The page itself comes from /main.php and does not
  // count as a status request; the second one is the refresher's.
  PageResult page = ref_.fetchRawPage(ref_, mkUri("/main.php"), std::nullopt);
  EXPECT_EQ(page.text, "<html>main</html>");
  EXPECT_EQ(background.started(), 1);  // the refresher
  // The refresher runs on its own thread; without the join the count below could still be 1.
  background.joinAll();
  EXPECT_EQ(statusRequests_.load(), 2);
  // The refresher filled the new generation: no further request.
  EXPECT_EQ(statusNumberOf(ref_.getApiStatus(ref_)), "2");
  EXPECT_EQ(statusRequests_.load(), 2);
  // The generation begun by the fetch carries a label of its own in place of "start".
  EXPECT_NE(ref_.sessionData().apiStatusCache->get().label, "start");
}

TEST_F(StatusCacheTest, ActionTakenBeforeAPageKeepsTheStatusFromBefore) {
  BackgroundTasks background;
  ref_.getApiStatus(ref_);
  // The action is bound to the slot that is current now, not to whichever is current when it is
  // run. That slot already holds status 1, so running it after the fetch returns "1" without
  // another request, while getApiStatus reads the new slot and returns "2".
  StatusFetch before = ref_.apiStatusAction(ref_);
  ref_.fetchRawPage(ref_, mkUri("/main.php"), std::nullopt);
  background.joinAll();
  EXPECT_EQ(statusNumberOf(before()), "1");
  EXPECT_EQ(statusNumberOf(ref_.getApiStatus(ref_)), "2");
  EXPECT_EQ(statusRequests_.load(), 2);
}

TEST_F(StatusCacheTest, RefresherFillsTheGenerationOfItsOwnFetch) {
  // Deferred mode holds the refresher back until runDeferred, which leaves room to begin another
  // generation between the fetch and its refresh.
  BackgroundTasks background(BackgroundTasks::Mode::Deferred);
  ref_.fetchRawPage(ref_, mkUri("/main.php"), std::nullopt);
  StatusSlotPtr ofTheFetch = ref_.sessionData().apiStatusCache->get().slot;
  StatusSlotPtr later = beginStatusGeneration(ref_.sessionData(), nowUtc());
  background.runDeferred();
  // The refresher fills the slot of the fetch that started it even though that is no longer the
  // current one. Otherwise a status asked for on behalf of an older page could pass for the later
  // generation's.
  EXPECT_TRUE(ofTheFetch->status.has_value());
  EXPECT_FALSE(later->status.has_value());
  EXPECT_EQ(statusRequests_.load(), 1);
}

// In a job the refresher of a fetch starts at the job's next wait (here the
// second fetch's wait for the game) or when the job ends.
TEST_F(StatusCacheTest, InAJobTheRefresherStartsAtTheNextWaitOrTheJobsEnd) {
  BackgroundTasks background;
  {
    // The inner block ends the job before the last checks: the scope's end is what starts the
    // second fetch's refresher, taking the count from 1 to 2.
    IdleWorkScope job;
    ref_.fetchRawPage(ref_, mkUri("/main.php"), std::nullopt);
    EXPECT_EQ(background.started(), 0);
    ref_.fetchRawPage(ref_, mkUri("/main.php"), std::nullopt);
    EXPECT_EQ(background.started(), 1);
  }
  EXPECT_EQ(background.started(), 2);
  background.joinAll();
  EXPECT_EQ(statusRequests_.load(), 2);  // one for each generation
}

// A caller that finds the slot locked by a fetch in flight waits for it;
// the work its job put off runs first, for it may be what that fetch waits for.
TEST(StatusSlot, ACallerFindingTheSlotLockedDoesItsIdleWorkFirst) {
  auto slot = std::make_shared<StatusSlot>();
  std::promise<void> loading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread first([&] {
    statusFetchForSlot(slot, RefType::logOnly(nullptr), [&](Ref) -> std::string {
      // Signals from inside the loader, so once the main thread gets past its wait on this
      // promise, the slot is known to be held by this fetch.
      loading.set_value();
      released.wait_for(1h);
      return "{}";
    })();
  });
  loading.get_future().wait();
  std::once_flag once;
  // Both the job's idle work and the fallback below may call this, and setting a promise twice
  // throws, hence the once flag.
  auto releaseOnce = [&] { std::call_once(once, [&] { release.set_value(); }); };
  auto second = std::async(std::launch::async, [&] {
    IdleWorkScope job;
    deferIdleWork(releaseOnce);
    return statusFetchForSlot(slot, RefType::logOnly(nullptr), [](Ref) -> std::string { return "asked again"; })();
  });
  // If the second caller blocked on the slot before doing its idle work, neither thread could go
  // on. The bounded wait turns that into a failed expectation, and the release after it lets both
  // threads finish so the test can end.
  const bool ended = second.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended);
  if (!ended) releaseOnce();
  // The first loader's text, not "asked again", shows that the waiting caller took the finished
  // result and never ran its own loader.
  EXPECT_EQ(second.get(), "{}");
  first.join();
}

// The exception reaches the caller and nothing is stored. Run 1 throws, run 2 loads and stores
// "{}", and run 3 is answered from the slot, so the loader is called twice in three runs.
TEST(StatusSlot, FailedLoadLeavesTheSlotEmptyAndTheNextRunAsksAgain) {
  auto slot = std::make_shared<StatusSlot>();
  int calls = 0;
  StatusFetch fetch = statusFetchForSlot(slot, RefType::logOnly(nullptr), [&calls](Ref) -> std::string {
    if (++calls == 1) throw std::runtime_error("game unreachable");
    return "{}";
  });
  EXPECT_THROW(fetch(), std::runtime_error);
  EXPECT_FALSE(slot->status.has_value());
  EXPECT_EQ(fetch(), "{}");
  EXPECT_EQ(fetch(), "{}");
  EXPECT_EQ(calls, 2);
}

// Neither exception leaves statusRefresher; the second, of a general type, is dropped without a
// console line.
TEST(StatusRefresher, ReportsOnlyConnectionExceptions) {
  ConsoleCapture console;
  statusRefresher([]() -> std::string { throw NotLoggedInException(); });
  statusRefresher([]() -> std::string { throw std::runtime_error("other"); });
  EXPECT_EQ(console.lines(), std::vector<std::string>{"status retrieval connection error: Not logged in"});
}

// Contexts over stub operations: no network.
class StubbedContextTest : public ::testing::Test {
 protected:
  // Replaces three of the default operations. The lambdas read the fixture's fields when they run,
  // so a test can set failFetch_ or clear statusText_ after construction; operations_ itself must
  // be changed before it is handed to a context.
  StubbedContextTest() {
    operations_.fetchDirect = [this](Ref, const Uri& address, const OptFormParams& params) {
      fetched_.push_back(address.toString());
      if (failFetch_) throw std::runtime_error("fetch failed");
      (void)params;
      return PageResult{"page", address};
    };
    operations_.loadApiStatus = [this](Ref) -> std::string {
      ++statusLoads_;
      if (statusText_.empty()) throw ApiPageException("<html>maintenance</html>");
      return statusText_;
    };
    operations_.loadState = [this](Ref ref) {
      // Notes whether the slot was already filled when the state load began, which is how a test
      // proves the order of the two steps.
      statusCachedAtStateLoad_ = ref.sessionData().apiStatusCache->get().slot->status.has_value();
      return testing::storableState();
    };
    context_ = testing::recordingConnectionContext("http://game.test/", queues_);
  }

  // The debug-log text written so far.
  std::string debugLog() { return testing::debugLogText(context_, workspace_); }

  testing::ScriptWorkspace workspace_;
  PageRequestOperations operations_ = defaultPageRequestOperations();
  std::vector<std::string> fetched_;
  bool failFetch_ = false;
  std::atomic<int> statusLoads_{0};
  std::string statusText_ = "{}";
  bool statusCachedAtStateLoad_ = false;
  std::shared_ptr<QueueRecord> queues_ = std::make_shared<QueueRecord>();
  ConnectionContext context_;
};

TEST_F(StubbedContextTest, BuildFetchesTheStatusThenLoadsTheState) {
  RefType ref = buildRequestContext(mkUri("/main.php"), std::nullopt, context_, operations_);
  ASSERT_TRUE(ref.stateHolder().hasState());
  EXPECT_EQ(ref.stateHolder().get(), testing::storableState());
  EXPECT_TRUE(statusCachedAtStateLoad_);
  EXPECT_EQ(statusLoads_.load(), 1);
  EXPECT_NE(debugLog().find("logtime interval start: loadstate: /main.php"), std::string::npos);
  // The context carries the ConnectionContext's parts and a holder of its own.
  EXPECT_EQ(ref.sessionDataField, context_.sessionData);
  EXPECT_EQ(ref.logChannel, context_.logChannel);
  EXPECT_EQ(ref.connection().cookie, context_.connection.cookie);
}

// The stubbed state load would succeed, so the missing state comes from the status failure alone.
// Building still returns a context instead of throwing; callers have to ask hasState before
// reading the state.
TEST_F(StubbedContextTest, UndecodableStatusLeavesTheStateUnreadable) {
  statusText_.clear();
  ConsoleCapture console;
  RefType ref = buildRequestContext(mkUri("/main.php"), std::nullopt, context_, operations_);
  EXPECT_FALSE(ref.stateHolder().hasState());
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"loadstate exception: Error loading API, page returned: <html>maintenance</html>"});
}

TEST_F(StubbedContextTest, FailingStateLoadLeavesTheStateUnreadable) {
  // Here the status loads normally and only the state load fails; the outcome and the console
  // prefix are the same as for a failed status.
  operations_.loadState = [](Ref) -> StateSets { throw UserError("no character"); };
  ConsoleCapture console;
  RefType ref = buildRequestContext(mkUri("/main.php"), std::nullopt, context_, operations_);
  EXPECT_FALSE(ref.stateHolder().hasState());
  EXPECT_EQ(console.lines(), std::vector<std::string>{"loadstate exception: user error (no character)"});
}

TEST_F(StubbedContextTest, RetrievalLabelCarriesTheBrowserRequestsParameters) {
  BackgroundTasks background(BackgroundTasks::Mode::Deferred);
  RefType plain = makePageRequestContext(mkUri("/main.php"), std::nullopt, context_, operations_);
  plain.fetchRawPage(plain, mkUri("/charpane.php"), std::nullopt);
  // The label joins the path being fetched with the parameters of the request the context was made
  // for: "which" keeps its value 3, while the value of "pwd" is written as "...".
  RefType post = makePageRequestContext(mkUri("/inv_use.php"), FormParams{{"which", "3"}, {"pwd", "f00d"}},
                                        context_, operations_);
  // The parameters of this fetch itself are not in the label.
  post.fetchRawPage(post, mkUri("/charpane.php"), FormParams{{"ignored", "1"}});
  RefType login = makePageRequestContext(mkUri("/login.php"),
                                         FormParams{{"loginname", "Bob"}, {"password", ""}, {"secure", "9e9e"}},
                                         context_, operations_);
  login.fetchRawPage(login, mkUri("/charpane.php"), std::nullopt);
  std::string log = debugLog();
  // The newline directly after the path shows that a request without parameters adds no empty
  // list.
  EXPECT_NE(log.find("log-retrieval/start: /charpane.php\n"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(log-retrieval/start: /charpane.php[("which","3"),("pwd","...")])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(log-retrieval/start: /charpane.php[("loginname","Bob"),("password","..."),("secure","...")])"),
            std::string::npos)
      << log;
  // Looks for the raw values anywhere in the debug log, not only in the label.
  EXPECT_EQ(log.find("f00d"), std::string::npos);
  EXPECT_EQ(log.find("9e9e"), std::string::npos);
  EXPECT_TRUE(context_.sessionData->lastRetrievalTime->get().has_value());
}

TEST_F(StubbedContextTest, FailedDirectFetchKeepsTheNewGenerationAndStartsNoRefresher) {
  BackgroundTasks background(BackgroundTasks::Mode::Deferred);
  failFetch_ = true;
  RefType ref = makePageRequestContext(mkUri("/main.php"), std::nullopt, context_, operations_);
  StatusSlotPtr before = ref.sessionData().apiStatusCache->get().slot;
  EXPECT_THROW(ref.fetchRawPage(ref, mkUri("/main.php"), std::nullopt), std::runtime_error);
  // The generation changes before the fetch is attempted and is not rolled back on failure, so a
  // status from before the attempt is not served as current afterwards.
  EXPECT_NE(ref.sessionData().apiStatusCache->get().slot, before);
  EXPECT_EQ(background.started(), 0);
}

TEST(RequestLogContext, HoldsOnlyTheLogQueue) {
  ConnectionContext context = testing::recordingConnectionContext("http://game.test/",
                                                                  std::make_shared<QueueRecord>());
  RefType ref = requestLogContext(context);
  EXPECT_EQ(ref.logChannel, context.logChannel);
  // The parts that are not there throw UserError when asked for, so code given this context can
  // log but fails clearly if it needs more.
  EXPECT_THROW(ref.connection(), UserError);
  EXPECT_THROW(ref.stateHolder(), UserError);
  EXPECT_THROW(ref.sessionData(), UserError);
}

TEST(BackgroundStart, EscapingFailuresStayInTheirThread) {
  BackgroundTasks background;
  std::atomic<bool> ran{false};
  // An exception leaving a thread's function would terminate the whole process, so reaching the
  // second task at all depends on startBackground containing this one.
  startBackground([] { throw std::runtime_error("boom"); });
  startBackground([&ran] { ran = true; });
  background.joinAll();
  EXPECT_TRUE(ran.load());
}

TEST(BackgroundStart, InAJobATaskStartsAtTheJobsIdlePointOrItsEndAndOutsideOneAtOnce) {
  BackgroundTasks background;
  {
    IdleWorkScope job;
    startBackground([] {});
    EXPECT_EQ(background.started(), 0);
    runIdleWork();
    EXPECT_EQ(background.started(), 1);
    // Put off again even though the job has already had an idle point: runIdleWork starts what is
    // waiting at that moment, and later tasks wait for the next such point or the scope's end.
    startBackground([] {});
    EXPECT_EQ(background.started(), 1);
  }
  EXPECT_EQ(background.started(), 2);
  startBackground([] {});
  EXPECT_EQ(background.started(), 3);
}

}  // namespace
}  // namespace tamblor
