#pragma once
// Game page access for the system's own purposes. Every page goes through one
// of the request context's fetch operations, so it travels over the browser
// session's own upstream connection with its cookie. The "raw" and "api"
// fetches check where the answer ended (only the paths are compared, exactly):
// an answer that ends on "/login.php" or "/maint.php" raises
// NotLoggedInException, any other detour UrlMismatchException.
//
// Paths are texts that mkUri reads as a URI reference (a server-relative path
// with an optional query); any other text fails with the error of mkUri.
// Console lines never show the form hash: query values "pwd" and "password"
// are masked in them.
#include <string>

#include "foundation/http/fetch.h"
#include "foundation/records.h"
#include "foundation/uri.h"

namespace tamblor {

// GET through fetchRawPage, with the final-address check.
std::string getPageRaw(Ref ref, const std::string& path);
// GET through fetchDirect (the JSON API), with the same check.
std::string getPageApi(Ref ref, const std::string& path);
// POST through postPageText; a final path other than the requested one prints
// "got uri: <path> when posting <path>" and raises UrlMismatchException (no
// login test here).
std::string postPageRaw(Ref ref, const std::string& path, const FormParams& params);

// GET through fetchProcessedPage, no address check. A failure-page text comes
// back wrapped in "<pre>" and "</pre>"; a success text byte for byte.
PageResult requestPageText(Ref ref, const std::string& path);
// The same as a POST of the parameters.
PageResult postPageText(Ref ref, const std::string& path, const FormParams& params);
// The same for an address already parsed (whose components are used as
// they are, never read again from text).
PageResult requestPageText(Ref ref, const Uri& address);
PageResult postPageText(Ref ref, const Uri& address, const FormParams& params);

// What postLoginForward returns: the game's answer with only its "Location"
// and "Set-Cookie" headers (exact names), in their order.
struct LoginForwardResult {
  std::string text;
  Uri finalUri;
  HeaderPairs headers;
};

// Prints "posting login!" and posts the login form on a fresh connection
// without a cookie (userAgent and serverUri of the connection, redirects
// followed with the cookies the answers set).
LoginForwardResult postLoginForward(const Uri& reference, const FormParams& params, const ConnectionType& connection);

// The connection fetch of the page pipeline: fetchPagePipe with its arguments
// unchanged.
FetchWait fetchPageOnConnection(const Uri& reference, const OptFormParams& params, const ConnectionType& connection);

// True when the two addresses have the same path component (exact text).
bool samePath(const Uri& a, const Uri& b);

}  // namespace tamblor
