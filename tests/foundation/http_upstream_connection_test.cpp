/*
 * Checks how one upstream channel pipelines requests over a connection, replaces that connection
 * and hands each answer to the slot of its own request. Most tests run against a fake server in
 * this process that echoes the request path, so a body shows whose answer it is and the connection
 * index shows which connection carried the request. A manual clock and a replaceable connector
 * make renewals and connect failures happen on demand. The later tests swap in scripted transports
 * to fix the order of writes, answers and failures that a real socket would leave to chance.
 */
#include "foundation/http/upstream_connection.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "foundation/idle_work.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/upstream_doubles.h"

namespace tamblor {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::ManualClock;
using testing::RecordedRequest;
using testing::TestConnector;

constexpr auto kWait = 10s;  // bound of every wait for an answer

// The path of each request, echoed back, so every answer shows whose it is.
FakeAnswer echo(const RecordedRequest& request) { return FakeAnswer::ok("answer to " + request.target); }

// What became of one request, in three states: not filled means that nothing came in time, filled
// with an answer is success, and filled without one leaves the reason in error.
struct Outcome {
  bool filled = false;
  std::optional<UpstreamAnswer> answer;
  std::string error;
};

// Holds the fake server, clock, connector and console capture for one test. Channels are locals of
// the test bodies, so they are gone before these members, which their options call into, are
// destroyed.
class UpstreamChannelTest : public ::testing::Test {
 protected:
  // A request whose path has no route of its own gets the echo. A test overrides single paths with
  // route.
  void SetUp() override { server.fallback(echo); }

  UpstreamConnectionPtr startChannel() {
    // The first connection is made inside start, so a connect failure is thrown here and not
    // delivered through a slot.
    return UpstreamConnection::start(server.baseAddress(), UpstreamOptions{clock.function(), connector.function()});
  }

  UpstreamReplySlot send(const UpstreamConnectionPtr& channel, const std::string& path) {
    // The base address ends with a slash and the path starts with one, so the path loses its own:
    // "/a.php" is appended as "a.php".
    AddressedRequest made = mkRequest("test-agent", std::nullopt, mkUri(server.baseAddress() + path.substr(1)),
                                      std::nullopt);
    // The slot is copied into the request and also returned. Both copies refer to the same answer,
    // so the caller can wait on its own.
    UpstreamReplySlot slot;
    channel->put(UpstreamRequest{made.address, made.request, slot});
    return slot;
  }

  // Waits for the slot with a bound and turns a thrown failure into text, so a test can check
  // several requests without one failure ending it.
  static Outcome await(const UpstreamReplySlot& slot) {
    Outcome outcome;
    if (!slot.waitFor(kWait)) return outcome;
    outcome.filled = true;
    try {
      outcome.answer = slot.get();
    } catch (const std::exception& error) {
      outcome.error = error.what();
    }
    return outcome;
  }

  // A timeout or a failure becomes a marked string in place of the body, so a plain EXPECT_EQ also
  // prints the cause.
  static std::string bodyOf(const UpstreamReplySlot& slot) {
    Outcome outcome = await(slot);
    if (!outcome.filled) return "<no answer in time>";
    if (!outcome.answer) return "<failed: " + outcome.error + ">";
    return outcome.answer->body;
  }

  // (path, connection index) of every request the server has read.
  std::vector<std::pair<std::string, int>> arrivals() const {
    // A request that was sent twice appears twice, with the connection index of each sending. That
    // is how the tests below see what was sent again.
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& request : server.requests()) seen.emplace_back(request.target, request.connection);
    return seen;
  }

  FakeGameServer server;
  // Time moves when a test calls advance, so the age of a connection does not depend on how long
  // the test runs.
  ManualClock clock;
  TestConnector connector;
  ConsoleCapture console;
};

using Arrivals = std::vector<std::pair<std::string, int>>;

TEST_F(UpstreamChannelTest, TwoRequestsAreInFlightBeforeTheFirstAnswer) {
  // A channel that waited for the first answer before writing the second request would get
  // neither, and both waits would run out.
  server.holdAnswersUntil(2);  // no answer until both requests are on the wire
  auto channel = startChannel();
  auto first = send(channel, "/first.php");
  auto second = send(channel, "/second.php");
  EXPECT_EQ(bodyOf(first), "answer to /first.php");
  EXPECT_EQ(bodyOf(second), "answer to /second.php");
  EXPECT_EQ(arrivals(), (Arrivals{{"/first.php", 0}, {"/second.php", 0}}));
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(UpstreamChannelTest, AnswerTupleCarriesAddressHeadersAndCode) {
  server.route("/moved.php", FakeAnswer::redirect("/main.php").withHeader("Set-Cookie", "a=1"));
  auto channel = startChannel();
  Outcome outcome = await(send(channel, "/moved.php"));
  ASSERT_TRUE(outcome.answer) << outcome.error;
  EXPECT_EQ(outcome.answer->code, 302);
  EXPECT_EQ(outcome.answer->address.toString(), server.baseAddress() + "moved.php");
  // The headers keep the order in which they were sent, including the length of 0 that goes with
  // the empty redirect body.
  HeaderPairs expected = {{"Location", "/main.php"}, {"Set-Cookie", "a=1"}, {"Content-Length", "0"}};
  EXPECT_EQ(outcome.answer->headers, expected);
}

TEST_F(UpstreamChannelTest, RenewalAfterSixtySecondsOnly) {
  auto channel = startChannel();
  EXPECT_EQ(bodyOf(send(channel, "/a.php")), "answer to /a.php");
  // At 59 s the connection is still used. That use does not restart its age: two seconds later it
  // is 61 s old and is replaced.
  clock.advance(59s);
  EXPECT_EQ(bodyOf(send(channel, "/b.php")), "answer to /b.php");
  clock.advance(2s);  // 61 s after the connection was started
  EXPECT_EQ(bodyOf(send(channel, "/c.php")), "answer to /c.php");
  EXPECT_EQ(arrivals(), (Arrivals{{"/a.php", 0}, {"/b.php", 0}, {"/c.php", 1}}));
  // The replaced connection is closed, not left behind.
  EXPECT_TRUE(server.waitForOpenConnectionsAtMost(1));
  EXPECT_EQ(channel->openConnections(), 1);
}

TEST_F(UpstreamChannelTest, RenewedConnectionStillDeliversTheAnswersDueOnIt) {
  server.route("/slow.php", [](const RecordedRequest& r) { return echo(r).delayed(300ms); });
  auto channel = startChannel();
  auto slow = send(channel, "/slow.php");
  // The slow request must have reached connection 0 before the clock moves. Otherwise it could
  // itself be sent on the renewed connection.
  ASSERT_TRUE(server.waitForRequests(1));
  clock.advance(61s);
  auto fresh = send(channel, "/fresh.php");
  // The newer request is awaited while the slow answer is still due. The two travel on different
  // connections, so neither holds up the other.
  EXPECT_EQ(bodyOf(fresh), "answer to /fresh.php");
  EXPECT_EQ(bodyOf(slow), "answer to /slow.php");
  EXPECT_EQ(arrivals(), (Arrivals{{"/slow.php", 0}, {"/fresh.php", 1}}));
  // The old connection is closed once its last answer is in, which leaves the new one alone.
  EXPECT_TRUE(server.waitForOpenConnectionsAtMost(1));
}

TEST_F(UpstreamChannelTest, ConnectionCloseResendsExactlyTheWaitingRequestsInOrder) {
  // Holding back until three requests have arrived makes sure that the second and third are
  // already on the wire when the first answer announces the close.
  server.holdAnswersUntil(3);
  server.route("/first.php", [this](const RecordedRequest& r) {
    server.holdAnswersUntil(0);  // the re-sent two are answered at once
    return echo(r).closing();
  });
  auto channel = startChannel();
  auto first = send(channel, "/first.php");
  auto second = send(channel, "/second.php");
  auto third = send(channel, "/third.php");
  EXPECT_EQ(bodyOf(first), "answer to /first.php");
  EXPECT_EQ(bodyOf(second), "answer to /second.php");
  EXPECT_EQ(bodyOf(third), "answer to /third.php");
  // The first request was answered and is not repeated. The other two go out again in their old
  // order on connection 1, and their slots see nothing of the move.
  EXPECT_EQ(arrivals(), (Arrivals{{"/first.php", 0},
                                  {"/second.php", 0},
                                  {"/third.php", 0},
                                  {"/second.php", 1},
                                  {"/third.php", 1}}));
  // Later requests use the new connection.
  EXPECT_EQ(bodyOf(send(channel, "/fourth.php")), "answer to /fourth.php");
  EXPECT_EQ(server.requests().back().connection, 1);
  EXPECT_TRUE(server.waitForOpenConnectionsAtMost(1));
}

TEST_F(UpstreamChannelTest, ConnectionValueIsComparedExactly) {
  // With a capital C the value does not count as "close", so the second request stays on
  // connection 0.
  server.route("/a.php", [](const RecordedRequest& r) { return echo(r).withHeader("Connection", "Close"); });
  auto channel = startChannel();
  EXPECT_EQ(bodyOf(send(channel, "/a.php")), "answer to /a.php");
  EXPECT_EQ(bodyOf(send(channel, "/b.php")), "answer to /b.php");
  EXPECT_EQ(arrivals(), (Arrivals{{"/a.php", 0}, {"/b.php", 0}}));
}

TEST_F(UpstreamChannelTest, RefusedReconnectAfterCloseFailsTheWaitingRequests) {
  server.holdAnswersUntil(3);
  server.route("/first.php", [this](const RecordedRequest& r) {
    server.holdAnswersUntil(0);
    // New connections are refused before the closing answer is sent, so the reconnect that this
    // answer triggers is certain to meet the refusal.
    server.refuseConnections(true);
    return echo(r).closing();
  });
  auto channel = startChannel();
  auto first = send(channel, "/first.php");
  auto second = send(channel, "/second.php");
  auto third = send(channel, "/third.php");
  EXPECT_EQ(bodyOf(first), "answer to /first.php");
  Outcome secondOutcome = await(second);
  Outcome thirdOutcome = await(third);
  ASSERT_TRUE(secondOutcome.filled);
  ASSERT_TRUE(thirdOutcome.filled);
  // The waiting requests could not be sent again, so their slots are filled with the connect error
  // and are not left waiting.
  EXPECT_FALSE(secondOutcome.answer);
  EXPECT_FALSE(thirdOutcome.answer);
  EXPECT_NE(secondOutcome.error.find("Connection refused"), std::string::npos) << secondOutcome.error;
  // The channel connects again on its next request.
  server.refuseConnections(false);
  EXPECT_EQ(bodyOf(send(channel, "/later.php")), "answer to /later.php");
  // Refused attempts do not count as connections on the server, so the next accepted one has index
  // 1.
  EXPECT_EQ(server.requests().back().connection, 1);
}

TEST_F(UpstreamChannelTest, SilentCloseFailsExactlyTheRequestsOnThatConnection) {
  server.holdAnswersUntil(2);
  // The server closes without any answer and without announcing it. Unlike after "Connection:
  // close", the waiting requests are then failed and not sent again.
  server.route("/die.php", FakeAnswer::closeWithout());
  auto channel = startChannel();
  auto doomed = send(channel, "/die.php");
  auto alsoDoomed = send(channel, "/after.php");
  Outcome a = await(doomed);
  Outcome b = await(alsoDoomed);
  ASSERT_TRUE(a.filled && b.filled);
  EXPECT_FALSE(a.answer);
  EXPECT_FALSE(b.answer);
  // The stream ended before the first byte of an answer, which is ErrorClosed and not a body cut
  // short.
  EXPECT_EQ(a.error, "ErrorClosed");
  // The dead connection is not reused: the next request connects anew.
  server.holdAnswersUntil(0);
  // The hold had to be lifted first, as a single request would not reach the count of two.
  EXPECT_EQ(bodyOf(send(channel, "/next.php")), "answer to /next.php");
  EXPECT_EQ(server.requests().back().connection, 1);
}

TEST_F(UpstreamChannelTest, FramingFailureFailsTheRestOfTheConnectionAndNobodyGetsAForeignAnswer) {
  server.holdAnswersUntil(2);
  // The length cannot be read, so nobody can tell where this body ends and the next answer starts.
  // Reading on could give the second request the wrong bytes.
  server.route("/bad.php", FakeAnswer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: lots\r\n\r\nanswer to /bad.php"));
  auto channel = startChannel();
  auto bad = send(channel, "/bad.php");
  auto victim = send(channel, "/victim.php");
  Outcome a = await(bad);
  Outcome b = await(victim);
  ASSERT_TRUE(a.filled && b.filled);
  EXPECT_FALSE(a.answer);
  EXPECT_FALSE(b.answer) << "a request must never receive another request's answer";
  EXPECT_EQ(a.error, "ErrorParse \"unrecognized content-length value lots\"");
  // The request behind the bad one gets the same error, since it fails with the connection and not
  // through an answer of its own.
  EXPECT_EQ(b.error, a.error);
  server.holdAnswersUntil(0);
  EXPECT_EQ(bodyOf(send(channel, "/next.php")), "answer to /next.php");
  EXPECT_EQ(server.requests().back().connection, 1);
}

TEST_F(UpstreamChannelTest, StatusLineGarbageAndUnknownCodesAreFramingFailures) {
  server.route("/garbage.php", FakeAnswer::rawBytes("garbage\r\n\r\n"));
  server.route("/odd.php", FakeAnswer::rawBytes("HTTP/1.1 700 Odd\r\nContent-Length: 0\r\n\r\n"));
  auto channel = startChannel();
  Outcome garbage = await(send(channel, "/garbage.php"));
  EXPECT_FALSE(garbage.answer);
  // Only the start of the message is compared: the kind of error and the function that reports it.
  EXPECT_EQ(garbage.error.rfind("ErrorParse \"parseResponseHead", 0), 0u) << garbage.error;
  Outcome odd = await(send(channel, "/odd.php"));
  // This answer is well framed, yet its unknown code is treated as a failure of the connection and
  // not passed on as an answer.
  EXPECT_EQ(odd.error, "ErrorParse \"Invalid response: Response code 700 not recognised\"");
  EXPECT_EQ(bodyOf(send(channel, "/fine.php")), "answer to /fine.php");
}

TEST_F(UpstreamChannelTest, BodyCutShortIsAFailureNotAPage) {
  server.route("/cut.php", FakeAnswer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part").closing());
  auto channel = startChannel();
  Outcome cut = await(send(channel, "/cut.php"));
  ASSERT_TRUE(cut.filled);
  EXPECT_FALSE(cut.answer);
  // "only part" is 9 bytes long. Closing ends the read there; otherwise it would wait for the
  // missing 91.
  EXPECT_EQ(cut.error, "ErrorMisc \"Connection closed after 9 of 100 body bytes\"");
}

TEST_F(UpstreamChannelTest, IdleConnectionClosedByTheServerIsNotReused) {
  auto channel = startChannel();
  EXPECT_EQ(bodyOf(send(channel, "/a.php")), "answer to /a.php");
  server.closeAllConnections();  // the server's keep-alive timeout
  // The close must have happened before the next request is put, so that the channel meets a dead
  // idle connection and not one that dies during the request.
  ASSERT_TRUE(server.waitForOpenConnectionsAtMost(0));
  EXPECT_EQ(bodyOf(send(channel, "/b.php")), "answer to /b.php");
  EXPECT_EQ(arrivals(), (Arrivals{{"/a.php", 0}, {"/b.php", 1}}));
  // Finding an idle connection closed is an ordinary event: the request goes to a new connection
  // and nothing is reported on the console.
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(UpstreamChannelTest, CloseDelimitedAnswerUsesTheConnectionUp) {
  // Without a length the body runs until the server closes, so no further answer can follow on
  // connection 0.
  server.route("/unframed.php", [](const RecordedRequest& r) { return echo(r).withoutLength(); });
  auto channel = startChannel();
  EXPECT_EQ(bodyOf(send(channel, "/unframed.php")), "answer to /unframed.php");
  EXPECT_EQ(bodyOf(send(channel, "/next.php")), "answer to /next.php");
  EXPECT_EQ(arrivals(), (Arrivals{{"/unframed.php", 0}, {"/next.php", 1}}));
}

TEST_F(UpstreamChannelTest, ChunkedAnswersArePipelined) {
  server.holdAnswersUntil(3);
  server.fallback([](const RecordedRequest& r) { return echo(r).chunked(3); });
  auto channel = startChannel();
  auto a = send(channel, "/a.php");
  auto b = send(channel, "/b.php");
  auto c = send(channel, "/c.php");
  EXPECT_EQ(bodyOf(a), "answer to /a.php");
  EXPECT_EQ(bodyOf(b), "answer to /b.php");
  EXPECT_EQ(bodyOf(c), "answer to /c.php");
  // The chunk framing marks the end of each answer, so unlike bodies without a length all three
  // fit on one connection.
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST_F(UpstreamChannelTest, FailedRenewalConnectFailsOnlyThatRequest) {
  auto channel = startChannel();
  EXPECT_EQ(bodyOf(send(channel, "/a.php")), "answer to /a.php");
  // The connection has passed 60 s, so the next request asks for a renewal, and that connect is
  // the one made to fail.
  clock.advance(61s);
  connector.failConnects(true);
  Outcome failed = await(send(channel, "/b.php"));
  ASSERT_TRUE(failed.filled);
  EXPECT_EQ(failed.error, "connect refused by test");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"connchan error: connect refused by test"});
  connector.failConnects(false);
  EXPECT_EQ(bodyOf(send(channel, "/c.php")), "answer to /c.php");
  // The failed request never reached the server, not even over the old connection. The channel
  // itself survives and connects again for the next one.
  EXPECT_EQ(arrivals(), (Arrivals{{"/a.php", 0}, {"/c.php", 1}}));
}

// A transport whose writes fail: the peer reset the connection.
class BrokenWriteTransport : public Transport {
 public:
  // Returning 0 reports the end of the stream, so a reader on this transport finishes without an
  // answer.
  std::size_t receive(char*, std::size_t) override { return 0; }
  void send(std::string_view) override { throw StreamError::reset(); }
  void close() override {}
};

TEST_F(UpstreamChannelTest, FailedWriteFailsItsRequestAndRetiresTheConnection) {
  // Shared between the test and the connector, which the options store as a copy.
  auto broken = std::make_shared<std::atomic<bool>>(true);
  auto real = connector.function();
  UpstreamOptions options{clock.function(), [broken, real](const std::string& address) {
                            // exchange returns true once. The first connect therefore gets the
                            // broken transport, and later ones go to the real server.
                            if (broken->exchange(false)) {
                              return std::make_unique<HttpStream>(std::make_unique<BrokenWriteTransport>());
                            }
                            return real(address);
                          }};
  auto channel = UpstreamConnection::start(server.baseAddress(), options);
  Outcome failed = await(send(channel, "/a.php"));
  ASSERT_TRUE(failed.filled);
  // The request fails with the error of the write and not with the end of stream that the reader
  // of the same connection sees.
  EXPECT_EQ(failed.error, "ErrorReset");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"connchan error: ErrorReset"});
  EXPECT_EQ(bodyOf(send(channel, "/b.php")), "answer to /b.php");
  // One connection was opened for the failed write and one for the request after it.
  EXPECT_EQ(channel->connectionsOpened(), 2);
}

TEST_F(UpstreamChannelTest, FirstConnectFailureLeavesNoChannel) {
  connector.failConnects(true);
  // The connect error reaches the caller as an exception, so there is no channel object that lacks
  // a connection.
  EXPECT_THROW(startChannel(), std::runtime_error);
  std::string address;
  {
    // A server that is started and destroyed again leaves an address at which nothing listens any
    // more.
    FakeGameServer gone;
    address = gone.baseAddress();
  }
  // This entry point takes just the address and not the test's connector, so the failure comes
  // from a real connect.
  EXPECT_THROW(startUpstreamConnection(address), std::system_error);
}

TEST_F(UpstreamChannelTest, DestroyingTheChannelFailsWhatIsPending) {
  // One request never reaches the count of five, so its answer stays held for up to three seconds.
  server.holdAnswersUntil(5, 3s);
  auto channel = startChannel();
  auto pending = send(channel, "/held.php");
  ASSERT_TRUE(server.waitForRequests(1));
  auto started = std::chrono::steady_clock::now();
  channel.reset();
  // Two seconds is less than the three-second hold, so passing shows that the destructor did not
  // wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  Outcome outcome = await(pending);
  // The slot outlives the channel, and whoever waits on it still gets a result, here a failure.
  ASSERT_TRUE(outcome.filled);
  EXPECT_FALSE(outcome.answer);
}

// A reader with every answer read watches for the next request a while
// before it sleeps. Watching for a minute, it still reads the requests that
// come (one at a time and several at once), and the channel's end stops it.
TEST_F(UpstreamChannelTest, AReaderWatchingForTheNextRequestReadsItsAnswerAndStopsWithTheChannel) {
  UpstreamOptions options{clock.function(), connector.function()};
  // A linger this long means that the reader is still watching throughout the test and has not
  // gone to sleep by itself.
  options.readerLinger = std::chrono::seconds(60);
  auto channel = UpstreamConnection::start(server.baseAddress(), options);
  EXPECT_EQ(bodyOf(send(channel, "/first.php")), "answer to /first.php");
  std::this_thread::sleep_for(5ms);  // the reader watches by now
  EXPECT_EQ(bodyOf(send(channel, "/second.php")), "answer to /second.php");
  auto third = send(channel, "/third.php");
  auto fourth = send(channel, "/fourth.php");
  EXPECT_EQ(bodyOf(third), "answer to /third.php");
  EXPECT_EQ(bodyOf(fourth), "answer to /fourth.php");
  EXPECT_EQ(channel->connectionsOpened(), 1);
  const auto started = std::chrono::steady_clock::now();
  channel.reset();  // joins the reader, which was watching
  // Far below the 60 s of the linger, so the watch was broken off and did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(UpstreamChannelTest, PipeRequestQueuesAndWaits) {
  server.holdAnswersUntil(2);
  auto channel = startChannel();
  auto base = server.baseAddress();
  // pipeRequest returns a callable at once. Calling it waits for the answer and returns it, so
  // several requests can be started before the first wait.
  UpstreamWait first = pipeRequest(channel, mkRequest("ua", std::nullopt, mkUri(base + "one.php"), std::nullopt));
  UpstreamWait second = pipeRequest(channel, mkRequest("ua", std::nullopt, mkUri(base + "two.php"), std::nullopt));
  ASSERT_TRUE(server.waitForRequests(2));  // both queued and written before anyone waits
  // Waiting in reverse order shows that an answer is kept for its own caller and not given to
  // whoever asks first.
  EXPECT_EQ(second().body, "answer to /two.php");
  EXPECT_EQ(first().body, "answer to /one.php");
}

// A thread with idle work deferred does that work while it waits for the
// game server: here the server answers only once the work has run.
TEST_F(UpstreamChannelTest, AWaitingThreadDoesItsIdleWorkBeforeTheAnswerComes) {
  std::mutex mutex;
  std::condition_variable changed;
  bool workDone = false;
  server.route("/slow.php", [&](const RecordedRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    // The handler blocks until the idle work has set the flag, or gives up after kWait. The body
    // then says which of the two happened, so a failure is readable.
    const bool done = changed.wait_for(lock, kWait, [&] { return workDone; });
    return FakeAnswer::ok(done ? "after the idle work" : "idle work not done");
  });
  auto channel = startChannel();
  // Opened on the thread that will wait, and before the work is deferred. Nothing else in this
  // test asks for the work to run, so it must happen inside wait().
  IdleWorkScope scope;
  deferIdleWork([&] {
    std::lock_guard<std::mutex> lock(mutex);
    workDone = true;
    changed.notify_all();
  });
  UpstreamWait wait =
      pipeRequest(channel, mkRequest("ua", std::nullopt, mkUri(server.baseAddress() + "slow.php"), std::nullopt));
  EXPECT_EQ(wait().body, "after the idle work");
}

TEST_F(UpstreamChannelTest, ManyRequestsFromManyThreadsEachGetTheirOwnAnswer) {
  auto channel = startChannel();
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::string, UpstreamReplySlot>> mine;
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/t" + std::to_string(t) + "-" + std::to_string(i) + ".php";
        // Each thread puts its 25 requests before it waits for any, so requests of all four
        // threads are in flight together and mix on the connection.
        mine.emplace_back(path, send(channel, path));
      }
      for (auto& [path, slot] : mine) {
        if (bodyOf(slot) != "answer to " + path) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Exactly 4 x 25 = 100 requests reached the server, so none was lost and none was sent twice.
  EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(kThreads * kEach));
}

// Every answer without a length uses its connection up. With two callers the
// second request is often written while the first answer is still being read:
// it must never be written on the connection being used up, nor fail.
TEST_F(UpstreamChannelTest, AnswersWithoutALengthUnderTwoConcurrentCallersAllArrive) {
  server.fallback([](const RecordedRequest& r) { return echo(r).withoutLength(); });
  auto channel = startChannel();
  constexpr int kEach = 1000;
  std::atomic<int> wrong{0};
  // One entry per caller, sized beforehand, so each thread writes to its own string and needs no
  // lock.
  std::vector<std::string> firstWrong(2);
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/c" + std::to_string(t) + "-" + std::to_string(i) + ".php";
        std::string body = bodyOf(send(channel, path));
        if (body != "answer to " + path) {
          // The counter comes first in the condition so that each wrong body is counted. The text
          // of a caller's first one is kept for the message below.
          if (wrong++ == 0 || firstWrong[t].empty()) firstWrong[t] = body;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0) << firstWrong[0] << " / " << firstWrong[1];
  std::vector<std::string> lines = console.lines();
  // An answer without a length prints this warning, which is expected here. Whatever remains after
  // removing it is a report of a failure.
  lines.erase(std::remove(lines.begin(), lines.end(), "WARNING! No content-length header!"), lines.end());
  // The text after << is evaluated on failure alone, so front() is not called on an empty list.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// One deadline for the whole answer: a server that sends a byte every 20 ms
// never lets a single read time out, yet its answer is cut at the deadline,
// and the channel goes on with the next request on a new connection.
TEST_F(UpstreamChannelTest, TricklingAnswerIsCutAtItsDeadline) {
  // 500 bytes at 20 ms each would take about ten seconds, far more than the deadline of 300 ms set
  // below.
  server.route("/trickle.php", FakeAnswer::ok(std::string(500, 'x')).trickled(20ms));
  UpstreamOptions options{clock.function(), connector.function()};
  options.answerDeadline = 300ms;
  auto channel = UpstreamConnection::start(server.baseAddress(), options);
  Outcome cut = await(send(channel, "/trickle.php"));
  ASSERT_TRUE(cut.filled);
  EXPECT_EQ(cut.error, "ErrorMisc \"recv: deadline passed\"");
  EXPECT_EQ(bodyOf(send(channel, "/next.php")), "answer to /next.php");
  EXPECT_EQ(arrivals(), (Arrivals{{"/trickle.php", 0}, {"/next.php", 1}}));
}

// Counts the entries of the process's descriptor directory. The two dot entries and the descriptor
// of the directory itself are included, but they are the same in each call and cancel out when two
// counts are compared. If the directory cannot be opened the result is 0.
int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
}

TEST_F(UpstreamChannelTest, NoDescriptorsOrThreadsGrowOverManyRenewals) {
  auto channel = startChannel();
  EXPECT_EQ(bodyOf(send(channel, "/warm.php")), "answer to /warm.php");
  // Taken after the first answer, so the descriptors of the server and of one live connection are
  // already part of the count.
  int before = openDescriptors();
  constexpr int kRenewals = 40;
  for (int i = 0; i < kRenewals; ++i) {
    clock.advance(61s);
    std::string path = "/r" + std::to_string(i) + ".php";
    ASSERT_EQ(bodyOf(send(channel, path)), "answer to " + path);
    // The even rounds, 20 of the 40, also retire a connection through the closing answer, so both
    // ways of replacing one are covered.
    if (i % 2 == 0) {  // also renewals by "Connection: close"
      server.route("/closing.php", [](const RecordedRequest& r) { return echo(r).closing(); });
      ASSERT_EQ(bodyOf(send(channel, "/closing.php")), "answer to /closing.php");
    }
  }
  EXPECT_GE(channel->connectionsOpened(), kRenewals);
  EXPECT_TRUE(server.waitForOpenConnectionsAtMost(1));
  // At most the current reader and the one just being replaced may exist. Forty renewals that each
  // left a thread behind would be far above that.
  EXPECT_LE(channel->readerThreads(), 2);
  EXPECT_LE(channel->openConnections(), 1);
  // Every replaced connection's socket is released (a little slack for the
  // one being replaced right now).
  EXPECT_LE(openDescriptors(), before + 2);
}

}  // namespace
}  // namespace tamblor

namespace tamblor {
namespace {

// A transport that records every write and answers from canned bytes.
class RecordingTransport : public Transport {
 public:
  RecordingTransport(std::shared_ptr<std::vector<std::string>> writes, std::string answers)
      : writes_(std::move(writes)), answers_(std::move(answers)) {}
  // Hands out the canned answer once per recorded write and blocks while there is nothing to
  // answer. It reports the end of the stream after close, or after five seconds without a new
  // write. The whole answer must fit in the caller's buffer, as no rest is kept for the next call.
  std::size_t receive(char* buffer, std::size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Answer only what has been asked for: one answer per write.
    ready_.wait_for(lock, std::chrono::seconds(5), [&] { return given_ < writes_->size() || closed_; });
    if (closed_ || given_ >= writes_->size()) return 0;
    ++given_;
    std::size_t take = std::min(size, answers_.size());
    std::memcpy(buffer, answers_.data(), take);
    return take;
  }
  void send(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_->emplace_back(bytes);
    ready_.notify_all();
  }
  // Wakes a receive that is waiting, so the reader ends at once and does not sit out the five
  // seconds.
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  // Shared with the test, which can still look at the writes when the transport is gone. The mutex
  // above guards the list while the transport is in use.
  std::shared_ptr<std::vector<std::string>> writes_;
  std::string answers_;
  // Number of answers handed out so far. While it is below the number of writes, an answer is due.
  std::size_t given_ = 0;
  bool closed_ = false;
};

TEST(UpstreamChannelWriteTest, HeadAndBodyGoOutInOneWrite) {
  auto writes = std::make_shared<std::vector<std::string>>();
  UpstreamOptions options{nullptr, [writes](const std::string&) {
                            return std::make_unique<HttpStream>(std::make_unique<RecordingTransport>(
                                writes, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
                          }};
  auto channel = UpstreamConnection::start("http://game.example/", options);
  auto made = mkRequest("ua", std::string("PHPSESSID=x"), mkUri("http://game.example/act.php"),
                        FormParams{{"action", "go"}, {"n", "1 2"}});
  UpstreamReplySlot slot;
  channel->put(UpstreamRequest{made.address, made.request, slot});
  ASSERT_TRUE(slot.waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(slot.get().body, "ok");
  // Read without the lock, which works because the answer came after the write and nothing else is
  // sent.
  ASSERT_EQ(writes->size(), 1u);
  // The body "action=go&n=1+2" is 9 + 1 + 5 = 15 bytes long, which gives the length header; the
  // blank in "1 2" is sent as a plus sign. One string holds head and body, so they were passed to
  // the transport together.
  EXPECT_EQ((*writes)[0],
            "POST /act.php HTTP/1.1\r\nHost: game.example\r\nUser-Agent: ua\r\nCookie: PHPSESSID=x\r\n"
            "Content-Length: 15\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\naction=go&n=1+2");
}

// A transport that records each write with its thread, answers one canned
// answer per write and, while held, keeps the first write from finishing.
class HeldFirstWriteTransport : public Transport {
 public:
  // State seen by both the test and the transport. The one mutex guards it, and the one condition
  // variable announces a started write, a finished write, a release and a close, so each waiter
  // checks its own condition.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::thread::id>> writes;
    bool holdFirst = false;
    bool firstStarted = false;
  };
  explicit HeldFirstWriteTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Gives one answer for each finished write. given_ belongs to this transport while the writes
  // are shared, so the two counts match as long as a single connection serves the test.
  std::size_t receive(char* buffer, std::size_t size) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return given_ < shared_->writes.size() || closed_; });
    if (closed_ || given_ >= shared_->writes.size()) return 0;
    ++given_;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::size_t take = std::min(size, answer.size());
    std::memcpy(buffer, answer.data(), take);
    return take;
  }
  void send(std::string_view bytes) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // True for the first write only: firstStarted is set at once, so a later write does not stop
    // here even while the list is still empty.
    if (shared_->writes.empty() && !shared_->firstStarted) {
      shared_->firstStarted = true;
      shared_->changed.notify_all();
      // Waiting releases the mutex, so the test can see firstStarted and clear holdFirst. The
      // limit of five seconds keeps a failed test from hanging.
      shared_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !shared_->holdFirst; });
    }
    // The request line is enough to tell the requests apart.
    shared_->writes.emplace_back(std::string(bytes.substr(0, bytes.find('\r'))), std::this_thread::get_id());
    shared_->changed.notify_all();
  }
  void close() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    closed_ = true;
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t given_ = 0;
  bool closed_ = false;
};

class PutHereTest : public ::testing::Test {
 protected:
  UpstreamConnectionPtr startChannel() {
    // The connector captures a copy of the pointer and not the fixture, so a channel keeps its own
    // state even after shared_ is replaced for the next round.
    auto shared = shared_;
    UpstreamOptions options{nullptr, [shared](const std::string&) {
                              return std::make_unique<HttpStream>(std::make_unique<HeldFirstWriteTransport>(shared));
                            }};
    return UpstreamConnection::start("http://game.example/", options);
  }
  static UpstreamReplySlot put(const UpstreamConnectionPtr& channel, const std::string& path) {
    auto made = mkRequest("ua", std::nullopt, mkUri("http://game.example" + path), std::nullopt);
    UpstreamReplySlot slot;
    channel->put(UpstreamRequest{made.address, made.request, slot});
    return slot;
  }
  // Returns a copy made under the lock, so the caller can look at it while other threads go on
  // writing.
  std::vector<std::pair<std::string, std::thread::id>> writes() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->writes;
  }
  std::shared_ptr<HeldFirstWriteTransport::Shared> shared_ = std::make_shared<HeldFirstWriteTransport::Shared>();
};

TEST_F(PutHereTest, ARequestPutWhileNothingWaitsIsWrittenByThePuttingThread) {
  auto channel = startChannel();
  // A put that finds the reader busy with the answer before leaves its
  // request to the dispatcher: of a few requests in turn, some are written
  // by this thread before put returns, and every one is answered.
  int writtenHere = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/page" + std::to_string(i) + ".php";
    UpstreamReplySlot slot = put(channel, path);
    const auto written = writes();
    // Looked at right after put returns. If the request is still queued there are just i writes,
    // and if the dispatcher was quicker the thread id differs; neither case counts.
    if (written.size() == static_cast<std::size_t>(i + 1) &&
        written.back() == std::make_pair("GET " + path + " HTTP/1.1", std::this_thread::get_id())) {
      ++writtenHere;
    }
    // Waiting here leaves nothing unanswered when the next request is put.
    ASSERT_TRUE(slot.waitFor(kWait));
    EXPECT_EQ(slot.get().body, "ok");
  }
  // How often the putting thread writes depends on timing, so the test asks for at least one such
  // write and not for all twenty.
  EXPECT_GT(writtenHere, 0);
}

TEST_F(PutHereTest, RequestsQueuedWhileTheConnectionIsBusyKeepTheirOrderAndAreAllAnswered) {
  // The third request races the dispatcher for the freed connections; a few
  // rounds give an overtaking request every chance to show.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round needs an empty list and a cleared firstStarted, and the new state must be in
    // place before the channel captures it.
    shared_ = std::make_shared<HeldFirstWriteTransport::Shared>();
    auto channel = startChannel();
    // No request has been put yet, so no write can be reading the flag, and it is set without the
    // lock.
    shared_->holdFirst = true;
    // Another thread's request holds the connections in its write.
    UpstreamReplySlot first;
    // The first put needs a thread of its own because it stays inside the held write until the
    // release below.
    std::thread other([&] { first = put(channel, "/first.php"); });
    {
      std::unique_lock<std::mutex> lock(shared_->mutex);
      // The second request may be put only when the first write is under way. Otherwise it could
      // find the connection free and be written directly.
      ASSERT_TRUE(shared_->changed.wait_for(lock, kWait, [&] { return shared_->firstStarted; }));
    }
    // This one must wait for the dispatcher; the next one, put the moment the
    // connections are free again, must still go out behind it.
    UpstreamReplySlot second = put(channel, "/second.php");
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->holdFirst = false;
      shared_->changed.notify_all();
    }
    // After the join the first put has returned and its slot has been assigned, so this thread may
    // read it. The third put starts right then, while the second may still be queued.
    other.join();
    UpstreamReplySlot third = put(channel, "/third.php");
    for (const auto* slot : {&first, &second, &third}) {
      ASSERT_TRUE(slot->waitFor(kWait));
      EXPECT_EQ(slot->get().body, "ok");
    }
    std::vector<std::string> order;
    for (const auto& [line, thread] : writes()) order.push_back(line);
    // The third request must not overtake the queued second one, although it is put by a thread
    // that could write it directly.
    ASSERT_EQ(order, (std::vector<std::string>{"GET /first.php HTTP/1.1", "GET /second.php HTTP/1.1",
                                               "GET /third.php HTTP/1.1"}));
    EXPECT_NE(writes()[1].second, std::this_thread::get_id());  // the dispatcher wrote the queued one
  }
}

}  // namespace
}  // namespace tamblor

namespace tamblor {
namespace {

// The first connection of a server that answers the first request with
// "Connection: close" and closes: the third request's write finds the
// connection reset, and only then does the first answer come in.
class ClosingAfterFirstAnswerTransport : public Transport {
 public:
  // Holds back the only answer until the third send has begun, then delivers it once. Later calls
  // report the end of the stream, as after a server's close.
  std::size_t receive(char* buffer, std::size_t size) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, std::chrono::seconds(5), [&] { return sends_ >= 3 || closed_; });
    if (answered_ || closed_) return 0;
    answered_ = true;
    const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nfirst";
    std::size_t take = std::min(size, answer.size());
    std::memcpy(buffer, answer.data(), take);
    return take;
  }
  void send(std::string_view) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted and announced before the throw, because receive waits for this third send. The first
    // two sends succeed as far as the channel can tell.
    ++sends_;
    ready_.notify_all();
    if (sends_ >= 3) throw StreamError::reset();
  }
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  int sends_ = 0;
  bool answered_ = false;
  bool closed_ = false;
};

// A failed write ends writing on the connection, but the answers already due
// on it are still read: here the first one says "close", so the server never
// read the second request (written before the failure) nor the third (whose
// write failed): both go out again on a new connection, in order, and no
// console line reports a failure.
TEST(UpstreamChannelWriteTest, FailedWriteStillReadsTheAnswersDueOnTheConnection) {
  ConsoleCapture console;
  auto writes = std::make_shared<std::vector<std::string>>();
  auto connects = std::make_shared<std::atomic<int>>(0);
  UpstreamOptions options{nullptr, [writes, connects](const std::string&) -> std::unique_ptr<HttpStream> {
                            // The first connect gets the closing transport, and the connects after
                            // it get the recording one, so writes holds just what was sent again.
                            if ((*connects)++ == 0) {
                              return std::make_unique<HttpStream>(std::make_unique<ClosingAfterFirstAnswerTransport>());
                            }
                            return std::make_unique<HttpStream>(std::make_unique<RecordingTransport>(
                                writes, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"));
                          }};
  auto channel = UpstreamConnection::start("http://game.example/", options);
  std::vector<UpstreamReplySlot> slots(3);
  for (int i = 0; i < 3; ++i) {
    auto made = mkRequest("ua", std::nullopt, mkUri("http://game.example/" + std::to_string(i) + ".php"),
                          std::nullopt);
    // The third write fails, yet put does not throw: the outcome of a request is seen through its
    // slot.
    channel->put(UpstreamRequest{made.address, made.request, slots[i]});
  }
  // Does the work of the fixture's bodyOf for this plain test: a timeout or a failure becomes text
  // that a comparison can print.
  auto outcome = [](const UpstreamReplySlot& slot) -> std::string {
    if (!slot.waitFor(std::chrono::seconds(10))) return "<no answer in time>";
    try {
      return slot.get().body;
    } catch (const std::exception& error) {
      return std::string("<failed: ") + error.what() + ">";
    }
  };
  EXPECT_EQ(outcome(slots[0]), "first");
  EXPECT_EQ(outcome(slots[1]), "second");
  // The recording transport gives the same answer to each write, so equal bodies are expected
  // here. Which request went where is checked on the writes.
  EXPECT_EQ(outcome(slots[2]), "second");
  // Two writes on the new connection: the first request had its answer and was not sent again.
  ASSERT_EQ(writes->size(), 2u);
  EXPECT_EQ((*writes)[0].rfind("GET /1.php HTTP/1.1\r\n", 0), 0u) << (*writes)[0];
  EXPECT_EQ((*writes)[1].rfind("GET /2.php HTTP/1.1\r\n", 0), 0u) << (*writes)[1];
  // An announced close is an ordinary renewal, so the failed write that came before it leaves no
  // console line.
  EXPECT_TRUE(console.lines().empty()) << console.lines().front();
}

}  // namespace
}  // namespace tamblor
