#pragma once
// The request context of a page request and the per-session cache of the
// game's status.
//
// Status cache: the session data's apiStatusCache holds the current
// generation, a locked slot that holds the status once fetched. Every raw page
// fetch begins a new generation (the page may change the status), so the
// status is fetched at most once per generation however many callers ask for
// it, and a status fetch taken before a raw fetch still yields the status from
// before the page.
//
// Background work (the status refresher, the page-load logger, the data check,
// log archiving) is started through startBackground, one thread per task; the
// task's failures never leave its thread.
#include <chrono>
#include <functional>
#include <string>

#include "foundation/records.h"
#include "foundation/state_sets.h"
#include "foundation/time.h"
#include "foundation/uri.h"
#include "server/handler.h"

namespace tamblor {

// ---- background threads

using BackgroundTask = std::function<void()>;
// How background tasks are started. The default runs each on a thread of
// its own beside the caller (a reused one when one is free,
// ReusableThreads). Tests install one that they can wait for. Returns the
// previous starter; nullptr restores the default.
using BackgroundStarter = std::function<void(BackgroundTask)>;
BackgroundStarter setBackgroundStarter(BackgroundStarter starter);
// Starts the task; never waits for it. Whatever escapes the task is caught at
// the thread's boundary and dropped (tasks print their own failures). A
// thread that cannot be started prints "background task not started: " +
// the error and the task is dropped: the caller goes on either way.
// On a thread with an idle-work scope (a worker's job, idle_work.h) the task
// is started as idle work: at the job's next wait, or once its answer is
// handed over; without a scope, at once.
void startBackground(BackgroundTask task);
// Waits until every task started on a thread of its own has ended, at most
// until the deadline; true when they have (the stop waits so, for instance,
// for page-load log entries still being made).
bool waitForBackgroundTasks(std::chrono::steady_clock::time_point deadline);

// ---- the status cache

// The status fetch of one generation, not yet run: locks the slot; yields the
// status when the slot holds one, else loads it, stores it and yields it. A
// failed load leaves the slot empty and reaches the caller.
using StatusFetch = std::function<std::string()>;
using StatusLoader = std::function<std::string(Ref)>;
StatusFetch statusFetchForSlot(StatusSlotPtr slot, RefType ref, StatusLoader loader);

// The fetch of the generation current at the moment of the call (the context
// is copied into it, so it may run later on another thread).
StatusFetch apiStatusAction(Ref ref, const StatusLoader& loader);
// apiStatusAction, run at once.
std::string getApiStatus(Ref ref, const StatusLoader& loader);

// Starts a new generation in the session's cache: an empty slot labelled with
// the printed time. Returns the new slot.
StatusSlotPtr beginStatusGeneration(const SessionDataType& session, UtcTime now);

// The background status fetch after a raw fetch: runs the fetch it is given
// (that of the generation the raw fetch began); a ConnectionException prints
// "status retrieval connection error: " + its text, any other failure ends it
// silently.
void statusRefresher(const StatusFetch& fetch);

// The raw page fetch of page requests: begins a new status generation,
// fetches the page through the context's fetchDirect inside logRetrieval
// (label: the address followed by the printed form parameters of the browser
// request being handled, secrets masked), then starts the status refresher for
// the new generation.
PageResult fetchRawPage(Ref ref, const Uri& address, const OptFormParams& parameters, const Uri& browserRequestUri,
                        const OptFormParams& browserParameters);

// ---- building the context

// The operations a page request's context is built from (the defaults are
// the system's own; tests replace them).
struct PageRequestOperations {
  RefType::FetchProcessed processPage;  // default: the page pipeline's processPage
  RefType::Fetch fetchDirect;           // default: fetchWithConnection
  StatusLoader loadApiStatus;           // default: the JSON API's loadApiStatus
  std::function<StateSets(Ref)> loadState;  // default: loadState
};
PageRequestOperations defaultPageRequestOperations();

// A context whose only usable field is the log queue, for the first log
// lines of a request.
RefType requestLogContext(const ConnectionContext& context);

// The context of a page request with an empty state holder: the pipeline in
// fetchProcessedPage, the raw fetch bound to this browser request, the direct
// fetch, the three status operations over the session's cache, and the
// connection, session data and log queue of the ConnectionContext.
RefType makePageRequestContext(const Uri& requestUri, const OptFormParams& parameters,
                               const ConnectionContext& context,
                               const PageRequestOperations& operations = defaultPageRequestOperations());

// Fetches the game status (current generation), then loads the state inside
// the timed interval "loadstate: " + address, and puts it into the context's
// holder. Any failure prints "loadstate exception: " + its text and leaves
// the holder as it was; nothing is thrown. True when the state was loaded.
bool loadRequestState(Ref ref, const Uri& requestUri, const std::function<StateSets(Ref)>& loadState);

// makePageRequestContext, then loadRequestState.
RefType buildRequestContext(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context,
                            const PageRequestOperations& operations = defaultPageRequestOperations());

}  // namespace tamblor
