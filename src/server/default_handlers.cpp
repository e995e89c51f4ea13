/*
 * Passes page and chat requests to the game over the connection in the context and answers with
 * the body and final address as fetched, without extra headers.
 */
#include "server/default_handlers.h"

#include "foundation/http/fetch.h"
#include "server/responses.h"

namespace tamblor {

Response forwardPageRequest(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context) {
  // The trailing call runs the pipe at once and waits for the page.
  FetchResult page = fetchPagePipe(requestUri, parameters, context.connection)();
  return makeHtmlResponse(page.body, page.finalUri, {});
}

Response forwardChatRequest(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context) {
  // The connection thread has put the session's chat channel into the context.
  FetchResult page = fetchPagePipe(requestUri, parameters, context.connection)();
  return makePlainResponse(page.body, page.finalUri, {});
}

ServerHandlers defaultServerHandlers() { return ServerHandlers{forwardPageRequest, forwardChatRequest, [] {}}; }

}  // namespace tamblor
