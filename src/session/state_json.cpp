/*
 * Turns the held character, ascension and day statesets into one JSON document, and takes such a
 * document back into the holder. Both directions work on one snapshot and learn from its session
 * stateset which character, ascension and day are current. Each stateset travels as a string in
 * the printed map form, not as nested JSON. Taking back goes from character to ascension to day
 * and stops at the first identity that differs, so a day is not taken without its ascension. The
 * request and session statesets are neither exported nor replaced.
 */
#include "session/state_json.h"

#include <optional>
#include <utility>

#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "session/state_files.h"
#include "session/state_load_store.h"

namespace tamblor {
namespace {

// What both directions read from the "session" stateset.
struct SessionIdentity {
  std::string character;
  BigInt ascension;
  BigInt day;

  // "<ascension>-<day>" in plain decimal.
  std::string ascensionDay() const { return ascension.toString() + "-" + day.toString(); }
};

// The caller must keep the returned pointer while it uses references into the statesets: it holds
// the snapshot alive even after the holder is given a new one.
std::shared_ptr<const StateSets> heldState(const StateHolder& holder) {
  auto state = holder.snapshot();
  if (!state) throw UserError("stored settings: no state is loaded");
  return state;
}

SessionIdentity sessionIdentity(const StateSets& state) {
  auto character = state.session.find(kCharacterKey);
  if (character == state.session.end()) throw UserError("stored settings: the session state has no \"character\"");
  return SessionIdentity{character->second, sessionNumber(state.session, kAscensionNumberKey),
                         sessionNumber(state.session, kDayKey)};
}

// ---- writing

rapidjson::Value jsonText(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
  rapidjson::Value value;
  // Passing the allocator makes the document own a copy; without it the value would point into the
  // caller's temporary strings. The explicit size keeps any zero bytes in the text.
  value.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
  return value;
}

// An object of (name, text) members in the given order.
rapidjson::Value jsonTextObject(const std::vector<std::pair<const char*, std::string>>& members,
                                rapidjson::Document::AllocatorType& allocator) {
  rapidjson::Value object(rapidjson::kObjectType);
  for (const auto& [name, text] : members) {
    // Only the pointer to the name is stored, so names must outlive the document; the callers pass
    // string literals.
    object.AddMember(rapidjson::StringRef(name), jsonText(text, allocator), allocator);
  }
  return object;
}

// ---- reading

std::string stringOf(const rapidjson::Value& value) { return std::string(value.GetString(), value.GetStringLength()); }

// The stored document, checked once to be an object of objects of strings.
// Lookups take the first member of a name.
class StoredDocument {
 public:
  // Keeps a reference, so the root must outlive this object. Checking everything here lets the
  // lookups below use the values as objects and strings without testing again. Members that are
  // not read count too: an extra {"note": 1} fails the whole import.
  explicit StoredDocument(const rapidjson::Value& root) : root_(root) {
    if (!root.IsObject()) throw UserError("stored settings: the document is not a JSON object");
    for (const auto& member : root.GetObject()) {
      if (!member.value.IsObject()) {
        throw UserError("stored settings: member \"" + stringOf(member.name) + "\" is not an object");
      }
      for (const auto& inner : member.value.GetObject()) {
        if (!inner.value.IsString()) {
          throw UserError("stored settings: \"" + stringOf(member.name) + "\" member \"" + stringOf(inner.name) +
                          "\" is not a string");
        }
      }
    }
  }

  bool has(const char* object) const { return root_.FindMember(object) != root_.MemberEnd(); }

  // The string member of the named object; a UserError naming what is missing.
  std::string text(const char* object, const char* member) const {
    auto outer = root_.FindMember(object);
    if (outer == root_.MemberEnd()) throw UserError(std::string("stored settings: no member \"") + object + "\"");
    auto inner = outer->value.FindMember(member);
    if (inner == outer->value.MemberEnd()) {
      throw UserError(std::string("stored settings: \"") + object + "\" has no member \"" + member + "\"");
    }
    return stringOf(inner->value);
  }

  // The "state" string of the named object read as a stateset.
  StateMap stateset(const char* object) const {
    auto map = maybeRead<StateMap>(text(object, "state"));
    if (!map) throw UserError(std::string("stored settings: the \"") + object + "\" state is not a readable map");
    return std::move(*map);
  }

 private:
  const rapidjson::Value& root_;
};

// "Nothing" is itself a label, so a refused import does not give an empty result. Each list after
// the character's adds one label to the list before it.
const ImportResult kNothing{"Nothing"};
const ImportResult kCharacterLabels{"account", "skills"};
const ImportResult kAscensionLabels{"account", "skills", "ascension flags"};
const ImportResult kDayLabels{"account", "skills", "ascension flags", "day flags"};

}  // namespace

rapidjson::Document exportStateJson(const StateHolder& holder, std::int64_t turnsPlayed) {
  auto held = heldState(holder);
  const StateSets& state = *held;
  SessionIdentity identity = sessionIdentity(state);

  rapidjson::Document document(rapidjson::kObjectType);
  auto& allocator = document.GetAllocator();
  document.AddMember("character",
                     jsonTextObject({{"name", identity.character}, {"state", renderStateMap(state.character)}},
                                    allocator),
                     allocator);
  document.AddMember("ascension",
                     jsonTextObject({{"ascension", identity.ascension.toString()},
                                     {"state", renderStateMap(state.ascension)}},
                                    allocator),
                     allocator);
  // Ascension 12, day 3 is stored as "12-3". The import compares this text whole, so day 3 of
  // ascension 13 does not match.
  document.AddMember(
      "day",
      jsonTextObject({{"ascension-day", identity.ascensionDay()}, {"state", renderStateMap(state.day)}}, allocator),
      allocator);
  // The count is written as text because the import accepts only string members.
  document.AddMember("timestamp", jsonTextObject({{"turnsplayed", std::to_string(turnsPlayed)}}, allocator),
                     allocator);
  return document;
}

ImportResult importStateJson(StateHolder& holder, const rapidjson::Value& stored, std::int64_t currentTurnsPlayed) {
  auto held = heldState(holder);
  const StateSets& state = *held;
  SessionIdentity identity = sessionIdentity(state);
  StoredDocument document(stored);

  if (!document.has("timestamp")) {
    consoleLine("no turnsplayed timestamp for server settings");
    return kNothing;
  }
  std::string turnsText = document.text("timestamp", "turnsplayed");
  // Read as a BigInt, so a count too large for 64 bits is still compared correctly.
  std::optional<BigInt> storedTurns = maybeRead<BigInt>(turnsText);
  if (!storedTurns) throw UserError("stored settings: \"turnsplayed\" is not an integer");
  // Equal counts are accepted: with 500 turns played now, a stored 500 goes on and 499 is refused.
  if (*storedTurns < BigInt(currentTurnsPlayed)) {
    consoleLine("server settings are old");
    return kNothing;
  }

  consoleLine("loading character state");
  if (document.text("character", "name") != identity.character) return kNothing;

  // Every stateset taken over goes into this copy; the holder gets it in one
  // step once nothing can fail any more.
  StateSets updated = state;
  // Moves the copy away, so it may run only once and as the last step; each use is a return.
  auto takeOver = [&holder, &updated](const ImportResult& labels) {
    holder.set(std::move(updated));
    return labels;
  };

  consoleLine("loading ascension state");
  // Filled in the copy before the later checks: if the ascension or day part then throws, the
  // character state is dropped with it and the holder stays as it was.
  updated.character = document.stateset("character");
  std::optional<BigInt> storedAscension = maybeRead<BigInt>(document.text("ascension", "ascension"));
  // Unlike the turn count, an unreadable ascension number is no error: it counts as a different
  // ascension, and the character state is still taken over.
  if (!storedAscension || !(*storedAscension == identity.ascension)) return takeOver(kCharacterLabels);

  consoleLine("loading day state");
  updated.ascension = document.stateset("ascension");
  if (document.text("day", "ascension-day") != identity.ascensionDay()) return takeOver(kAscensionLabels);

  updated.day = document.stateset("day");
  return takeOver(kDayLabels);
}

}  // namespace tamblor
