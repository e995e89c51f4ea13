// libFuzzer target: the printed-form reader must never crash on any text, and
// whatever it reads must print and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/printed_form.h"

namespace {

template <typename T>
void checkRoundTrip(const std::string& text) {
  auto value = tamblor::maybeRead<T>(text);
  if (!value) return;
  auto again = tamblor::maybeRead<T>(tamblor::printed(*value));
  if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  using tamblor::BigInt;
  checkRoundTrip<std::string>(text);
  checkRoundTrip<BigInt>(text);
  checkRoundTrip<std::int64_t>(text);
  checkRoundTrip<std::vector<std::optional<std::int64_t>>>(text);
  checkRoundTrip<std::map<std::string, std::string>>(text);
  checkRoundTrip<std::tuple<std::string, std::optional<std::map<std::string, std::string>>, bool>>(text);
  checkRoundTrip<std::vector<std::pair<std::string, std::string>>>(text);
  checkRoundTrip<tamblor::UtcTime>(text);
  // Every text prints to a form that reads back as itself.
  auto quoted = tamblor::maybeRead<std::string>(tamblor::printed(text));
  if (!quoted || *quoted != text) std::abort();
  return 0;
}
