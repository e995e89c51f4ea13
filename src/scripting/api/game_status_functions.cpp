/*
 * Gives scripts the game's status, inventory counts and item data as Lua values. Each function
 * does its work inside lua_log_line under its script name and returns how many results it left on
 * the Lua stack.
 */
#include "scripting/api/game_status_functions.h"

#include "foundation/logging.h"
#include "scripting/api/lua_tables.h"
#include "scripting/api/script_arguments.h"
#include "scripting/lua/lua_operations.h"
#include "session/game_api.h"

namespace tamblor {

int getStatusInfoFunction(Ref ref, lua_State* state) {
  return lua_log_line(ref, "get_status_info", [&ref, state] {
    pushJsonValue(state, apiStatus(ref));
    return 1;
  });
}

int getInventoryCountsFunction(Ref ref, lua_State* state) {
  return lua_log_line(ref, "get_inventory_counts", [&ref, state] {
    // The whole list is read first, so a bad member fails the call before
    // anything is pushed.
    const auto counts = apiInventoryCounts(ref);
    lua::createTable(state, 0, tableSizeHint(counts.size()));
    for (const auto& [item, count] : counts) {
      lua::pushValue<lua_Integer>(state, item);
      lua::pushValue<lua_Integer>(state, count);
      // With key and value pushed the table sits at -3; storing the pair pops both, so the table
      // is on top again.
      lua::rawSet(state, -3);
    }
    return 1;
  });
}

int getApiItemIdInfoFunction(Ref ref, lua_State* state) {
  return lua_log_line(ref, "get_api_itemid_info", [&ref, state] {
    auto number = integerArgument(state, 1);
    // Without a number the script gets no result and loadApiItem is not called.
    if (!number) return 0;
    pushJsonValue(state, loadApiItem(ref, *number));
    return 1;
  });
}

}  // namespace tamblor
