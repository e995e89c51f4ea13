#pragma once
// The handlers the server runs until request routing is wired in: the page
// request is fetched over the session's page channel and answered as HTML,
// a chat request over the chat channel and answered as plain text. The
// reference-data check that goes with them returns at once.
#include "server/startup.h"

namespace tamblor {

Response forwardPageRequest(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context);
Response forwardChatRequest(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context);

// The three together, for runproxyserver.
ServerHandlers defaultServerHandlers();

}  // namespace tamblor
