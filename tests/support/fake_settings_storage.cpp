/*
 * Answers fetches and stores for one text per name, and keeps a decoded log of both kinds of
 * request. A request is logged before its fields are checked, so a refused one can be inspected
 * too. Stores by post and by put() fill the same map, which fetches and stored() read, all under
 * one mutex.
 */
#include "fake_settings_storage.h"

namespace tamblor::testing {
namespace {

// The first of several fields with the same name wins. An empty value is returned as such and
// differs from a missing field.
std::optional<std::string> field(const FakeSettingsStorage::Fields& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

struct FakeSettingsStorage::State {
  std::mutex mutex;
  std::map<std::string, std::string> texts;
  std::vector<StorageRequest> fetches;
  std::vector<StorageRequest> sets;

  FakeAnswer answer(const RecordedRequest& request) {
    std::size_t question = request.target.find('?');
    // A target without "?" gives no fields and so ends as a bad fetch.
    std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    std::lock_guard<std::mutex> lock(mutex);
    if (request.method == "GET") {
      Fields fields = decodeFormFields(query);
      fetches.push_back(StorageRequest{request.method, fields});
      auto name = field(fields, "for");
      // An empty optional is unequal to any text, so a missing field fails here just like a wrong
      // one.
      if (field(fields, "action") != "fetch" || !name || field(fields, "format") != "json") {
        return FakeAnswer::status(400, "Bad Request", "bad fetch");
      }
      auto found = texts.find(*name);
      return FakeAnswer::ok(found == texts.end() ? "{}" : found->second);
    }
    if (request.method == "POST") {
      Fields fields = decodeFormFields(request.body);
      sets.push_back(StorageRequest{request.method, fields});
      auto name = field(fields, "for");
      auto bar = field(fields, "bar");
      if (field(fields, "action") != "set" || !name || field(fields, "format") != "json" || !bar) {
        return FakeAnswer::status(400, "Bad Request", "bad set");
      }
      // Replaces an earlier text; the checks above have made sure that both optionals hold a
      // value.
      texts[*name] = *bar;
      return FakeAnswer::ok("{\"success\":true}");
    }
    // Other methods are refused without an entry in either log.
    return FakeAnswer::status(400, "Bad Request", "bad method");
  }
};

FakeSettingsStorage::FakeSettingsStorage(FakeGameServer& server) : state_(std::make_shared<State>()) {
  // The init-capture copies the pointer, so the handler does not depend on "this".
  server.route("/actionbar.php", [state = state_](const RecordedRequest& request) { return state->answer(request); });
}

// Leaves no entry in sets(), which lists posts alone.
void FakeSettingsStorage::put(const std::string& name, const std::string& text) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->texts[name] = text;
}

std::optional<std::string> FakeSettingsStorage::stored(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto found = state_->texts.find(name);
  // Tells "nothing stored" apart from a stored "{}", which a fetch answers alike.
  if (found == state_->texts.end()) return std::nullopt;
  return found->second;
}

// Returns a copy, so requests that arrive later do not show up in it.
std::vector<FakeSettingsStorage::StorageRequest> FakeSettingsStorage::fetches() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->fetches;
}

std::vector<FakeSettingsStorage::StorageRequest> FakeSettingsStorage::sets() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->sets;
}

}  // namespace tamblor::testing
