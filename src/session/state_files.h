#pragma once
// State files: one map of text keys to text values per file, directly in the
// "state" data directory, written as one line
//   fromList [("key","value"),...]
// (keys in ascending order, quoted in the printed text form, so the file holds
// only printable ASCII) followed by one line break.
//
// Every file name goes through the data-directory file-name validator: a name
// that could leave the state directory fails with a UserError before any file
// is touched; every ordinary name is used exactly as given.
#include <cstdint>
#include <string>

#include "foundation/printed_form.h"
#include "foundation/state_sets.h"

namespace tamblor {

// The text form of a map (without the final line break).
std::string renderStateMap(const StateMap& map);

// Parses the text of a state file: one map, white space allowed before each
// token, then nothing or exactly one line break ("\n" or "\r\n"). A repeated
// key keeps its last value. Fails with a UserError naming the file for any
// other text.
StateMap parseStateFileText(const std::string& text, const std::string& fileName);

// The map in the state file of that name. A missing file prints
// "State file " + fileName + " does not already exist." and gives the empty
// map (no file is created); a directory of that name, an unreadable file or
// unreadable text fails (UserError or std::system_error).
StateMap readStateFile(const std::string& fileName);

// Replaces the state file with the text form of the map, through the safe
// replacement of writeFileSafely (temporary file in the state directory).
void writeStateFile(const std::string& fileName, const StateMap& map);

// ---- the file names in use (numbers in canonical decimal)
std::string sessionStateFileName(const std::string& sessionId);  // "session-<id>.state"
std::string characterStateFileName(const std::string& character);  // "char-<name>.state"
std::string ascensionStateFileName(const std::string& character, const BigInt& ascension);
std::string dayStateFileName(const std::string& character, const BigInt& ascension, const BigInt& day);
// "daymap-<name>-<start turn>-<rollover>.state"
std::string dayMapFileName(const std::string& character, std::int64_t startTurn, std::int64_t rollover);

}  // namespace tamblor
