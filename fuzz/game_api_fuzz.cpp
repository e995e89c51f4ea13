// Fuzzes the readers of the game's JSON answers with any answer body: the
// strict top-level decoder, the two loaders (status and item), and the status
// readers that pick the status, the inventory with its counts and the
// character's name, ascension and rollover out of the status text. The
// readers may refuse a text (UserError, or ApiPageException from a loader)
// but nothing else; a text that is no JSON object gives no status field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/http/message.h"
#include "foundation/records.h"
#include "fuzz_support.h"
#include "session/game_api.h"

namespace {

using tamblor::fuzz::fault;
using tamblor::fuzz::readsOrRefuses;

// A loader either returns or refuses the answer with ApiPageException.
template <typename Load>
bool loads(Load&& load) {
  try {
    load();
    return true;
  } catch (const tamblor::ApiPageException&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = tamblor::fuzz::inputText(data, size, tamblor::kMaxBodyBytes);
  if (!input) return 0;
  const std::string& text = *input;

  auto object = tamblor::decodeJsonTop(text, false);
  auto objectOrArray = tamblor::decodeJsonTop(text, true);
  if (object && !object->IsObject()) fault("the status decoder let through a top level that is no object");
  if (objectOrArray && !objectOrArray->IsObject() && !objectOrArray->IsArray()) {
    fault("the item decoder let through a top level that is neither object nor array");
  }
  if (object.has_value() != (objectOrArray && objectOrArray->IsObject())) fault("the two decoders disagree");

  tamblor::RefType ref;
  ref.fetchDirect = [&text](tamblor::Ref, const tamblor::Uri& address, const tamblor::OptFormParams&) {
    return tamblor::PageResult{text, address};
  };
  ref.getApiStatus = [&text](tamblor::Ref) { return text; };

  if (loads([&] { tamblor::loadApiStatus(ref); }) != object.has_value()) fault("the status loader disagrees");
  if (loads([&] { tamblor::loadApiItem(ref, 25); }) != objectOrArray.has_value()) fault("the item loader disagrees");

  bool anyField = readsOrRefuses([&] { tamblor::apiStatus(ref); });
  anyField = readsOrRefuses([&] { tamblor::apiInventory(ref); }) || anyField;
  anyField = readsOrRefuses([&] { tamblor::apiInventoryCounts(ref); }) || anyField;
  const tamblor::ApiCharInfo info = tamblor::apiCharInfo(ref);
  anyField = readsOrRefuses([&] { (void)info.name(); }) || anyField;
  anyField = readsOrRefuses([&] { (void)info.ascension(); }) || anyField;
  anyField = readsOrRefuses([&] { (void)info.rollover(); }) || anyField;
  if (anyField && !object) fault("a field was read out of a status that is no JSON object");
  return 0;
}
