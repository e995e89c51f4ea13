// Fuzzes the printed-form reader with the kinds the system stores (state
// values, stamps, log records), and checks that whatever it accepts prints
// back to a text it reads as the same value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/printed_form.h"
#include "fuzz_support.h"

namespace {

template <typename T>
void readAndReprint(const std::string& text) {
  std::optional<T> value = tamblor::maybeRead<T>(text);
  if (!value) return;
  std::string again = tamblor::printed(*value);
  std::optional<T> reread = tamblor::maybeRead<T>(again);
  if (!reread || !(*reread == *value)) tamblor::fuzz::fault("the writer and the reader disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  readAndReprint<std::int64_t>(text);
  readAndReprint<int>(text);
  readAndReprint<tamblor::BigInt>(text);
  readAndReprint<bool>(text);
  readAndReprint<std::string>(text);
  readAndReprint<std::vector<std::string>>(text);
  readAndReprint<std::vector<std::pair<std::string, std::string>>>(text);
  readAndReprint<std::map<std::string, std::string>>(text);
  readAndReprint<std::optional<std::vector<std::int64_t>>>(text);
  readAndReprint<std::optional<std::optional<std::int64_t>>>(text);
  readAndReprint<std::tuple<std::string, std::int64_t, std::optional<std::string>>>(text);
  readAndReprint<tamblor::UtcTime>(text);
  readAndReprint<std::optional<tamblor::UtcTime>>(text);
  (void)tamblor::maybeRead<tamblor::ZonedTime>(text);
  return 0;
}
