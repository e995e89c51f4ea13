#pragma once
// The script-API table entries (script_run.h) of the reference data, game
// status and utility functions. Each entry carries its Lua name, its form and
// the hook kinds whose runs get it:
//
//   get_semirare_encounters      raw    every hook
//   get_inventory_counts         raw    every hook
//   get_status_info              raw    every hook
//   get_item_data_by_id          raw    every hook
//   get_item_data_by_name        raw    every hook
//   get_fallback_choicespoilers  raw    every hook
//   get_pulverize_groups         raw    every hook
//   get_faxbot_monsterlist       raw    every hook
//   get_current_tamblor_version  typed  every hook
//   get_latest_tamblor_version   typed  every hook
//   parse_table_string           typed  every hook
//   get_recipes                  typed  every hook
//   get_api_itemid_info          raw    automate, intercept
//   tamblor_debug_print          typed  every hook, installed after the request globals
//
// The table of scriptApiFunctions() lists them in its registration order.
#include "scripting/script_run.h"

namespace tamblor {

ApiFunction getSemirareEncountersApiFunction();
ApiFunction getInventoryCountsApiFunction();
ApiFunction getStatusInfoApiFunction();
ApiFunction getItemDataByIdApiFunction();
ApiFunction getItemDataByNameApiFunction();
ApiFunction getFallbackChoiceSpoilersApiFunction();
ApiFunction getPulverizeGroupsApiFunction();
ApiFunction getFaxbotMonsterListApiFunction();
ApiFunction getCurrentVersionApiFunction();
ApiFunction getLatestVersionApiFunction();
ApiFunction parseTableStringApiFunction();
ApiFunction getRecipesApiFunction();
ApiFunction getApiItemIdInfoApiFunction();
ApiFunction tamblorDebugPrintApiFunction();

}  // namespace tamblor
