/*
 * Backs the scripts' state functions with two separate stores. The stateset functions first
 * require loaded state, then translate the script's stateset and name into a StateKey, and only
 * then touch the request's state. The chat functions skip both steps: they derive a file name from
 * the request's character and work on that file directly.
 */
#include "scripting/api/state_functions.h"

#include <initializer_list>
#include <optional>
#include <string_view>

#include "foundation/data_dirs.h"
#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/util.h"
#include "session/state_access.h"
#include "session/state_files.h"
#include "session/state_load_store.h"

namespace tamblor {
namespace {

// The scripts' name for the "day" keys of the current fight.
const std::string kFightPseudoStateset = "fight";

// Where a script's (stateset, name) lives in the request's statesets.
struct StateKey {
  std::string stateset;
  std::string key;
};

// "fight" maps onto the "day" keys with the "fight." prefix; the other names
// in `plain` are used unchanged. Absent for every other stateset.
std::optional<StateKey> scriptStateKey(const std::string& stateset, const std::string& name,
                                       std::initializer_list<std::string_view> plain) {
  // Tested before the plain list, so "fight" is accepted for reading and writing alike without
  // being listed by the callers. For example ("fight", "round") becomes the "day" key
  // "fight.round", the same entry a script reaches with ("day", "fight.round").
  if (stateset == kFightPseudoStateset) return StateKey{kDayStateset, kFightKeyPrefix + name};
  for (std::string_view allowed : plain) {
    if (stateset == allowed) return StateKey{stateset, name};
  }
  return std::nullopt;
}

std::string characterChatFile(Ref ref) { return chatStateFileName(getCharName(ref)); }

}  // namespace

std::string getStateForScript(Ref ref, const std::string& stateset, const std::string& name) {
  if (!canReadState(ref)) {
    throw UserError("Error: Trying to get state \"" + name + "\" before state is available.");
  }
  auto where = scriptStateKey(stateset, name, {kSessionStateset, kDayStateset, kAscensionStateset, kCharacterStateset});
  if (!where) throw UserError("cannot read stateset " + quoteText(stateset));
  return getStateValue(ref, where->stateset, where->key).value_or("");
}

void setStateForScript(Ref ref, const std::string& stateset, const std::string& name, const std::string& value) {
  if (!canReadState(ref)) {
    throw UserError("Error: Trying to set state \"" + name + "\" before state is available.");
  }
  auto where = scriptStateKey(stateset, name, {kSessionStateset, kDayStateset, kAscensionStateset});
  if (!where) throw UserError("cannot write to stateset " + quoteText(stateset));
  // get_state answers "" for an unset key, so a script reads back the same text whether the key
  // was removed or never set.
  if (value.empty()) {
    unsetStateValue(ref, where->stateset, where->key);
  } else {
    setStateValue(ref, where->stateset, where->key, value);
  }
}

void resetFightStateForScript(Ref ref) { reset_fight_state(ref); }

std::string canReadStateForScript(Ref ref) { return canReadState(ref) ? "yes" : "no"; }

std::string chatStateFileName(const std::string& characterName) {
  std::string fileName = "chat-" + characterName + ".state";
  // The check sits where the name is built, so the read and the write of the chat store both get a
  // name that has passed it.
  validateFileName(fileName);
  return fileName;
}

std::string getChatStateForScript(Ref ref, const std::string& name) {
  StateMap store = readStateFile(characterChatFile(ref));
  auto found = store.find(name);
  return found == store.end() ? std::string() : found->second;
}

void setChatStateForScript(Ref ref, const std::string& name, const std::string& value) {
  std::string fileName = characterChatFile(ref);
  // The write replaces the whole file, so the current entries must be read first; writing only the
  // new pair would drop every other name.
  StateMap store = readStateFile(fileName);
  store.insert_or_assign(name, value);
  writeStateFile(fileName, store);
}

}  // namespace tamblor
