// Fuzzes the import of the state kept in the game's settings storage: the
// storage's answer is decoded as the settings loader decodes it (one JSON
// object), and each of its member values, any JSON value, goes through
// importStateJson into the local state of character Bob, ascension 7, day 2,
// with 1000 turns played. An import may refuse a value (UserError) and then
// leaves the state as it was; one that takes something over names it with
// one of the four label lists, and never changes the "request" or "session"
// stateset.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/http/message.h"
#include "fuzz_support.h"
#include "session/game_api.h"
#include "session/state_json.h"

namespace {

using tamblor::fuzz::fault;

// The local state every import starts from.
tamblor::StateSets localState() {
  tamblor::StateSets sets;
  sets.request = {{"r", "request only"}};
  sets.session = {{"character", "Bob"}, {"ascension number", "7"}, {"day", "2"}, {"pwd", "f0rmha5h"}};
  sets.character = {{"run automation scripts", "yes"}};
  sets.ascension = {{"path", "local"}};
  sets.day = {{"fight.round", "3"}};
  return sets;
}

// How many statesets a result says were taken over: 0 to 3 (character,
// ascension, day), or -1 for a list that is none of the four.
int takenOver(const tamblor::ImportResult& result) {
  static const std::vector<tamblor::ImportResult> results = {
      {"Nothing"},
      {"account", "skills"},
      {"account", "skills", "ascension flags"},
      {"account", "skills", "ascension flags", "day flags"},
  };
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (result == results[i]) return static_cast<int>(i);
  }
  return -1;
}

void importValue(const rapidjson::Value& stored) {
  const tamblor::StateSets before = localState();
  tamblor::StateHolder holder(before);
  tamblor::ImportResult result;
  const bool imported =
      tamblor::fuzz::readsOrRefuses([&] { result = tamblor::importStateJson(holder, stored, 1000); });
  const std::optional<tamblor::StateSets> after = holder.get();
  if (!after) fault("an import emptied the state");
  if (!imported) {
    if (*after != before) fault("a refused import changed the state");
    return;
  }
  const int taken = takenOver(result);
  if (taken < 0) fault("an import named something other than the four label lists");
  if (after->request != before.request || after->session != before.session) {
    fault("an import changed the request or session stateset");
  }
  // A stateset that was not taken over keeps its local content.
  if ((taken < 1 && after->character != before.character) || (taken < 2 && after->ascension != before.ascension) ||
      (taken < 3 && after->day != before.day)) {
    fault("an import changed a stateset it does not name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The storage's answer is one page body.
  auto text = tamblor::fuzz::inputText(data, size, tamblor::kMaxBodyBytes);
  if (!text) return 0;
  auto stored = tamblor::decodeJsonTop(*text, false);
  if (!stored) return 0;
  for (rapidjson::SizeType i = 0; i < stored->MemberCount(); ++i) importValue((stored->MemberBegin() + i)->value);
  return 0;
}
