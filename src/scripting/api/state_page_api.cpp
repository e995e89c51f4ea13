/*
 * Binds each Lua function name to its host function and to the set of hook kinds whose runs
 * receive it. The state functions check that state is loaded but never which hook is running, so
 * these sets are what keeps, say, set_state out of the printer hook. Widening a set therefore
 * gives the function to more scripts with no further check in the state functions.
 */
#include "scripting/api/state_page_api.h"

#include "scripting/api/page_functions.h"
#include "scripting/api/state_functions.h"

namespace tamblor {
namespace {

constexpr HookKindSet everyHook = HookKindSet::all();
constexpr HookKindSet pageHooksThatWrite = {HookKind::Process, HookKind::Automate, HookKind::Intercept};
constexpr HookKindSet pageHooks = {HookKind::Process, HookKind::Printer, HookKind::Automate, HookKind::Intercept};
constexpr HookKindSet fetchingHooks = {HookKind::Automate, HookKind::Intercept};
constexpr HookKindSet fightResettingHooks = {HookKind::Process, HookKind::Printer};
// The chat script runs under the kind "whenever" (see runChatHook), so this set is the one that
// reaches it.
constexpr HookKindSet chatHook = {HookKind::Whenever};

}  // namespace

// Raw, because the host function reads the optional params table from the Lua stack itself; typed
// entries wrap functions with plain host parameters and results.
ApiFunction makeHrefApiFunction() { return rawApiFunction("make_href", everyHook, &makeHrefFunction); }
ApiFunction canReadStateApiFunction() {
  return typedApiFunction("can_read_state", everyHook, &canReadStateForScript);
}
ApiFunction setStateApiFunction() { return typedApiFunction("set_state", pageHooksThatWrite, &setStateForScript); }
ApiFunction getStateApiFunction() { return typedApiFunction("get_state", pageHooks, &getStateForScript); }
ApiFunction submitPageApiFunction() { return rawApiFunction("submit_page", fetchingHooks, &submitPageFunction); }
ApiFunction resetFightStateApiFunction() {
  return typedApiFunction("reset_fight_state", fightResettingHooks, &resetFightStateForScript);
}
ApiFunction getCharacterNameApiFunction() {
  return typedApiFunction("get_character_name", chatHook, &getCharacterNameForScript);
}
ApiFunction getPlayerIdApiFunction() { return typedApiFunction("get_player_id", chatHook, &getPlayerIdForScript); }
ApiFunction setChatStateApiFunction() {
  return typedApiFunction("set_chat_state", chatHook, &setChatStateForScript);
}
ApiFunction getChatStateApiFunction() {
  return typedApiFunction("get_chat_state", chatHook, &getChatStateForScript);
}

ApiFunctionList stateAndPageApiFunctions() {
  return {makeHrefApiFunction(),        canReadStateApiFunction(),     setStateApiFunction(),
          getStateApiFunction(),        submitPageApiFunction(),       resetFightStateApiFunction(),
          getCharacterNameApiFunction(), getPlayerIdApiFunction(),     setChatStateApiFunction(),
          getChatStateApiFunction()};
}

}  // namespace tamblor
