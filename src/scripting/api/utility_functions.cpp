#include "scripting/api/utility_functions.h"

#include <optional>
#include <string_view>

#include "foundation/console.h"
#include "foundation/logging.h"
#include "foundation/printed_form.h"

namespace tamblor {
namespace {

// A Lua string literal of the bytes. It equals the printed form of the text
// wherever Lua reads that form the same way (printable ASCII, \" \\ and the
// letter escapes). The printed form's other escapes ("\DEL", "\NUL", "\SOH",
// ..., and "\&" after a decimal escape followed by a digit) mean something
// else to Lua, so those bytes get a decimal escape of exactly three digits,
// which Lua reads back as the byte and never runs into a following digit.
void writeLuaStringLiteral(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (const char* escape = sharedLetterEscape(byte)) {
      out += escape;
    } else if (byte >= 32 && byte <= 126) {
      out += ch;
    } else {
      out += '\\';
      out += static_cast<char>('0' + byte / 100);
      out += static_cast<char>('0' + byte / 10 % 10);
      out += static_cast<char>('0' + byte % 10);
    }
  }
  out += '"';
}

}  // namespace

std::string parseTableString(const std::string& text) {
  const std::optional<FormParams> pairs = maybeRead<FormParams>(text);
  if (!pairs) {
    consoleLine("parse_table_string error: " + quoteText(text));
    return "";
  }
  std::string source = "return { ";
  std::size_t number = 0;
  for (const auto& [key, value] : *pairs) {
    if (number > 0) source += ", ";
    source += "[" + std::to_string(++number) + "] = { key = ";
    writeLuaStringLiteral(source, key);
    source += ", value = ";
    writeLuaStringLiteral(source, value);
    source += " }";
  }
  source += " }";
  return source;
}

void tamblorDebugPrint(Ref ref, const std::string& text) {
  lua_log_line(ref, "tamblor_debug_print: " + text, [] {});
}

}  // namespace tamblor
