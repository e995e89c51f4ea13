#pragma once
// Reading and changing the statesets of the current request.
//
// The holder is replaced whole on every change (a new StateSets with the one
// changed map), so another thread reading a snapshot never sees a half-made
// change. None of these functions writes a file or a table: the changes reach
// storage when the request stores its state (state_load_store.h).
#include <optional>
#include <string>

#include "foundation/records.h"
#include "foundation/state_sets.h"

namespace tamblor {

// The stateset names, compared exactly (case-sensitive).
inline const std::string kRequestStateset = "request";
inline const std::string kSessionStateset = "session";
inline const std::string kCharacterStateset = "character";
inline const std::string kAscensionStateset = "ascension";
inline const std::string kDayStateset = "day";

// The keys the system itself keeps (kCharacterKey, kPwdKey, ...) are in
// foundation/state_sets.h: the page-load log reads them too.

// True for the five stateset names above.
bool isStatesetName(const std::string& name);

// The map of the named stateset; a UserError for any other name.
const StateMap& statesetMap(const StateSets& sets, const std::string& name);
StateMap& statesetMap(StateSets& sets, const std::string& name);

// The value under key in the named stateset, or absent when the key is not
// there. Fails (UserError) when no state is loaded or the name is invalid.
std::optional<std::string> getStateValue(const StateHolder& holder, const std::string& stateset,
                                         const std::string& key);
// Stores value under key (the empty value is stored like any other) and puts
// the changed statesets back into the holder. Fails as getStateValue does and
// then changes nothing.
void setStateValue(StateHolder& holder, const std::string& stateset, const std::string& key,
                   const std::string& value);
// Removes the key; a missing key is no error. Fails as getStateValue does.
void unsetStateValue(StateHolder& holder, const std::string& stateset, const std::string& key);
// Removes every "day" key that begins exactly "fight."; everything else stays.
// Fails (UserError) when no state is loaded.
void reset_fight_state(StateHolder& holder);

// The same on the request context's state holder.
std::optional<std::string> getStateValue(Ref ref, const std::string& stateset, const std::string& key);
void setStateValue(Ref ref, const std::string& stateset, const std::string& key, const std::string& value);
void unsetStateValue(Ref ref, const std::string& stateset, const std::string& key);
void reset_fight_state(Ref ref);

}  // namespace tamblor
