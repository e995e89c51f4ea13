#pragma once
// The scripts' access to the game's JSON API (session/game_api.h). Host sides
// of the raw Lua functions:
//
//   get_status_info()             -> the "status" member as a Lua value   every hook
//   get_inventory_counts()        -> {[item number] = count, ...}          every hook
//   get_api_itemid_info(number)   -> the item answer as a Lua value        automate, intercept
//
// JSON values become Lua values as pushJsonValue (lua_tables.h) makes them.
// Each runs its whole work inside lua_log_line with its Lua name as the
// message. Failures of the API access (page access, an answer that is no
// JSON) are thrown with their own texts.
#include <lua.hpp>

#include "foundation/records.h"

namespace tamblor {

// The status from the request context's cached status text. Returns 1.
int getStatusInfoFunction(Ref ref, lua_State* state);

// The inventory's counts, item numbers and counts as Lua integers. Returns 1.
int getInventoryCountsFunction(Ref ref, lua_State* state);

// Fetches the item's description from the game. An argument that is not a
// number (or a text Lua reads as one) gives no result and fetches nothing;
// otherwise returns 1.
int getApiItemIdInfoFunction(Ref ref, lua_State* state);

}  // namespace tamblor
