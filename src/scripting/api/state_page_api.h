#pragma once
// The script-API table entries (script_run.h) of the state and page
// functions. Each entry carries its Lua name, its form (raw or typed) and the
// hook kinds whose runs get it:
//
//   make_href           raw    every hook
//   can_read_state      typed  every hook
//   set_state           typed  process, automate, intercept
//   get_state           typed  process, printer, automate, intercept
//   submit_page         raw    automate, intercept
//   reset_fight_state   typed  process, printer
//   get_character_name  typed  whenever
//   get_player_id       typed  whenever
//   set_chat_state      typed  whenever
//   get_chat_state      typed  whenever
//
// The table of scriptApiFunctions() lists them in its registration order.
#include "scripting/script_run.h"

namespace tamblor {

ApiFunction makeHrefApiFunction();
ApiFunction canReadStateApiFunction();
ApiFunction setStateApiFunction();
ApiFunction getStateApiFunction();
ApiFunction submitPageApiFunction();
ApiFunction resetFightStateApiFunction();
ApiFunction getCharacterNameApiFunction();
ApiFunction getPlayerIdApiFunction();
ApiFunction setChatStateApiFunction();
ApiFunction getChatStateApiFunction();

// All ten, in the order above (for callers that build an API table of their own).
ApiFunctionList stateAndPageApiFunctions();

}  // namespace tamblor
