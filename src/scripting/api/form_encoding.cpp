/*
 * Builds the query for a game path in two steps: the pairs are encoded and joined, then brackets
 * are escaped over the whole address.
 */
#include "scripting/api/form_encoding.h"

#include "foundation/util.h"

namespace tamblor {

std::string formEncodeParams(const FormParams& params) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : params) {
    if (!first) out += '&';
    first = false;
    out += formEncodeComponent(name);
    out += '=';
    out += formEncodeComponent(value);
  }
  return out;
}

std::string pathWithEncodedQuery(const std::string& path, const FormParams& params) {
  // An empty list still leaves the "?".
  return escapeBrackets(path + "?" + formEncodeParams(params));
}

}  // namespace tamblor
