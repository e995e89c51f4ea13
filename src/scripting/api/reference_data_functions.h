#pragma once
// The scripts' access to the cached reference data (cache_files.h). Host
// sides of the Lua functions, all for every hook:
//
//   get_recipes()                  -> the recipes file's text, unparsed     (typed)
//   get_faxbot_monsterlist()       -> {{name=, command=, category=, description=}, ...}
//   get_pulverize_groups()         -> {{label = name, items = {[number] = true, ...}}, ...}
//   get_fallback_choicespoilers()  -> {[choice number] = {option text, ...}, ...}
//   get_semirare_encounters()      -> {encounter name, ...}
//   get_item_data_by_name(name)    -> {name=, id=, fullness=?, spleen=?} or no result
//   get_item_data_by_id(number)    -> the same
//
// Each call reads its file afresh, except the items, which are read once per
// game session (loadItemData). Each runs its whole work inside lua_log_line
// with its Lua name as the message. The raw functions push their one result
// (the item functions none for an argument of the wrong kind or an item no
// record holds) and report failures by throwing.
#include <lua.hpp>

#include <string>

#include "foundation/records.h"

namespace tamblor {

std::string getRecipesForScript(Ref ref);
int getFaxbotMonsterListFunction(Ref ref, lua_State* state);
int getPulverizeGroupsFunction(Ref ref, lua_State* state);
int getFallbackChoiceSpoilersFunction(Ref ref, lua_State* state);
int getSemirareEncountersFunction(Ref ref, lua_State* state);
int getItemDataByNameFunction(Ref ref, lua_State* state);
int getItemDataByIdFunction(Ref ref, lua_State* state);

}  // namespace tamblor
