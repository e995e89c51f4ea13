// make_href; the other page functions are in submit_page.cpp and
// character_functions.cpp.
#include "scripting/api/page_functions.h"

#include "foundation/errors.h"
#include "scripting/api/script_arguments.h"
#include "scripting/lua/lua_state.h"

namespace tamblor {

// Called from Lua with an address and an optional table of parameters; the returned 1 tells Lua
// that one result is on the stack.
int makeHrefFunction(lua_State* state) {
  if (lua_gettop(state) < 1) throw UserError("Not enough parameters to make_href");
  auto address = textArgument(state, 1);
  if (!address) throw UserError("Wrong parameters to make_href");
  auto params = paramsArgument(state, 2, "make_href parameter 2 is not a table");
  Uri parsed = scriptAddress("make_href", *address);
  // Without a table, the address keeps whatever query it already had.
  Uri result = params ? addressWithParams("make_href", parsed, *params) : parsed;
  lua::pushString(state, result.toString());
  return 1;
}

}  // namespace tamblor
