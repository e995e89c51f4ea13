#include "session/game_pages.h"

#include <optional>

#include "foundation/console.h"
#include "foundation/secrets.h"

namespace tamblor {
namespace {

const std::string kLoginPath = "/login.php";
const std::string kMaintenancePath = "/maint.php";

// The final-address check of the raw and API fetches. Texts shown on the
// console or carried in the error's display text have their form hash masked
// (a lookup address carries "pwd" in its query).
void checkRawFinalAddress(const Uri& requested, const std::string& path, const Uri& final) {
  if (samePath(final, requested)) return;
  if (final.path == kLoginPath || final.path == kMaintenancePath) throw NotLoggedInException();
  consoleLine("got uri: " + maskedUriText(final) + " when raw-getting " + maskQuerySecrets(path));
  throw UrlMismatchException(maskQuerySecrets(path), maskedUri(final));
}

// The text of a raw or API fetch of the path, which must end at that path.
std::string checkedPageText(Ref ref, const RefType::Fetch& fetch, const std::string& path) {
  Uri requested = mkUri(path);
  PageResult result = fetch(ref, requested, std::nullopt);
  checkRawFinalAddress(requested, path, result.finalUri);
  return std::move(result.text);
}

PageResult processedText(ProcessedPage result) {
  if (result.isFailure()) return {"<pre>" + result.page.text + "</pre>", result.page.finalUri};
  return std::move(result.page);
}

}  // namespace

bool samePath(const Uri& a, const Uri& b) { return a.path == b.path; }

std::string getPageRaw(Ref ref, const std::string& path) { return checkedPageText(ref, ref.fetchRawPage, path); }

std::string getPageApi(Ref ref, const std::string& path) { return checkedPageText(ref, ref.fetchDirect, path); }

PageResult requestPageText(Ref ref, const std::string& path) { return requestPageText(ref, mkUri(path)); }

PageResult postPageText(Ref ref, const std::string& path, const FormParams& params) {
  return postPageText(ref, mkUri(path), params);
}

PageResult requestPageText(Ref ref, const Uri& address) {
  return processedText(ref.fetchProcessedPage(ref, address, std::nullopt));
}

PageResult postPageText(Ref ref, const Uri& address, const FormParams& params) {
  return processedText(ref.fetchProcessedPage(ref, address, params));
}

std::string postPageRaw(Ref ref, const std::string& path, const FormParams& params) {
  PageResult result = postPageText(ref, path, params);
  Uri requested = mkUri(path);
  if (samePath(result.finalUri, requested)) return std::move(result.text);
  consoleLine("got uri: " + result.finalUri.path + " when posting " + requested.path);
  throw UrlMismatchException(maskQuerySecrets(path), maskedUri(result.finalUri));
}

LoginForwardResult postLoginForward(const Uri& reference, const FormParams& params, const ConnectionType& connection) {
  consoleLine("posting login!");
  // A fresh connection with no cookie: the game starts a new session.
  FetchConnection fresh;
  fresh.userAgent = connection.userAgent;
  fresh.serverUri = connection.serverUri;
  FetchResult answer = fetchPageSingle(reference, params, fresh);
  LoginForwardResult result{std::move(answer.body), std::move(answer.finalUri), {}};
  for (auto& header : answer.headers) {
    if (header.first == "Location" || header.first == "Set-Cookie") result.headers.push_back(std::move(header));
  }
  return result;
}

FetchWait fetchPageOnConnection(const Uri& reference, const OptFormParams& params, const ConnectionType& connection) {
  return fetchPagePipe(reference, params, connection);
}

}  // namespace tamblor
