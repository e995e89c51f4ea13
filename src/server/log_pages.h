#pragma once
// The own path "/custom-logs": the log viewer's pages. It needs no form hash:
// it only reads the player's own logs.
#include <optional>
#include <string>

#include "foundation/http/message.h"
#include "foundation/uri.h"
#include "server/routing.h"

namespace tamblor {

// The log name a "/custom-logs" address asks for: the text after "which=" up
// to the next "." or the end of the query, when the query (with its "?")
// holds exactly one such match; percent escapes are decoded (the index writes
// the names encoded). Absent otherwise: the index is shown.
std::optional<std::string> requestedLogName(const Uri& requestUri);

// The HTML answer with the viewer's page for the requested log name. A
// failure of the viewer (a log that is not there, an unsafe name, a damaged
// log) reaches the worker, which answers 500 with its text.
Response handleLogsPage(const RouteRequest& request);

}  // namespace tamblor
