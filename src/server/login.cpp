/*
 * Turns a login post into a registered session with loaded state. handleLogin turns away forms
 * that are not hash-based, forwards the others to the game and branches on the answer: without a
 * cookie the game's page goes through makeResponse, with one completeLogin runs under a handler
 * that turns a failure into a redirect. completeLogin works on a context of its own, registers the
 * session and fills the state holder. Only then come the settings, the automate hook and the log
 * compression, because they depend on that state. The holder passed in has to be the one the
 * context carries, since storeState is given the context alone.
 */
#include "server/login.h"

#include <exception>
#include <memory>
#include <tuple>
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
#include "server/request_context.h"
#include "server/responses.h"
#include "session/game_api.h"
#include "session/game_pages.h"
#include "session/state_access.h"
#include "session/state_load_store.h"

namespace tamblor {

namespace {

// The game's answer headers as they may be printed: cookie values and the
// secret query fields of a Location masked.
HeaderPairs maskedAnswerHeaders(const HeaderPairs& headers) {
  // Order and repeats are kept, so two Set-Cookie headers give two masked entries. Values of other
  // headers go through the query mask whatever their name, not just those of Location.
  HeaderPairs masked;
  for (const auto& [name, value] : headers) {
    if (name == "Set-Cookie") {
      masked.emplace_back(name, maskedCookie(value));
    } else {
      masked.emplace_back(name, maskQuerySecrets(value));
    }
  }
  return masked;
}

// Reads a key the login cannot do without. An absent key throws, which ends completeLogin and
// lands in handleLogin's catch block; an empty value counts as present.
std::string requiredSessionValue(const StateHolder& holder, const std::string& key) {
  auto value = getStateValue(holder, kSessionStateset, key);
  if (!value) throw UserError("login: the session state has no \"" + key + "\"");
  return *value;
}

// The login once the game has handed out a new cookie (the steps that run
// under the login's error handler). Returns the redirect into the game.
Response completeLogin(const Uri& requestUri, const FormParams& allParams, Ref ref, StateHolder& stateHolder,
                       const LoginServices& services, const StateLoader& loadState,
                       const LoginForwardResult& answer, const std::string& newCookie) {
  RefType loginContext = makeLoginContext(ref, newCookie);
  consoleLine("login.php getting state");
  ApiCharInfo info = apiCharInfo(loginContext);
  std::string characterName = info.name();
  std::int64_t ascensions = info.ascension();
  // The game names the character: the typed login name only chose the server.
  loginContext.connectionField->characterName = characterName;
  // Name and ascension are written into the connection that makeLoginContext built from a copy,
  // and they have to be there before the state is loaded through this context.
  loginContext.connectionField->sessionAscension = ascensions;

  std::optional<std::string> sessionId = sessionIdFromCookie(newCookie);
  const Uri& serverUri = loginContext.connection().serverUri;
  consoleLine("Registering new login: " + printed(std::make_tuple(sessionId, serverUri, characterName, ascensions)));
  // Both checks throw before the registration and before the state holder is touched, so a login
  // that stops here leaves the holder's state as it was.
  if (!sessionId) throw UserError("login: the game's cookie holds no session id");
  if (!loginContext.connection().registerSession) throw UserError("login: sessions cannot be registered");
  loginContext.connection().registerSession(*sessionId, serverUri, characterName, ascensions);

  // The order is reset, load, store: the loaded sets replace the holder's content as a whole, and
  // storing them at once means a later failure in the settings or the scripts does not lose them.
  resetSessionStateFile(loginContext);
  stateHolder.set(loadState(loginContext));
  storeState(loginContext);

  // From here on the name and number come from the loaded state, not from the status answer above.
  // The number is still text and is only parsed for the log compression.
  std::string character = requiredSessionValue(stateHolder, kCharacterKey);
  std::string ascensionNumber = requiredSessionValue(stateHolder, kAscensionNumberKey);
  consoleLine("Logging in as " + character + " (ascension " + ascensionNumber + ")");

  if (services.loadSettingsFromServer) {
    std::optional<std::string> settings = services.loadSettingsFromServer(loginContext, stateHolder);
    consoleLine("loaded settings: " + (settings ? *settings : std::string("nothing")));
  }

  // An absent setting counts as yes: only the exact text "no" keeps the scripts from running, so
  // an empty value still runs them.
  auto runScripts = getStateValue(stateHolder, kCharacterStateset, kRunAutomationScriptsKey);
  consoleLine("run automation scripts?: " + printed(runScripts));
  if (!(runScripts && *runScripts == "no")) {
    auto automated = runAutomateHook(&printParams, loginContext, requestUri, answer.finalUri,
                                     "tamblor login redirect", allParams);
    // A failing script is only printed. The state is stored afterwards in either case and the
    // login goes on to its redirect.
    if (auto* failure = std::get_if<ScriptFailure>(&automated)) {
      consoleLine("automate.lua login error: " + failure->message + "\n" + failure->traceback);
    }
    storeState(loginContext);
  }

  // Text that is no number skips the compression without failing the login; "12" starts it with
  // 12. The task gets copies of the function, name and number, because it may run after this call
  // and its references are gone.
  if (auto ascension = maybeRead<std::int64_t>(ascensionNumber); ascension && services.compressOldLogs) {
    auto compress = services.compressOldLogs;
    startBackground([compress, character, number = *ascension] { compress(character, number); });
  }

  consoleLine("login.php redirect");
  // The game's headers, the new cookie among them, are handed on with the redirect, and the
  // Location is added behind them.
  ResponseHeaderPairs headers(answer.headers.begin(), answer.headers.end());
  headers.emplace_back("Location", "game.php");
  return makeRedirectResponse(answer.text, requestUri, headers);
}

}  // namespace

// Without form parameters or without a "password" field the answer is false; "password=" gives
// true and "password=abc" gives false.
bool isHashBasedLogin(const OptFormParams& parameters) {
  if (!parameters) return false;
  auto password = firstValue(*parameters, "password");
  return password && password->empty();
}

RefType makeLoginContext(Ref ref, const std::string& newCookie) {
  // The context is a copy whose connection and session data are replaced below, not edited in
  // place, so the request's own context keeps its old cookie and cache.
  RefType loginContext = ref;
  ConnectionType connection = ref.connection();
  connection.cookie = newCookie;
  loginContext.connectionField = std::move(connection);
  // A status cached for the old cookie would name the old session's
  // character: the login asks the game afresh.
  auto session = std::make_shared<SessionDataType>(ref.sessionData());
  // A new cell is made instead of setting the old one: the copied session data still points to the
  // cell that other requests of the session read, and they must keep their generation.
  session->apiStatusCache =
      std::make_shared<Cell<StatusGeneration>>(StatusGeneration{std::make_shared<StatusSlot>(), "start"});
  loginContext.sessionDataField = std::move(session);
  return loginContext;
}

Response handleLogin(const Uri& requestUri, const OptFormParams& parameters, const FormParams& allParams, Ref ref,
                     StateHolder& stateHolder, const LoginServices& services, const StateLoader& loadState) {
  // This check also guards the dereference of the parameters below: past it they are known to be
  // present.
  if (!isHashBasedLogin(parameters)) return makeHtmlResponse(kInsecureLoginText, mkUri("/login-denied"), {});

  consoleLine("Logging in...");
  LoginForwardResult answer = postLoginForward(requestUri, *parameters, ref.connection());
  consoleLine("Login fetch " + printed(requestUri.path) + ", gave " + printed(answer.finalUri.path));
  log_debug_msg(ref, "tamblor:login.php (handling request, logging in)");

  std::optional<std::string> newCookie = firstValue(answer.headers, "Set-Cookie");
  consoleLine("new_cookie: " + printed(maskedCookie(newCookie)));
  // No cookie means no new session, so the game's answer is shown as a page, with the original
  // context and the address the game ended at.
  if (!newCookie) {
    consoleLine("Error: No cookie from logging in!");
    consoleLine("  headers: " + printed(maskedAnswerHeaders(answer.headers)));
    consoleLine("  url: " + maskedUriText(answer.finalUri));
    ResponseHeaderPairs headers(answer.headers.begin(), answer.headers.end());
    return makeResponse(ref, requestUri, answer.finalUri, headers, parameters, std::move(answer.text));
  }

  // completeLogin only borrows the answer, so its text and headers are still whole for the
  // redirect in the catch block.
  try {
    return completeLogin(requestUri, allParams, ref, stateHolder, services, loadState, answer, *newCookie);
  } catch (...) {
    consoleLine(
        "Error: Failed to read state. This can happen if you try to log in for the first time in a day while in "
        "combat, in a choice adventure or in valhalla.");
    consoleLine("Login error: " + errorText(std::current_exception()));
    // No Location is added here, unlike after a successful login; the headers are the game's own.
    // Steps completed before the failure, such as the session registration, are not undone.
    ResponseHeaderPairs headers(answer.headers.begin(), answer.headers.end());
    return makeRedirectResponse(answer.text, requestUri, headers);
  }
}

}  // namespace tamblor
