#pragma once
// Test support for the settings kept on the game server and the own pages:
// a fake game server with the settings storage and a character pane whose
// turn count the test sets, reached over a real upstream channel through the
// real page pipeline; the game status and the state load are stubs; the
// player's scripts are real files in a temporary working directory.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/http/upstream_connection.h"
#include "foundation/util.h"
#include "road_fixtures.h"
#include "server/request_context.h"
#include "server/routing.h"
#include "server/server_settings.h"
#include "support/fake_game_server.h"
#include "support/fake_settings_storage.h"

namespace tamblor::testing {

inline const std::string kSettingsFormHash = "f0e1d2c3b4a5";

// The character pane of Bob with the given total turns played.
inline std::string charpaneWithTurns(std::int64_t turns) {
  return "<html><script>var turnsplayed = " + std::to_string(turns) +
         ";\nvar turnsthisrun = 40;\nvar rollover = 1700000000;\nvar pwdhash = \"" + kSettingsFormHash +
         "\";</script><a target=mainpane href=\"charsheet.php\"><b>Bob</b></a></html>";
}

// Bob's state in ascension 7, day 2, with one key in each of the three
// statesets that travel.
inline StateSets settingsState() {
  StateSets state = storableState("Bob");
  state.session["pwd"] = kSettingsFormHash;
  state.character = {{"char key", "char value"}};
  state.ascension = {{"asc key", "asc value"}};
  state.day = {{"day key", "day value"}};
  return state;
}

class SettingsRoadTest : public ::testing::Test {
 protected:
  SettingsRoadTest() {
    server_.route("/charpane.php",
                  [this](const RecordedRequest&) { return FakeAnswer::ok(charpaneWithTurns(turnsPlayed_.load())); });
    operations_.loadApiStatus = [](Ref) {
      return std::string(R"({"status":{"name":"Bob","ascensions":"6","rollover":"1700000000"},"inventory":{}})");
    };
    operations_.loadState = [this](Ref) -> StateSets {
      if (!state_) throw UserError("cannot read the character pane");
      return *state_;
    };
    workspace_.script("process-page.lua", "return text\n");
    workspace_.script("printer.lua", "return 'printed:' .. text\n");
    context_ = recordingConnectionContext(server_.baseAddress(), queues_, std::string("PHPSESSID=abc123"),
                                          std::string("Bob"), startUpstreamConnection(server_.baseAddress()));
  }

  // A request context over the fake game holding the state.
  RefType contextWith(const StateSets& state) {
    RefType ref = makePageRequestContext(mkUri("/main.php"), std::nullopt, context_, operations_);
    ref.stateHolder().set(state);
    return ref;
  }

  // The requests the fake game saw for a path.
  std::size_t requestsFor(const std::string& path) {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.path() == path ? 1 : 0;
    return count;
  }

  ScriptWorkspace workspace_;
  FakeGameServer server_;
  FakeSettingsStorage storage_{server_};
  std::atomic<std::int64_t> turnsPlayed_{1000};
  PageRequestOperations operations_ = defaultPageRequestOperations();
  std::optional<StateSets> state_ = settingsState();
  std::shared_ptr<QueueRecord> queues_ = std::make_shared<QueueRecord>();
  ConnectionContext context_;
  BackgroundTasks background_;  // last: joined before anything its tasks use is gone
};

}  // namespace tamblor::testing
