#include "server/workers.h"

#include <thread>

#include "foundation/console.h"
#include "foundation/data_dirs.h"
#include "foundation/errors.h"
#include "foundation/idle_work.h"
#include "foundation/logging.h"
#include "foundation/page_load_log.h"
#include "foundation/secrets.h"
#include "foundation/sql.h"
#include "session/state_files.h"

namespace tamblor {

namespace {

// Runs the handler and fills the slot with its response or its error, once
// the log lines the job queued are written and the state files it changed
// replaced: an answer the browser has seen is never missing from the logs or
// the state, whatever becomes of the process after it. The state files are
// written beside the job (state_files.h) while it goes on.
// A response goes to the job's early writer first, if it has one.
//
// Housekeeping the job puts off (idle_work.h), the wakes of the log and
// database writers and the starts of background tasks among it, runs while
// the job waits (for the game server, most of all) and, for the rest, once
// the answer is handed over: nothing on the answer's way waits for it.
void answerJob(RequestJob& job, const std::function<Response()>& run) {
  IdleWorkScope idleWork;
  try {
    StateFileWritesBeside stateWrites;
    Response response = run();
    waitForLogWrites(job.context.logChannel, kLogWriteWaitLimit);
    stateWrites.finish();
    if (job.writeEarly) job.writeEarly(response);
    job.replySlot.set(std::move(response));
  } catch (...) {
    waitForLogWrites(job.context.logChannel, kLogWriteWaitLimit);
    job.replySlot.fail(std::current_exception());
  }
}

}  // namespace

void runRequestJob(RequestJob& job, const RequestHandler& handler, Ref serverLogContext) {
  answerJob(job, [&] {
    // The logs never show the per-session form hash or a password, nor a
    // parameter value of more than a line's share.
    const std::string address = loggedUriText(job.requestUri);
    logFileRetrieval(serverLogContext, "proxy:" + address, loggedParams(job.requestUri.path, job.parameters));
    logTimeUrl(serverLogContext, "request", loggedUri(job.requestUri));
    return logTimeInterval(serverLogContext, "creating response for: " + address,
                           [&] { return handler(job.requestUri, job.parameters, job.context); });
  });
}

void runChatJob(RequestJob& job, const RequestHandler& handler) {
  answerJob(job, [&] { return handler(job.requestUri, job.parameters, job.context); });
}

// ---- stopping

bool WorkerGate::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  ++running_;
  return true;
}

void WorkerGate::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

void WorkerGate::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

bool WorkerGate::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return running_ == 0 || abandoned_; });
  return running_ == 0;
}

void WorkerGate::abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_ = true;
  }
  changed_.notify_all();
}

namespace {

// Takes jobs for ever; each runs when the gate admits it, else it is
// answered with the stopping error.
[[noreturn]] void workerLoop(const RequestChannelPtr& channel, const WorkerGatePtr& gate, const std::string& name,
                             const std::function<void(RequestJob&)>& run) {
  for (;;) {
    try {
      RequestJob job = channel->take(kNextJobLinger);
      if (gate && !gate->enter()) {
        job.replySlot.fail(std::make_exception_ptr(UserError(kStoppingMessage)));
        continue;
      }
      // The job counts as running until it has ended, however it ends.
      std::unique_ptr<WorkerGate, void (*)(WorkerGate*)> admitted(gate.get(), [](WorkerGate* g) {
        if (g) g->leave();
      });
      run(job);
    } catch (const std::exception& error) {
      // Only taking a job can fail here (the job's own failures go to its slot).
      consoleLine(name + " error: " + errorText(error));
    } catch (...) {
      consoleLine(name + " error: unknown error");
    }
  }
}

}  // namespace

void requestWorker(RequestChannelPtr channel, RequestHandler handler, RefType serverLogContext, WorkerGatePtr gate) {
  workerLoop(channel, gate, "requestWorker",
             [&](RequestJob& job) { runRequestJob(job, handler, serverLogContext); });
}

void chatWorker(RequestChannelPtr channel, RequestHandler handler, WorkerGatePtr gate) {
  workerLoop(channel, gate, "chatWorker", [&](RequestJob& job) { runChatJob(job, handler); });
}

// ---- database queues

void runDatabaseAction(const DatabaseAction& action, sqlite3* db) {
  // Nothing may escape, or the writer thread would end the process. A failed action is dropped
  // without a retry, and the actions queued after it still run.
  try {
    action(db);
  } catch (const SqliteError&) {
    // The statement runner has already printed "db exception: " and the query.
  } catch (const std::exception& error) {
    consoleLine("db action error: " + errorText(error));
  } catch (...) {
    consoleLine("db action error: unknown error");
  }
}

void databaseWriter(DatabaseQueuePtr queue, sqlite3* db) {
  for (;;) {
    DatabaseAction action;
    try {
      action = queue->take();
    } catch (...) {
      continue;  // taking only fails when memory runs out; try again
    }
    runDatabaseAction(action, db);
  }
}

DatabaseQueues::DatabaseQueues(Opener opener) : opener_(std::move(opener)) {
  if (!opener_) opener_ = [](const std::string& kind, const std::string& fileName) {
    return openDatabaseFor(kind, fileName);
  };
}

DatabaseAction CatchUpGate::admit(const std::string& name, DatabaseAction action) {
  std::shared_future<void> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = lastAdmitted_.find(name);
    if (found != lastAdmitted_.end()) previous = found->second;
  }
  // A dropped action (its queue gone) breaks its promise, which ends the wait
  // too. The previous action's writer may not have been woken yet: that is
  // this thread's idle work, done before it waits.
  if (previous.valid() && previous.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    runIdleWork();
    previous.wait_for(limit_);
  }
  auto done = std::make_shared<std::promise<void>>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastAdmitted_.insert_or_assign(name, done->get_future().share());
  }
  return [action = std::move(action), done](sqlite3* db) {
    runDatabaseAction(action, db);
    done->set_value();
  };
}

void useWriteAheadLog(sqlite3* db) {
  doDbQuery(db, "PRAGMA journal_mode=WAL;");
  doDbExec(db, "PRAGMA synchronous=NORMAL;");
}

namespace {

// Opens the database and starts its writer; the caller holds the table's lock.
DatabaseQueuePtr openQueue(const DatabaseQueues::Opener& opener, const std::string& kind,
                           const std::string& fileName, const std::string* createSql) {
  sqlite3* db = opener(kind, fileName);
  // A page-load row holds a whole page and two whole states: in large
  // database pages it is written in a few writes instead of hundreds. This
  // takes effect when the file is new (an existing file keeps its size).
  if (createSql) doDbQuery(db, "PRAGMA page_size=65536;");
  useWriteAheadLog(db);
  if (createSql) doDbExec(db, *createSql);
  auto queue = std::make_shared<DatabaseQueue>();
  std::thread(databaseWriter, queue, db).detach();
  return queue;
}

}  // namespace

void DatabaseQueues::queueOnLogDatabase(const std::string& fileName, DatabaseAction action) {
  DatabaseQueuePtr queue = logDatabases_.lookupOrInsert(fileName, [&] {
    consoleLine("opening log db: " + fileName);
    return openQueue(opener_, "sqlite3 log", fileName, &kPageloadsCreateSql);
  });
  queue->put(std::move(action), Wake::WhenIdle);
}

void DatabaseQueues::queueOnStateDatabase(const std::string& fileName, DatabaseAction action) {
  DatabaseQueuePtr queue = stateDatabases_.lookupOrInsert(fileName, [&] {
    consoleLine("opening state db: " + fileName);
    return openQueue(opener_, "state", fileName, nullptr);
  });
  queue->put(stateCatchUp_.admit(fileName, std::move(action)), Wake::WhenIdle);
}

std::vector<DatabaseQueuePtr> DatabaseQueues::allQueues() const {
  std::vector<DatabaseQueuePtr> queues = logDatabases_.values();
  for (auto& queue : stateDatabases_.values()) queues.push_back(std::move(queue));
  return queues;
}

std::string stateDatabaseFileName(const std::string& character) { return "character-" + character + ".state.sqlite3"; }

std::function<void(Ref, DatabaseAction)> makeQueueLogDbAction(DatabaseQueuesPtr queues) {
  return [queues](Ref ref, DatabaseAction action) {
    // The snapshot is constant and kept alive by this pointer, so the owner's name and ascension
    // come from one consistent state even if the holder receives a new one meanwhile.
    std::shared_ptr<const StateSets> state = ref.stateHolder().snapshot();
    if (!state) throw UserError("queueLogDbAction: no state is loaded");
    queues->queueOnLogDatabase(pageLoadDatabaseFileName(pageLoadLogOwner(*state)), std::move(action));
  };
}

std::function<void(Ref, DatabaseAction)> makeQueueStateDbAction(DatabaseQueuesPtr queues) {
  return [queues](Ref ref, DatabaseAction action) {
    // The name comes from the connection, so this works before any state is loaded. For "Ann" the
    // file is "character-Ann.state.sqlite3".
    const auto& name = ref.connection().characterName;
    if (!name) throw UserError("queueStateDbAction: no character name for this connection");
    queues->queueOnStateDatabase(stateDatabaseFileName(*name), std::move(action));
  };
}

}  // namespace tamblor
