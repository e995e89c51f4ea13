/*
 * Takes the log name from the query and has the viewer's page for it sent as HTML.
 */
#include "server/log_pages.h"

#include "data/log_viewer.h"
#include "foundation/util.h"
#include "server/responses.h"

namespace tamblor {

std::optional<std::string> requestedLogName(const Uri& requestUri) {
  std::string query = requestUri.query ? "?" + *requestUri.query : "";
  // An ampersand does not end the capture: "?which=a&b=1.x" gives "a&b=1".
  auto matches = matchGroups("which=([^.]+)", query);
  if (matches.size() != 1) return std::nullopt;
  return logNameFromQueryText(matches.front().front());
}

Response handleLogsPage(const RouteRequest& request) {
  return makeHtmlResponse(renderCustomLogs(requestedLogName(request.requestUri)), request.requestUri, {});
}

}  // namespace tamblor
