// The connection thread: its pure steps (request address, form parameters,
// host check, chat paths, game-server choice, user agent, stored session rows)
// and handleConnection/serveConnection over in-memory browser streams with
// injected upstream channels, settings and a temporary sessions database.
#include "server/connections.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/console_capture.h"
#include "foundation/http/upstream_connection.h"
#include "foundation/platform.h"
#include "foundation/util.h"
#include "server/responses.h"
#include "support/temp_dir.h"

namespace tamblor {
namespace {

using testing::ConsoleCapture;
using testing::TempDir;

// ---- request address

struct AddressCase {
  // The request target exactly as it stands in the request line, before any parsing.
  std::string target;
  std::string expected;
};

class RequestAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RequestAddress, IsNormalised) {
  // The target is first parsed and then normalised, as two separate steps; the assert below stops
  // a case whose target does not parse before the empty optional would be dereferenced.
  std::optional<Uri> target = parseUriReference(GetParam().target);
  ASSERT_TRUE(target) << GetParam().target;
  EXPECT_EQ(normaliseRequestAddress(*target).toString(), GetParam().expected) << GetParam().target;
}

// Only leading slashes collapse: "///main.php" becomes "/main.php", but the inner pair of
// "/a//b.php" stays. Escapes and a parameter without a value, such as "a%20b&x", come out
// unchanged. An absolute target loses its scheme, host and port, and an empty path becomes "/".
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestAddress,
    ::testing::Values(AddressCase{"/main.php", "/main.php"}, AddressCase{"//main.php", "/main.php"},
                      AddressCase{"///main.php", "/main.php"}, AddressCase{"/a//b.php", "/a//b.php"},
                      AddressCase{"//main.php?x=1", "/main.php?x=1"},
                      AddressCase{"/login.php?loginid=a%20b&x", "/login.php?loginid=a%20b&x"},
                      // Absolute-form targets never choose the host.
                      AddressCase{"http://evil.example/steal.php?a=1", "/steal.php?a=1"},
                      AddressCase{"http://evil.example", "/"}, AddressCase{"http://evil.example//main.php", "/main.php"},
                      AddressCase{"https://127.0.0.1:18481/main.php", "/main.php"}));

TEST(FormParameters, FromTheBody) {
  // An empty body gives no parameters at all, not an empty list. isLoginPost depends on the
  // difference, since an empty list still counts as a submitted form.
  EXPECT_EQ(formParamsFromBody(""), std::nullopt);
  EXPECT_EQ(formParamsFromBody("a=1&b=2"), (FormParams{{"a", "1"}, {"b", "2"}}));
  // The parameters are an ordered list, so "b=2&a=1" has to keep b in front of a.
  EXPECT_EQ(formParamsFromBody("b=2&a=1"), (FormParams{{"b", "2"}, {"a", "1"}}));
  // Form decoding turns "+" into a blank and "%21" into "!", giving "hi there!".
  EXPECT_EQ(formParamsFromBody("msg=hi+there%21"), (FormParams{{"msg", "hi there!"}}));
}

// ---- host check

struct HostCase {
  // Empty when the request has no Host header, which is a different case from a header with an
  // empty value.
  std::optional<std::string> host;
  bool allowed;
};

class HostCheck : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostCheck, AllowsOnlyTheLoopback) {
  // The second argument is the port the server listens on; a port in the Host header is compared
  // with it.
  EXPECT_EQ(isLoopbackHost(GetParam().host, 18481), GetParam().allowed) << GetParam().host.value_or("(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostCheck,
    ::testing::Values(HostCase{"localhost", true}, HostCase{"localhost:18481", true}, HostCase{"LocalHost:18481", true},
                      HostCase{"127.0.0.1", true}, HostCase{"127.0.0.1:18481", true}, HostCase{" localhost ", true},
                      HostCase{std::nullopt, true}, HostCase{"localhost:8080", false},
                      HostCase{"127.0.0.1:", false}, HostCase{"evil.example", false},
                      HostCase{"evil.example:18481", false}, HostCase{"localhost.evil.example", false},
                      HostCase{"127.0.0.1.nip.io:18481", false}, HostCase{"", false}, HostCase{"[::1]:18481", false}));

// ---- cross-site requests

struct OriginCase {
  std::string origin;
  bool own;
};

class OwnOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OwnOrigin, OnlyTheServersOwnAddress) {
  EXPECT_EQ(isOwnOrigin(GetParam().origin, 18481), GetParam().own) << GetParam().origin;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnOrigin,
    ::testing::Values(OriginCase{"http://localhost:18481", true}, OriginCase{"http://127.0.0.1:18481", true},
                      OriginCase{"HTTP://LocalHost:18481", true}, OriginCase{" http://localhost:18481 ", true},
                      OriginCase{"http://localhost", false}, OriginCase{"http://localhost:8080", false},
                      OriginCase{"https://localhost:18481", false}, OriginCase{"http://localhost:18481/", false},
                      OriginCase{"http://evil.example", false}, OriginCase{"http://localhost.evil.example:18481", false},
                      OriginCase{"http://127.0.0.2:18481", false}, OriginCase{"null", false}, OriginCase{"", false}));

// Port 80 is the default of http, so on that port an origin with the port and one without it name
// the same server.
TEST(OwnOrigin, WithoutAPortOnlyOnPort80) {
  EXPECT_TRUE(isOwnOrigin("http://localhost", 80));
  EXPECT_TRUE(isOwnOrigin("http://localhost:80", 80));
}

struct SiteCase {
  // The request's headers; some cases write the names in lower case, because the lookup must
  // ignore case.
  Headers headers;
  bool crossSite;
};

class CrossSite : public ::testing::TestWithParam<SiteCase> {};

TEST_P(CrossSite, RefusesOtherOriginsAndCrossSiteFetches) {
  EXPECT_EQ(isCrossSiteRequest(GetParam().headers, 18481), GetParam().crossSite);
}

// Either header alone can refuse a request: a foreign Origin, or Sec-Fetch-Site with the value
// "cross-site", even beside the server's own Origin as in the last case. With neither header the
// request passes. An Origin of "null" does not decide by itself, so Sec-Fetch-Site settles it.
// Another port on localhost counts as foreign.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrossSite,
    ::testing::Values(SiteCase{{}, false}, SiteCase{{{"Origin", "http://localhost:18481"}}, false},
                      SiteCase{{{"Origin", "http://evil.example"}}, true},
                      SiteCase{{{"origin", "http://localhost:3000"}}, true},
                      SiteCase{{{"Origin", "null"}}, false},
                      SiteCase{{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, true},
                      SiteCase{{{"Sec-Fetch-Site", "same-origin"}}, false},
                      SiteCase{{{"Sec-Fetch-Site", "none"}}, false},
                      SiteCase{{{"Sec-Fetch-Site", "same-site"}}, false},
                      SiteCase{{{"sec-fetch-site", " Cross-Site"}}, true},
                      SiteCase{{{"Origin", "http://127.0.0.1:18481"}, {"Sec-Fetch-Site", "cross-site"}}, true}));

// ---- chat paths and login posts

TEST(ChatPath, OnlyTheThreeExactPaths) {
  for (const char* path : {"/favicon.ico", "/newchatmessages.php", "/submitnewchat.php"}) {
    EXPECT_TRUE(isChatPath(path)) << path;
  }
  // Near misses: a trailing slash, a missing extension, a missing leading slash and other letter
  // case each make it an ordinary path.
  for (const char* path : {"/favicon.ico/", "/newchatmessages.php/", "/main.php", "/submitnewchat", "favicon.ico",
                           "/FAVICON.ICO", ""}) {
    EXPECT_FALSE(isChatPath(path)) << path;
  }
}

TEST(LoginPost, NeedsTheExactPathAndParameters) {
  EXPECT_TRUE(isLoginPost(mkUri("/login.php"), FormParams{{"loginname", "a"}}));
  // The query is not part of the comparison, and an empty parameter list is enough; only the
  // absence of parameters, as in the next check, rules a login post out.
  EXPECT_TRUE(isLoginPost(mkUri("/login.php?x=1"), FormParams{}));
  EXPECT_FALSE(isLoginPost(mkUri("/login.php"), std::nullopt));
  EXPECT_FALSE(isLoginPost(mkUri("/login.php/"), FormParams{{"loginname", "a"}}));
  // With a duplicated parameter the first one wins, wherever it stands in the list.
  EXPECT_EQ(loginName(FormParams{{"x", "1"}, {"loginname", "First"}, {"loginname", "Second"}}), "First");
  EXPECT_EQ(loginName(FormParams{{"x", "1"}}), std::nullopt);
  EXPECT_EQ(loginName(std::nullopt), std::nullopt);
}

// ---- game server choice

TEST(DeveloperNames, TheTenNumberedNamesIgnoringCase) {
  // The numbers run from 1 to 10 inclusive; 0 and 11 are tested below as the values just outside.
  for (int number = 1; number <= 10; ++number) {
    EXPECT_TRUE(isDeveloperName("Morvask" + std::to_string(number))) << number;
  }
  EXPECT_TRUE(isDeveloperName("MORVASK3"));
  EXPECT_TRUE(isDeveloperName("morvask10"));
  // The whole name has to match. "Morvask01" would slip through a check that reads the digits as a
  // number, and " Morvask3" through one that trims blanks, so both are listed.
  for (const char* name : {"Morvask", "Morvask11", "Morvask0", "Morvask01", " Morvask3", "Morvask3 ", "Morvask-1",
                           "Morvask1a", "Player", ""}) {
    EXPECT_FALSE(isDeveloperName(name)) << name;
  }
}

// Two different addresses, so that the result of a choice shows which server was taken. The
// connection fixture uses the same pair.
const GameServerAddresses kServers{"http://main.test/", "http://dev.test/"};

// The three inputs stand in their order of precedence: the override first, then the stored server,
// then the character's name.
struct ServerCase {
  std::optional<std::string> override;
  std::optional<std::string> stored;
  std::optional<std::string> character;
  std::string expected;
};

class ServerChoice : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerChoice, Chooses) {
  const ServerCase& c = GetParam();
  EXPECT_EQ(chooseGameServer(c.override, c.stored, c.character, kServers), c.expected);
}

// The first case fills all three inputs and the override wins; the third drops the override and
// the stored server beats a developer name. An override is returned as it is, even when it is no
// address, so a bad one shows up only when the upstream connection is started. Without override
// and stored server, only a developer name leads to the development server.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerChoice,
    ::testing::Values(ServerCase{"http://127.0.0.1:9/", "http://stored.test/", "Morvask3", "http://127.0.0.1:9/"},
                      ServerCase{"not even an address", std::nullopt, std::nullopt, "not even an address"},
                      ServerCase{std::nullopt, "http://stored.test/", "Morvask3", "http://stored.test/"},
                      ServerCase{std::nullopt, std::nullopt, "MORVASK3", "http://dev.test/"},
                      ServerCase{std::nullopt, std::nullopt, "Morvask11", "http://main.test/"},
                      ServerCase{std::nullopt, std::nullopt, "Morvask", "http://main.test/"},
                      ServerCase{std::nullopt, std::nullopt, std::nullopt, "http://main.test/"}));

TEST(ConfiguredServers, AreBaseAddresses) {
  // The braces copy both strings into the list, so the loop does not refer into whatever
  // configuredGameServers() returned.
  for (const std::string& base : {configuredGameServers().mainServer, configuredGameServers().developmentServer}) {
    Uri uri = mkUri(base);
    EXPECT_EQ(uri.scheme, "http") << base;
    ASSERT_TRUE(uri.authority) << base;
    // A base address ends at the root path; a longer path here would make it more than the
    // server's address.
    EXPECT_EQ(uri.path, "/") << base;
  }
}

TEST(UserAgent, VersionPlatformAndTheBrowsers) {
  // Without a browser's user agent the text ends at the closing bracket, with no trailing blank.
  EXPECT_EQ(upstreamUserAgent(std::nullopt), versionString + " (" + platformName + ")");
  EXPECT_EQ(upstreamUserAgent("Mozilla/5.0 (X11)"), versionString + " (" + platformName + ") Mozilla/5.0 (X11)");
}

// ---- stored session rows

TEST(StoredRows, CharacterAndAscension) {
  using Rows = std::vector<SqlRow>;
  EXPECT_EQ(storedCharacterFromRows(Rows{{"Bob", "7"}}), (StoredCharacter{"Bob", 7}));
  // The two columns are judged separately: a null name does not lose the ascension, and in the
  // next checks a null or non-numeric ascension does not lose the name.
  EXPECT_EQ(storedCharacterFromRows(Rows{{std::nullopt, "7"}}), (StoredCharacter{std::nullopt, 7}));
  EXPECT_EQ(storedCharacterFromRows(Rows{{"Bob", std::nullopt}}), (StoredCharacter{"Bob", std::nullopt}));
  EXPECT_EQ(storedCharacterFromRows(Rows{{"Bob", "seven"}}), (StoredCharacter{"Bob", std::nullopt}));
  EXPECT_EQ(storedCharacterFromRows(Rows{}), StoredCharacter{});
  // More than one row for a session is ambiguous, so the result is empty instead of the first
  // row's values.
  EXPECT_EQ(storedCharacterFromRows(Rows{{"Bob", "7"}, {"Ann", "1"}}), StoredCharacter{});
  // A row must have exactly two columns; one with fewer or more gives an empty result.
  EXPECT_EQ(storedCharacterFromRows(Rows{{"Bob"}}), StoredCharacter{});
  EXPECT_EQ(storedCharacterFromRows(Rows{{"Bob", "7", "x"}}), StoredCharacter{});
}

TEST(StoredRows, Server) {
  using Rows = std::vector<SqlRow>;
  EXPECT_EQ(storedServerFromRows(Rows{{"http://s.test/"}}), "http://s.test/");
  // A null column, no row, several rows and a surplus column all end in the same empty answer, so
  // callers need to handle only one kind of absence.
  EXPECT_EQ(storedServerFromRows(Rows{{std::nullopt}}), std::nullopt);
  EXPECT_EQ(storedServerFromRows(Rows{}), std::nullopt);
  EXPECT_EQ(storedServerFromRows(Rows{{"a"}, {"b"}}), std::nullopt);
  EXPECT_EQ(storedServerFromRows(Rows{{"a", "b"}}), std::nullopt);
}

TEST(SessionsTable, RowsSurviveReopeningAndTheCreateStatementKeepsThem) {
  TempDir directory;
  // Must be set before the first open(), which finds its file below this directory; otherwise the
  // test would work on a database outside the temporary directory.
  testing::ScopedEnv base("TAMBLOR_DIRECTORY", directory.path() + "/");
  {
    // The inner block drops this pointer before the second open(), so the rows read afterwards
    // have to come from the file.
    SessionsDatabasePtr first = SessionsDatabase::open();
    first->registerSession("0123", mkUri("http://s.test:81/"), "Ann", 12);
  }
  SessionsDatabasePtr again = SessionsDatabase::open();
  EXPECT_EQ(again->lookupCharacter("0123"), (StoredCharacter{"Ann", 12}));
  EXPECT_EQ(again->lookupServer("0123"), "http://s.test:81/");
  EXPECT_EQ(again->lookupServer("4567"), std::nullopt);
  // The timestamp has no lookup method of its own, so it is read with a plain query.
  auto rows = again->query("SELECT timestamp FROM sessions WHERE sessionid = ?;", {"0123"});
  ASSERT_EQ(rows.size(), 1u);
  // datetime('now'): "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(rows[0][0].value_or("").size(), 19u);
}

// The lookups of every request are kept in memory only while the database
// file is the one seen then and has settled; every change made behind the
// process is seen by the next lookup.
TEST(SessionsTable, LookupsSeeEveryChangeMadeBehindTheProcess) {
  TempDir directory;
  testing::ScopedEnv base("TAMBLOR_DIRECTORY", directory.path() + "/");
  SessionsDatabasePtr sessions = SessionsDatabase::open();
  sessions->registerSession("0123", mkUri("http://s.test:81/"), "Ann", 12);
  sqlite3* other = nullptr;
  // A second, independent connection to the same file plays the other program; its writes do not
  // pass through the SessionsDatabase object, which can notice them only by looking at the file.
  ASSERT_EQ(sqlite3_open((directory.path() + "/state/sessions.sqlite3").c_str(), &other), SQLITE_OK);
  // An ASSERT inside a lambda leaves only the lambda, so a failed statement marks the test as
  // failed but the lines after the call still run.
  auto change = [&](const char* sql) { ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  // A little over one second, the time after which this test expects the file to count as settled
  // and its lookups to be kept.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };

  settle();
  // These first lookups after settling can be remembered, which makes the change that follows a
  // real check that remembered answers are dropped.
  EXPECT_EQ(sessions->lookupCharacter("0123"), (StoredCharacter{"Ann", 12}));
  EXPECT_EQ(sessions->lookupServer("0123"), "http://s.test:81/");
  change("UPDATE sessions SET charactername = 'Bob', serverurl = 'http://t.test/' WHERE sessionid = '0123';");
  // Looked up at once, without settling: a change has to be visible immediately, not after a
  // delay.
  EXPECT_EQ(sessions->lookupCharacter("0123").characterName, "Bob");
  EXPECT_EQ(sessions->lookupServer("0123"), "http://t.test/");
  // A second change within the same second, as quick as the first.
  change("UPDATE sessions SET charactername = 'Cy', serverurl = 'http://u.test/' WHERE sessionid = '0123';");
  EXPECT_EQ(sessions->lookupCharacter("0123").characterName, "Cy");
  EXPECT_EQ(sessions->lookupServer("0123"), "http://u.test/");
  change("DELETE FROM sessions;");
  // A deleted row must not live on in memory either; the lookup falls back to the empty character.
  EXPECT_EQ(sessions->lookupCharacter("0123"), StoredCharacter{});
  EXPECT_EQ(sessions->lookupServer("0123"), std::nullopt);

  // Once settled, a lookup seen before is answered from memory: also while
  // another program holds the database locked.
  sessions->registerSession("4567", mkUri("http://s.test/"), "Dee", 3);
  // The registration above has just changed the file, so it has to settle again before a lookup
  // may be kept.
  settle();
  // This lookup has to come before the lock. It is the one that is remembered; without it the
  // lookup during the lock would be the first for "4567" and would need the database.
  EXPECT_EQ(sessions->lookupCharacter("4567").characterName, "Dee");
  change("BEGIN EXCLUSIVE;");
  EXPECT_EQ(sessions->lookupCharacter("4567").characterName, "Dee");
  change("ROLLBACK;");
  sqlite3_close(other);
}

// ---- handleConnection over memory streams

// Serves connections of a test: a temporary sessions database, settings from
// a map, upstream channels that never touch the network (their starts are
// recorded), and the two job channels answered by the test.
class ConnectionFixture : public ::testing::Test {
 protected:
  // Builds a complete set of services for each test, so no session entry, cookie name or queued
  // job carries over from one test to the next.
  void SetUp() override {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(directory_.file("sessions.sqlite3").c_str(), &db), SQLITE_OK);
    // The raw handle goes to the SessionsDatabase object; the fixture does not close it itself.
    database_ = std::make_shared<SessionsDatabase>(db);
    services_.sessionsDatabase = database_;
    services_.serverSessions = std::make_shared<ServerSessions>();
    services_.requestChannel = std::make_shared<RequestChannel>();
    services_.chatChannel = std::make_shared<RequestChannel>();
    services_.logChannel = std::make_shared<LogChannel>();
    services_.databaseQueues = std::make_shared<DatabaseQueues>();
    // Requests are served from the start; the test of the loading answer switches this off.
    services_.dataFilesLoaded = std::make_shared<std::atomic<bool>>(true);
    services_.listeningPort = 18481;
    services_.gameServers = kServers;
    // Looks into the map on each call instead of copying the values, so a test can change
    // settings_ between two connections and see the new value take effect.
    services_.readSetting = [this](const std::string& name) -> std::optional<std::string> {
      auto found = settings_.find(name);
      if (found == settings_.end()) return std::nullopt;
      return found->second;
    };
    services_.startUpstream = [this](const std::string& address) -> UpstreamConnectionPtr {
      {
        // The start may run on a separate connection thread, as in the socket tests, so the list
        // and the failure switch are used under the mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the possible failure, so an attempt that is refused is listed as well.
        started_.push_back(address);
        // The same type and code a refused connect would give, so the error takes the path of a
        // real input/output failure.
        if (failStarts_) throw std::system_error(ECONNREFUSED, std::generic_category(), "connect " + address);
      }
      UpstreamOptions options;
      // The upstream object is a real one; only its connector is replaced, by a stream with
      // nothing to read.
      options.connector = [](const std::string&) { return HttpStream::overText(""); };
      return UpstreamConnection::start(address, options);
    };
  }

  // Runs one connection with the request text; the test's answerer takes the
  // job (if one is queued) from the channel and answers it. Returns the bytes
  // written back.
  std::string serve(const std::string& requestText, const std::function<Response(RequestJob&)>& answer = {},
                    bool expectChat = false) {
    // Shared with the memory stream, which appends the bytes it is given; the text is read back
    // after the connection has been served.
    auto written = std::make_shared<std::string>();
    auto stream = HttpStream::overText(requestText, written);
    std::thread answerer;
    if (answer) {
      // The test has to say which worker it expects. A job put on the other channel is not taken
      // by this thread.
      RequestChannelPtr channel = expectChat ? services_.chatChannel : services_.requestChannel;
      answerer = std::thread([this, channel, answer] {
        // The limit keeps a test from waiting forever when no job comes; jobs_ then stays short
        // and the test's check of its size fails.
        auto job = channel->takeFor(std::chrono::seconds(5));
        if (!job) return;
        // Copied before it is answered, so the test can look at the job after the connection has
        // ended. No lock is needed, since the test reads jobs_ only after the join below.
        jobs_.push_back(*job);
        try {
          job->replySlot.set(answer(*job));
        } catch (...) {
          // An exception of the answer function is handed to the waiting connection, as a failing
          // page would be; if it left this thread it would end the whole program.
          job->replySlot.fail(std::current_exception());
        }
      });
    }
    // Runs on the test's own thread and waits there for the reply slot. A test that passes no
    // answer function therefore expects that no job is queued.
    serveConnection(*stream, services_);
    if (answerer.joinable()) answerer.join();
    return *written;
  }

  // Ignores the job. With no headers and a fixed body the complete output is known, and tests can
  // compare it exactly.
  static Response okAnswer(RequestJob&) { return makePlainResponse("answered", mkUri("/"), {}); }

  // Returns a copy made under the mutex, so the caller can compare it while no lock is held.
  std::vector<std::string> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

  TempDir directory_;
  SessionsDatabasePtr database_;
  ConnectionServices services_;
  std::map<std::string, std::string> settings_;
  std::mutex mutex_;
  std::vector<std::string> started_;
  // When set, each upstream start throws after being recorded; a test clears it again to let a
  // retry succeed.
  bool failStarts_ = false;
  // The answered jobs in the order of the serve() calls, so jobs_[1] belongs to the second one.
  std::vector<RequestJob> jobs_;
};

// The part after "=" is the session id, which is both the key of the stored rows and part of the
// key of the session entries.
const std::string kCookie = "PHPSESSID=0123456789abcdefghijklmnopqrstuv";

TEST_F(ConnectionFixture, PageRequestBecomesAJobForTheRequestWorker) {
  // The request carries several details at once: a doubled leading slash that must be normalised,
  // and a second Cookie header whose name the game has not set and which must not go upstream.
  std::string out = serve(
      "GET //main.php?x=1 HTTP/1.1\r\nHost: localhost:18481\r\nCookie: " + kCookie +
          "\r\nUser-Agent: Browser/1\r\nCookie: second=1\r\n\r\n",
      okAnswer);
  // The status line has an empty reason phrase, which leaves the blank after 200 in place.
  EXPECT_EQ(out, "HTTP/1.1 200 \r\n\r\nanswered");
  ASSERT_EQ(jobs_.size(), 1u);
  const RequestJob& job = jobs_[0];
  EXPECT_EQ(job.requestUri.toString(), "/main.php?x=1");
  EXPECT_EQ(job.parameters, std::nullopt);
  const ConnectionType& connection = job.context.connection;
  EXPECT_EQ(connection.cookie, kCookie);
  EXPECT_EQ(connection.userAgent, upstreamUserAgent("Browser/1"));
  EXPECT_EQ(connection.serverUri.toString(), "http://main.test/");
  // The temporary database holds no row for this session, so name and ascension stay empty and the
  // server is the main one.
  EXPECT_EQ(connection.characterName, std::nullopt);
  EXPECT_EQ(connection.sessionAscension, std::nullopt);
  EXPECT_EQ(job.context.logChannel, services_.logChannel);

  // Entries are found by session id and server address together; the address is the textual form
  // with its trailing slash.
  auto entry = services_.serverSessions->find({sessionIdFromCookie(kCookie), "http://main.test/"});
  ASSERT_TRUE(entry);
  EXPECT_EQ(connection.upstream, entry->pageConnection);
  // Pages and chat have separate upstream connections within one entry, while the session data
  // belongs to the entry as a whole.
  EXPECT_NE(entry->pageConnection, entry->chatConnection);
  EXPECT_EQ(job.context.sessionData, entry->serverSessionData);
  // A fresh session's status cache starts with the "start" generation.
  EXPECT_EQ(entry->serverSessionData->apiStatusCache->get().label, "start");
}

TEST_F(ConnectionFixture, ChatPathGoesToTheChatWorkerOnTheChatConnection) {
  std::string out = serve("GET /newchatmessages.php?lasttime=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", okAnswer, true);
  EXPECT_EQ(out, "HTTP/1.1 200 \r\n\r\nanswered");
  ASSERT_EQ(jobs_.size(), 1u);
  // The request has no cookie, so the session part of the key is empty; such requests still get an
  // entry.
  auto entry = services_.serverSessions->find({std::nullopt, "http://main.test/"});
  ASSERT_TRUE(entry);
  EXPECT_EQ(jobs_[0].context.connection.upstream, entry->chatConnection);
  // Nothing may be left on the page worker's channel: the job goes to one worker, not to both.
  EXPECT_EQ(services_.requestChannel->size(), 0u);
}

TEST_F(ConnectionFixture, PostBodyGivesFormParameters) {
  serve("POST /inv_use.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 7\r\n\r\na=1&b=2", okAnswer);
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].parameters, (FormParams{{"a", "1"}, {"b", "2"}}));
  // No browser User-Agent: exactly the system's own.
  EXPECT_EQ(jobs_[0].context.connection.userAgent, versionString + " (" + platformName + ")");
}

TEST_F(ConnectionFixture, PostWithEmptyBodyHasNoParameters) {
  serve("POST /inv_use.php HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", okAnswer);
  ASSERT_EQ(jobs_.size(), 1u);
  // The connection passes the result of the empty body through unchanged, so a post without
  // content looks to the worker like a request without a form.
  EXPECT_EQ(jobs_[0].parameters, std::nullopt);
}

// Builds a login request whose Content-Length is computed from the body, so the two cannot
// disagree; the Cookie line appears only when a cookie is given.
std::string loginPost(const std::string& body, const std::string& cookie = "") {
  return "POST /login.php HTTP/1.1\r\nHost: localhost\r\n" + (cookie.empty() ? "" : "Cookie: " + cookie + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(ConnectionFixture, LoginPostChoosesTheServerByLoginName) {
  // Three logins: a developer name in other letter case, a name just outside the numbered ones,
  // and a form without any name. They lead to the development server and then twice to the main
  // one.
  serve(loginPost("loginname=MORVASK3&password=x"), okAnswer);
  serve(loginPost("loginname=Morvask11&password=x"), okAnswer);
  serve(loginPost("password=x"), okAnswer);
  ASSERT_EQ(jobs_.size(), 3u);
  EXPECT_EQ(jobs_[0].context.connection.serverUri.toString(), "http://dev.test/");
  // The name is kept as it was typed; ignoring case affects only the choice of the server.
  EXPECT_EQ(jobs_[0].context.connection.characterName, "MORVASK3");
  EXPECT_EQ(jobs_[1].context.connection.serverUri.toString(), "http://main.test/");
  EXPECT_EQ(jobs_[2].context.connection.serverUri.toString(), "http://main.test/");
  EXPECT_EQ(jobs_[2].context.connection.characterName, std::nullopt);
}

TEST_F(ConnectionFixture, ServerSettingWinsForEveryRequestAndIsReadPerRequest) {
  // The login below uses a developer name, which without this setting would lead to the
  // development server.
  settings_["TAMBLOR_SERVER"] = "http://127.0.0.1:9/";
  serve(loginPost("loginname=Morvask3"), okAnswer);
  // Changed between two requests with the same services, so a value read once and kept would make
  // the second check fail.
  settings_["TAMBLOR_SERVER"] = "http://127.0.0.2:9/";
  serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n", okAnswer);
  ASSERT_EQ(jobs_.size(), 2u);
  EXPECT_EQ(jobs_[0].context.connection.serverUri.toString(), "http://127.0.0.1:9/");
  EXPECT_EQ(jobs_[1].context.connection.serverUri.toString(), "http://127.0.0.2:9/");
}

TEST_F(ConnectionFixture, StoredSessionRowsAreUsedExceptForLoginPosts) {
  // The row is stored under the id taken from the cookie, the same way the connection will look it
  // up.
  std::string sessionId = *sessionIdFromCookie(kCookie);
  database_->registerSession(sessionId, mkUri("http://stored.test/"), "Bob", 7);

  serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\nCookie: " + kCookie + "\r\n\r\n", okAnswer);
  // A GET of the login page is no login post, so it still uses the stored row; only the post on
  // the next line disregards it.
  serve("GET /login.php HTTP/1.1\r\nHost: localhost\r\nCookie: " + kCookie + "\r\n\r\n", okAnswer);
  serve(loginPost("loginname=Ann", kCookie), okAnswer);
  ASSERT_EQ(jobs_.size(), 3u);
  for (int i : {0, 1}) {
    const ConnectionType& connection = jobs_[i].context.connection;
    EXPECT_EQ(connection.serverUri.toString(), "http://stored.test/") << i;
    EXPECT_EQ(connection.characterName, "Bob") << i;
    EXPECT_EQ(connection.sessionAscension, 7) << i;
  }
  const ConnectionType& login = jobs_[2].context.connection;
  // The row is still there, but a new login may be for another character: the name comes from the
  // form, the server is chosen from that name, and the ascension is unknown until the session is
  // registered.
  EXPECT_EQ(login.serverUri.toString(), "http://main.test/");
  EXPECT_EQ(login.characterName, "Ann");
  EXPECT_EQ(login.sessionAscension, std::nullopt);
}

TEST_F(ConnectionFixture, RegisterSessionWritesTheRowAndALaterLoginReplacesIt) {
  ConsoleCapture console;
  serve(loginPost("loginname=Ann"), okAnswer);
  ASSERT_EQ(jobs_.size(), 1u);
  // The job carries a callback for storing the session, so the worker needs no access to the
  // database itself. It writes to the database the fixture holds, which is why the lookups below
  // see the result.
  const auto& registerSession = jobs_[0].context.connection.registerSession;
  registerSession("abc", mkUri("http://main.test/"), "Ann", 3);
  EXPECT_EQ(database_->lookupCharacter("abc"), (StoredCharacter{"Ann", 3}));
  EXPECT_EQ(database_->lookupServer("abc"), "http://main.test/");
  // The same browser session logs in as another character.
  registerSession("abc", mkUri("http://dev.test/"), "Cid", 9);
  EXPECT_EQ(database_->lookupCharacter("abc"), (StoredCharacter{"Cid", 9}));
  EXPECT_EQ(database_->lookupServer("abc"), "http://dev.test/");
  // The second registration has to replace the row. With two rows for one session the lookups
  // would give nothing, as the tests of the stored rows show.
  EXPECT_EQ(database_->query("SELECT count(*) FROM sessions;", {}), (std::vector<SqlRow>{{"1"}}));
  EXPECT_EQ(console.text().find("db exception: "), std::string::npos) << console.text();
}

TEST_F(ConnectionFixture, OneEntryPerSessionAndServer) {
  const std::string get = "GET /main.php HTTP/1.1\r\nHost: localhost\r\nCookie: " + kCookie + "\r\n\r\n";
  serve(get, okAnswer);
  serve(get, okAnswer);
  // The second request starts nothing new: one entry accounts for both starts, and the checks
  // below find the same connection and data in both jobs.
  EXPECT_EQ(started().size(), 2u);  // page and chat channel, once
  EXPECT_EQ(jobs_[0].context.connection.upstream, jobs_[1].context.connection.upstream);
  EXPECT_EQ(jobs_[0].context.sessionData, jobs_[1].context.sessionData);

  // Same cookie, other server: the key differs, so a second entry with its own two connections and
  // its own data is made, and the first one stays.
  settings_["TAMBLOR_SERVER"] = "http://other.test/";
  serve(get, okAnswer);
  EXPECT_EQ(started(), (std::vector<std::string>{"http://main.test/", "http://main.test/", "http://other.test/",
                                                 "http://other.test/"}));
  EXPECT_NE(jobs_[2].context.sessionData, jobs_[0].context.sessionData);
  EXPECT_EQ(services_.serverSessions->size(), 2u);
}

TEST_F(ConnectionFixture, HandlerErrorGivesThe500Answer) {
  // The exception passes through the reply slot to the connection thread, which turns it into this
  // answer. The text in the body is the UserError's, in its "user error (...)" form.
  std::string out = serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n",
                          [](RequestJob&) -> Response { throw UserError("the page broke"); });
  EXPECT_EQ(out,
            "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error:\n\nuser error (the page broke)");
}

TEST_F(ConnectionFixture, ForeignHostIsRefusedAndNothingIsForwarded) {
  ConsoleCapture console;
  // No answer function is given, because a refused request must not reach a worker. The port is
  // the right one, so the refusal rests on the name alone.
  std::string out = serve("GET /main.php HTTP/1.1\r\nHost: rebound.evil.example:18481\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 403 \r\n", 0), 0u) << out;
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(services_.requestChannel->size(), 0u);
  EXPECT_EQ(services_.serverSessions->size(), 0u);
  EXPECT_NE(console.text().find("rebound.evil.example"), std::string::npos);
}

// A foreign page's post is refused on its head: no job, no log line, no
// session entry, and its body is not even read (a body that could not be
// read is no error).
TEST_F(ConnectionFixture, CrossSitePostIsRefusedBeforeAnythingIsLoggedOrRead) {
  ConsoleCapture console;
  // The head announces 60000000 bytes but only 7 follow. Reading the body would run into the end
  // of the stream, so a 403 shows that the decision was made on the head.
  std::string out = serve(
      "POST /inv_use.php HTTP/1.1\r\nHost: localhost:18481\r\nOrigin: http://evil.example\r\n"
      "Content-Length: 60000000\r\n\r\nwhich=1");
  EXPECT_EQ(out.rfind("HTTP/1.1 403 \r\n", 0), 0u) << out;
  // The refusal has the same body as the one for a foreign host; only the console line tells the
  // two apart.
  EXPECT_NE(out.find("\r\n\r\n" + foreignHostResponse().body), std::string::npos) << out;
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(services_.requestChannel->size(), 0u);
  EXPECT_EQ(services_.logChannel->size(), 0u);
  EXPECT_EQ(services_.serverSessions->size(), 0u);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"refused a cross-site request from \"http://evil.example\""});

  // A GET without an Origin header is refused as well; here Sec-Fetch-Site is the only sign.
  out = serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\nSec-Fetch-Site: cross-site\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 403 \r\n", 0), 0u) << out;
  EXPECT_EQ(services_.requestChannel->size(), 0u);
}

TEST_F(ConnectionFixture, OwnPagesPostsAreServed) {
  // The counterpart of the refusals: both headers are present and name the server's own page, so
  // the post is read and becomes a job.
  std::string out = serve(
      "POST /inv_use.php HTTP/1.1\r\nHost: localhost:18481\r\nOrigin: http://localhost:18481\r\n"
      "Sec-Fetch-Site: same-origin\r\nContent-Length: 7\r\n\r\nwhich=1",
      okAnswer);
  EXPECT_EQ(out, "HTTP/1.1 200 \r\n\r\nanswered");
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].parameters, (FormParams{{"which", "1"}}));
}

// Only the game's cookies go upstream: "PHPSESSID" and the names the game
// has set through this server; what other local services set stays here.
TEST_F(ConnectionFixture, OnlyTheGamesCookiesGoUpstreamAndSetCookieNamesAreLearnt) {
  // Four cookies are sent: one the game set through this server later in the test, the session
  // cookie, and two that it does not set.
  const std::string request = "GET /main.php HTTP/1.1\r\nHost: localhost\r\nCookie: grafana_session=s3cr3t; " +
                              kCookie + "; gamepref=dark; other=1\r\n\r\n";
  auto setsPreference = [](RequestJob&) {
    Response response = makePlainResponse("answered", mkUri("/"), {{"Set-Cookie", "gamepref=dark; path=/"}});
    return response;
  };
  // The cookie names are learnt from the answer, so the cookie header of this first job still
  // holds the session cookie alone.
  serve(request, setsPreference);
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].context.connection.cookie, kCookie);
  // The answer set "gamepref": from now on it is the game's too.
  serve(request, okAnswer);
  ASSERT_EQ(jobs_.size(), 2u);
  // The second request is identical, yet now "gamepref" goes along too, joined with "; " and in
  // the browser's order; the other two names are still held back.
  EXPECT_EQ(jobs_[1].context.connection.cookie, kCookie + "; gamepref=dark");
  // Without any game cookie no Cookie header goes upstream.
  serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\nCookie: grafana_session=s3cr3t\r\n\r\n", okAnswer);
  ASSERT_EQ(jobs_.size(), 3u);
  // An empty optional, not an empty string, so that no header with an empty value is sent.
  EXPECT_EQ(jobs_[2].context.connection.cookie, std::nullopt);
}

TEST_F(ConnectionFixture, UnreadableRequestPrintsRecverror) {
  ConsoleCapture console;
  // The stream ends before a request line, so there is nothing to answer: the browser gets no
  // bytes and the failure appears only on the console.
  std::string out = serve("");
  EXPECT_EQ(out, "");
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0].rfind("recverror ", 0), 0u) << console.lines()[0];
}

TEST_F(ConnectionFixture, RecverrorOfARequestLineThatDoesNotParseHidesTheFormHash) {
  // Browsers send "|", "{", "}" and "^" unencoded: the line does not parse.
  ConsoleCapture console;
  serve("GET /inv_use.php?pwd=0f3e9a8b&x=a|b HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0].rfind("recverror ErrorParse ", 0), 0u) << console.lines()[0];
  // Only the value of pwd is replaced by "..."; the rest of the line, including the character that
  // broke the parsing, stays readable in the message.
  EXPECT_NE(console.lines()[0].find("/inv_use.php?pwd=...&x=a|b"), std::string::npos) << console.lines()[0];
  EXPECT_EQ(console.text().find("0f3e9a8b"), std::string::npos) << console.text();
}

TEST_F(ConnectionFixture, FailedConnectIsAnIoErrorAnswered502AndIsRetried) {
  ConsoleCapture console;
  // The failure comes before any job is queued, so no answer function is needed for this request.
  failStarts_ = true;
  std::string out = serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 502 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
                      "Error: Tamblor could not reach the game server.\n\n",
                      0),
            0u)
      << out;
  ASSERT_EQ(console.lines().size(), 1u);
  EXPECT_EQ(console.lines()[0].rfind("proxyError IO: ", 0), 0u) << console.lines()[0];
  // The page says why, in the console line's words.
  EXPECT_NE(out.find(console.lines()[0].substr(std::string("proxyError IO: ").size())), std::string::npos) << out;
  // An entry whose connections could not be started is not kept. If it were, the next request
  // would find it instead of trying to connect again.
  EXPECT_EQ(services_.serverSessions->size(), 0u);

  failStarts_ = false;
  out = serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n", okAnswer);
  EXPECT_EQ(out, "HTTP/1.1 200 \r\n\r\nanswered");
  EXPECT_EQ(services_.serverSessions->size(), 1u);
}

TEST_F(ConnectionFixture, BadServerAddressIsReportedAsOtherError) {
  ConsoleCapture console;
  // The setting is taken over unchecked, so the bad text travels as far as the upstream start and
  // is refused there.
  settings_["TAMBLOR_SERVER"] = "not an address";
  services_.startUpstream = [](const std::string& address) -> UpstreamConnectionPtr {
    return startUpstreamConnection(address);  // the real start refuses it before any connect
  };
  std::string out = serve("GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(out.rfind("HTTP/1.1 502 ", 0), 0u) << out;
  EXPECT_NE(out.find("not an address"), std::string::npos) << out;
  ASSERT_EQ(console.lines().size(), 1u);
  // A bad address is no input/output failure, hence the other label, although the browser gets a
  // 502 in both cases.
  EXPECT_EQ(console.lines()[0].rfind("proxyError Some: ", 0), 0u) << console.lines()[0];
}

// ---- the answer written early by the worker, over a real socket pair

// A browser at the other end of a socket pair: it sends the request at once
// and reads whatever comes back.
struct SocketBrowser {
  int ours = -1;    // the browser's end
  int served = -1;  // the connection's end, owned by the served stream
  // A size of 0 keeps the system's default buffer; a small one makes a large answer impossible to
  // write in a single go.
  explicit SocketBrowser(int sendBuffer = 0) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    ours = ends[0];
    served = ends[1];
    if (sendBuffer > 0) ::setsockopt(served, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  }
  ~SocketBrowser() {
    // Closes the browser's end only. The served end is closed by its stream, and closing it here
    // too could hit a descriptor that has since been reused.
    if (ours >= 0) ::close(ours);
  }
  void send(const std::string& text) const { ASSERT_EQ(::write(ours, text.data(), text.size()), (ssize_t)text.size()); }
  // Everything up to the end of the stream; then the browser closes its end.
  std::string readToEnd() const {
    std::string all;
    char buffer[65536];
    // Ends on the end of the stream as well as on a read error, so a shortened answer shows up in
    // the caller's comparison. Only then is the browser's sending side shut down.
    while (true) {
      ssize_t got = ::read(ours, buffer, sizeof buffer);
      if (got <= 0) break;
      all.append(buffer, static_cast<std::size_t>(got));
    }
    ::shutdown(ours, SHUT_WR);
    return all;
  }
};

// The worker's side of one page: takes the job, hands the answer to its early
// writer, then waits for `release` before it fills the reply slot.
class HeldWorker {
 public:
  // Starts its thread at once; the job may be queued before or after that, since the channel is
  // waited on for up to five seconds.
  HeldWorker(RequestChannelPtr channel, Response answer) {
    thread_ = std::thread([this, channel, answer = std::move(answer)] {
      auto job = channel->takeFor(std::chrono::seconds(5));
      if (!job) return;
      ASSERT_TRUE(job->writeEarly);
      // The order matters: write early, report it, then hold the slot. The test can thus look at
      // the browser's side at a moment when the slot is known to be empty.
      job->writeEarly(answer);
      earlyWritten_.set(true);
      // Ten seconds is a last resort, so that a test whose browser gets nothing fails instead of
      // hanging; the flag records that it happened.
      if (!release_.waitFor(std::chrono::seconds(10))) releasedByTimeout_ = true;
      // The slot receives the same answer even though it may already have been written, because
      // the connection thread waits for it in either case.
      job->replySlot.set(answer);
    });
  }
  // Releases the thread even when a failed ASSERT ends the test early, so the join does not have
  // to wait for the timeout. After an explicit release() this sets the slot a second time.
  ~HeldWorker() {
    release_.set(true);
    if (thread_.joinable()) thread_.join();
  }
  void waitUntilWrittenEarly() { ASSERT_TRUE(earlyWritten_.waitFor(std::chrono::seconds(5))); }
  void release() { release_.set(true); }
  // The test never let it go: whatever the browser got came after the slot.
  bool releasedByTimeout() const { return releasedByTimeout_; }

 private:
  // Written by the worker's thread and read by the test's, hence atomic.
  std::atomic<bool> releasedByTimeout_{false};
  // Both slots serve as one-time signals between the threads; their value has no meaning.
  ReplySlot<bool> earlyWritten_;
  ReplySlot<bool> release_;
  std::thread thread_;
};

const std::string kPageRequest = "GET /main.php HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST_F(ConnectionFixture, AnAnswerTheConnectionTakesWholeReachesTheBrowserBeforeTheSlotIsFilled) {
  SocketBrowser browser;
  browser.send(kPageRequest);
  Response answer = makePlainResponse("the page", mkUri("/"), {{"Set-Cookie", "gamepref=dark"}});
  HeldWorker worker(services_.requestChannel, answer);
  std::thread connection([&] {
    // The stream is made inside the thread and destroyed at its end, so the served descriptor is
    // closed when the connection is over.
    auto stream = HttpStream::overSocket(browser.served, std::chrono::seconds(5));
    // Besides the stream the descriptor itself is passed, which serve() leaves out; HeldWorker
    // checks that the job then offers an early writer.
    serveConnection(*stream, services_, browser.served);
  });
  worker.waitUntilWrittenEarly();
  // The whole answer and the end of the stream, while the connection thread
  // still waits for its slot.
  EXPECT_EQ(browser.readToEnd(), "HTTP/1.1 200 \r\nSet-Cookie: gamepref=dark\r\n\r\nthe page");
  // Without this check the test could pass late: after the ten seconds the slot is filled and the
  // connection thread would write the same bytes.
  EXPECT_FALSE(worker.releasedByTimeout());
  // The game's cookie names were learnt before the browser saw the answer.
  EXPECT_EQ(services_.gameCookies->forwarded(kCookie + "; gamepref=dark"), kCookie + "; gamepref=dark");
  // Must come before the join, because the connection thread ends only after its slot has been
  // filled.
  worker.release();
  connection.join();
}

TEST_F(ConnectionFixture, WhatTheConnectionDoesNotTakeAtOnceIsWrittenByTheConnectionThreadInOrder) {
  // The small send buffer and the 3 MiB body (3 << 20 is 3145728 bytes) ensure that the early
  // write can take only a part.
  SocketBrowser browser(4096);
  browser.send(kPageRequest);
  std::string body(3 << 20, ' ');
  // Each step moves 15 letters on, as 7919 leaves 15 when divided by 26, so the text runs a, p, e,
  // t and repeats after 26 bytes. Lost, doubled or swapped pieces thus show up unless they shift
  // the text by a multiple of 26.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  Response answer = makePlainResponse(body, mkUri("/"), {});
  HeldWorker worker(services_.requestChannel, answer);
  std::thread connection([&] {
    auto stream = HttpStream::overSocket(browser.served, std::chrono::seconds(5));
    serveConnection(*stream, services_, browser.served);
  });
  // The browser reads only once the worker has written what fitted and has
  // let the connection thread go on with the rest.
  worker.waitUntilWrittenEarly();
  // Released before reading: the rest is written by the connection thread, which waits for the
  // slot, and the browser would otherwise wait for an end that does not come.
  worker.release();
  const std::string received = browser.readToEnd();
  connection.join();
  ASSERT_EQ(received.size(), std::string("HTTP/1.1 200 \r\n\r\n").size() + body.size());
  // Compared inside EXPECT_TRUE, so that a failure does not print both texts of three megabytes;
  // the length has been checked just before.
  EXPECT_TRUE(received == "HTTP/1.1 200 \r\n\r\n" + body);
}

TEST_F(ConnectionFixture, ABrowserGoneBeforeTheEarlyWriteIsReportedAsWhenTheConnectionThreadWrites) {
  // The same console line whichever thread finds the browser gone.
  auto consoleAfterBrowserLeft = [this](bool writeEarly) {
    ConsoleCapture console;
    SocketBrowser browser;
    // The request is sent before the shutdown. It is already queued at the served end and can
    // still be read there, while any later write to the browser fails.
    browser.send(kPageRequest);
    ::shutdown(browser.ours, SHUT_RDWR);
    std::thread worker([this, writeEarly] {
      auto job = services_.requestChannel->takeFor(std::chrono::seconds(5));
      if (!job) return;
      Response answer = makePlainResponse("the page", mkUri("/"), {});
      // The only difference between the two runs: with the early write the worker's thread meets
      // the closed browser first. The slot is filled in both.
      if (writeEarly) job->writeEarly(answer);
      job->replySlot.set(answer);
    });
    auto stream = HttpStream::overSocket(browser.served, std::chrono::seconds(5));
    serveConnection(*stream, services_, browser.served);
    worker.join();
    return console.lines();
  };
  // The run without an early write supplies the reference line. The other run has to match it
  // completely, so the failure may be neither reported twice nor swallowed.
  const std::vector<std::string> late = consoleAfterBrowserLeft(false);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].rfind("proxyError IO: ", 0), 0u) << late[0];
  EXPECT_EQ(consoleAfterBrowserLeft(true), late);
}

TEST_F(ConnectionFixture, LoadingDataAnswers503WithoutUsingTheRequest) {
  services_.dataFilesLoaded->store(false);
  ConsoleCapture console;
  // The foreign host would normally get a 403. The 503 and the empty console show that the loading
  // check comes before the host check.
  std::string out = serve("GET /main.php HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(out,
            "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error: Tamblor is still loading data files. Try again in a minute.");
  EXPECT_TRUE(started().empty());
  // Even an unreadable request gets it, silently.
  out = serve("garbage");
  EXPECT_EQ(out.rfind("HTTP/1.1 503 \r\n", 0), 0u);
  EXPECT_TRUE(console.lines().empty());
}

TEST(IoErrors, ClassesSocketFileAndDatabaseFailures) {
  EXPECT_TRUE(isIoError(std::make_exception_ptr(std::system_error(EPIPE, std::generic_category(), "send"))));
  // A stream reset counts like a failed system call, and so does the database error below; this
  // decides between the "IO" and "Some" labels on the console.
  EXPECT_TRUE(isIoError(std::make_exception_ptr(StreamError::reset())));
  EXPECT_TRUE(isIoError(std::make_exception_ptr(SqliteError(SQLITE_BUSY, "step", "locked"))));
  EXPECT_FALSE(isIoError(std::make_exception_ptr(UserError("x"))));
  EXPECT_FALSE(isIoError(std::make_exception_ptr(std::runtime_error("x"))));
  // Something thrown that is no std::exception must be classified too, without the check itself
  // throwing.
  EXPECT_FALSE(isIoError(std::make_exception_ptr(42)));
}

}  // namespace
}  // namespace tamblor
