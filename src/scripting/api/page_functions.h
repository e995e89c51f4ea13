#pragma once
// The scripts' access to game pages and addresses. Host sides of the Lua
// functions:
//
//   submit_page(method, address [, params]) -> page text, final address   (raw; automate, intercept)
//   make_href(address [, params])           -> address text               (raw; every hook)
//   get_player_id(player name)              -> number text or "-1"        (typed; whenever)
//   get_character_name()                    -> text                       (typed; whenever)
//
// An address must be a URI reference whose path begins with "/" and which has
// no query; params is the array of {key=..., value=...} records that
// readParamsTable reads. The raw functions read their arguments from the Lua
// stack (argument 1 at index 1), push their results and return how many; they
// report failures by throwing (UserError for their own checks), which the
// raw-function guard of the script run turns into the script's Lua error.
#include <lua.hpp>

#include <string>

#include "foundation/records.h"

namespace tamblor {

// submit_page: fetches the page through the request's page access (GET of the
// path, with the encoded params as query when given; POST of the params to the
// path) and pushes the page text and the final address. Returns 2.
int submitPageFunction(Ref ref, lua_State* state);

// make_href: pushes the address, or path + "?" + the encoded params. Returns 1.
int makeHrefFunction(lua_State* state);

// get_player_id: the player's number in decimal, "-1" when the game's answer
// links no player or several.
std::string getPlayerIdForScript(Ref ref, const std::string& playerName);

// get_character_name: the character name recorded for the request's session.
std::string getCharacterNameForScript(Ref ref);

}  // namespace tamblor
