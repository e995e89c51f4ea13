#pragma once
// Reading the params-table argument of submit_page and make_href: a Lua array
// of records, each a table of string keys and string values holding at least
// "key" and "value", read from index 1 up to the first nil.
//
//   { {key="a", value="1"}, {key="b", value="x y"} }  ->  [("a","1"),("b","x y")]
//
// The table belongs to the script, so it is read with raw access only: a
// metatable on the array or on a record (an __index that raises, say) is never
// consulted and can never raise an unprotected Lua error.
#include <lua.hpp>

#include "foundation/records.h"

namespace tamblor {

// The pairs of the params table at the stack index (which must hold a table),
// in array order. Fails with a UserError:
//   "Wrong types for params table"                   an element neither nil nor a table
//   "Table keys/values are not strings: (TK,TV)"      a record entry whose key or value is
//                                                     not a string (TK/TV the kind names,
//                                                     e.g. (TSTRING,TNUMBER))
//   "key or value missing from param table"           a record without "key" or "value"
// The stack is left as it was on success; on failure the caller's error
// handling discards whatever is left above it.
FormParams readParamsTable(lua_State* state, int index);

}  // namespace tamblor
