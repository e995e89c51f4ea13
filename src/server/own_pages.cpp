/*
 * Answers the system's own addresses from the request's state. Each page takes a RouteRequest,
 * works on the state holder of its context and returns either a plain text page or one that passes
 * through makeResponse and so through the printer script. addSettingsServices ties them to the
 * request handler and puts the form-hash check in front; a page called directly runs without it.
 */
#include "server/own_pages.h"

#include <utility>
#include <variant>

#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "foundation/util.h"
#include "scripting/hooks.h"
#include "server/page_pipeline.h"
#include "server/responses.h"
#include "server/server_settings.h"
#include "session/state_access.h"

namespace tamblor {
namespace {

const std::string kAutomationDisabledText =
    "Automation is currently disabled (scripts are not allowed to download pages). Go to the tamblor settings to "
    "change it.";

// Applies the settings page's "set state" action to the request's state.
void setStateFromParameters(const RouteRequest& request) {
  // All three fields must be present, otherwise nothing changes and the settings page is still
  // shown. An empty "value" is not a missing one: it removes the key.
  auto stateset = firstValue(request.allParams, "stateset");
  auto name = firstValue(request.allParams, "name");
  auto value = firstValue(request.allParams, "value");
  if (!stateset || !name || !value) return;
  StateHolder& holder = request.ref.stateHolder();
  if (value->empty()) {
    unsetStateValue(holder, *stateset, *name);
  } else {
    setStateValue(holder, *stateset, *name, *value);
  }
}

}  // namespace

Response ownPageResponse(const RouteRequest& request, const std::string& text) {
  return makeHtmlResponse(text, request.requestUri, {});
}

RouteHandler requiringPwd(RouteHandler page) {
  // The closure owns the page, and the check runs on each request, not once when the services are
  // filled.
  return [page = std::move(page)](const RouteRequest& request) {
    if (!request.checkPwdField()) return ownPageResponse(request, kInvalidPwdText);
    return page(request);
  };
}

Response loadSettingsPage(const RouteRequest& request) {
  std::optional<std::string> loaded = loadSettingsFromServer(request.ref, request.ref.stateHolder());
  if (!loaded) return ownPageResponse(request, "Error: No tamblor settings stored on server.");
  return ownPageResponse(request, "Settings loaded: " + *loaded + ".");
}

Response storeSettingsPage(const RouteRequest& request) {
  std::string stored = storeSettingsOnServer(request.ref, request.ref.stateHolder());
  return ownPageResponse(request, "Stored " + std::to_string(stored.size()) + " bytes.");
}

Response settingsPage(const RouteRequest& request) {
  // Without an "action" the page is merely shown. An unknown one throws before any state is
  // changed or stored.
  if (auto action = firstValue(request.allParams, "action")) {
    if (*action != "set state") throw UserError("the settings page knows no action other than \"set state\"");
    setStateFromParameters(request);
  }
  return makeResponse(request.ref, request.requestUri, request.requestUri, {}, request.parameters, "Empty page.");
}

Response automationScriptPage(const RouteRequest& request) {
  Ref ref = request.ref;
  // As at login, an absent setting allows the scripts; only "no" stops them, before anything is
  // logged or run.
  auto runScripts = getStateValue(ref.stateHolder(), kCharacterStateset, kRunAutomationScriptsKey);
  if (runScripts && *runScripts == "no") return ownPageResponse(request, kAutomationDisabledText);

  std::string logged = loggedUriText(request.requestUri) + " [" +
                       printed(loggedParams(request.requestUri.path, request.allParams)) + "]";
  // The presence of form parameters decides, so a form post with no fields still counts as "POST".
  std::string requestType = request.parameters ? "POST" : "GET";
  log_debug_msg(ref, "run-intercept: " + logged);
  auto intercepted = runInterceptHook(&printParams, ref, request.requestUri, request.allParams, requestType);
  log_debug_msg(ref, "ran-intercept: " + logged);

  PageTriple page;
  // A script failure becomes a page of its own at "/error" and still goes through makeResponse
  // below, so the printer script sees it like a normal result.
  if (auto* failure = std::get_if<ScriptFailure>(&intercepted)) {
    std::string box = scriptFailureText("intercept.lua", *failure);
    consoleLine(box);
    page = PageTriple{addErrorMessage(box, "{ Tamblor automation script. }"), mkUri("/error"), {}};
  } else {
    const InterceptResult& result = std::get<InterceptResult>(intercepted);
    page = PageTriple{result.text, result.address(), {}};
  }
  log_debug_msg(ref, "handling: " + loggedUriText(page.finalUri) + "  <- " + logged);
  return makeResponse(ref, request.requestUri, page.finalUri, page.headers, request.parameters, std::move(page.text));
}

void addSettingsServices(RequestServices& services) {
  services.loadSettings = requiringPwd(loadSettingsPage);
  services.storeSettings = requiringPwd(storeSettingsPage);
  services.settings = requiringPwd(settingsPage);
  services.automationScript = requiringPwd(automationScriptPage);
  // These two are bare functions without the form-hash wrapper: they take a context and a state
  // holder, not a RouteRequest, and run as steps of a logout or login.
  services.storeSettingsOnServer = storeSettingsOnServer;
  services.login.loadSettingsFromServer = loadSettingsFromServer;
}

}  // namespace tamblor
