// submit_page: a game page fetched through the request's own page access
// while the script waits.
#include <optional>
#include <string>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "scripting/api/page_functions.h"
#include "scripting/api/script_arguments.h"
#include "scripting/lua/lua_state.h"
#include "scripting/script_run.h"
#include "session/game_pages.h"

namespace tamblor {
namespace {

// The action of a script-log line that only marks a point of the call.
void nothing() {}

// The address check and the fetch, after the arguments are read. Only the
// path of the script's address is used: the page always comes from the
// session's own game server. The path goes on as a parsed component, never
// as text to read again, so "//host/x" stays a path on the game server.
PageResult fetchForScript(Ref ref, const std::string& method, const std::string& address,
                          const std::optional<FormParams>& params) {
  Uri parsed = pathOnly(scriptAddress("submit_page", address));
  if (method == "GET") {
    if (!params) return requestPageText(ref, parsed);
    return requestPageText(ref, addressWithParams("submit_page", parsed, *params));
  }
  if (method == "POST") {
    if (!params) throw UserError("submit_page error: parameters Nothing not recognized.");
    return postPageText(ref, parsed, *params);
  }
  throw UserError("submit_page error: unknown method " + quoteText(method) + ", should be GET or POST");
}

}  // namespace

int submitPageFunction(Ref ref, lua_State* state) {
  lua_log_line(ref, "> submit_page_func", nothing);
  if (lua_gettop(state) < 2) throw UserError("Not enough parameters to submit_page");
  auto method = textArgument(state, 1);
  auto address = textArgument(state, 2);
  if (!method || !address) throw UserError("Wrong parameters to submit_page");
  auto params = paramsArgument(state, 3, "submit_page parameter 3 is not a table");
  PageResult page =
      lua_log_line(ref, "submit_page", [&] { return fetchForScript(ref, *method, *address, params); });
  lua::pushString(state, page.text);
  offerReturnedText(state, -1, std::move(page.text));  // an intercept returning the page as it is
  lua::pushString(state, page.finalUri.toString());
  // The script gets the final address as it is; the log line masks the form hash and shortens long values.
  lua_log_line(ref, "< submit_page_func " + loggedUriText(page.finalUri), nothing);
  return 2;
}

}  // namespace tamblor
