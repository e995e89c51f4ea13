#pragma once
// The handlers the server runs by default: the page request fetched over the
// session's page channel and answered as HTML (the main program replaces it
// with the full request handler), and the chat handler for the chat paths;
// with them goes the reference-data check (dataUpdateCheck).
#include "server/startup.h"

namespace tamblor {

Response forwardPageRequest(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context);

// The three together, for runproxyserver.
ServerHandlers defaultServerHandlers();

}  // namespace tamblor
