/*
 * Sends chat requests through the handler to a fake game and checks three things: the answer, what
 * the game was asked, and what was left in logs, state and caches. New messages pass through the
 * chat hook, while submitted chat and the favicon come back as the game sent them. Script failures
 * fall back to the game's text, but a missing script or a failed fetch is thrown. The final test
 * looks at the request context that chat uses, without the handler.
 */
#include "server/chat_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/http/fetch.h"
#include "foundation/http/upstream_connection.h"
#include "foundation/logging.h"
#include "road_fixtures.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/fake_game_world.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::FakeGameWorld;
using testing::QueueRecord;
using testing::RecordedRequest;

const std::string kCookie = "PHPSESSID=chatsession77";

// The chat handler against the fake game: the context's upstream is a chat
// connection of its own, opened before any other connection (so it is the
// fake server's connection 0).
class ChatHandlerTest : public ::testing::Test {
 protected:
  ChatHandlerTest() {
    // Opened before the context is built from it; the context and chatConnection_ then share this
    // one connection.
    chatConnection_ = startUpstreamConnection(server_.baseAddress());
    context_ = testing::recordingConnectionContext(server_.baseAddress(), queues_, kCookie, std::string("Bob"),
                                                   chatConnection_);
  }

  Response chat(const std::string& address, const OptFormParams& form = std::nullopt) {
    return handleChat(mkUri(address), form, context_);
  }

  // The chat text the fake game answers for a lasttime value.
  std::string gameChat(const std::string& lasttime) { return "<!--lasttime:" + lasttime + "--><b>Alice</b>: hello"; }

  // The empty reason and the empty header list are part of the contract: nothing of the game's own
  // headers is passed on.
  static void expectPlainAnswer(const Response& response, const std::string& body) {
    EXPECT_EQ(response.codeNumber(), 200);
    EXPECT_EQ(response.reason, "");
    EXPECT_TRUE(response.headers.empty()) << response.headers.size() << " headers";
    EXPECT_EQ(response.body, body);
  }

  std::vector<RecordedRequest> requestsFor(const std::string& path) {
    std::vector<RecordedRequest> found;
    for (const auto& request : server_.requests()) {
      // path() is compared without the query, so "/newchatmessages.php?lasttime=5" is found under
      // "/newchatmessages.php"; the full address stays in target.
      if (request.path() == path) found.push_back(request);
    }
    return found;
  }

  FakeGameServer server_;
  FakeGameWorld world_{server_};
  testing::ScriptWorkspace workspace_;
  std::shared_ptr<QueueRecord> queues_ = std::make_shared<QueueRecord>();
  UpstreamConnectionPtr chatConnection_;
  ConnectionContext context_;
};

// The hook prints its inputs around the text. params holds the lasttime pair twice although the
// request has it once, path equals requestpath because nothing redirected, and can_read_state is
// "no" because chat has an empty state holder.
TEST_F(ChatHandlerTest, NewMessagesPassThroughTheChatHookWithTheRequestQueryFirst) {
  workspace_.script("chat.lua",
                    "return 'hooked[' .. params .. '|' .. path .. query .. '|' .. requestpath .. requestquery .. "
                    "'|' .. can_read_state() .. ']' .. text\n");
  Response response = chat("/newchatmessages.php?lasttime=5");
  expectPlainAnswer(response, "hooked[[(\"lasttime\",\"5\"),(\"lasttime\",\"5\")]|/newchatmessages.php?lasttime=5|"
                              "/newchatmessages.php?lasttime=5|no]" +
                                  gameChat("5"));
  auto asked = requestsFor("/newchatmessages.php");
  // Must be an ASSERT: the lines below index the first element.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/newchatmessages.php?lasttime=5");
  EXPECT_EQ(asked[0].header("Cookie"), kCookie);
}

TEST_F(ChatHandlerTest, ChatTouchesNoStateNoStatusCacheAndNoLog) {
  workspace_.script("chat.lua", "return text\n");
  // The slot is kept to compare it with the one found after the chat requests: a new slot or a
  // filled status would mean that chat had touched the cache shared with the session's pages.
  StatusGeneration before = context_.sessionData->apiStatusCache->get();
  // One address for each kind of chat request: the one with the hook, the submission and the
  // favicon.
  for (std::string address : {"/newchatmessages.php?lasttime=1", "/submitnewchat.php?graf=x", "/favicon.ico"}) {
    chat(address);
  }
  // Log writes are queued, so they must have run before the missing files below mean anything.
  drainLogQueue(*context_.logChannel);
  StatusGeneration after = context_.sessionData->apiStatusCache->get();
  EXPECT_EQ(after.slot, before.slot);
  EXPECT_EQ(after.label, "start");
  EXPECT_FALSE(after.slot->status);
  EXPECT_TRUE(requestsFor("/api.php").empty());
  EXPECT_EQ(queues_->stateActions, 0);
  EXPECT_EQ(queues_->logActions, 0);
  EXPECT_FALSE(workspace_.exists("state"));
  // The only debug lines are the script runner's own record of the hook run.
  std::string debugLog = testing::debugLogText(context_, workspace_);
  std::size_t lines = 0;
  // Walks the log by line ends: start is the first character of a line, end its newline, and the
  // next line begins at end + 1. Text after the last newline is not looked at.
  for (std::size_t start = 0, end; (end = debugLog.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    EXPECT_NE(debugLog.substr(start, end - start).find("] lua-log: "), std::string::npos)
        << debugLog.substr(start, end - start);
  }
  // Without at least one line the loop above would have checked nothing.
  EXPECT_GE(lines, 1u);
  EXPECT_FALSE(workspace_.exists("http-log.txt"));
  EXPECT_FALSE(workspace_.exists("files-downloaded.txt"));
}

TEST_F(ChatHandlerTest, SubmittedChatGoesAsAPostOverTheChatConnectionAndComesBackUnchanged) {
  // If the hook ran here it would raise, and the console, expected to be empty below, would show
  // its error.
  workspace_.script("chat.lua", "error('the chat hook runs only over new messages')\n");
  FormParams form{{"pwd", world_.character().pwd}, {"graf", "hi there & bye"}};
  ConsoleCapture console;
  Response response = chat("/submitnewchat.php", form);
  expectPlainAnswer(response, "said: hi there & bye");
  EXPECT_EQ(console.text(), "");
  auto asked = requestsFor("/submitnewchat.php");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  // The form is encoded for sending: spaces become "+" and the "&" inside the message becomes
  // "%26", so it cannot be taken for a separator between fields.
  EXPECT_EQ(asked[0].body, "pwd=" + world_.character().pwd + "&graf=hi+there+%26+bye");

  // A page fetched beside it over the session's page connection arrives on
  // another connection of the game server.
  ConnectionType page = context_.connection;
  // Changes the copy, not context_, so the chat request further down still uses the chat
  // connection.
  page.upstream = startUpstreamConnection(server_.baseAddress());
  fetchPagePipe(mkUri("/main.php"), std::nullopt, page)();
  auto pages = requestsFor("/main.php");
  ASSERT_EQ(pages.size(), 1u);
  // A slow page on the other connection therefore does not hold up chat, and the last check shows
  // that chat keeps reusing its own.
  EXPECT_NE(pages[0].connection, asked[0].connection);
  EXPECT_EQ(chat("/submitnewchat.php?graf=again").body, "said: again");
  EXPECT_EQ(requestsFor("/submitnewchat.php").back().connection, asked[0].connection);
}

// The hook must return exactly one text. Two values, none, nil and a raised error are each
// reported once, and the player still gets the game's answer.
TEST_F(ChatHandlerTest, FailingChatHookPrintsItsErrorAndAnswersTheGamesText) {
  struct Case {
    std::string script;
    std::string message;  // the head of the console line
  };
  std::vector<Case> cases = {
      {"return 'a', 'b'\n", "chat error: Lua chat call error, return values = [Just \"a\",Just \"b\"]\n"},
      {"return\n", "chat error: Lua chat call error, return values = []\n"},
      {"return nil\n", "chat error: Lua chat call error, return values = [Nothing]\n"},
      {"error('chat broke')\n", "chat error: error running code (scripts/chat.lua):\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    workspace_.script("chat.lua", c.script);
    // Created inside the loop, so each case sees its own output.
    ConsoleCapture console;
    Response response = chat("/newchatmessages.php?lasttime=9");
    expectPlainAnswer(response, gameChat("9"));
    // The script runner prints a raised error's lines of its own before ours.
    std::vector<std::string> chatLines;
    for (const auto& line : console.lines()) {
      // The newline is put back so that the prefix check below also covers the end of the message:
      // "return values = []" cannot match a longer line.
      if (line.rfind("chat error: ", 0) == 0) chatLines.push_back(line + "\n");
    }
    ASSERT_EQ(chatLines.size(), 1u) << console.text();
    EXPECT_EQ(chatLines[0].rfind(c.message, 0), 0u) << chatLines[0];
  }
}

// The script puts params and the session id into its own error message, so both secrets reach the
// text that the handler prints.
TEST_F(ChatHandlerTest, ChatErrorLineMasksTheFormHashAndTheCookie) {
  const std::string pwd = world_.character().pwd;
  workspace_.script("chat.lua", "error('seen ' .. params .. ' chatsession77')\n");
  ConsoleCapture console;
  Response response = chat("/newchatmessages.php?lasttime=2&pwd=" + pwd);
  EXPECT_EQ(response.codeNumber(), 200);
  // Stays empty if no chat error was printed. The check right after the loop catches that, since
  // the searches for absent secrets would pass on an empty text.
  std::string text;
  for (const auto& line : console.lines()) {
    if (line.rfind("chat error: ", 0) == 0) text = line;
  }
  EXPECT_NE(text, "") << console.text();
  EXPECT_NE(text.find(R"(("pwd","..."))"), std::string::npos) << text;
  EXPECT_EQ(text.find(pwd), std::string::npos) << text;
  EXPECT_EQ(text.find("chatsession77"), std::string::npos) << text;
}

// The same check for the three kinds of chat request; the favicon is compared byte for byte.
TEST_F(ChatHandlerTest, AnswersCarryNoHeadersAndTheFaviconBytesPassUnchanged) {
  workspace_.script("chat.lua", "return text\n");
  expectPlainAnswer(chat("/favicon.ico"), FakeGameWorld::faviconBytes());
  expectPlainAnswer(chat("/newchatmessages.php?lasttime=3"), gameChat("3"));
  expectPlainAnswer(chat("/submitnewchat.php?graf=yo"), "said: yo");
}

// After a redirect, path and query come from the address reached and requestpath from the one
// asked for: "/chatlines.php" against "/newchatmessages.php". The browser gets the final answer,
// not the redirect.
TEST_F(ChatHandlerTest, RedirectedChatIsFollowedAndTheHookSeesTheFinalAddress) {
  world_.redirectChat(true);
  workspace_.script("chat.lua", "return path .. query .. '|' .. requestpath .. '|' .. params .. '|' .. text\n");
  Response response = chat("/newchatmessages.php?lasttime=4");
  expectPlainAnswer(response, "/chatlines.php?lasttime=4|/newchatmessages.php|"
                              "[(\"lasttime\",\"4\"),(\"lasttime\",\"4\")]|" +
                                  gameChat("4"));
  EXPECT_EQ(requestsFor("/chatlines.php").size(), 1u);
}

// Unlike a script that runs and fails, a script that is not there gives no fallback to the game's
// text: the exception leaves the handler.
TEST_F(ChatHandlerTest, MissingChatScriptFailsOnlyTheNewMessagesRequest) {
  // No scripts/chat.lua: the worker answers the error with its 500.
  EXPECT_THROW(chat("/newchatmessages.php?lasttime=1"), std::exception);
  // The other chat paths run no script.
  expectPlainAnswer(chat("/submitnewchat.php?graf=still"), "said: still");
}

TEST_F(ChatHandlerTest, FailedFetchIsThrownWithoutTheFormHash) {
  const std::string pwd = world_.character().pwd;
  // Takes the place of the fake world's answer for this path, so the fetch fails.
  server_.route("/submitnewchat.php", FakeAnswer::closeWithout());
  ConsoleCapture console;
  std::string error;
  try {
    // The hash is in both the query and the form, so an error text that quoted either would be
    // caught.
    chat("/submitnewchat.php?pwd=" + pwd, FormParams{{"pwd", pwd}, {"graf", "x"}});
  } catch (...) {
    error = errorText(std::current_exception());
  }
  // An empty text would mean that nothing was thrown and the searches below had no subject.
  EXPECT_NE(error, "");
  EXPECT_EQ(error.find(pwd), std::string::npos) << error;
  EXPECT_EQ(console.text().find(pwd), std::string::npos) << console.text();
}

TEST(ChatRequestContext, EmptyHolderConnectionOfTheContextAndNoStatusCache) {
  FakeGameServer server;
  FakeGameWorld world(server);
  auto queues = std::make_shared<QueueRecord>();
  ConnectionContext context = testing::recordingConnectionContext(server.baseAddress(), queues, kCookie,
                                                                  std::string("Bob"),
                                                                  startUpstreamConnection(server.baseAddress()));
  RefType ref = makeChatRequestContext(context);
  EXPECT_FALSE(ref.stateHolder().hasState());
  // The fetches of this context use the connection handed in; no new one is opened for it.
  EXPECT_EQ(ref.connection().upstream, context.connection.upstream);
  EXPECT_EQ(ref.sessionDataField, context.sessionData);
  EXPECT_EQ(ref.logChannel, context.logChannel);
  // Every status call asks the game; none fills the session's cache.
  auto action = ref.apiStatusAction(ref);
  EXPECT_EQ(ref.getApiStatus(ref), world.statusText());
  // Its result is not kept for the next call, so a prefetch saves nothing here; it simply counts
  // as one more request.
  ref.prefetchApiStatus(ref);
  EXPECT_EQ(action(), world.statusText());
  int statusRequests = 0;
  for (const auto& request : server.requests()) statusRequests += request.path() == "/api.php" ? 1 : 0;
  // One request each for the action, getApiStatus and the prefetch; a cache would have made the
  // number smaller.
  EXPECT_EQ(statusRequests, 3);
  EXPECT_FALSE(context.sessionData->apiStatusCache->get().slot->status);
  // The processed fetch is the raw one, always the success page.
  ProcessedPage page = ref.fetchProcessedPage(ref, mkUri("/main.php"), std::nullopt);
  // No page hooks are involved: the workspace with its scripts is not even set up in this test,
  // and the text equals the game's page.
  EXPECT_FALSE(page.isFailure());
  EXPECT_EQ(page.page.text, world.mainPageText());
}

}  // namespace
}  // namespace tamblor
