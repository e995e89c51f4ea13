#pragma once
// The two worker threads and the database queues.
//
// The request worker runs the request handler for every page request of every
// browser window strictly one after another; the chat worker does the same for
// the chat paths, in parallel with it. Each job's outcome (the response or the
// handler's error) goes back to the waiting connection thread through the
// job's reply slot.
//
// Each opened page-load log database and per-character state database has
// one writer thread that runs the actions queued for it in order; queueing
// never waits for an action. A job queueing an action wakes the writer as its
// idle work (idle_work.h): at its next wait, or once its answer is handed
// over, and so before the job ends.
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/channel.h"
#include "foundation/http/message.h"
#include "foundation/records.h"
#include "server/handler.h"
#include "server/server_tables.h"

namespace tamblor {

using ResponseSlot = ReplySlot<Response>;

// Given the final answer by the worker, once the job's log lines are written
// and before the answer goes into the reply slot: writes what of it the
// browser's connection takes without waiting, so that a page is not held up
// by the wake-up of the waiting connection thread, which writes the rest.
// Never throws; a failure is kept for the connection thread to report.
using EarlyAnswerWriter = std::function<void(const Response&)>;

// One item of the request or chat channel, in this order: the request address
// (normalised), the form parameters, the context, the reply slot and, when
// the connection thread offers it, the writer of the answer's first part.
struct RequestJob {
  Uri requestUri;
  OptFormParams parameters;
  ConnectionContext context;
  ResponseSlot replySlot;
  EarlyAnswerWriter writeEarly;
};
using RequestChannel = Channel<RequestJob>;
using RequestChannelPtr = std::shared_ptr<RequestChannel>;

// How long a worker that has finished a job watches its channel for the next
// one before it sleeps: a page's requests (the page, its frames, the
// character pane) come a few hundred µs apart, and a worker already watching
// takes the next job at once, with no wake-up for the connection to pay.
inline constexpr std::chrono::microseconds kNextJobLinger{500};

// What lets the two workers stop with the server: once closed, a job taken
// from a channel is not run but answered with the error "Tamblor is
// stopping." (the 500 answer), and the server can wait for the jobs already
// running to end.
class WorkerGate {
 public:
  // Admits a job; false once closed.
  bool enter();
  void leave();
  // No job is admitted from now on.
  void close();
  // Waits until no admitted job is running, or until abandon() is called.
  // Returns true when the jobs have ended.
  bool waitIdle();
  // Ends the waiting of waitIdle (a second stop signal).
  void abandon();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};
using WorkerGatePtr = std::shared_ptr<WorkerGate>;

// The error of a job refused because the server is stopping.
inline const std::string kStoppingMessage = "Tamblor is stopping.";

// How long a worker waits for the log writer before it answers anyway (a
// stuck log disk must not stop the pages).
inline constexpr std::chrono::seconds kLogWriteWaitLimit{2};

// Handles one page-request job: records it in the file-retrieval log as
// ("proxy:" + address, form parameters), writes the "request" timing line, runs
// the handler inside the timed interval "creating response for: " + address,
// and fills the slot with the response or the error once the log lines
// queued so far are written (waitForLogWrites). The log calls use
// serverLogContext; addresses and parameters are logged with secrets masked.
void runRequestJob(RequestJob& job, const RequestHandler& handler, Ref serverLogContext);
// Handles one chat job: runs the handler and fills the slot. No log lines.
void runChatJob(RequestJob& job, const RequestHandler& handler);

// The worker loops: take the next job for ever. Never return. With a gate,
// each job runs only when the gate admits it (see WorkerGate).
[[noreturn]] void requestWorker(RequestChannelPtr channel, RequestHandler handler, RefType serverLogContext,
                                WorkerGatePtr gate = nullptr);
[[noreturn]] void chatWorker(RequestChannelPtr channel, RequestHandler handler, WorkerGatePtr gate = nullptr);

// ---- database queues

// Runs one queued action on the open database. A failing statement has
// already printed "db exception: " and "  for query: "; any other failure
// prints "db action error: " + its text. Never throws.
void runDatabaseAction(const DatabaseAction& action, sqlite3* db);
// The writer loop of one database: takes and runs actions for ever.
[[noreturn]] void databaseWriter(DatabaseQueuePtr queue, sqlite3* db);

// How long an action queued on a state database waits for the one queued
// before it (so that the tables are never more than one page behind the
// state files) before it is queued anyway: a stuck database must not stop
// the pages.
inline constexpr std::chrono::seconds kStateDatabaseCatchUpLimit{5};

// Keeps a database's writer at most one action behind those who queue on it:
// admit waits (at most the limit) until the action admitted before it under
// the same name has run, and wraps the new action so that the next one can
// wait for it in turn. A thread that has to wait runs its idle work first
// (the wake of that writer may be part of it).
class CatchUpGate {
 public:
  explicit CatchUpGate(std::chrono::milliseconds limit) : limit_(limit) {}
  DatabaseAction admit(const std::string& name, DatabaseAction action);

 private:
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::map<std::string, std::shared_future<void>> lastAdmitted_;
};

// The journal of the per-character databases: a write-ahead log without a
// disk flush per commit (PRAGMA journal_mode=WAL, synchronous=NORMAL). A
// committed action survives the end of the process at any moment; after a
// power failure the database is whole, at worst without its last commits.
void useWriteAheadLog(sqlite3* db);

// The two server-wide tables of open per-character databases and their queues.
class DatabaseQueues {
 public:
  // Opens a database file of a data-directory kind (default openDatabaseFor).
  using Opener = std::function<sqlite3*(const std::string& kind, const std::string& fileName)>;
  explicit DatabaseQueues(Opener opener = {});

  // Queues the action on the page-load log database file ("sqlite3 log"
  // directory). The first use of a file prints "opening log db: " + file,
  // opens it, creates its pageloads table (kPageloadsCreateSql of the
  // page-load log) and starts its writer, all under
  // the table's lock. An open that fails reaches the caller and leaves the
  // table unchanged.
  void queueOnLogDatabase(const std::string& fileName, DatabaseAction action);
  // The same for a state database file ("state" directory, line
  // "opening state db: ", no statement on opening). Waits until the action
  // queued before on that database has run (CatchUpGate, at most
  // kStateDatabaseCatchUpLimit).
  void queueOnStateDatabase(const std::string& fileName, DatabaseAction action);

  // Every open database's queue (log databases first), for the stop to wait
  // until what was queued is written.
  std::vector<DatabaseQueuePtr> allQueues() const;

  std::size_t openLogDatabases() const { return logDatabases_.size(); }
  std::size_t openStateDatabases() const { return stateDatabases_.size(); }

 private:
  Opener opener_;
  CatchUpGate stateCatchUp_{kStateDatabaseCatchUpLimit};
  LockedTable<std::string, DatabaseQueuePtr> logDatabases_;
  LockedTable<std::string, DatabaseQueuePtr> stateDatabases_;
};
using DatabaseQueuesPtr = std::shared_ptr<DatabaseQueues>;

// "character-" + character + ".state.sqlite3".
std::string stateDatabaseFileName(const std::string& character);

// The per-session operations of SessionDataType:
// queueLogDbAction reads "character" and "ascension number" of the "session"
// stateset of the request's state and queues on that character's page-load
// log database (pageLoadDatabaseFileName); no state, either key missing, an
// unsafe name or an ascension that is no integer fails with a UserError and
// nothing is queued.
std::function<void(Ref, DatabaseAction)> makeQueueLogDbAction(DatabaseQueuesPtr queues);
// queueStateDbAction queues on the state database of the connection's
// character name; an absent name fails with a UserError.
std::function<void(Ref, DatabaseAction)> makeQueueStateDbAction(DatabaseQueuesPtr queues);

}  // namespace tamblor
