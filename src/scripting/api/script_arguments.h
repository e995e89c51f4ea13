#pragma once
// Argument checks shared by the raw API functions: text and integer
// arguments, the optional params table and the game address a script passes. Failures are UserErrors whose texts the script sees.
#include <lua.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/records.h"
#include "foundation/uri.h"

namespace tamblor {

// The argument at the index as text: a Lua string, or a number in Lua's own
// conversion; absent for every other kind (nil and a missing argument too).
std::optional<std::string> textArgument(lua_State* state, int index);

// The argument at the index as an integer: a Lua number, or a text that Lua
// converts to one, truncated toward zero as Lua converts numbers to integers.
// Absent for every other kind, and for a number outside the 64-bit range
// (which names no item).
std::optional<std::int64_t> integerArgument(lua_State* state, int index);

// The optional params argument: absent when not passed or nil; otherwise it
// must be a table (else the UserError notATableMessage) and is read with
// readParamsTable.
std::optional<FormParams> paramsArgument(lua_State* state, int index, const std::string& notATableMessage);

// The script's game address: a URI reference whose path begins with "/" and
// which has no query. Fails with function + " error: unknown url " + the
// address (quoted when it does not parse).
Uri scriptAddress(const std::string& function, const std::string& address);

// The address's path + "?" + the encoded params: the reference of that path
// and query (no host, also when the path begins with "//"); fails with
// function + " error: uri " + quoted text + " not recognized." when the text
// is no URI reference.
Uri addressWithParams(const std::string& function, const Uri& address, const FormParams& params);

// The path and query of an address, without scheme, host or fragment: what
// is fetched from the session's own game server.
Uri pathOnly(const Uri& address);

}  // namespace tamblor
