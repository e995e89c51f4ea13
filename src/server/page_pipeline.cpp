/*
 * Carries a page from the game to the browser while keeping the state and the logs in step.
 * processPage fetches, runs the process hook, queues the page-load record for a background task
 * and then stores the state; makeResponse later runs the printer hook and builds the answer. Both
 * change the state through the context's holder, so snapshots and stores have to stay on their
 * side of the hooks. Script failures travel as values and end up as a box in the page, whereas
 * failures of a fetch or a store are thrown to the caller.
 */
#include "server/page_pipeline.h"

#include <utility>
#include <variant>

#include "foundation/console.h"
#include "foundation/idle_work.h"
#include "foundation/logging.h"
#include "foundation/page_load_log.h"
#include "foundation/printed_form.h"
#include "foundation/secrets.h"
#include "foundation/util.h"
#include "scripting/hooks.h"
#include "session/game_pages.h"
#include "session/state_load_store.h"

namespace tamblor {

namespace {

// Addresses and parameters as they may appear in a log line: the values of
// secret fields masked, long values shortened.
std::string logAddress(const Uri& address) { return loggedUriText(address); }
std::string logParameters(const Uri& requestUri, const OptFormParams& parameters) {
  return printed(loggedParams(requestUri.path, parameters));
}
// address + " [" + optional parameters + "]"
std::string addressWithParameters(const Uri& requestUri, const OptFormParams& parameters) {
  return logAddress(requestUri) + " [" + logParameters(requestUri, parameters) + "]";
}

void appendQueryParameters(FormParams& into, const Uri& address) {
  if (auto query = uriQueryParams(address)) into.insert(into.end(), query->begin(), query->end());
}

}  // namespace

PageResult fetchWithConnection(Ref ref, const Uri& address, const OptFormParams& parameters) {
  // The call hands back a callable, and the trailing parentheses run it to get the result. Only
  // the body and the final address are passed on.
  FetchResult result = fetchPageOnConnection(address, parameters, ref.connection())();
  return PageResult{std::move(result.body), std::move(result.finalUri)};
}

// Repeats are kept: when "/a?x=1" is fetched without a redirect, both addresses carry the query
// and the hooks see x=1 twice, followed by the form parameters.
FormParams hookParameters(const Uri& requestUri, const Uri& finalUri, const OptFormParams& parameters) {
  FormParams all;
  appendQueryParameters(all, requestUri);
  appendQueryParameters(all, finalUri);
  if (parameters) all.insert(all.end(), parameters->begin(), parameters->end());
  return all;
}

namespace {
// An absent state counts as 0 bytes; otherwise the printed sizes of all five statesets are added
// up.
std::size_t printedBytesOf(const std::optional<StateSets>& state) {
  if (!state) return 0;
  return state->request.printedBytes() + state->session.printedBytes() + state->character.printedBytes() +
         state->ascension.printedBytes() + state->day.printedBytes();
}
}  // namespace

ByteBudget& pageLoadBacklog() {
  static ByteBudget* const backlog = new ByteBudget(kPageLoadBacklogBytes, kPageLoadBacklogWait);  // shares outlive any scope
  return *backlog;
}

void pageLoadLogger(const PageLoadRecord& record) {
  try {
    // These calls may ask the game, or wait for another thread that is asking, which is why they
    // are made here in the background and not in processPage.
    std::string before = record.statusBefore();
    std::string after = record.statusAfter();
    logPageLoad(record.ref, before, record.loadTime, record.stateBefore, record.requestUri, record.parameters,
                record.finalUri, *record.pageText, after, record.stateAfter, record.backlogShare);
  } catch (const ConnectionException& error) {
    consoleLine(std::string("processpage logging error: ") + error.what());
  } catch (...) {
    // A page load that cannot be logged (no state, no session id) is dropped;
    // the request has gone on already.
  }
}

ProcessedPage processPage(Ref ref, const Uri& requestUri, const OptFormParams& parameters) {
  log_debug_msg(ref, "process page: " + addressWithParameters(requestUri, parameters));
  // Taking the action asks nothing yet; it binds to the current status generation. The raw fetch
  // below begins a new one, so this has to come before it to mean the status before the page.
  StatusFetch statusBefore = ref.apiStatusAction(ref);
  ZonedTime loadTime = nowLocal();
  // The snapshot is taken ahead of the hook, so the record can show what the script changed
  // compared with the one taken after it.
  std::optional<StateSets> stateBefore = ref.stateHolder().get();

  PageResult page = logTimeInterval(ref, "fetchpage: " + logAddress(requestUri), [&] {
    logFileRetrievalLines(ref, logAddress(requestUri), logParameters(requestUri, parameters));
    // While the game answers, the lines logged so far are written.
    deferIdleWork([channel = ref.logChannel] { writeLogLinesIfFree(channel); });
    return ref.fetchRawPage(ref, requestUri, parameters);
  });

  // Taken after the fetch, this is bound to the generation the fetch began. Moved above the fetch,
  // it would give the same status as the first one.
  StatusFetch statusAfter = ref.apiStatusAction(ref);
  // The fetched text is kept once, for the hook, the page-load log and the failure page.
  auto fetched = std::make_shared<const std::string>(std::move(page.text));
  // A failing script comes back as a value, not as an exception, so the page load is still
  // recorded below before the failure is handled.
  HookResult<std::string> processed = logTimeInterval(ref, "processing: " + logAddress(requestUri), [&] {
    return runProcessHook(ref, requestUri, page.finalUri, *fetched,
                          hookParameters(requestUri, page.finalUri, parameters));
  });
  std::optional<StateSets> stateAfter = ref.stateHolder().get();

  // The record (the page and both states, which the log line and the row
  // print) is held until its row is written; a page waits here while the
  // logs catch up.
  std::shared_ptr<const void> backlogShare =
      pageLoadBacklog().take(fetched->size() + printedBytesOf(stateBefore) + printedBytesOf(stateAfter));

  // The values follow the field order of PageLoadRecord. The two statuses and the two states are
  // neighbours of the same type, so swapping them would still compile. The states are moved from
  // here and must not be read afterwards.
  PageLoadRecord record{ref,          requestUri,  parameters, page.finalUri,          fetched,
                        statusBefore, statusAfter, loadTime,   std::move(stateBefore), std::move(stateAfter),
                        std::move(backlogShare)};
  // Started before the hook's result is looked at, so failed pages are logged too. The task owns
  // the record, and with it the backlog share, until it is done.
  startBackground([record = std::move(record)] { pageLoadLogger(record); });

  // Returning here skips the store below, so what the script changed before failing is not written
  // by this function.
  if (auto* failure = std::get_if<ScriptFailure>(&processed)) {
    consoleLine("Error processing page: " + failure->message + "\n" + failure->traceback);
    return ProcessedPage::failure(
        PageResult{addErrorMessage(scriptFailureText("process-page.lua", *failure), *fetched), page.finalUri});
  }
  log_debug_msg(ref, "process-savestate: " + addressWithParameters(requestUri, parameters));
  storeState(ref);
  log_debug_msg(ref, "processed: " + addressWithParameters(requestUri, parameters));
  return ProcessedPage::success(PageResult{std::move(std::get<std::string>(processed)), page.finalUri});
}

Response makeResponse(Ref ref, const Uri& requestUri, const Uri& finalUri, const ResponseHeaderPairs& extraHeaders,
                      const OptFormParams& parameters, std::string pageText) {
  std::string finalQuery = finalUri.query ? "?" + loggedQuery(*finalUri.query) : "";
  log_debug_msg(ref, "handlereq: got uri: " + finalUri.path + " | " + finalQuery + " (from " +
                         logAddress(requestUri) + "), size " + std::to_string(pageText.size()) +
                         ", params: " + logParameters(requestUri, parameters));
  // Asked once and used for both stores. Without a readable state, as before a login, the printer
  // hook still runs and only the stores are left out.
  bool stateReadable = canReadState(ref);
  if (stateReadable) {
    log_debug_msg(ref, "handlereq: saving state");
    // This store comes before the printer hook, so a change made by the caller, such as one from
    // the settings page, is kept even if the script fails.
    storeState(ref);
  } else {
    log_debug_msg(ref, "handlereq: no state yet");
  }
  HookResult<std::string> printedPage = logTimeInterval(ref, "printing: " + logAddress(requestUri), [&] {
    // The text is lent, not moved, because the failure branch below still needs it for the error
    // page.
    return runPrinterHook(ref, requestUri, finalUri, LentPage{pageText},
                          hookParameters(requestUri, finalUri, parameters));
  });
  // Stores again for whatever the printer script changed, also when it ended in a failure.
  if (stateReadable) logTimeInterval(ref, "saving state", [&] { storeState(ref); });
  return logTimeInterval(ref, "making response", [&] {
    if (auto* failure = std::get_if<ScriptFailure>(&printedPage)) {
      return makeHtmlResponse(addErrorMessage(scriptFailureText("printer.lua", *failure), pageText), finalUri,
                              extraHeaders);
    }
    return makeHtmlResponse(std::move(std::get<std::string>(printedPage)), finalUri, extraHeaders);
  });
}

}  // namespace tamblor
