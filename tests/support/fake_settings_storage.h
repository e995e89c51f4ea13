#pragma once
// Test support: the game's settings storage "/actionbar.php" on a
// FakeGameServer. It keeps one text per storage name:
//   GET  /actionbar.php?action=fetch&for=<name>&format=json  -> the stored text
//        ("{}" for a name nothing was stored under)
//   POST /actionbar.php, form fields action=set, for=<name>, format=json,
//        bar=<text>                                          -> stores the text
// Any other request is answered 400 and changes nothing. Every request is
// decoded and kept, so tests can check the fields and their order.
//
//   FakeGameServer server;
//   FakeSettingsStorage storage(server);
//   storage.put("tamblor 2.24-testing by Talvenn", R"({"x":1})");
//   ... a store ...
//   EXPECT_EQ(storage.sets().at(0).fields[0].second, "set");
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_game_server.h"
#include "support/form_fields.h"

namespace tamblor::testing {

class FakeSettingsStorage {
 public:
  using Fields = FormFields;
  struct StorageRequest {
    std::string method;
    Fields fields;  // the query's fields for a GET, the body's for a POST
  };

  // Serves "/actionbar.php" on the server. The route shares the storage's
  // state with the object, so a request answered after the object has gone
  // is still answered.
  explicit FakeSettingsStorage(FakeGameServer& server);
  FakeSettingsStorage(const FakeSettingsStorage&) = delete;
  FakeSettingsStorage& operator=(const FakeSettingsStorage&) = delete;

  // What a fetch for the name answers from now on (any text, JSON or not).
  void put(const std::string& name, const std::string& text);
  // The text stored under the name, if any.
  std::optional<std::string> stored(const std::string& name) const;

  // Every fetch and every set post, decoded, in arrival order.
  std::vector<StorageRequest> fetches() const;
  std::vector<StorageRequest> sets() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tamblor::testing
