// The system's Lua API in registration order. A run installs, in this order,
// every entry whose kinds include its hook kind: first the functions every
// hook gets, then the functions of the hook kinds, and (after the request
// globals are set) the late ones.
#include "scripting/api/data_status_api.h"
#include "scripting/api/state_page_api.h"
#include "scripting/script_run.h"

namespace tamblor {

namespace {

ApiFunctionList makeScriptApiFunctions() {
  return {
      // Every hook: raw functions, then typed ones.
      makeHrefApiFunction(),
      getSemirareEncountersApiFunction(),
      getInventoryCountsApiFunction(),
      getStatusInfoApiFunction(),
      getItemDataByIdApiFunction(),
      getItemDataByNameApiFunction(),
      getFallbackChoiceSpoilersApiFunction(),
      getPulverizeGroupsApiFunction(),
      getFaxbotMonsterListApiFunction(),
      getCurrentVersionApiFunction(),
      getLatestVersionApiFunction(),
      canReadStateApiFunction(),
      parseTableStringApiFunction(),
      getRecipesApiFunction(),
      // The functions of the hook kinds.
      setStateApiFunction(),
      getStateApiFunction(),
      submitPageApiFunction(),
      getApiItemIdInfoApiFunction(),
      resetFightStateApiFunction(),
      getCharacterNameApiFunction(),
      getPlayerIdApiFunction(),
      setChatStateApiFunction(),
      getChatStateApiFunction(),
      // After the request globals.
      tamblorDebugPrintApiFunction(),
  };
}

}  // namespace

const ApiFunctionList& scriptApiFunctions() {
  // Never destroyed: the thread that prepares Lua states ahead of time may
  // use it at any moment, also while the process exits.
  static const ApiFunctionList* const functions = new ApiFunctionList(makeScriptApiFunctions());
  return *functions;
}

}  // namespace tamblor
