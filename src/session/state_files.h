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
// Nothing is written when the file, still the one last read or written,
// holds that text already. Inside a StateFileWritesBeside scope the
// replacement is handed over and done beside the caller.
void writeStateFile(const std::string& fileName, const StateMap& map);

// While one lives on a thread, writeStateFile hands each replacement to the
// state file writer (a thread of its own, which replaces the files in the
// order they were handed over) and returns at once: a request goes on with
// its hooks and its log lines while its state files are written. finish()
// waits until every replacement the scope handed over is done and rethrows
// the first failure; a scope's replacements after a failed one are dropped,
// as a failing write ends a store. The scope's end waits too, and drops a
// failure. Every read of a state file, and every write outside a scope, on
// any thread, first waits for the replacements handed over before it: no
// one sees a file older than one handed over. An inner scope on the same
// thread does nothing of its own.
class StateFileWritesBeside {
 public:
  StateFileWritesBeside();
  ~StateFileWritesBeside();
  StateFileWritesBeside(const StateFileWritesBeside&) = delete;
  StateFileWritesBeside& operator=(const StateFileWritesBeside&) = delete;

  void finish();

 private:
  bool outermost_;
};

// ---- the file names in use (numbers in canonical decimal)
std::string sessionStateFileName(const std::string& sessionId);  // "session-<id>.state"
std::string characterStateFileName(const std::string& character);  // "char-<name>.state"
std::string ascensionStateFileName(const std::string& character, const BigInt& ascension);
std::string dayStateFileName(const std::string& character, const BigInt& ascension, const BigInt& day);
// "daymap-<name>-<start turn>-<rollover>.state"
std::string dayMapFileName(const std::string& character, std::int64_t startTurn, std::int64_t rollover);

}  // namespace tamblor
