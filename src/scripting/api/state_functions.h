#pragma once
// The scripts' access to the statesets of the current request and to the chat
// hook's own store. Host sides of the Lua functions:
//
//   get_state(stateset, name)        -> text   process, printer, automate, intercept
//   set_state(stateset, name, value) -> nil    process, automate, intercept
//   reset_fight_state()              -> nil    process, printer
//   can_read_state()                 -> "yes"/"no"  every hook
//   get_chat_state(name)             -> text   whenever (the chat hook)
//   set_chat_state(name, value)      -> nil    whenever
//
// Readable statesets: "session", "day", "ascension", "character" and "fight";
// writable: "session", "day", "ascension" and "fight". "fight" is the "day" keys
// that begin "fight.": name N in "fight" is the key "fight." + N in "day".
// Changes stay in the request's state holder until the request stores it; the
// chat store is the state file "chat-" + character + ".state", rewritten at once.
//
// Failures are UserErrors; the script sees "user error (" + message + ")".
#include <string>

#include "foundation/records.h"

namespace tamblor {

// The value of the name in the stateset, "" when unset. Fails with
//   "Error: Trying to get state \"<name>\" before state is available." without state
//   (tested before the stateset is looked at), and
//   "cannot read stateset " + printed stateset for a stateset scripts may not read.
std::string getStateForScript(Ref ref, const std::string& stateset, const std::string& name);

// Stores the value (the empty value removes the key). Fails with
//   "Error: Trying to set state \"<name>\" before state is available." without state, and
//   "cannot write to stateset " + printed stateset for a stateset scripts may not write.
void setStateForScript(Ref ref, const std::string& stateset, const std::string& name, const std::string& value);

// Removes every "day" key that begins "fight."; fails as the session's
// reset_fight_state does when no state is loaded.
void resetFightStateForScript(Ref ref);

// "yes" when the request's state is loaded, "no" otherwise; never fails.
std::string canReadStateForScript(Ref ref);

// The chat store file of a character: "chat-" + character + ".state", checked
// with the file-name validator (the character name comes from the game).
std::string chatStateFileName(const std::string& characterName);

// The value stored under the name in the chat store of the request's
// character, "" when none (a missing file reads as the empty store). Fails
// when the request has no character name or the file cannot be read.
std::string getChatStateForScript(Ref ref, const std::string& name);

// Reads the chat store, sets name to value (an empty value is stored, not
// removed) and writes the whole store back through the safe file replacement.
void setChatStateForScript(Ref ref, const std::string& name, const std::string& value);

}  // namespace tamblor
