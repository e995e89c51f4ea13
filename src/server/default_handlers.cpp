#include "server/default_handlers.h"

#include "data/data_update_check.h"
#include "foundation/http/fetch.h"
#include "server/chat_handler.h"
#include "server/responses.h"

namespace tamblor {

Response forwardPageRequest(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context) {
  // The trailing call runs the pipe at once and waits for the page.
  FetchResult page = fetchPagePipe(requestUri, parameters, context.connection)();
  return makeHtmlResponse(page.body, page.finalUri, {});
}

ServerHandlers defaultServerHandlers() { return ServerHandlers{forwardPageRequest, handleChat, dataUpdateCheck}; }

}  // namespace tamblor
