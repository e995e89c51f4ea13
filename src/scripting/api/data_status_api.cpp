/*
 * Builds the entries that tie a Lua name to the C++ function behind it and to the hook kinds whose
 * runs get it. Raw entries wrap functions that work on the Lua stack themselves, as
 * getStatusInfoFunction does; the others go through typedApiFunction. Building an entry runs none
 * of the wrapped functions.
 */
#include "scripting/api/data_status_api.h"

#include "scripting/api/game_status_functions.h"
#include "scripting/api/reference_data_functions.h"
#include "scripting/api/utility_functions.h"
#include "scripting/api/version_source.h"

namespace tamblor {
namespace {

constexpr HookKindSet everyHook = HookKindSet::all();
// Used for the entry whose function calls loadApiItem; widening this set would make that call
// reachable from further hook kinds.
constexpr HookKindSet fetchingHooks = {HookKind::Automate, HookKind::Intercept};

}  // namespace

ApiFunction getSemirareEncountersApiFunction() {
  return rawApiFunction("get_semirare_encounters", everyHook, &getSemirareEncountersFunction);
}
ApiFunction getInventoryCountsApiFunction() {
  return rawApiFunction("get_inventory_counts", everyHook, &getInventoryCountsFunction);
}
ApiFunction getStatusInfoApiFunction() { return rawApiFunction("get_status_info", everyHook, &getStatusInfoFunction); }
ApiFunction getItemDataByIdApiFunction() {
  return rawApiFunction("get_item_data_by_id", everyHook, &getItemDataByIdFunction);
}
ApiFunction getItemDataByNameApiFunction() {
  return rawApiFunction("get_item_data_by_name", everyHook, &getItemDataByNameFunction);
}
ApiFunction getFallbackChoiceSpoilersApiFunction() {
  return rawApiFunction("get_fallback_choicespoilers", everyHook, &getFallbackChoiceSpoilersFunction);
}
ApiFunction getPulverizeGroupsApiFunction() {
  return rawApiFunction("get_pulverize_groups", everyHook, &getPulverizeGroupsFunction);
}
ApiFunction getFaxbotMonsterListApiFunction() {
  return rawApiFunction("get_faxbot_monsterlist", everyHook, &getFaxbotMonsterListFunction);
}
// This entry and the next depend on main() calling setVersionSource before mainAction, so that the
// version texts have their source before a script asks.
ApiFunction getCurrentVersionApiFunction() {
  return typedApiFunction("get_current_tamblor_version", everyHook, &currentVersionForScript);
}
ApiFunction getLatestVersionApiFunction() {
  return typedApiFunction("get_latest_tamblor_version", everyHook, &latestVersionForScript);
}
ApiFunction parseTableStringApiFunction() {
  return typedApiFunction("parse_table_string", everyHook, &parseTableString);
}
ApiFunction getRecipesApiFunction() { return typedApiFunction("get_recipes", everyHook, &getRecipesForScript); }
ApiFunction getApiItemIdInfoApiFunction() {
  return rawApiFunction("get_api_itemid_info", fetchingHooks, &getApiItemIdInfoFunction);
}
// Names its stage because it must be installed after the request globals; without the last
// argument it would take the same default stage as the other entries.
ApiFunction tamblorDebugPrintApiFunction() {
  return typedApiFunction("tamblor_debug_print", everyHook, &tamblorDebugPrint, ApiStage::AfterGlobals);
}

}  // namespace tamblor
