/*
 * Takes one page request from its address and form parameters to a finished response.
 * handleRequestWith builds the context, which loads the status and state, and only then creates a
 * RequestRoad, whose constructor asks once whether the state can be read. The road picks a route
 * by path and either calls the handler supplied in RequestServices or takes the default path,
 * where the page comes from the script hooks or straight from the page pipeline. With an
 * unreadable state, routes other than login and afterlife end in answerUnreadState before any hook
 * is run.
 */
#include "server/routing.h"

#include <utility>
#include <variant>

#include "data/data_update_check.h"
#include "data/log_archive.h"
#include "foundation/console.h"
#include "foundation/logging.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "foundation/util.h"
#include "scripting/hooks.h"
#include "server/afterlife.h"
#include "server/log_pages.h"
#include "server/own_pages.h"
#include "session/character_pages.h"
#include "session/state_access.h"

namespace tamblor {

namespace {

const std::string kUnreadStateWarning =
    "Error: Can't read state! Don't log in for the first time in a day while in a fight or choice noncombat, and "
    "don't log in while in valhalla!";

// One request on its way through the handler: the values derived once and
// the steps every route shares.
class RequestRoad {
 public:
  // Members are initialised in the order they are declared, not in the order written here:
  // loggedAllParams_ reads allParams_, so allParams_ has to stay declared before it.
  // stateReadable_ is a snapshot taken after the context was built; a route that loads the state
  // again does not change it.
  RequestRoad(const RequestServices& services, const Uri& requestUri, const OptFormParams& parameters, Ref ref)
      : services_(services),
        requestUri_(requestUri),
        parameters_(parameters),
        ref_(ref),
        allParams_(allParamsOf(requestUri, parameters)),
        stateReadable_(canReadState(ref)),
        address_(loggedUriText(requestUri)),
        loggedAllParams_(printed(loggedParams(requestUri.path, allParams_))) {}

  Response run() {
    log_debug_msg(ref_, std::string("proxy handler: state{") + (stateReadable_ ? "True" : "False") +
                            "}, allparams [" + loggedAllParams_ + "]");
    return logTimeInterval(ref_, "run handler for: " + address_, [&] { return route(); });
  }

 private:
  Response route() {
    Route selected = selectRoute(requestUri_.path, parameters_.has_value());
    // The default path checks the state itself and prints a different console line, so it leaves
    // before the check below.
    if (selected == Route::Default) return defaultPath();
    if (!stateReadable_ && !routeRunsWithoutState(selected)) {
      consoleLine(kUnreadStateWarning);
      return answerUnreadState(fetchRequestedPage());
    }
    switch (selected) {
      case Route::Login:
        return handleLogin(requestUri_, parameters_, allParams_, ref_, ref_.stateHolder(), services_.login,
                           services_.operations.loadState);
      case Route::Afterlife:
        // Without a handler the request joins the default path, which still checks stateReadable_;
        // that matters because this route skipped the check above.
        return services_.afterlife ? services_.afterlife(routeRequest()) : defaultPath();
      case Route::LoadSettings: return ownPath(services_.loadSettings);
      case Route::Logs: return ownPath(services_.logs);
      case Route::Settings: return ownPath(services_.settings);
      case Route::StoreSettings: return ownPath(services_.storeSettings);
      case Route::AutomationScript: return ownPath(services_.automationScript);
      case Route::Default: break;
    }
    return defaultPath();
  }

  Response ownPath(const RouteHandler& handler) {
    return handler ? handler(routeRequest()) : notAvailableResponse(requestUri_);
  }

  // The values are listed in the order of RouteRequest's fields, so reordering that struct means
  // reordering them here. Both lambdas capture this, which is why the request must not be kept
  // after the road is gone.
  RouteRequest routeRequest() {
    return RouteRequest{requestUri_,
                        parameters_,
                        allParams_,
                        ref_,
                        stateReadable_,
                        [this] { return checkPwdField(); },
                        [this] { return fetchRequestedPage(); },
                        services_.operations.loadState};
  }

  // allParams_ has the query parameters first, so a "pwd" in the address is the one compared even
  // when the form carries another. Without any "pwd" the result is false and getPwd is not called.
  bool checkPwdField() {
    auto pwd = firstValue(allParams_, "pwd");
    return pwd && *pwd == getPwd(ref_);
  }

  std::string withAllParams(const std::string& head) { return head + address_ + " [" + loggedAllParams_ + "]"; }

  Response defaultPath() {
    log_debug_msg(ref_, "page not specifically handled: " + address_);
    if (!stateReadable_) {
      consoleLine("can't currently read state");
      return answerUnreadState(fetchRequestedPage());
    }
    // Storing comes before the page is fetched, because fetching "/logout.php" ends the session
    // the settings are stored through. With an unreadable state this point is not reached and
    // nothing is stored.
    if (requestUri_.path == "/logout.php" && services_.storeSettingsOnServer) {
      std::string stored = services_.storeSettingsOnServer(ref_, ref_.stateHolder());
      consoleLine("stored settings on server (" + std::to_string(stored.size()) + " bytes.)");
    }
    // Only the exact value "no" turns the scripts off; a missing key or any other value runs them.
    auto runScripts = getStateValue(ref_.stateHolder(), kCharacterStateset, kRunAutomationScriptsKey);
    PageTriple page = runScripts && *runScripts == "no"
                          ? logTimeInterval(ref_, "run getpage for: " + address_, [&] { return fetchRequestedPage(); })
                          : interceptAndAutomate();
    log_debug_msg(ref_, "handling: " + loggedUriText(page.finalUri) + "  <- " + withAllParams(""));
    return logTimeInterval(ref_, "run handle request for: " + address_, [&] {
      return makeResponse(ref_, requestUri_, page.finalUri, page.headers, parameters_, std::move(page.text));
    });
  }

  // Runs the two hooks in turn: intercept yields a page and its address, automate then turns that
  // page into the final text. A failed intercept ends the run with an error page at "/error",
  // since there is no page to automate. A failed automate keeps the intercepted page and adds the
  // error box to it.
  PageTriple interceptAndAutomate() {
    std::string requestType = parameters_ ? "POST" : "GET";
    log_debug_msg(ref_, withAllParams("run-intercept: "));
    auto intercepted = logTimeInterval(ref_, "intercepting: " + address_, [&] {
      return runInterceptHook(&printParams, ref_, requestUri_, allParams_, requestType);
    });
    log_debug_msg(ref_, withAllParams("ran-intercept: "));
    if (auto* failure = std::get_if<ScriptFailure>(&intercepted)) {
      std::string box = scriptFailureText("intercept.lua", *failure);
      consoleLine(box);
      return PageTriple{addErrorMessage(box, "{No page loaded.}"), mkUri("/error"), {}};
    }
    // A reference into the variant, not a copy: intercepted has to live until the end of the
    // method, because automate is lent page.text and the failure branch below uses it again.
    InterceptResult& page = std::get<InterceptResult>(intercepted);
    Uri pageUri = page.address();
    log_debug_msg(ref_, withAllParams("run-automate: "));
    auto automated = logTimeInterval(ref_, "automating: " + address_, [&] {
      return runAutomateHook(&printParams, ref_, requestUri_, pageUri, LentPage{page.text}, allParams_);
    });
    log_debug_msg(ref_, withAllParams("ran-automate: "));
    if (auto* failure = std::get_if<ScriptFailure>(&automated)) {
      std::string box = scriptFailureText("automate.lua", *failure);
      consoleLine(box);
      return PageTriple{addErrorMessage(box, page.text), pageUri, {}};
    }
    return PageTriple{std::move(std::get<std::string>(automated)), pageUri, {}};
  }

  PageTriple fetchRequestedPage() {
    ProcessedPage processed = ref_.fetchProcessedPage(ref_, requestUri_, parameters_);
    std::string text = processed.isFailure() ? "<pre>" + processed.page.text + "</pre>" : processed.page.text;
    log_debug_msg(ref_, "return page: " + address_ + " [" + printed(loggedParams(requestUri_.path, parameters_)) +
                            "]");
    return PageTriple{std::move(text), processed.page.finalUri, {{"Content-Type", "text/html; charset=UTF-8"}}};
  }

  // While the state cannot be read no printer hook may run over a fight or a
  // choice: the player gets the game's page with a warning instead.
  Response answerUnreadState(const PageTriple& page) {
    // The final address decides, not the requested one: a request for "/main.php" that ends at
    // "/fight.php" gets the warning. makeHtmlResponse adds the HTML content type itself, so
    // page.headers is not passed on; it would send that header twice.
    const std::string& finalPath = page.finalUri.path;
    if (finalPath == "/fight.php" || finalPath == "/choice.php") {
      return makeHtmlResponse(addErrorMessage("Error: tamblor can't read state!", page.text), page.finalUri, {});
    }
    return makeResponse(ref_, requestUri_, page.finalUri, page.headers, parameters_, page.text);
  }

  // The references point at the caller's objects, which must outlive the road; handleRequestWith
  // ensures this by running a temporary road within one statement.
  const RequestServices& services_;
  const Uri& requestUri_;
  const OptFormParams& parameters_;
  Ref ref_;
  FormParams allParams_;
  bool stateReadable_;
  std::string address_;          // the request address as logged
  std::string loggedAllParams_;  // allParams as logged
};

}  // namespace

// "/login.php" counts as a login only when form parameters are present, even an empty list of
// them; without them it is fetched like an ordinary page.
Route selectRoute(const std::string& path, bool hasFormParameters) {
  if (path == "/afterlife.php") return Route::Afterlife;
  if (path == "/custom-load-settings") return Route::LoadSettings;
  if (path == "/custom-logs") return Route::Logs;
  if (path == "/custom-settings") return Route::Settings;
  if (path == "/custom-store-settings") return Route::StoreSettings;
  if (path == "/tamblor-automation-script") return Route::AutomationScript;
  if (path == "/login.php" && hasFormParameters) return Route::Login;
  return Route::Default;
}

bool routeRunsWithoutState(Route route) { return route == Route::Login || route == Route::Afterlife; }

// Repeated names are kept, not merged: "?a=1" with the form a=2 gives a=1, a=2, so a lookup of the
// first value finds the query's. An address without a query contributes nothing.
FormParams allParamsOf(const Uri& requestUri, const OptFormParams& parameters) {
  FormParams all = uriQueryParams(requestUri).value_or(FormParams{});
  if (parameters) all.insert(all.end(), parameters->begin(), parameters->end());
  return all;
}

RequestServices defaultRequestServices() {
  RequestServices services;
  services.afterlife = &handleAfterlife;
  services.dataUpdateCheck = dataUpdateCheck;
  services.logs = handleLogsPage;
  services.login.compressOldLogs = compressOldLogsReporting;
  addSettingsServices(services);
  return services;
}

Response notAvailableResponse(const Uri& requestUri) {
  // The path is one of the fixed own paths, so it is safe inside the page.
  Response response = makeHtmlResponse(
      "<html><body><p>tamblor: " + requestUri.path + " is not available in this version.</p></body></html>",
      requestUri, {});
  // makeHtmlResponse sets 200, so the code is replaced afterwards.
  response.code = statusCode(404);
  return response;
}

// The log-only context exists because the first lines, and the timing of the context build itself,
// are logged before the full context is there. A failed state load does not stop the request; it
// shows up later as a state that cannot be read.
Response handleRequestWith(const RequestServices& services, const Uri& requestUri, const OptFormParams& parameters,
                           const ConnectionContext& context) {
  RefType logContext = requestLogContext(context);
  std::string address = loggedUriText(requestUri);
  log_debug_msg(logContext,
                "proxy handler: " + address + " [" + printed(loggedParams(requestUri.path, parameters)) + "]");
  if (services.dataUpdateCheck) startBackground(services.dataUpdateCheck);
  RefType ref = logTimeInterval(logContext, "make ref for: " + address, [&] {
    return buildRequestContext(requestUri, parameters, context, services.operations);
  });
  return RequestRoad(services, requestUri, parameters, ref).run();
}

Response handleRequest(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context) {
  // Built on the first request and shared by all later ones, so handlers stored in it must not
  // rely on being fresh for each request.
  static const RequestServices services = defaultRequestServices();
  return handleRequestWith(services, requestUri, parameters, context);
}

}  // namespace tamblor
