#include "server/server_settings.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/util.h"
#include "session/character_pages.h"
#include "session/game_api.h"
#include "session/game_pages.h"
#include "session/state_json.h"
#include "session/state_load_store.h"

namespace tamblor {
namespace {

using JsonInput = rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream>;

// The page text is not quoted: it may be large, and a game page can hold the
// form hash.
[[noreturn]] void failNotOneObject(std::string_view text) {
  throw UserError("stored settings: the game's answer is not one JSON object (" + std::to_string(text.size()) +
                  " bytes)");
}

// One member of the top-level object: its decoded name and its text as
// written, from the name's opening quote to the end of its value.
struct RawMember {
  std::string name;
  std::string_view text;
};

// Reads the members of a top-level JSON object without decoding their
// values, so they can be written back byte for byte. The stream position
// after each event marks where a member ends; between two members there is
// only white space and the separating comma.
class TopLevelMembers : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TopLevelMembers> {
 public:
  TopLevelMembers(std::string_view text, const JsonInput& input) : text_(text), input_(input) {}

  bool Default() { return valueEnded(); }
  bool String(const char*, rapidjson::SizeType, bool) { return valueEnded(); }
  bool Key(const char* name, rapidjson::SizeType length, bool) {
    if (depth_ == 1) name_.assign(name, length);
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) {
      isObject_ = true;
      memberStart_ = input_.Tell();
    }
    return opened();
  }
  bool StartArray() { return depth_ > 0 && opened(); }
  bool EndObject(rapidjson::SizeType) { return closed(); }
  bool EndArray(rapidjson::SizeType) { return closed(); }

  bool isObject() const { return isObject_; }
  std::vector<RawMember> take() { return std::move(members_); }

 private:
  bool opened() { return ++depth_ <= kMaxJsonNesting; }
  bool closed() {
    --depth_;
    return valueEnded();
  }
  // A value has ended at the current position; at depth 1 it ends a member.
  bool valueEnded() {
    if (depth_ == 0) return isObject_;  // the whole object, or a bare value
    if (depth_ != 1) return true;
    std::size_t end = input_.Tell();
    std::string_view member = text_.substr(memberStart_, end - memberStart_);
    member.remove_prefix(std::min(member.find_first_not_of(" \t\r\n,"), member.size()));
    members_.push_back(RawMember{std::move(name_), member});
    memberStart_ = end;
    return true;
  }

  std::string_view text_;
  const JsonInput& input_;
  int depth_ = 0;
  bool isObject_ = false;
  std::size_t memberStart_ = 0;
  std::string name_;
  std::vector<RawMember> members_;
};

std::vector<RawMember> topLevelMembers(std::string_view text) {
  rapidjson::MemoryStream memory(text.data(), text.size());
  JsonInput input(memory);
  TopLevelMembers handler(text, input);
  rapidjson::Reader reader;
  // The recursive parser: its events come after the bracket they stand for
  // (the iterative one calls them before), and the handler stops it at the
  // nesting limit, which bounds its recursion.
  bool parsed = !reader.Parse(input, handler).IsError();
  if (!parsed || !handler.isObject()) failNotOneObject(text);
  return handler.take();
}

rapidjson::Document storedObject(const std::string& text) {
  auto document = decodeJsonTop(text, false);
  if (!document) failNotOneObject(text);
  return std::move(*document);
}

std::string jsonText(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::string settingsStorageName() { return "tamblor " + versionNumber + " by Talvenn"; }

std::string settingsFetchPath() {
  return kSettingsStorePath + "?action=fetch&for=" + formEncodeComponent(settingsStorageName()) + "&format=json";
}

FormParams settingsStoreFields(const std::string& storedObjectText) {
  return FormParams{{"action", "set"}, {"for", settingsStorageName()}, {"format", "json"}, {"bar", storedObjectText}};
}

std::string storedObjectWithState(std::string_view storedObjectText, const std::string& stateDocumentText) {
  std::string object = "{";
  for (const RawMember& member : topLevelMembers(storedObjectText)) {
    if (member.name == kStateMemberName) continue;
    object.append(member.text);
    object += ',';
  }
  object += "\"" + kStateMemberName + "\":" + stateDocumentText + "}";
  return object;
}

std::string storeSettingsOnServer(Ref ref, StateHolder& holder) {
  std::string stored = getPageRaw(ref, settingsFetchPath());
  std::int64_t turns = getCharpaneInfo(ref).turnsplayed();
  std::string state = jsonText(exportStateJson(holder, turns));
  std::string object = storedObjectWithState(stored, state);
  postPageRaw(ref, kSettingsStorePath, settingsStoreFields(object));
  return object;
}

std::optional<std::string> loadSettingsFromServer(Ref ref, StateHolder& holder) {
  rapidjson::Document stored = storedObject(getPageRaw(ref, settingsFetchPath()));
  auto member = stored.FindMember(kStateMemberName.c_str());
  if (member == stored.MemberEnd()) return std::nullopt;
  std::int64_t turns = getCharpaneInfo(ref).turnsplayed();
  ImportResult taken = importStateJson(holder, member->value, turns);
  storeState(ref);
  return printed(taken);
}

}  // namespace tamblor
