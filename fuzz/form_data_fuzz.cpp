// Fuzzes the decoder of the form data a browser sends: a request body (as the
// connection thread reads the form fields of a POST) or the query of a
// request target (as the routing, the page pipeline and the log viewer read
// it). The first byte picks which. Whatever decodes must encode to a text
// that decodes to the same fields, and every decoded value must go through
// the query encoder of make_href unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/http/message.h"
#include "foundation/uri.h"
#include "foundation/util.h"
#include "fuzz_support.h"

namespace {

using tamblor::FormParams;
using tamblor::fuzz::fault;

void checkFields(const std::string& data, const FormParams& fields) {
  // One field per stretch between "&"; a final "&" opens no further field.
  std::size_t expected = data.empty() ? 0 : static_cast<std::size_t>(std::count(data.begin(), data.end(), '&')) +
                                              (data.back() == '&' ? 0 : 1);
  if (fields.size() != expected) fault("a field was lost or invented");
  if (tamblor::decodeFormData(tamblor::encodeFormData(fields)) != fields) fault("encoded fields decode differently");
  for (const auto& [name, value] : fields) {
    if (name.size() + value.size() > data.size()) fault("a decoded field is longer than its text");
    if (tamblor::urlDecode(tamblor::formEncodeComponent(value)) != value) fault("a query value does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool body = (data[0] & 1) == 0;
  // A body is bounded by the body limit, a request target by the line limit.
  auto text = tamblor::fuzz::inputText(data + 1, size - 1, body ? tamblor::kMaxBodyBytes : tamblor::kMaxHeaderLineBytes);
  if (!text) return 0;
  if (body) {
    checkFields(*text, tamblor::decodeFormData(*text));
    return 0;
  }
  // The request target as the browser request reader takes it.
  std::optional<tamblor::Uri> target = tamblor::parseUriReference(tamblor::escapeBrackets(*text));
  if (!target) return 0;
  tamblor::OptFormParams query = tamblor::uriQueryParams(*target);
  if (query.has_value() != target->query.has_value()) fault("a query gives fields, no query none");
  if (query) checkFields(*target->query, *query);
  return 0;
}
