#pragma once
// The request handler of page requests: builds the request context with the
// game status and the character's state, chooses the route by the exact path
// and produces the response. Ordinary game pages go through the intercept and
// automate hooks (unless the character switched them off) or straight through
// the page pipeline; either way makeResponse builds the answer. While the
// state cannot be read no script runs and fight and choice pages are
// protected.
//
// The system's own paths are served by handlers that their own units
// provide (RequestServices). Until one is provided, an own "/custom-..." or
// "/tamblor-..." path answers a page saying it is not available in this
// version, and "/afterlife.php" goes the default path like any game page.
#include <functional>
#include <optional>
#include <string>

#include "foundation/http/message.h"
#include "foundation/records.h"
#include "foundation/uri.h"
#include "server/handler.h"
#include "server/login.h"
#include "server/page_pipeline.h"
#include "server/request_context.h"
#include "server/responses.h"

namespace tamblor {

// ---- route selection

enum class Route {
  Afterlife,         // "/afterlife.php"
  LoadSettings,      // "/custom-load-settings"
  Logs,              // "/custom-logs"
  Settings,          // "/custom-settings"
  StoreSettings,     // "/custom-store-settings"
  AutomationScript,  // "/tamblor-automation-script"
  Login,             // "/login.php" with form parameters
  Default,           // every other request
};

// The route of a path (compared exactly, case-sensitively).
Route selectRoute(const std::string& path, bool hasFormParameters);
// True for the selected routes that run while the state cannot be read
// ("/login.php" and "/afterlife.php"); the others are then fetched from the
// game server instead.
bool routeRunsWithoutState(Route route);

// The query parameters of the request address followed by the form parameters.
FormParams allParamsOf(const Uri& requestUri, const OptFormParams& parameters);

// ---- what a route is given

// (page text, final address, extra headers) for makeResponse.
struct PageTriple {
  std::string text;
  Uri finalUri;
  ResponseHeaderPairs headers;
};

// Valid only while the route's handler runs: the operations act on the
// request being handled.
struct RouteRequest {
  Uri requestUri;
  OptFormParams parameters;
  FormParams allParams;
  Ref ref;
  bool stateReadable;
  // True when the first "pwd" of allParams equals the game's form hash.
  std::function<bool()> checkPwdField;
  // The requested page through the page pipeline (a failure page wrapped in
  // "<pre>"), with the HTML content type as extra header.
  std::function<PageTriple()> fetchRequestedPage;
  // The state load the request context was built with, for routes that load
  // the state again.
  std::function<StateSets(Ref)> loadState;
};
using RouteHandler = std::function<Response(const RouteRequest&)>;

// The units the handler reaches that live elsewhere. An empty entry means the
// unit is not part of this build: see the top for the own paths; an empty
// step is left out.
struct RequestServices {
  // The reference-data check, started on a thread of its own on every request.
  std::function<void()> dataUpdateCheck;
  RouteHandler afterlife;
  RouteHandler loadSettings;
  RouteHandler logs;
  RouteHandler settings;
  RouteHandler storeSettings;
  RouteHandler automationScript;
  // Stores the character's settings on the game server before "/logout.php";
  // yields the settings text stored.
  std::function<std::string(Ref, StateHolder&)> storeSettingsOnServer;
  LoginServices login;
  // How the context is built (tests replace the fetches and the state load).
  PageRequestOperations operations = defaultPageRequestOperations();
};

// The services of this build.
RequestServices defaultRequestServices();

// The answer of an own path whose handler is not part of this build: 404
// with a page saying so.
Response notAvailableResponse(const Uri& requestUri);

// ---- the handler

// Handles one page request with the services.
Response handleRequestWith(const RequestServices& services, const Uri& requestUri, const OptFormParams& parameters,
                           const ConnectionContext& context);

// The request handler the server runs: handleRequestWith(defaultRequestServices()).
Response handleRequest(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context);

}  // namespace tamblor
