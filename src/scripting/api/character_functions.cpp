// get_player_id and get_character_name, the chat hook's look-ups.
#include <string>

#include "scripting/api/page_functions.h"
#include "session/character_pages.h"
#include "session/state_load_store.h"

namespace tamblor {

std::string getPlayerIdForScript(Ref ref, const std::string& playerName) {
  auto id = getPlayerId(playerName, ref);
  return id ? id->toString() : "-1";
}

std::string getCharacterNameForScript(Ref ref) { return getCharName(ref); }

}  // namespace tamblor
