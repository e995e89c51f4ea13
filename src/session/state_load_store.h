#pragma once
// Loading the statesets at the start of a request and storing them at its end.
//
// The state files (state_files.h) are the record requests load from; the store
// also queues the same content for the character's SQLite state database
// ("character-<name>.state.sqlite3"), one table per stored stateset:
//   "session_<id>", "character", "ascension_<n>", "day_<n>_<d>"
// (identifiers double-quoted; the session id must be 32 lowercase hex digits,
// the numbers are parsed integers), each (name TEXT, value TEXT, PRIMARY
// KEY(name)). Rows are never deleted.
#include <string>

#include "foundation/printed_form.h"
#include "foundation/records.h"
#include "foundation/sql.h"
#include "foundation/state_sets.h"
#include "session/state_tables.h"

namespace tamblor {

// Loads the request's statesets: queues the database preparation (creating the
// session and daymap tables) on the character's state database, which fails
// when no character name is recorded for the session; then, inside the timing
// interval "state file load", reads the session file, retrieves the session
// data (character pane and form hash) when it lacks "character" and the day
// data (day map, character sheet) when it lacks "day", and reads the character,
// ascension and day files. The "request" map is empty. Failures are errors;
// the caller prints "loadstate exception: " + text and goes on without state.
// A stored "ascension number" or "day" that is no integer fails the load.
StateSets loadState(Ref ref);

// Writes the held statesets to the session, character, ascension and day files
// (in this order; a file whose text would not change is not written) and
// queues one action writing what changed in the four tables, in one
// transaction (state_tables.h). Does nothing
// without a session id or without loaded state. A missing "character", or a
// missing or non-integer "ascension number" / "day", fails (UserError) at the
// file that needs it; files written before stay written and nothing is queued.
void storeState(Ref ref);

// Writes the empty map to the request's session file; fails without a session id.
void resetSessionStateFile(Ref ref);

// The character name recorded for the request's session (the connection's
// characterName); fails with a UserError when none is recorded.
std::string getCharName(Ref ref);

// ---- pieces, exposed for tests and for the database writers
// "session_" + id for an id of exactly 32 lowercase hex digits; a UserError otherwise.
std::string sessionTableName(const std::string& sessionId);
std::string ascensionTableName(const BigInt& ascension);
std::string dayTableName(const BigInt& ascension, const BigInt& day);

// The value of a "session" number key parsed strictly; a UserError naming the
// key when it is missing or is no integer.
BigInt sessionNumber(const StateMap& session, const std::string& key);

}  // namespace tamblor
