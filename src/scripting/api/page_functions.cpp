#include "scripting/api/page_functions.h"

#include <optional>
#include <string>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "foundation/uri.h"
#include "scripting/api/form_encoding.h"
#include "scripting/api/params_table.h"
#include "scripting/lua/lua_state.h"

namespace tamblor {
namespace {

// Texts that go into error messages: the raw functions' guard prints every
// failure on the console, and no console line may show the form hash.
std::string shownText(const std::string& address) { return quoteText(maskQuerySecrets(address)); }
std::string shownUri(const Uri& uri) { return maskedUriText(uri); }

// Argument at the index as text: a Lua string, or a number in Lua's own
// conversion; absent for every other kind.
std::optional<std::string> textArgument(lua_State* state, int index) {
  return lua::peekValue<std::string>(state, index);
}

// The optional params argument: absent when not passed or nil, else it must
// be a table.
std::optional<FormParams> paramsArgument(lua_State* state, int index, const std::string& notATableMessage) {
  if (lua_gettop(state) < index || lua::isNil(state, index)) return std::nullopt;
  if (!lua::isTable(state, index)) throw UserError(notATableMessage);
  return readParamsTable(state, index);
}

// The script's address: a URI reference with a path from the root and no
// query. `function` names the Lua function in the messages.
Uri scriptAddress(const std::string& function, const std::string& address) {
  auto parsed = parseUriReference(address);
  if (!parsed) throw UserError(function + " error: unknown url " + shownText(address));
  if (parsed->path.empty() || parsed->path.front() != '/' || parsed->query.has_value()) {
    throw UserError(function + " error: unknown url " + shownUri(*parsed));
  }
  return *parsed;
}

// path + "?" + the encoded params, parsed again as a URI reference.
Uri addressWithParams(const std::string& function, const Uri& address, const FormParams& params) {
  std::string text = pathWithEncodedQuery(address.path, params);
  auto parsed = parseUriReference(text);
  if (!parsed) throw UserError(function + " error: uri " + shownText(text) + " not recognized.");
  return *parsed;
}

}  // namespace

int makeHrefFunction(lua_State* state) {
  if (lua_gettop(state) < 1) throw UserError("Not enough parameters to make_href");
  auto address = textArgument(state, 1);
  if (!address) throw UserError("Wrong parameters to make_href");
  auto params = paramsArgument(state, 2, "make_href parameter 2 is not a table");
  Uri parsed = scriptAddress("make_href", *address);
  Uri result = params ? addressWithParams("make_href", parsed, *params) : parsed;
  lua::pushString(state, result.toString());
  return 1;
}

}  // namespace tamblor
