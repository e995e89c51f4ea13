/*
 * Answers an afterlife request by fetching the page, emptying the session file and, when the fetch
 * ended on the main page, loading the state again before the hooks see it. The reload decides the
 * path: on success the automate hook may replace the page text, on failure the response is built
 * over a stateless copy of the context. The hook runs and the final response share the request's
 * context, so the reload must come before both.
 */
#include "server/afterlife.h"

#include <memory>
#include <utility>
#include <variant>

#include "foundation/console.h"
#include "foundation/printed_form.h"
#include "scripting/hooks.h"
#include "server/page_pipeline.h"
#include "server/request_context.h"
#include "session/state_access.h"
#include "session/state_load_store.h"

namespace tamblor {

namespace {

const std::string kMainPagePath = "/main.php";
const std::string kAscensionEventText = "tamblor afterlife ascension";

void printAutomateFailure(const ScriptFailure& failure) {
  consoleLine("automate.lua afterlife error: " + failure.message + "\n" + failure.traceback);
}

// The automate hook over the new ascension: first the event, whose text is
// not used, then the page. Yields the page text to answer.
std::string automateNewAscension(const RouteRequest& request, const PageTriple& page) {
  Ref ref = request.ref;
  auto runScripts = getStateValue(ref.stateHolder(), kCharacterStateset, kRunAutomationScriptsKey);
  consoleLine("run automation scripts?: " + printed(runScripts));
  // Only the exact text "no" opts out: an absent value, or "No", lets the scripts run. Returning
  // here also skips storeState.
  if (runScripts && *runScripts == "no") return page.text;

  HookResult<std::string> event = runAutomateHook(&printParams, ref, request.requestUri, page.finalUri,
                                                  kAscensionEventText, request.allParams);
  // A script failure in the event run is only printed, so the hook still runs over the page.
  if (auto* failure = std::get_if<ScriptFailure>(&event)) printAutomateFailure(*failure);

  // This copy is the answer when the page run fails.
  std::string text = page.text;
  HookResult<std::string> automated =
      runAutomateHook(&printParams, ref, request.requestUri, page.finalUri, page.text, request.allParams);
  if (auto* failure = std::get_if<ScriptFailure>(&automated)) {
    printAutomateFailure(*failure);
  } else {
    text = std::move(std::get<std::string>(automated));
  }
  // Reached after a printed script failure too, but not when a hook run throws.
  storeState(ref);
  return text;
}

// The request context with a state holder of its own that holds nothing.
RefType withoutState(Ref ref) {
  RefType stateless = ref;
  // Swaps the pointer in the copy only, so the holder shared with the request's context is not
  // cleared.
  stateless.stateHolderField = std::make_shared<StateHolder>();
  return stateless;
}

}  // namespace

Response handleAfterlife(const RouteRequest& request) {
  Ref ref = request.ref;
  PageTriple page = request.fetchRequestedPage();
  // Comes after the fetch, so a fetch that throws leaves the session file as it was.
  resetSessionStateFile(ref);
  if (page.finalUri.path == kMainPagePath) {
    if (!loadRequestState(ref, request.requestUri, request.loadState)) {
      return makeResponse(withoutState(ref), request.requestUri, page.finalUri, page.headers, request.parameters,
                          std::move(page.text));
    }
    page.text = automateNewAscension(request, page);
  }
  return makeResponse(ref, request.requestUri, page.finalUri, page.headers, request.parameters, std::move(page.text));
}

}  // namespace tamblor
