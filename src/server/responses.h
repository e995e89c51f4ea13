#pragma once
// The response builders every answer to the browser goes through, the fixed
// answers of the connection thread, and the page notices that put a coloured
// message box into a game page.
#include <string>
#include <utility>
#include <vector>

#include "foundation/http/message.h"
#include "foundation/uri.h"

namespace tamblor {

// Extra headers of a builder: (name, value) pairs, written in this order,
// before the fixed ones. Names and values are written as given (the message
// layer spells the common header names canonically).
using ResponseHeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The fixed HTML headers, in this order: ("Content-Type", "text/html;
// charset=UTF-8"), ("Cache-Control", "no-cache").
const ResponseHeaderPairs& htmlHeaders();

// 200, empty reason, the extra headers then the fixed HTML headers, the body.
// The page address is accepted and not used. No length header is added (the
// connection is closed after the answer) and nothing is merged: an extra
// "Content-Type" is sent in addition to the fixed one.
Response makeHtmlResponse(std::string body, const Uri& pageUri, const ResponseHeaderPairs& extraHeaders);
// 302, empty reason, the extra headers (the caller gives "Location" and any
// "Set-Cookie") then the fixed HTML headers, the body.
Response makeRedirectResponse(std::string body, const Uri& pageUri, const ResponseHeaderPairs& extraHeaders);
// 200, empty reason, the extra headers only, the body.
Response makePlainResponse(std::string body, const Uri& pageUri, const ResponseHeaderPairs& extraHeaders);

// The connection thread's own answers, with an empty reason and the headers
// "Content-Type" = "text/plain; charset=UTF-8", "Cache-Control" = "no-cache":
// 503 "Error: Tamblor is still loading data files. Try again in a minute."
Response loadingDataResponse();
// 500 "Error:" + two line feeds + the display text of the handler's error.
Response handlerErrorResponse(const std::string& errorDisplayText);
// 403 for a request whose Host is not the loopback (closes DNS rebinding).
Response foreignHostResponse();
// 502 when the game server cannot be reached: "Error: Tamblor could not reach
// the game server." + two line feeds + why (a text the caller has masked).
Response gameServerUnreachableResponse(const std::string& reason);

// The page marker: the message box goes in front of it.
inline const std::string kPageMessageMarker = "<div style='overflow: auto'><center><table";

// Puts a preformatted message box in the colour into the page. The message is
// inserted unchanged (markup in it takes effect). The box goes right before
// the last page marker that has at least one character before it and is
// followed, after at least one further character, by "</body></html>",
// followed by "<br>"; a page without such a place gets a smaller box in front
// of the whole page.
std::string addPageMessage(const std::string& colour, const std::string& message, const std::string& page);
// addPageMessage("red", message, page): every notice of the system is red.
std::string addErrorMessage(const std::string& message, const std::string& page);

}  // namespace tamblor
