#pragma once
// The afterlife page, "/afterlife.php": the game's place between two
// ascensions of a character. When a request to it ends on the game's main
// page the character has begun a new ascension, whose ascension and day
// statesets are other ones: the state is loaded again and the player's
// automate script reacts, first to the event (the page text "tamblor
// afterlife ascension") and then to the page. The route runs whether or not
// the state could be read at the start of the request.
#include "foundation/http/message.h"
#include "server/routing.h"

namespace tamblor {

// Handles one afterlife request, in this order:
//  1. fetches the page through the page pipeline;
//  2. empties the session's state file (every afterlife request; without a
//     session id the request fails); the held session stateset stays;
//  3. unless the page ended on "/main.php", answers it like any page;
//  4. asks the game for its status (the generation the fetch began, so the
//     status after the ascension) and loads the state again ("loadstate: "
//     interval); a failure prints "loadstate exception: " + its text;
//  5. with the new state: prints "run automation scripts?: " + the printed
//     optional value; unless it is "no", runs the automate hook over the
//     event text and then over the page (the page's text on success; a
//     failure prints "automate.lua afterlife error: " + message + "\n" +
//     traceback) and stores the state;
//  6. answers the page through makeResponse.
// When the reload fails, the held state belongs to the ascension that has
// ended: no automate hook runs and the page is answered over a context
// without state, so nothing of this request is written into the old
// ascension's files (nor the old session stateset over the emptied session
// file). The request's own holder is left as it was.
Response handleAfterlife(const RouteRequest& request);

}  // namespace tamblor
