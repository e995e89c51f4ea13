#pragma once
// What a request handler is given and what it gives back. The server has two
// handlers: the request handler for page requests (run by the request worker)
// and the chat handler for the chat paths (run by the chat worker). Both take
// exactly three values: the request address, the optional form parameters and
// the ConnectionContext; they answer with the response to write to the
// browser, or raise any error (which the browser sees as a 500 answer).
#include <functional>

#include "foundation/http/message.h"
#include "foundation/records.h"
#include "foundation/uri.h"

namespace tamblor {

// What the connection thread hands to the handler with each request, in this
// order: the request's upstream side, the session's data and the log queue.
// Handlers copy them into their request contexts (RefType fields connection,
// sessionData, logChannel).
struct ConnectionContext {
  ConnectionType connection;
  SessionDataPtr sessionData;
  LogChannelPtr logChannel;
};

// (request address, form parameters, context) -> response.
using RequestHandler =
    std::function<Response(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context)>;

}  // namespace tamblor
