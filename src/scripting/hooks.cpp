/*
 * Runs a player's Lua script for one of five hooks and turns what it returns into a success value
 * or a ScriptFailure. The page hooks gather the same six globals and share runPageHook as their
 * judge; the intercept hook, which has no page and wants two texts, does that work itself. A
 * failure raised by the script passes through untouched, while a wrong number of values or an
 * absent one becomes a call error that prints them. A lent page has to be given back before such
 * an error leaves.
 */
#include "scripting/hooks.h"

#include "foundation/printed_form.h"

namespace tamblor {

namespace {

// The page is the caller's, borrowed or lent; it outlives the run.
ScriptGlobals pageHookGlobals(const std::string& paramsText, const Uri& requestUri, const Uri& pageUri,
                              const GlobalText& page) {
  return {
      {"path", pageUri.path},
      {"query", scriptQueryText(pageUri)},
      {"params", paramsText},
      {"requestpath", requestUri.path},
      {"requestquery", scriptQueryText(requestUri)},
      {"text", page},
  };
}

// word only labels the message: a printer script that returns no values gives "Lua printer call
// error, return values = []". With the traceback empty, scriptFailureText ends such a failure with
// its newline.
ScriptFailure callError(const std::string& word, const ScriptValues& values) {
  return ScriptFailure{"Lua " + word + " call error, return values = " + printedScriptValues(values), ""};
}

// The four page hooks succeed with exactly one present value.
HookResult<std::string> runPageHook(const std::string& scriptFile, const std::string& kind, const std::string& word,
                                    Ref ref, ScriptGlobals globals) {
  ScriptRunResult result = run_lua_code(kind, scriptFile, ref, globals);
  if (auto* failure = std::get_if<ScriptFailure>(&result)) return std::move(*failure);
  ScriptValues& values = std::get<ScriptValues>(result);
  // The size is tested first so that an empty list is never indexed. A single absent value also
  // falls through to the call error.
  if (values.size() == 1 && values[0]) return std::move(*values[0]);
  // The message is built before giveBack receives values, so it shows what the script returned.
  ScriptFailure failure = callError(word, values);
  for (const auto& global : globals) global.second.giveBack(values);  // a lent page stays the caller's
  return failure;
}

}  // namespace

Uri InterceptResult::address() const { return mkUri(addressText); }

// Both are the printed text form of the value: a list of text pairs, and a
// list of optional texts.
std::string printParams(const FormParams& params) { return printed(params); }

std::string printedScriptValues(const ScriptValues& values) { return printed(values); }

std::string scriptFailureText(const std::string& script, const ScriptFailure& failure) {
  return script + " error: " + failure.message + "\n" + failure.traceback;
}

// A query that is present but empty still gives "?"; only an absent one gives "".
std::string scriptQueryText(const Uri& address) { return address.query ? "?" + *address.query : std::string(); }

HookResult<std::string> runProcessHook(Ref ref, const Uri& requestUri, const Uri& pageUri, HookPage page,
                                       const FormParams& params) {
  return runPageHook("scripts/process-page.lua", "process", "process", ref,
                     pageHookGlobals(printParams(params), requestUri, pageUri, page.global()));
}

HookResult<std::string> runPrinterHook(Ref ref, const Uri& requestUri, const Uri& pageUri, HookPage page,
                                       const FormParams& params) {
  return runPageHook("scripts/printer.lua", "printer", "printer", ref,
                     pageHookGlobals(printParams(params), requestUri, pageUri, page.global()));
}

HookResult<std::string> runChatHook(Ref ref, const Uri& requestUri, const Uri& pageUri, HookPage page,
                                    const FormParams& params) {
  // The kind "whenever" goes to the run, while the word "chat" appears only in the call error.
  return runPageHook("scripts/chat.lua", "whenever", "chat", ref,
                     pageHookGlobals(printParams(params), requestUri, pageUri, page.global()));
}

HookResult<std::string> runAutomateHook(const ParamsPrinter& printParameters, Ref ref, const Uri& requestUri,
                                        const Uri& pageUri, HookPage page, const FormParams& params) {
  // An empty printParameters throws std::bad_function_call here, before the script is run.
  return runPageHook("scripts/automate.lua", "automate", "automate", ref,
                     pageHookGlobals(printParameters(params), requestUri, pageUri, page.global()));
}

HookResult<InterceptResult> runInterceptHook(const ParamsPrinter& printParameters, Ref ref, const Uri& requestUri,
                                             const FormParams& params, const std::string& requestType) {
  ScriptGlobals globals = {
      {"requestpath", requestUri.path},
      {"requestquery", scriptQueryText(requestUri)},
      {"params", printParameters(params)},
      {"request_type", requestType},
  };
  ScriptRunResult result = run_lua_code("intercept", "scripts/intercept.lua", ref, globals);
  if (auto* failure = std::get_if<ScriptFailure>(&result)) return std::move(*failure);
  ScriptValues& values = std::get<ScriptValues>(result);
  if (values.size() == 2 && values[0] && values[1]) {
    return InterceptResult{std::move(*values[0]), std::move(*values[1])};
  }
  return callError("intercept", values);
}

}  // namespace tamblor
