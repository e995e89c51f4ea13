#pragma once
// The page pipeline every game page the player sees goes through:
// fetchWithConnection, the plain fetch over the request's game-server
// connection; processPage, the full fetch of page requests (fetch, process
// hook, state store, page-load log in the background); and makeResponse, which
// runs the printer hook around two state stores and builds the HTML answer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "foundation/channel.h"
#include "foundation/http/message.h"
#include "foundation/records.h"
#include "foundation/state_sets.h"
#include "foundation/time.h"
#include "foundation/uri.h"
#include "server/request_context.h"
#include "server/responses.h"

namespace tamblor {

// The context's connection fetch (cookie, user agent, server, upstream): a GET
// without parameters, a form POST with them. Writes no log line.
PageResult fetchWithConnection(Ref ref, const Uri& address, const OptFormParams& parameters);

// The parameters the page hooks see: the query parameters of the request
// address, then those of the final address, then the form parameters.
FormParams hookParameters(const Uri& requestUri, const Uri& finalUri, const OptFormParams& parameters);

// Fetches the page (fetchRawPage of the context), runs "scripts/process-page.lua"
// over it and stores the state. A failing hook gives the failure page (the
// fetched page with the red box "process-page.lua error: " + message + "\n" +
// traceback, also printed as "Error processing page: ...") and stores nothing;
// success gives the hook's text. Either way the page load is logged in the
// background. Failures of the fetch or of the store are thrown.
ProcessedPage processPage(Ref ref, const Uri& requestUri, const OptFormParams& parameters);

// Everything the page-load logger needs, copied.
struct PageLoadRecord {
  RefType ref;
  Uri requestUri;
  OptFormParams parameters;
  Uri finalUri;
  std::shared_ptr<const std::string> pageText;  // as fetched, before the process hook (shared, not copied)
  StatusFetch statusBefore;
  StatusFetch statusAfter;
  ZonedTime loadTime;
  std::optional<StateSets> stateBefore;
  std::optional<StateSets> stateAfter;
  std::shared_ptr<const void> backlogShare;  // the page's share of the page-load backlog
};

// The page-load records waiting to be written into the page-load logs,
// counted by the printed size of their page and states: a page whose record
// does not fit waits (at most kPageLoadBacklogWait) after its process hook,
// so that pages that come faster than the logs are written cannot pile up in
// memory.
inline constexpr std::size_t kPageLoadBacklogBytes = std::size_t{64} << 20;
inline constexpr std::chrono::seconds kPageLoadBacklogWait{30};
ByteBudget& pageLoadBacklog();

// Runs the two status fetches and logs the page load; a ConnectionException
// prints "processpage logging error: " + its text. Never throws.
void pageLoadLogger(const PageLoadRecord& record);

// The browser's answer for a page: stores the state (when readable), runs
// "scripts/printer.lua", stores again, and answers 200 with the extra headers
// and the fixed HTML headers. A failing printer hook answers the given page
// text with the red box "printer.lua error: " + message + "\n" + traceback.
// The page text is the response's: a printer that returns it unchanged hands
// it on without a copy.
Response makeResponse(Ref ref, const Uri& requestUri, const Uri& finalUri, const ResponseHeaderPairs& extraHeaders,
                      const OptFormParams& parameters, std::string pageText);

}  // namespace tamblor
