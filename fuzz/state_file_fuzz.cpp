// Fuzzes the state-file reader as the state loader uses it: any file text
// gives a map of texts or is refused with a UserError. A map read back from
// its own text form (ended by "\n", as written, or by "\r\n", as a copied
// file may be) is the same map.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "session/state_files.h"

namespace {

void checkReadsBack(const tamblor::StateMap& map, const std::string& ending) {
  tamblor::StateMap again;
  if (!tamblor::fuzz::readsOrRefuses(
          [&] { again = tamblor::parseStateFileText(tamblor::renderStateMap(map) + ending, "again.state"); })) {
    tamblor::fuzz::fault("the text form of a map is refused");
  }
  if (again != map) tamblor::fuzz::fault("the text form of a map reads as another map");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = tamblor::fuzz::inputText(data, size, tamblor::fuzz::kOwnFileBound);
  if (!text) return 0;
  tamblor::StateMap map;
  if (!tamblor::fuzz::readsOrRefuses([&] { map = tamblor::parseStateFileText(*text, "fuzz.state"); })) return 0;
  checkReadsBack(map, "\n");
  checkReadsBack(map, "\r\n");
  return 0;
}
