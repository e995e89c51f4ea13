#include "server/page_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/idle_work.h"
#include "foundation/logging.h"
#include "foundation/util.h"
#include "road_fixtures.h"
#include "server/responses.h"
#include "session/state_access.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundTasks;
using testing::ConsoleCapture;
using testing::QueueRecord;
using testing::readFileText;

// The pipeline over a stub game: canned pages per path (with an optional
// final address), a counting status loader, real scripts in a temporary
// working directory and recording database queues.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    // The form parameters are kept so that a test can check what was sent to the game. A path
    // without a canned page gets a filler page, not an error.
    operations_.fetchDirect = [this](Ref, const Uri& address, const OptFormParams& params) {
      ++fetches_;
      lastFetchParams_ = params;
      if (failFetch_) throw std::runtime_error("game unreachable");
      auto found = pages_.find(address.path);
      if (found == pages_.end()) return PageResult{"<html>no such page</html>", address};
      // The entry brings its own final address, which may differ from the requested one as it does
      // after a redirect.
      return found->second;
    };
    // The load is counted before the check, so a failed attempt counts too.
    operations_.loadApiStatus = [this](Ref) -> std::string {
      ++statusLoads_;
      if (notLoggedIn_) throw NotLoggedInException();
      return R"({"status":{"name":"Bob"}})";
    };
    // The hook leaves a trace both in the state and in the text, so a test can tell whether each
    // of them was kept or dropped.
    workspace_.script("process-page.lua", "set_state('ascension', 'seen', path)\nreturn 'processed:' .. text\n");
    workspace_.script("printer.lua", "return 'printed:' .. text\n");
    context_ = testing::recordingConnectionContext("http://game.test/", queues_);
  }

  // Setting withState to false leaves the state holder empty, as when no state could be loaded.
  // The context uses the fixture's operations, whose stubs read the flags and pages when they are
  // called.
  RefType contextFor(const std::string& address, const OptFormParams& params = std::nullopt,
                     bool withState = true) {
    RefType ref = makePageRequestContext(mkUri(address), params, context_, operations_);
    if (withState) ref.stateHolder().set(testing::storableState());
    return ref;
  }

  std::string debugLog() { return testing::debugLogText(context_, workspace_); }

  testing::ScriptWorkspace workspace_;
  // Starts from the real operations; the constructor replaces only the fetch and the status load.
  PageRequestOperations operations_ = defaultPageRequestOperations();
  std::map<std::string, PageResult> pages_;
  int fetches_ = 0;
  OptFormParams lastFetchParams_;
  bool failFetch_ = false;
  bool notLoggedIn_ = false;
  // Atomic because the logger loads the status on a background thread.
  std::atomic<int> statusLoads_{0};
  std::shared_ptr<QueueRecord> queues_ = std::make_shared<QueueRecord>();
  ConnectionContext context_;
};

TEST_F(PipelineTest, ProcessedPageIsStoredAndLoggedAsFetched) {
  pages_["/main.php"] = {"<html>main</html>", mkUri("/main.php")};
  // Declared before the load so that it can collect the logger that processPage starts.
  BackgroundTasks background;
  RefType ref = contextFor("/main.php");
  ProcessedPage result = processPage(ref, mkUri("/main.php"), std::nullopt);
  // The log and status counts below are final only after the logger has ended.
  background.joinAll();

  EXPECT_FALSE(result.isFailure());
  EXPECT_EQ(result.page.text, "processed:<html>main</html>");
  EXPECT_EQ(result.page.finalUri, mkUri("/main.php"));
  // The hook's state change is stored.
  EXPECT_EQ(queues_->stateActions, 1);
  EXPECT_NE(readFileText(workspace_.file("state/ascension-Bob-7.state")).find(R"(("seen","/main.php"))"), std::string::npos);
  // The page load is logged once, with the page as fetched; the status of
  // the generation before and the one after are each loaded once.
  EXPECT_EQ(queues_->logActions, 1);
  EXPECT_EQ(statusLoads_.load(), 2);
  // Log lines wait in a queue, and the file is read only after this call has written them out.
  drainLogQueue(*context_.logChannel);
  std::string line = readFileText(workspace_.file("logs/detailed/Bob-7-detailed.txt"));
  EXPECT_NE(line.find("<html>main</html>"), std::string::npos);
  // The log gets the page as the game sent it, without the hook's prefix.
  EXPECT_EQ(line.find("processed:"), std::string::npos);
  // The line holds the state before the load, not the hook's change.
  EXPECT_EQ(line.find(R"(\"seen\")"), std::string::npos);
}

TEST_F(PipelineTest, APageLoadHoldsItsShareOfTheBacklogUntilItsRowIsWritten) {
  const std::string page = "<html>" + std::string(100000, 'p') + "</html>";
  pages_["/main.php"] = {page, mkUri("/main.php")};
  queues_->keepLogActions = true;
  const std::size_t before = pageLoadBacklog().held();
  BackgroundTasks background;
  RefType ref = makePageRequestContext(mkUri("/main.php"), std::nullopt, context_, operations_);
  StateSets state = testing::storableState();
  state.ascension = {{"notes", std::string(50000, 'n')}};  // printed with the state before and after
  ref.stateHolder().set(state);
  ASSERT_FALSE(processPage(ref, mkUri("/main.php"), std::nullopt).isFailure());
  background.joinAll();
  ASSERT_EQ(queues_->keptLogActions.size(), 1u);
  // The row is not written yet: the page's bytes and its two states' are still held.
  const std::size_t held = pageLoadBacklog().held() - before;
  EXPECT_GE(held, page.size() + 2 * 50000);
  EXPECT_LT(held, page.size() + 2 * 50000 + 1000);
  queues_->keptLogActions.clear();  // the row's action is done with
  EXPECT_EQ(pageLoadBacklog().held(), before);
}

// In a job the page's logger and status refresher start when the job would
// wait, or once it has handed over its answer, and the load is logged then.
TEST_F(PipelineTest, InAJobThePageLoadIsLoggedOnceTheJobWouldWaitOrEnds) {
  pages_["/main.php"] = {"<html>main</html>", mkUri("/main.php")};
  BackgroundTasks background;
  {
    IdleWorkScope job;
    RefType ref = contextFor("/main.php");
    ASSERT_FALSE(processPage(ref, mkUri("/main.php"), std::nullopt).isFailure());
    EXPECT_EQ(background.started(), 0);  // the stub fetch had no wait
  }
  EXPECT_EQ(background.started(), 2);  // the refresher and the logger
  background.joinAll();
  EXPECT_EQ(queues_->logActions, 1);
  EXPECT_EQ(statusLoads_.load(), 2);
}

// What a page logged before its fetch is written while the job waits for the
// game server, not left for the wait before its answer.
TEST_F(PipelineTest, InAJobTheLinesLoggedBeforeTheFetchAreWrittenWhileTheGameAnswers) {
  pages_["/main.php"] = {"<html>main</html>", mkUri("/main.php")};
  std::string writtenDuringTheFetch;
  auto fetchStub = operations_.fetchDirect;
  operations_.fetchDirect = [&](Ref ref, const Uri& address, const OptFormParams& params) {
    runIdleWork();  // where a fetch would wait for the game's answer
    writtenDuringTheFetch = readFileText(workspace_.file("files-downloaded.txt"));
    return fetchStub(ref, address, params);
  };
  BackgroundTasks background;
  {
    IdleWorkScope job;
    RefType ref = contextFor("/main.php");
    ASSERT_FALSE(processPage(ref, mkUri("/main.php"), std::nullopt).isFailure());
  }
  background.joinAll();
  EXPECT_EQ(writtenDuringTheFetch, "/main.php  Nothing\n");
}

// A second page of the same job waits for room in the backlog while the
// logger of the first, which holds it, has not been started yet: the job
// starts it before it waits, and so the wait ends (it would otherwise last
// kPageLoadBacklogWait).
TEST(PageLoadBacklog, APageWaitingForRoomStartsTheLoggersItsJobPutOffFirst) {
  BackgroundTasks background;
  auto firstPage = std::make_shared<std::shared_ptr<const void>>(pageLoadBacklog().take(kPageLoadBacklogBytes));
  auto secondPage = std::async(std::launch::async, [firstPage] {
    IdleWorkScope job;
    startBackground([firstPage] { firstPage->reset(); });  // its row is written
    std::shared_ptr<const void> share = pageLoadBacklog().take(1);
  });
  EXPECT_EQ(secondPage.wait_for(10s), std::future_status::ready);
}

TEST_F(PipelineTest, HookWithoutResultGivesTheFailurePageAndStoresNothing) {
  // The hook changes the state and then returns nothing, so this shows that the change is dropped
  // together with the failed result.
  workspace_.script("process-page.lua", "set_state('ascension', 'seen', path)\nreturn\n");
  pages_["/main.php"] = {"<html>main</html>", mkUri("/main.php")};
  BackgroundTasks background;
  ConsoleCapture console;
  RefType ref = contextFor("/main.php");
  ProcessedPage result = processPage(ref, mkUri("/main.php"), std::nullopt);
  background.joinAll();

  std::string box = "process-page.lua error: Lua process call error, return values = []\n";
  EXPECT_TRUE(result.isFailure());
  // The error box is added to the page as fetched, so the player still sees what the game sent.
  EXPECT_EQ(result.page.text, addErrorMessage(box, "<html>main</html>"));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"Error processing page: Lua process call error, return values = []\n"});
  EXPECT_EQ(queues_->stateActions, 0);
  EXPECT_FALSE(workspace_.exists("state/ascension-Bob-7.state"));
  // Logging does not depend on the hook: the page was loaded, so it is logged even when processing
  // failed.
  EXPECT_EQ(queues_->logActions, 1);
}

TEST_F(PipelineTest, HooksSeeRequestQueryThenFinalQueryThenForm) {
  workspace_.script("process-page.lua", "return params\n");
  // The canned final address has a query of its own, x=1, while the request asks for y=3. The
  // lookup goes by path alone, so the request still finds this page.
  pages_["/x.php"] = {"page", mkUri("/x.php?x=1")};
  BackgroundTasks background;
  FormParams form{{"a", "2"}};
  RefType ref = contextFor("/x.php?y=3", form);
  ProcessedPage result = processPage(ref, mkUri("/x.php?y=3"), form);
  // The hook returns its parameters as text: y=3 from the request, then x=1 from the final
  // address, then a=2 from the form.
  EXPECT_EQ(result.page.text, R"([("y","3"),("x","1"),("a","2")])");
  EXPECT_EQ(lastFetchParams_, form);  // a form post upstream
  // Without queries and without a form the list is empty.
  EXPECT_EQ(hookParameters(mkUri("/a"), mkUri("/b"), std::nullopt), FormParams{});
}

TEST_F(PipelineTest, LoggerReportsAConnectionExceptionAndThePageGoesOn) {
  // The logger needs the status, and the stub now throws when it is asked for.
  notLoggedIn_ = true;
  pages_["/main.php"] = {"<html>main</html>", mkUri("/main.php")};
  BackgroundTasks background;
  ConsoleCapture console;
  RefType ref = contextFor("/main.php");
  ProcessedPage result = processPage(ref, mkUri("/main.php"), std::nullopt);
  background.joinAll();
  EXPECT_EQ(result.page.text, "processed:<html>main</html>");
  auto lines = console.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "processpage logging error: Not logged in"), lines.end());
  // The exception ends the logger before it queues anything for the database.
  EXPECT_EQ(queues_->logActions, 0);
}

TEST_F(PipelineTest, FailedFetchEndsTheLoadWithoutALogger) {
  failFetch_ = true;
  BackgroundTasks background(BackgroundTasks::Mode::Deferred);
  RefType ref = contextFor("/main.php");
  // The exception of the fetch reaches the caller unchanged and is not turned into a failure page.
  EXPECT_THROW(processPage(ref, mkUri("/main.php"), std::nullopt), std::runtime_error);
  // No task may be started for a page that never arrived, since there would be nothing to log.
  EXPECT_EQ(background.started(), 0);
  EXPECT_EQ(queues_->stateActions, 0);
}

TEST_F(PipelineTest, LogLinesMaskTheFormHash) {
  pages_["/inv_use.php"] = {"page", mkUri("/inv_use.php")};
  BackgroundTasks background;
  FormParams form{{"pwd", "0badc0de"}, {"whichitem", "5"}};
  // The hash is put in both the query and the form because each is written to the log in its own
  // format. Other values, such as whichitem, stay readable.
  RefType ref = contextFor("/inv_use.php?pwd=0badc0de", form);
  processPage(ref, mkUri("/inv_use.php?pwd=0badc0de"), form);
  background.joinAll();
  std::string log = debugLog();
  EXPECT_NE(log.find(R"(process page: /inv_use.php?pwd=... [Just [("pwd","..."),("whichitem","5")]])"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("0badc0de"), std::string::npos);
  // Fetches are also listed in this second file, which needs the same masking.
  EXPECT_EQ(readFileText(workspace_.file("files-downloaded.txt")).find("0badc0de"), std::string::npos);
}

// Repeated headers stay separate entries in their original order; the next test expects
// Content-Type twice.
std::vector<std::pair<std::string, std::string>> headerList(const Response& response) {
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& header : response.headers) list.emplace_back(header.name.text(), header.value);
  return list;
}

TEST_F(PipelineTest, ResponseRunsThePrinterBetweenTwoStores) {
  // The printer changes the state (reset_fight_state), so the store after it
  // has something new for the database.
  workspace_.script("printer.lua", "reset_fight_state()\nreturn 'printed:' .. text\n");
  RefType ref = contextFor("/req.php");
  setStateValue(ref, "day", "fight.round", "3");
  Response response = makeResponse(ref, mkUri("/req.php"), mkUri("/x.php?x=1"),
                                   {{"Content-Type", "text/html; charset=UTF-8"}}, std::nullopt, "hello");
  EXPECT_EQ(response.codeNumber(), 200);
  EXPECT_EQ(response.body, "printed:hello");
  EXPECT_EQ(headerList(response), (std::vector<std::pair<std::string, std::string>>{
                                      {"Content-Type", "text/html; charset=UTF-8"},
                                      {"Content-Type", "text/html; charset=UTF-8"},
                                      {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(queues_->stateActions, 2);
  std::string log = debugLog();
  EXPECT_NE(log.find("handlereq: got uri: /x.php | ?x=1 (from /req.php), size 5, params: Nothing"), std::string::npos)
      << log;
  EXPECT_NE(log.find("handlereq: saving state"), std::string::npos);
}

TEST_F(PipelineTest, ResponseWithoutStateStoresNothing) {
  // The third argument leaves the state holder empty; the printer must still run.
  RefType ref = contextFor("/req.php", std::nullopt, false);
  Response response = makeResponse(ref, mkUri("/req.php"), mkUri("/req.php"), {}, std::nullopt, "hello");
  EXPECT_EQ(response.body, "printed:hello");
  EXPECT_EQ(queues_->stateActions, 0);
  EXPECT_NE(debugLog().find("handlereq: no state yet"), std::string::npos);
}

TEST_F(PipelineTest, FailingPrinterShowsTheBoxInTheGivenPage) {
  workspace_.script("printer.lua", "error('broken printer')\n");
  ConsoleCapture console;
  RefType ref = contextFor("/req.php");
  Response response = makeResponse(ref, mkUri("/req.php"), mkUri("/req.php"), {}, std::nullopt, "the page");
  EXPECT_EQ(response.body.rfind("<pre style=\"color: red\">printer.lua error: ", 0), 0u) << response.body;
  EXPECT_NE(response.body.find("broken printer"), std::string::npos);
  EXPECT_TRUE(response.body.ends_with("</pre>the page"));
  // The script run reports its own error; the pipeline adds no line of its own.
  EXPECT_EQ(console.text().find("printer.lua error"), std::string::npos) << console.text();
  // The store after the printer has nothing new: only the first one is queued.
  EXPECT_EQ(queues_->stateActions, 1);
}

TEST_F(PipelineTest, MissingPrinterScriptFailsTheResponse) {
  // A missing script is treated differently from a failing one: no page with a box is made, and
  // the exception leaves makeResponse.
  std::filesystem::remove(workspace_.file("scripts/printer.lua"));
  RefType ref = contextFor("/req.php");
  EXPECT_ANY_THROW(makeResponse(ref, mkUri("/req.php"), mkUri("/req.php"), {}, std::nullopt, "page"));
}

}  // namespace
}  // namespace tamblor
