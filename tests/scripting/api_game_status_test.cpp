// The game-status functions as scripts see them, against the fake game
// server's "/api.php" over a real upstream channel: the game's JSON answers
// become Lua values.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/http/upstream_connection.h"
#include "foundation/util.h"
#include "scripting/hook_script_test.h"
#include "session/game_api.h"
#include "session/game_pages.h"
#include "support/fake_game_server.h"

namespace tamblor {
namespace {

using testing::FakeAnswer;
using testing::FakeGameServer;
using testing::kLuaHelpers;
using testing::RecordedRequest;

// Holds the odd cases on purpose: "name" twice, a null member, a null inside an array, and
// inventory counts written both as numbers and as text.
const std::string kStatus =
    R"({"status":{"name":"Hero","level":"12","ascensions":3,"hardcore":true,"pvp":false,"familiar":null,)"
    R"("effects":{"123":["Bored",5.5]},"list":[1,null,3],"name":"Hero the Second"},)"
    R"("inventory":{"1":5,"10":"7","25":1}})";

// Joins the script hooks of the base class to a fake game server. Tests set the answers, run a
// script, and then look at its result and at the requests the server recorded.
class GameStatusTest : public testing::HookScriptTest {
 protected:
  GameStatusTest() {
    // The handler looks up its answer when a request arrives, so a test can still change
    // statusAnswer or items after this constructor has run.
    game.route("/api.php", [this](const RecordedRequest& request) { return apiAnswer(request); });
    ConnectionType connection;
    connection.cookie = "PHPSESSID=abc123";
    connection.userAgent = "test agent";
    connection.serverUri = mkUri(game.baseAddress());
    // Needs the server's address, which is available here because members are constructed before
    // the constructor's body runs.
    connection.upstream = startUpstreamConnection(game.baseAddress());
    connection.characterName = "Hero";
    ref.connectionField = connection;
    ref.stateHolderField = std::make_shared<StateHolder>();
    // The request context's direct fetch and status loader, without its cache.
    ref.fetchDirect = [](Ref context, const Uri& address, const OptFormParams& params) {
      // fetchPageOnConnection returns a callable; the second pair of parentheses calls it for the
      // FetchResult, whose body and address are then moved into the page result.
      FetchResult result = fetchPageOnConnection(address, params, context.connection())();
      return PageResult{std::move(result.body), std::move(result.finalUri)};
    };
    ref.getApiStatus = [](Ref context) { return loadApiStatus(context); };
  }
  // The upstream channel goes before the server it is connected to.
  ~GameStatusTest() override { ref.connectionField.reset(); }

  // Targets are compared as whole texts, path and query together. One that is neither the status
  // path nor a registered item gets a 404, so a wrongly built address shows up as a failed call.
  FakeAnswer apiAnswer(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    if (request.target == apiStatusPath()) return FakeAnswer::ok(statusAnswer);
    auto item = items.find(request.target);
    if (item != items.end()) return FakeAnswer::ok(item->second);
    return FakeAnswer::status(404, "Not Found", "no such API call");
  }

  // Stores the answer under the same text that apiItemPath gives the fetching code, so the lookup
  // in apiAnswer finds it. A second answer for the same number replaces the first.
  void itemAnswer(std::int64_t number, const std::string& answer) {
    std::lock_guard<std::mutex> lock(mutex);
    items[apiItemPath(number)] = answer;
  }

  std::vector<std::string> requestedTargets() {
    std::vector<std::string> targets;
    for (const auto& request : game.requests()) targets.push_back(request.target);
    return targets;
  }

  std::mutex mutex;
  std::string statusAnswer = kStatus;
  std::map<std::string, std::string> items;
  // Declared last, so it is built last and destroyed first, while the mutex and the answers its
  // handler uses still exist.
  FakeGameServer game;
};

TEST_F(GameStatusTest, StatusInfoIsTheStatusMemberAsALuaValue) {
  // A null member leaves no entry, an array's null element no entry, and a
  // later member of the same name replaces the earlier one.
  EXPECT_EQ(runPrinter(kLuaHelpers + "return dump(get_status_info())"),
            R"({["ascensions"]=3,["effects"]={["123"]={[1]="Bored",[2]=5.5}},["hardcore"]=true,)"
            R"(["level"]="12",["list"]={[1]=1,[3]=3},["name"]="Hero the Second",["pvp"]=false})");
  // One call makes exactly one request, and it carries the cookie of the connection set up in the
  // constructor.
  EXPECT_EQ(requestedTargets(), std::vector<std::string>{apiStatusPath()});
  EXPECT_EQ(game.requests()[0].header("Cookie"), std::optional<std::string>("PHPSESSID=abc123"));
}

// The JSON keys are texts and one count is the text "7", yet keys and counts must both arrive as
// Lua numbers. All three kinds read the same, so the unspecified order of pairs() does not matter.
TEST_F(GameStatusTest, InventoryCountsMapItemNumbersToCounts) {
  EXPECT_EQ(runPrinter(kLuaHelpers + R"(
local counts = get_inventory_counts()
local kinds = {}
for item, count in pairs(counts) do kinds[#kinds + 1] = type(item) .. "/" .. type(count) end
return dump(counts) .. " " .. table.concat(kinds, ","))"),
            "{[1]=5,[10]=7,[25]=1} number/number,number/number,number/number");
  // The second script run sees this new answer because the status loader in use here keeps nothing
  // between calls.
  statusAnswer = R"({"status":{},"inventory":{}})";
  EXPECT_EQ(runPrinter(kLuaHelpers + "return dump(get_inventory_counts())"), "{}");
}

// The good entry "1" does not save the call: a key that is no number gives an error naming that
// key, not a table with the rest.
TEST_F(GameStatusTest, ABadInventoryMemberFailsTheWholeCall) {
  statusAnswer = R"({"status":{},"inventory":{"1":5,"x":2}})";
  EXPECT_EQ(runPrinter(kLuaHelpers + "return caught(get_inventory_counts)"),
            "caught: user error (read_e error: for type Integer: (\"x\",Nothing))");
}

TEST_F(GameStatusTest, ItemInfoFetchesTheItemFromTheGame) {
  // The later "dup" wins and the null "power" vanishes. The null in "uses" leaves a gap, so 3
  // keeps index 3 instead of moving up to 2.
  itemAnswer(25, R"({"name":"spoon","id":"25","power":null,"dup":1,"dup":2,"uses":[1,null,3]})");
  // The item number may be given as a number or as numeric text; both lead to the same address.
  EXPECT_EQ(runIntercept(kLuaHelpers + "return dump(get_api_itemid_info(25)) .. ' ' .. "
                                       "dump(get_api_itemid_info('25')), requestpath"),
            R"({["dup"]=2,["id"]="25",["name"]="spoon",["uses"]={[1]=1,[3]=3}} )"
            R"({["dup"]=2,["id"]="25",["name"]="spoon",["uses"]={[1]=1,[3]=3}})");
  EXPECT_EQ(requestedTargets(), (std::vector<std::string>{apiItemPath(25), apiItemPath(25)}))
      << "each call asks the game again";
  // "&id=25" is six characters long, hence the 6: the item number must close the address.
  EXPECT_EQ(requestedTargets()[0].substr(requestedTargets()[0].size() - 6), "&id=25");
}

// Runs in the automate hook, so the function is shown to exist there as well as in the intercept
// hook. An array answer becomes a table counted from 1, and an empty array an empty table.
TEST_F(GameStatusTest, ItemInfoAcceptsAnArrayAnswerAndNegativeNumbers) {
  itemAnswer(-3, R"([1,{"a":"b"},[]])");
  writeScript("automate.lua", kLuaHelpers + "return dump(get_api_itemid_info(-3))");
  const Uri page = mkUri("/main.php");
  EXPECT_EQ(testing::hookOutcome(runAutomateHook(printParams, ref, page, page, "text", {})), R"({[1]=1,[2]={["a"]="b"},[3]={}})");
}

// select('#') counts the returned values. A table, a text that is no number and a missing argument
// each return no value at all, not even nil, which gives three zeros.
TEST_F(GameStatusTest, ItemInfoForAnArgumentThatIsNoNumberFetchesNothing) {
  EXPECT_EQ(runIntercept(kLuaHelpers + "return select('#', get_api_itemid_info({25})) .. "
                                       "select('#', get_api_itemid_info('spoon')) .. "
                                       "select('#', get_api_itemid_info()), requestpath"),
            "000");
  EXPECT_EQ(game.requestCount(), 0u);
}

TEST_F(GameStatusTest, AnAnswerThatIsNoJsonFailsTheCallWithTheApiError) {
  itemAnswer(7, "<html>The game is down</html>");
  // Valid JSON, but a list at the top level; it fails with the same API error as a text that is no
  // JSON.
  statusAnswer = R"(["not","an","object"])";
  // Leaves only the lines of the coming script, so that they can be counted and indexed below.
  console.clear();
  EXPECT_EQ(runIntercept(kLuaHelpers + "return caught(get_api_itemid_info, 7) .. '|' .. caught(get_status_info), "
                                       "requestpath"),
            "caught: Error loading API, page returned: <html>The game is down</html>|"
            "caught: Error loading API, page returned: [\"not\",\"an\",\"object\"]");
  std::vector<std::string> lines = console.lines();
  // Each failing call writes two lines, first the raw answer and then the Lua error. The error is
  // logged although the script catches it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "API item returned:\n  ===\n\n<html>The game is down</html>\n\n  ===\n\n");
  EXPECT_EQ(lines[1], "lua error: Error loading API, page returned: <html>The game is down</html>");
  // rfind with position 0 can match only at the start, so this compares just the beginning of the
  // line.
  EXPECT_EQ(lines[2].rfind("API status,inventory returned:", 0), 0u);
  EXPECT_EQ(lines[3], "lua error: Error loading API, page returned: [\"not\",\"an\",\"object\"]");
}

TEST_F(GameStatusTest, AStatusWithoutItsStatusMemberFailsTheCall) {
  // The answer is a proper JSON object, so loading succeeds and the failure comes from the missing
  // member, with a different error text.
  statusAnswer = R"({"inventory":{}})";
  EXPECT_EQ(runPrinter(kLuaHelpers + "return caught(get_status_info)"),
            "caught: user error (API status: no member \"status\")");
}

TEST_F(GameStatusTest, AGameThatCannotBeReachedFailsTheCall) {
  // Refusing comes first: if the open connections were closed before it, the channel could connect
  // again in between. The wait then makes sure that no connection is left which could still carry
  // the request.
  game.refuseConnections(true);
  game.closeAllConnections();
  ASSERT_TRUE(game.waitForOpenConnectionsAtMost(0));
  // The upstream channel's own failure text (the refused reconnect) reaches the script.
  std::string result = runPrinter(kLuaHelpers + "return caught(get_status_info)");
  EXPECT_EQ(result.rfind("caught: ", 0), 0u) << result;
  // The error must name the address that could not be reached.
  EXPECT_NE(result.find("127.0.0.1:" + std::to_string(game.port())), std::string::npos) << result;
}

TEST_F(GameStatusTest, TheItemFunctionIsOnlyForTheFetchingHooks) {
  // The call is wrapped in a function so that the global is looked up inside caught. Passed
  // directly, it would be a plain nil and Lua's message could not name it.
  std::string result = runPrinter(kLuaHelpers + "return caught(function() return get_api_itemid_info(1) end)");
  EXPECT_NE(result.find("attempt to call global 'get_api_itemid_info' (a nil value)"), std::string::npos) << result;
  EXPECT_EQ(game.requestCount(), 0u);
}

TEST_F(GameStatusTest, EachCallIsTimedInTheScriptLog) {
  itemAnswer(1, "{}");
  ASSERT_EQ(runIntercept("get_status_info() get_inventory_counts() get_api_itemid_info(1) return 'x', requestpath"),
            "x");
  std::vector<std::string> lines = luaLogLines();
  // One leading line, which is not compared, and then two lines for each of the three calls: the
  // function's own entry comes before its "runluafunction" entry.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"[     0.0ms] get_status_info", "[     0.0ms] runluafunction get_status_info",
                                      "[     0.0ms] get_inventory_counts",
                                      "[     0.0ms] runluafunction get_inventory_counts",
                                      "[     0.0ms] get_api_itemid_info",
                                      "[     0.0ms] runluafunction get_api_itemid_info"}));
}

}  // namespace
}  // namespace tamblor
