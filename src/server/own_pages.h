#pragma once
// The system's own pages: the settings page rendered by the player's printer
// script, loading and storing the settings kept on the game server, and the
// entry that runs the player's intercept script on demand. The request
// handler routes to them (RequestServices) only while the character's state
// is readable.
//
// The frame every own page shares is here too: the plain answer page and the
// form-hash check that guards the pages changing or sending the player's
// state.
#include <string>

#include "foundation/http/message.h"
#include "server/routing.h"

namespace tamblor {

inline const std::string kInvalidPwdText = "Invalid pwd field";

// ---- the frame of the own pages

// A 200 page of the text (makeHtmlResponse at the request address, no extra
// headers).
Response ownPageResponse(const RouteRequest& request, const std::string& text);

// The page behind the form-hash check: unless the request's first "pwd"
// parameter equals the game's form hash, the answer is "Invalid pwd field"
// and the page does not run. A failure to learn the form hash fails the
// request.
RouteHandler requiringPwd(RouteHandler page);

// ---- the pages (each without the form-hash check: see the services below)

// "/custom-load-settings": loads the stored settings into the state;
// "Settings loaded: <what was taken over>." or
// "Error: No tamblor settings stored on server.".
Response loadSettingsPage(const RouteRequest& request);

// "/custom-store-settings": stores the settings; "Stored <length> bytes.".
Response storeSettingsPage(const RouteRequest& request);

// "/custom-settings": with "action" = "set state" and all of "stateset",
// "name" and "value", sets the key (an empty value removes it) in any of the
// five statesets, failing for any other stateset name; any other "action"
// fails the request. Then the printer script's page of "Empty page." at this
// address (makeResponse, which stores the change).
Response settingsPage(const RouteRequest& request);

// "/tamblor-automation-script": unless the character setting "run automation
// scripts" is "no" (then a page saying automation is disabled, and nothing
// runs), runs the intercept script for the request and answers its page
// through makeResponse. An intercept failure is shown in the page.
Response automationScriptPage(const RouteRequest& request);

// Fills the request handler's services with the four pages behind the
// form-hash check, the store of the settings before "/logout.php" and their
// load after a login.
void addSettingsServices(RequestServices& services);

}  // namespace tamblor
