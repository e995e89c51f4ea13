/*
 * Builds answers as Response values and puts notices into game pages. Every answer goes through
 * buildResponse, so header order and the empty reason are decided in one place, while its callers
 * pick the status code and the two header lists. The notice functions work on page text alone,
 * before it is handed to a builder: addErrorMessage fixes the colour, addPageMessage finds the
 * place for the box.
 */
#include "server/responses.h"

#include <utility>

#include "foundation/util.h"

namespace tamblor {

namespace {

// Both lists are copied in without looking for repeated names: two extra headers and the two HTML
// ones give four entries. The body is moved, so a caller done with a long page avoids a copy by
// passing it with std::move.
Response buildResponse(int code, std::string body, const ResponseHeaderPairs& first,
                       const ResponseHeaderPairs& second) {
  Response response;
  response.code = statusCode(code);
  response.reason = "";
  response.headers.reserve(first.size() + second.size());
  for (const auto& [name, value] : first) response.headers.push_back(Header{HeaderName(name), value});
  for (const auto& [name, value] : second) response.headers.push_back(Header{HeaderName(name), value});
  response.body = std::move(body);
  return response;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const ResponseHeaderPairs& plainTextHeaders() {
  static const ResponseHeaderPairs headers{{"Content-Type", "text/plain; charset=UTF-8"},
                                           {"Cache-Control", "no-cache"}};
  return headers;
}

std::string messageBox(const std::string& colour, const std::string& message) {
  return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

}  // namespace

const ResponseHeaderPairs& htmlHeaders() {
  static const ResponseHeaderPairs headers{{"Content-Type", "text/html; charset=UTF-8"},
                                           {"Cache-Control", "no-cache"}};
  return headers;
}

Response makeHtmlResponse(std::string body, const Uri&, const ResponseHeaderPairs& extraHeaders) {
  return buildResponse(200, std::move(body), extraHeaders, htmlHeaders());
}

Response makeRedirectResponse(std::string body, const Uri&, const ResponseHeaderPairs& extraHeaders) {
  return buildResponse(302, std::move(body), extraHeaders, htmlHeaders());
}

Response makePlainResponse(std::string body, const Uri&, const ResponseHeaderPairs& extraHeaders) {
  return buildResponse(200, std::move(body), extraHeaders, {});
}

Response loadingDataResponse() {
  return buildResponse(503, "Error: Tamblor is still loading data files. Try again in a minute.", plainTextHeaders(),
                       {});
}

Response handlerErrorResponse(const std::string& errorDisplayText) {
  return buildResponse(500, "Error:\n\n" + errorDisplayText, plainTextHeaders(), {});
}

Response foreignHostResponse() {
  return buildResponse(403,
                       "Error: Tamblor only answers requests addressed to localhost or 127.0.0.1.\n\n"
                       "Open the address that Tamblor opened in your browser (http://localhost:<port>/).",
                       plainTextHeaders(), {});
}

Response gameServerUnreachableResponse(const std::string& reason) {
  return buildResponse(502, "Error: Tamblor could not reach the game server.\n\n" + reason, plainTextHeaders(), {});
}

std::string addPageMessage(const std::string& colour, const std::string& message, const std::string& page) {
  // Each group is as long as it can be while the whole pattern still matches,
  // so the box lands before the last marker that still has a "</body></html>"
  // after it.
  auto matches = matchGroups("^(.+)(" + kPageMessageMarker + ")(.+)(</body></html>)(.*)$", page);
  // Five is the number of groups in the pattern; if the two differ, every page falls through to
  // the box in front. For "A", marker, "B", marker, "C</body></html>", g[0] holds "A", the first
  // marker and "B", so the box lands before the second marker.
  if (matches.size() == 1 && matches.front().size() == 5) {
    const MatchGroups& g = matches.front();
    return g[0] + "<center><table width=95%><tr><td>" + messageBox(colour, message) +
           "</td></tr></table></center>" + "<br>" + g[1] + g[2] + g[3] + g[4];
  }
  return messageBox(colour, message) + page;
}

std::string addErrorMessage(const std::string& message, const std::string& page) {
  return addPageMessage("red", message, page);
}

}  // namespace tamblor
