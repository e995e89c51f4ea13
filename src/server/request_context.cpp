#include "server/request_context.h"

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/channel.h"
#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/idle_work.h"
#include "foundation/logging.h"
#include "foundation/printed_form.h"
#include "foundation/reusable_threads.h"
#include "foundation/secrets.h"
#include "server/page_pipeline.h"
#include "session/game_api.h"
#include "session/state_load_store.h"

namespace tamblor {

// ---------------------------------------------------------------- background threads

namespace {

std::mutex& starterMutex() {
  static std::mutex mutex;
  return mutex;
}

// Read and written only with starterMutex held. An empty starter means that tasks get threads of
// their own.
BackgroundStarter& currentStarter() {
  static BackgroundStarter starter;
  return starter;
}

void runGuarded(const BackgroundTask& task) {
  try {
    task();
  } catch (...) {
    // The task prints what it has to say; nothing may reach std::terminate.
  }
}

// The background threads still running, so that a stop can wait for them.
const std::shared_ptr<ActivityCount>& runningTasks() {
  static const auto* tasks = new std::shared_ptr<ActivityCount>(std::make_shared<ActivityCount>());
  return *tasks;  // never destroyed: detached threads may end after main
}

}  // namespace

bool waitForBackgroundTasks(std::chrono::steady_clock::time_point deadline) {
  return runningTasks()->waitUntilIdle(deadline);
}

BackgroundStarter setBackgroundStarter(BackgroundStarter starter) {
  std::lock_guard<std::mutex> lock(starterMutex());
  BackgroundStarter previous = std::move(currentStarter());
  currentStarter() = std::move(starter);
  return previous;
}

namespace {

void startNow(BackgroundTask task) {
  BackgroundStarter starter;
  {
    std::lock_guard<std::mutex> lock(starterMutex());
    starter = currentStarter();
  }
  BackgroundTask guarded = [task = std::move(task)] { runGuarded(task); };
  if (starter) {
    starter(std::move(guarded));
    return;
  }
  try {
    auto running = std::make_shared<ActivityCount::Scope>(runningTasks());
    ReusableThreads::shared().run([guarded = std::move(guarded), running] { guarded(); });
  } catch (const std::exception& error) {
    // Background work never fails the request that starts it.
    consoleLine("background task not started: " + errorText(error));
  }
}

}  // namespace

void startBackground(BackgroundTask task) {
  // Nothing on the job's way waits for a background task; whatever waits for
  // one runs the job's idle work first (idle_work.h).
  try {
    deferIdleWork([task = std::move(task)]() mutable { startNow(std::move(task)); });
  } catch (const std::exception& error) {
    consoleLine("background task not started: " + errorText(error));
  }
}

// ---------------------------------------------------------------- the status cache

StatusFetch statusFetchForSlot(StatusSlotPtr slot, RefType ref, StatusLoader loader) {
  return [slot = std::move(slot), ref = std::move(ref), loader = std::move(loader)]() -> std::string {
    // The lock is held while the game is asked, so concurrent callers of the
    // same generation wait for this fetch instead of making their own.
    std::unique_lock<std::mutex> lock = lockAfterIdleWork(slot->mutex);
    if (slot->status) return *slot->status;
    std::string status = loader(ref);
    slot->status = status;
    return status;
  };
}

StatusFetch apiStatusAction(Ref ref, const StatusLoader& loader) {
  // The slot is chosen here, not when the action runs. An action taken before
  // beginStatusGeneration still gives the earlier status, one taken after it the new one.
  StatusGeneration current = ref.sessionData().apiStatusCache->get();
  return statusFetchForSlot(current.slot, ref, loader);
}

std::string getApiStatus(Ref ref, const StatusLoader& loader) { return apiStatusAction(ref, loader)(); }

StatusSlotPtr beginStatusGeneration(const SessionDataType& session, UtcTime now) {
  auto slot = std::make_shared<StatusSlot>();
  // Replaces the generation rather than clearing the old slot, so actions already handed out keep
  // their status.
  session.apiStatusCache->set(StatusGeneration{slot, printed(now)});
  return slot;
}

void statusRefresher(const StatusFetch& fetch) {
  try {
    fetch();
  } catch (const ConnectionException& error) {
    consoleLine(std::string("status retrieval connection error: ") + error.what());
  } catch (...) {
    // Any other failure only ends the refresh; the next caller asks again.
  }
}

namespace {

// The label of a raw fetch in the retrieval log: the address, then the
// printed form parameters of the browser request being handled.
std::string retrievalLabel(const Uri& address, const Uri& browserRequestUri, const OptFormParams& browserParameters) {
  std::string label = loggedUriText(address);
  if (browserParameters) label += printed(loggedParams(browserRequestUri.path, *browserParameters));
  return label;
}

}  // namespace

PageResult fetchRawPage(Ref ref, const Uri& address, const OptFormParams& parameters, const Uri& browserRequestUri,
                        const OptFormParams& browserParameters) {
  const SessionDataType& session = ref.sessionData();
  // Put in place before the fetch, so later status calls no longer get the text from before the
  // page. If the fetch throws, the new slot remains and no refresher starts.
  beginStatusGeneration(session, nowUtc());
  PageResult page = logRetrieval(ref, retrievalLabel(address, browserRequestUri, browserParameters),
                                 *session.lastRetrievalTime,
                                 [&] { return ref.fetchDirect(ref, address, parameters); });
  // The refresher is bound here, on the calling thread, to the generation
  // this fetch began: it never fills a later one.
  StatusFetch refresh = ref.apiStatusAction(ref);
  startBackground([refresh = std::move(refresh)] { statusRefresher(refresh); });
  return page;
}

// ---------------------------------------------------------------- building the context

PageRequestOperations defaultPageRequestOperations() {
  PageRequestOperations operations;
  operations.processPage = &processPage;
  operations.fetchDirect = &fetchWithConnection;
  operations.loadApiStatus = &loadApiStatus;
  operations.loadState = &loadState;
  return operations;
}

RefType requestLogContext(const ConnectionContext& context) { return RefType::logOnly(context.logChannel); }

RefType makePageRequestContext(const Uri& requestUri, const OptFormParams& parameters,
                               const ConnectionContext& context, const PageRequestOperations& operations) {
  RefType ref;
  StatusLoader loader = operations.loadApiStatus;
  ref.fetchProcessedPage = operations.processPage;
  // The lambdas take the context as self when called instead of capturing ref. A copy such as the
  // one from makeLoginContext therefore works with its own cookie and status cache.
  ref.fetchRawPage = [requestUri, parameters](Ref self, const Uri& address, const OptFormParams& fetchParameters) {
    return fetchRawPage(self, address, fetchParameters, requestUri, parameters);
  };
  ref.fetchDirect = operations.fetchDirect;
  ref.getApiStatus = [loader](Ref self) { return getApiStatus(self, loader); };
  ref.apiStatusAction = [loader](Ref self) { return apiStatusAction(self, loader); };
  // Waits for the status on the calling thread and drops the text; only the filled slot is wanted.
  ref.prefetchApiStatus = [loader](Ref self) { getApiStatus(self, loader); };
  ref.connectionField = context.connection;
  ref.stateHolderField = std::make_shared<StateHolder>();
  ref.sessionDataField = context.sessionData;
  ref.logChannel = context.logChannel;
  return ref;
}

bool loadRequestState(Ref ref, const Uri& requestUri, const std::function<StateSets(Ref)>& loadState) {
  try {
    ref.getApiStatus(ref);
    StateSets state = logTimeInterval(ref, "loadstate: " + loggedUriText(requestUri), [&] { return loadState(ref); });
    ref.stateHolder().set(std::move(state));
    return true;
  } catch (const std::exception& error) {
    consoleLine("loadstate exception: " + errorText(error));
  } catch (...) {
    consoleLine("loadstate exception: " + errorText(std::current_exception()));
  }
  return false;
}

RefType buildRequestContext(const Uri& requestUri, const OptFormParams& parameters, const ConnectionContext& context,
                            const PageRequestOperations& operations) {
  RefType ref = makePageRequestContext(requestUri, parameters, context, operations);
  loadRequestState(ref, requestUri, operations.loadState);
  return ref;
}

}  // namespace tamblor
