#pragma once
// The scripts' utility functions (typed), for every hook:
//
//   parse_table_string(text)  -> Lua source of the records of a printed parameter list
//   tamblor_debug_print(text) -> nil; writes "tamblor_debug_print: " + text to the script log
//
// (The version texts are in version_source.h.)
#include <string>

#include "foundation/records.h"

namespace tamblor {

// For the printed list of text pairs [("a","1"),("b","x y")], the Lua source
//   return { [1] = { key = "a", value = "1" }, [2] = { key = "b", value = "x y" } }
// and "return {  }" for "[]". Keys and values are written as Lua string
// literals that Lua reads back as exactly the same bytes: the printed form of
// the text wherever Lua reads that the same way, a three-digit decimal escape
// for every other byte. A text that is not exactly such a list prints the
// console line "parse_table_string error: " + the text in the printed form and
// gives the empty text; the function never fails.
std::string parseTableString(const std::string& text);

// Writes the script-log line "tamblor_debug_print: " + text.
void tamblorDebugPrint(Ref ref, const std::string& text);

}  // namespace tamblor
