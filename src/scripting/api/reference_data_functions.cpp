/*
 * Hands the cached reference data to scripts by reading it into host values and then pushing those
 * as fresh Lua tables. The list functions differ mainly in the reader they call and in how one
 * element is pushed. The item functions check their argument, look the record up in the session's
 * shared item data and push it as a table. The number returned by a raw function tells Lua how
 * many values on top of the stack are its results.
 */
#include "scripting/api/reference_data_functions.h"

#include "foundation/logging.h"
#include "scripting/api/cache_files.h"
#include "scripting/api/item_data.h"
#include "scripting/api/lua_tables.h"
#include "scripting/api/script_arguments.h"
#include "scripting/lua/lua_operations.h"

namespace tamblor {
namespace {

// {[number] = true, ...}
void pushItemSet(lua_State* state, const std::vector<std::int64_t>& items) {
  // The item numbers are the keys, so a script tests membership by indexing: 5 and 9 give {[5] =
  // true, [9] = true}, and a repeated number adds nothing. The size goes in as the hash part
  // because such keys are rarely consecutive.
  lua::createTable(state, 0, tableSizeHint(items.size()));
  for (std::int64_t item : items) {
    lua::pushValue<lua_Integer>(state, item);
    lua::pushBoolean(state, true);
    lua::rawSet(state, -3);
  }
}

void pushField(lua_State* state, const char* name) { lua::pushString(state, name); }

// {label = name, items = {...}}
void pushPulverizeGroup(lua_State* state, const PulverizeGroup& group) {
  lua::createTable(state, 0, 2);
  pushField(state, "label");
  lua::pushString(state, group.name);
  lua::rawSet(state, -3);
  pushField(state, "items");
  // Leaves the finished set on top of the "items" key, which is the layout the raw set below
  // expects.
  pushItemSet(state, group.items);
  lua::rawSet(state, -3);
}

// The item table of the record, or no result.
int pushItemRecord(lua_State* state, const CacheRecord* record) {
  // Pushing nothing and returning 0 gives the script an empty result list, not an explicit nil.
  if (!record) return 0;
  pushStringMap(state, *record);
  return 1;
}

}  // namespace

std::string getRecipesForScript(Ref ref) {
  return lua_log_line(ref, "get_recipes", [] { return readCacheFileText(kRecipesCacheFile); });
}

int getFaxbotMonsterListFunction(Ref ref, lua_State* state) {
  return lua_log_line(ref, "get_faxbot_monsterlist", [state] {
    pushArrayOf(state, readMonsterList(), &pushStringMap);
    return 1;
  });
}

int getPulverizeGroupsFunction(Ref ref, lua_State* state) {
  return lua_log_line(ref, "get_pulverize_groups", [state] {
    pushArrayOf(state, readPulverizeGroups(), &pushPulverizeGroup);
    return 1;
  });
}

int getFallbackChoiceSpoilersFunction(Ref ref, lua_State* state) {
  return lua_log_line(ref, "get_fallback_choicespoilers", [state] {
    // The file is read before the table is created, so a failed read leaves nothing on the stack.
    const std::vector<ChoiceSpoilers> choices = readChoiceSpoilers();
    lua::createTable(state, 0, tableSizeHint(choices.size()));
    for (const ChoiceSpoilers& choice : choices) {  // a later record of a choice replaces the earlier one
      lua::pushValue<lua_Integer>(state, choice.choiceNumber);
      pushStringArray(state, choice.options);
      lua::rawSet(state, -3);
    }
    return 1;
  });
}

int getSemirareEncountersFunction(Ref ref, lua_State* state) {
  return lua_log_line(ref, "get_semirare_encounters", [state] {
    pushStringArray(state, readSemirareEncounters());
    return 1;
  });
}

int getItemDataByNameFunction(Ref ref, lua_State* state) {
  return lua_log_line(ref, "get_item_data_by_name", [&ref, state] {
    auto name = textArgument(state, 1);
    // Checked before the item data is loaded, so a wrong argument never causes a file read.
    if (!name) return 0;
    // The temporary shared pointer lives to the end of this statement, which keeps the record
    // valid while it is being pushed.
    return pushItemRecord(state, loadItemData(ref)->findByName(*name));
  });
}

int getItemDataByIdFunction(Ref ref, lua_State* state) {
  return lua_log_line(ref, "get_item_data_by_id", [&ref, state] {
    auto number = integerArgument(state, 1);
    if (!number) return 0;
    // The index is keyed by BigInt, so the 64-bit argument is widened first; a script's 3.9 has
    // already become 3.
    return pushItemRecord(state, loadItemData(ref)->findByNumber(BigInt(*number)));
  });
}

}  // namespace tamblor
