/*
 * Reads and changes the string values of the named statesets that a StateHolder keeps for a
 * request. Names are resolved to maps by findMap, and an unknown name becomes a UserError in
 * statesetMap. Reads look into a snapshot, while changes go through changeState, which needs
 * loaded state and puts back a complete new value. The Ref overloads forward to the StateHolder
 * ones.
 */
#include "session/state_access.h"

#include <utility>

#include "foundation/errors.h"
#include "foundation/printed_form.h"

namespace tamblor {
namespace {

// Which map of the record a name stands for; nullptr for an invalid name.
// The comparison order is the one of the names' alphabetical list.
template <typename Sets>
auto* findMap(Sets& sets, const std::string& name) {
  if (name == kAscensionStateset) return &sets.ascension;
  if (name == kCharacterStateset) return &sets.character;
  if (name == kDayStateset) return &sets.day;
  if (name == kRequestStateset) return &sets.request;
  if (name == kSessionStateset) return &sets.session;
  using MapPtr = decltype(&sets.day);
  // The cast gives this return the same pointer type as the others, which the deduced return type
  // demands; for const sets that is a pointer to a const map.
  return static_cast<MapPtr>(nullptr);
}

[[noreturn]] void failInvalidName(const std::string& name) {
  throw UserError("invalid stateset name " + printed(name));
}

StateSets loadedState(const StateHolder& holder) {
  auto state = holder.get();
  if (!state) throw UserError("state access: no state is loaded for this request");
  return std::move(*state);
}

// Takes the statesets out of the holder, changes one copy of them and puts the
// whole value back in one step. The holder is untouched when change throws.
template <typename Change>
void changeState(StateHolder& holder, Change&& change) {
  StateSets state = loadedState(holder);
  change(state);
  holder.set(std::move(state));
}

}  // namespace

bool isStatesetName(const std::string& name) {
  // Only the address of a member matters here, so an empty record is enough to test the name.
  StateSets probe;
  return findMap(probe, name) != nullptr;
}

const StateMap& statesetMap(const StateSets& sets, const std::string& name) {
  if (const StateMap* map = findMap(sets, name)) return *map;
  failInvalidName(name);
}

StateMap& statesetMap(StateSets& sets, const std::string& name) {
  if (StateMap* map = findMap(sets, name)) return *map;
  failInvalidName(name);
}

std::optional<std::string> getStateValue(const StateHolder& holder, const std::string& stateset,
                                         const std::string& key) {
  // The snapshot stays in a local because map and found refer into it; the value is copied out
  // before it is released.
  auto snapshot = holder.snapshot();
  if (!snapshot) throw UserError("state access: no state is loaded for this request");
  const StateMap& map = statesetMap(*snapshot, stateset);
  auto found = map.find(key);
  // A missing key is an ordinary absent result, unlike an invalid stateset name, which throws. A
  // stored empty string comes back as a present value.
  if (found == map.end()) return std::nullopt;
  return found->second;
}

void setStateValue(StateHolder& holder, const std::string& stateset, const std::string& key,
                   const std::string& value) {
  // An existing value is overwritten. An invalid name throws inside the change, before anything is
  // put back.
  changeState(holder, [&](StateSets& state) { statesetMap(state, stateset).insert_or_assign(key, value); });
}

void unsetStateValue(StateHolder& holder, const std::string& stateset, const std::string& key) {
  // Erasing a key that is not there is no error and leaves the map as it was.
  changeState(holder, [&](StateSets& state) { statesetMap(state, stateset).erase(key); });
}

void reset_fight_state(StateHolder& holder) {
  changeState(holder, [](StateSets& state) {
    // Only the day map is filtered; keys with the same prefix in other statesets stay.
    erase_if(state.day, [](const StateMap::value_type& entry) { return entry.first.starts_with(kFightKeyPrefix); });
  });
}

std::optional<std::string> getStateValue(Ref ref, const std::string& stateset, const std::string& key) {
  return getStateValue(ref.stateHolder(), stateset, key);
}

void setStateValue(Ref ref, const std::string& stateset, const std::string& key, const std::string& value) {
  setStateValue(ref.stateHolder(), stateset, key, value);
}

void unsetStateValue(Ref ref, const std::string& stateset, const std::string& key) {
  unsetStateValue(ref.stateHolder(), stateset, key);
}

void reset_fight_state(Ref ref) { reset_fight_state(ref.stateHolder()); }

}  // namespace tamblor
