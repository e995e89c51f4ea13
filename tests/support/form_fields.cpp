/*
 * Splits the text at "&" and each pair at its first "=" before decoding, so an encoded "%26" or
 * "%3D" stays inside its name or value. A lookup of one field decodes the whole text again.
 */
#include "form_fields.h"

namespace tamblor::testing {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      // "%21" gives 2 * 16 + 1 = 33, "!".
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      // A "%" without two hex digits after it is kept as it stands.
      out += text[i];
    }
  }
  return out;
}

}  // namespace

FormFields decodeFormFields(const std::string& encoded) {
  FormFields fields;
  if (encoded.empty()) return fields;
  std::size_t start = 0;
  // With "<=", a trailing "&" still yields a last, empty pair: "a=1&" has size 4 and start reaches
  // 4.
  while (start <= encoded.size()) {
    std::size_t end = encoded.find('&', start);
    if (end == std::string::npos) end = encoded.size();
    std::string pair = encoded.substr(start, end - start);
    std::size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      fields.emplace_back(formDecode(pair), "");
    } else {
      fields.emplace_back(formDecode(pair.substr(0, equals)), formDecode(pair.substr(equals + 1)));
    }
    start = end + 1;
  }
  return fields;
}

std::string formField(const std::string& encoded, const std::string& name) {
  for (const auto& [key, value] : decodeFormFields(encoded)) {
    if (key == name) return value;
  }
  return "";
}

}  // namespace tamblor::testing
