#pragma once
// The five hook runners: the only way the rest of the system runs a player's
// script. Each names its script under "scripts/", its hook kind and the
// globals the script sees, runs it once (run_lua_code) and judges the
// returned values.
//
//   runner            script                     kind         success when the script returns
//   runProcessHook    "scripts/process-page.lua" "process"    exactly one text
//   runPrinterHook    "scripts/printer.lua"      "printer"    exactly one text
//   runChatHook       "scripts/chat.lua"         "whenever"   exactly one text
//   runAutomateHook   "scripts/automate.lua"     "automate"   exactly one text
//   runInterceptHook  "scripts/intercept.lua"    "intercept"  exactly two texts
//
// (A number counts as its text.) Any other return values give the failure
// "Lua <word> call error, return values = " + printedScriptValues(values),
// with the words process, printer, chat, automate and intercept, and an empty
// traceback. A script failure is passed on unchanged; an unreadable script
// file is thrown to the caller. The runners print and log nothing themselves.
//
// Globals, in this order:
//   process, printer, chat, automate: path, query, params, requestpath, requestquery, text
//   intercept:                        requestpath, requestquery, params, request_type
// "path"/"query" come from the page address, "requestpath"/"requestquery"
// from the request address; a query is "?" + query, or "" without one.
// "params" is printParams of the parameters, e.g. [("a","1"),("b","x")].
#include <functional>
#include <string>
#include <variant>

#include "foundation/records.h"
#include "foundation/uri.h"
#include "scripting/script_run.h"

namespace tamblor {

// A runner's outcome: the script's failure or the runner's success value.
template <typename T>
using HookResult = std::variant<ScriptFailure, T>;

// The intercept hook's success: the text and the address text the script
// returned. The address is read as a URI reference only when asked for.
struct InterceptResult {
  std::string text;
  std::string addressText;
  // mkUri of addressText; fails with mkUri's UserError when it is none.
  Uri address() const;
  bool operator==(const InterceptResult&) const = default;
};

// The printed form of parameters: "[" + pairs joined by "," + "]", each pair
// ("name","value") with quoted, escaped texts and no blanks; "[]" when empty.
std::string printParams(const FormParams& params);

// The printed list of return values used in the failure messages:
// [Just "a",Nothing]; "[]" for no values.
std::string printedScriptValues(const ScriptValues& values);

// How a hook's failure is shown to the player (console line and red page
// box): script + " error: " + message + "\n" + traceback, e.g.
// "intercept.lua error: boom\n<traceback>".
std::string scriptFailureText(const std::string& script, const ScriptFailure& failure);

// The query part of an address as the scripts see it: "?" + query, or "".
std::string scriptQueryText(const Uri& address);

// Renders the parameters as the text of the "params" global.
using ParamsPrinter = std::function<std::string(const FormParams&)>;

// A page text the caller lends to a page hook: when the script returns the
// page unchanged, the hook's text is the caller's string, moved out of it,
// instead of a copy of the script's (a megabyte page is not copied back out
// of Lua). On failure, or when the script returns another text, the caller's
// string is as it was.
struct LentPage {
  std::string& text;
};

// The page a page hook runs over: the caller's text, only read (it outlives
// the run), or lent.
class HookPage {
 public:
  HookPage(const std::string& text) : global_(GlobalText::borrowing(text)) {}
  HookPage(const char* text) : global_(text) {}
  HookPage(LentPage page) : global_(GlobalText::lending(page.text)) {}
  const GlobalText& global() const { return global_; }

 private:
  GlobalText global_;
};

HookResult<std::string> runProcessHook(Ref ref, const Uri& requestUri, const Uri& pageUri, HookPage page,
                                       const FormParams& params);
HookResult<std::string> runPrinterHook(Ref ref, const Uri& requestUri, const Uri& pageUri, HookPage page,
                                       const FormParams& params);
HookResult<std::string> runChatHook(Ref ref, const Uri& requestUri, const Uri& pageUri, HookPage page,
                                    const FormParams& params);
HookResult<std::string> runAutomateHook(const ParamsPrinter& printParameters, Ref ref, const Uri& requestUri,
                                        const Uri& pageUri, HookPage page, const FormParams& params);
// requestType is "POST" when the browser's request carried form parameters,
// "GET" otherwise.
HookResult<InterceptResult> runInterceptHook(const ParamsPrinter& printParameters, Ref ref, const Uri& requestUri,
                                             const FormParams& params, const std::string& requestType);

}  // namespace tamblor
