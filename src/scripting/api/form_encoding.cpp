#include "scripting/api/form_encoding.h"

#include <cstring>

namespace tamblor {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Reserved characters that keep their form inside a query field. "&", "=",
// "+" and "#" are reserved too but are escaped: they would change where a
// field or the query ends.
bool isKeptReserved(unsigned char c) { return c != 0 && std::strchr(":/?[]@!$'()*,;", c) != nullptr; }

void appendEscaped(std::string& out, unsigned char c) {
  static const char* const hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

}  // namespace

std::string formEncodeComponent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (isUnreserved(c) || isKeptReserved(c)) {
      out += ch;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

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
  std::string joined = path + "?" + formEncodeParams(params);
  std::string out;
  out.reserve(joined.size());
  for (char ch : joined) {
    if (ch == '[') {
      out += "%5B";
    } else if (ch == ']') {
      out += "%5D";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace tamblor
