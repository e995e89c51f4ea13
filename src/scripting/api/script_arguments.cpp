#include "scripting/api/script_arguments.h"

#include <cmath>

#include "foundation/errors.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "scripting/api/form_encoding.h"
#include "scripting/api/params_table.h"
#include "scripting/lua/lua_state.h"

namespace tamblor {
namespace {

// Addresses as they appear in messages: the raw functions' guard prints every
// failure on the console, and no console line may show the form hash.
std::string shownText(const std::string& address) { return quoteText(maskQuerySecrets(address)); }
std::string shownUri(const Uri& uri) { return maskedUriText(uri); }

}  // namespace

std::optional<std::string> textArgument(lua_State* state, int index) {
  return lua::peekValue<std::string>(state, index);
}

std::optional<std::int64_t> integerArgument(lua_State* state, int index) {
  auto number = lua::peekValue<double>(state, index);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const double whole = std::trunc(*number);
  // -2^63 <= whole < 2^63: exactly the doubles that convert without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (whole < -kLimit || whole >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::optional<FormParams> paramsArgument(lua_State* state, int index, const std::string& notATableMessage) {
  // The stack height is tested first because Lua gives an index above the top the type none, which
  // is not nil.
  if (lua_gettop(state) < index || lua::isNil(state, index)) return std::nullopt;
  if (!lua::isTable(state, index)) throw UserError(notATableMessage);
  return readParamsTable(state, index);
}

Uri scriptAddress(const std::string& function, const std::string& address) {
  auto parsed = parseUriReference(address);
  if (!parsed) throw UserError(function + " error: unknown url " + shownText(address));
  // The empty test must precede front(), which is undefined on an empty string. "main.php" fails
  // on its first character, "/main.php?a=1" on its query.
  if (parsed->path.empty() || parsed->path.front() != '/' || parsed->query.has_value()) {
    throw UserError(function + " error: unknown url " + shownUri(*parsed));
  }
  return *parsed;
}

Uri addressWithParams(const std::string& function, const Uri& address, const FormParams& params) {
  std::string text = pathWithEncodedQuery(address.path, params);
  if (!parseUriReference(text)) throw UserError(function + " error: uri " + shownText(text) + " not recognized.");
  // The components are split here rather than read back from the text: a
  // path that begins with "//" would read as a host.
  const std::size_t question = text.find('?');  // a path holds no "?"
  Uri result;
  result.path = text.substr(0, question);
  result.query = text.substr(question + 1);
  return result;
}

Uri pathOnly(const Uri& address) {
  Uri result;
  result.path = address.path;
  result.query = address.query;
  return result;
}

}  // namespace tamblor
