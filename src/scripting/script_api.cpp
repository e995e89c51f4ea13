// The system's Lua API in registration order. A run installs, in this order,
// every entry whose kinds include its hook kind: the functions every hook
// gets first, then the functions of the hook kinds, then (after the request
// globals) the late ones.
#include "scripting/api/page_functions.h"
#include "scripting/script_run.h"

namespace tamblor {

namespace {

constexpr HookKindSet everyHook = HookKindSet::all();

ApiFunctionList makeScriptApiFunctions() {
  return {
      // Every hook.
      rawApiFunction("make_href", everyHook, &makeHrefFunction),
  };
}

}  // namespace

const ApiFunctionList& scriptApiFunctions() {
  static const ApiFunctionList functions = makeScriptApiFunctions();
  return functions;
}

}  // namespace tamblor
