#include "fake_settings_storage.h"

#include <cctype>

namespace tamblor::testing {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decodeComponent(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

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
    std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    std::lock_guard<std::mutex> lock(mutex);
    if (request.method == "GET") {
      Fields fields = decodeForm(query);
      fetches.push_back(StorageRequest{request.method, fields});
      auto name = field(fields, "for");
      if (field(fields, "action") != "fetch" || !name || field(fields, "format") != "json") {
        return FakeAnswer::status(400, "Bad Request", "bad fetch");
      }
      auto found = texts.find(*name);
      return FakeAnswer::ok(found == texts.end() ? "{}" : found->second);
    }
    if (request.method == "POST") {
      Fields fields = decodeForm(request.body);
      sets.push_back(StorageRequest{request.method, fields});
      auto name = field(fields, "for");
      auto bar = field(fields, "bar");
      if (field(fields, "action") != "set" || !name || field(fields, "format") != "json" || !bar) {
        return FakeAnswer::status(400, "Bad Request", "bad set");
      }
      texts[*name] = *bar;
      return FakeAnswer::ok("{\"success\":true}");
    }
    return FakeAnswer::status(400, "Bad Request", "bad method");
  }
};

FakeSettingsStorage::FakeSettingsStorage(FakeGameServer& server) : state_(std::make_shared<State>()) {
  server.route("/actionbar.php", [state = state_](const RecordedRequest& request) { return state->answer(request); });
}

void FakeSettingsStorage::put(const std::string& name, const std::string& text) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->texts[name] = text;
}

std::optional<std::string> FakeSettingsStorage::stored(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto found = state_->texts.find(name);
  if (found == state_->texts.end()) return std::nullopt;
  return found->second;
}

std::vector<FakeSettingsStorage::StorageRequest> FakeSettingsStorage::fetches() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->fetches;
}

std::vector<FakeSettingsStorage::StorageRequest> FakeSettingsStorage::sets() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->sets;
}

FakeSettingsStorage::Fields FakeSettingsStorage::decodeForm(const std::string& text) {
  Fields fields;
  if (text.empty()) return fields;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    std::size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      fields.emplace_back(decodeComponent(pair), "");
    } else {
      fields.emplace_back(decodeComponent(pair.substr(0, equals)), decodeComponent(pair.substr(equals + 1)));
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace tamblor::testing
