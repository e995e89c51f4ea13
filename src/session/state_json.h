#pragma once
// The character, ascension and day statesets as the JSON document kept in the
// game server's settings storage, so that they follow the character from one
// machine to another. The "request" and "session" statesets never leave the
// machine.
//
// The document is an object of exactly these members, in this order, every
// leaf a JSON string:
//   {"character": {"name": <character>, "state": <character stateset>},
//    "ascension": {"ascension": <ascension number>, "state": <ascension stateset>},
//    "day":       {"ascension-day": <ascension>-<day>, "state": <day stateset>},
//    "timestamp": {"turnsplayed": <total turns played>}}
// Statesets are in the text form of the state files ("fromList [...]");
// numbers are plain decimal (a session value "007" is exported as "7").
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/state_sets.h"

namespace tamblor {

// The labels of what an import took over: "Nothing", or "account" and
// "skills" (the character stateset), then "ascension flags" and "day flags".
using ImportResult = std::vector<std::string>;

// The document for the holder's state. Reads the "session" keys "character",
// "ascension number" and "day" (the last two strict integers); fails with a
// UserError when the state is absent or one of them is missing or no integer.
// Changes nothing.
rapidjson::Document exportStateJson(const StateHolder& holder, std::int64_t turnsPlayed);

// Takes a stored document back into the holder, printing each step's console
// line as it is reached:
//  - no "timestamp": "no turnsplayed timestamp for server settings", nothing;
//  - fewer stored turns than currentTurnsPlayed: "server settings are old",
//    nothing (an equal count goes on);
//  - "loading character state"; another character name (exact text): nothing;
//  - "loading ascension state"; another ascension number (compared as
//    integers): the character stateset only;
//  - "loading day state"; another "ascension-day" (compared as text): the
//    character and ascension statesets; otherwise all three.
// A taken-over stateset replaces the local one whole. Fails (UserError) as
// exportStateJson does, when the document is not an object of objects of
// strings, when a member a reached step reads is missing, when the stored turn
// count is no integer, or when a stateset to be taken over is unreadable. A
// failed import leaves the holder exactly as it was: the new statesets are
// built first and put into the holder in one step.
ImportResult importStateJson(StateHolder& holder, const rapidjson::Value& stored, std::int64_t currentTurnsPlayed);

}  // namespace tamblor
