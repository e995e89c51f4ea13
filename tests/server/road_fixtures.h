#pragma once
// Test support for the request context, the page pipeline, routing and the
// login: background tasks that a test can wait for or run by hand, a working
// directory with the player's scripts, log directories under a temporary
// directory, and a ConnectionContext whose database queues record what they
// are given.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/uri.h"
#include "server/handler.h"
#include "server/request_context.h"
#include "support/script_directory.h"
#include "support/temp_dir.h"

namespace tamblor::testing {

// Replaces the background starter for its scope. Threaded: every task runs on
// a thread of its own that the destructor (or joinAll) joins. Deferred: tasks
// are kept until runDeferred runs them on the calling thread.
class BackgroundTasks {
 public:
  enum class Mode { Threaded, Deferred };
  explicit BackgroundTasks(Mode mode = Mode::Threaded) : mode_(mode) {
    previous_ = setBackgroundStarter([this](BackgroundTask task) { start(std::move(task)); });
  }
  ~BackgroundTasks() {
    joinAll();
    setBackgroundStarter(std::move(previous_));
  }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  int started() const { return started_.load(); }

  // Joins every thread started so far (threads are joined, so this is bounded
  // by the tasks themselves, which only wait on bounded operations).
  void joinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  // Runs the deferred tasks (and those they defer) in order.
  void runDeferred() {
    while (true) {
      std::vector<BackgroundTask> tasks;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks.swap(deferred_);
      }
      if (tasks.empty()) return;
      for (auto& task : tasks) task();
    }
  }

 private:
  void start(BackgroundTask task) {
    ++started_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == Mode::Deferred) {
      deferred_.push_back(std::move(task));
    } else {
      threads_.emplace_back(std::move(task));
    }
  }

  Mode mode_;
  BackgroundStarter previous_;
  std::atomic<int> started_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<BackgroundTask> deferred_;
};

// A script directory (the process works in it, the text logs go there) that
// is also the data directory (TAMBLOR_DIRECTORY) for its scope.
class ScriptWorkspace : public ScriptDirectory {
 public:
  ScriptWorkspace() : env_("TAMBLOR_DIRECTORY", path()) {}

 private:
  ScopedEnv env_;
};

// The debug log written so far in the workspace, once the context's queued
// log writes have run.
inline std::string debugLogText(const ConnectionContext& context, const ScriptWorkspace& workspace) {
  drainLogQueue(*context.logChannel);
  return readFileText(workspace.file("debug-log.txt"));
}

// What the recording database queues saw.
struct QueueRecord {
  std::mutex mutex;
  int logActions = 0;
  int stateActions = 0;
  std::vector<std::string> logOwners;  // "<character>-<ascension>" per log action
  std::vector<std::string> stateCharacters;  // the connection's character name per state action
  // The log actions themselves, not yet run, when keepLogActions is set.
  bool keepLogActions = false;
  std::vector<DatabaseAction> keptLogActions;
};

// A ConnectionContext for a game server at serverAddress. The database
// queues only count (and name) what they are given; the log queue is fresh.
inline ConnectionContext recordingConnectionContext(const std::string& serverAddress,
                                                    std::shared_ptr<QueueRecord> record,
                                                    std::optional<std::string> cookie = std::string("PHPSESSID=abc123"),
                                                    std::optional<std::string> characterName = std::string("Bob"),
                                                    UpstreamConnectionPtr upstream = nullptr) {
  ConnectionContext context;
  context.connection.cookie = std::move(cookie);
  context.connection.userAgent = "road test";
  context.connection.serverUri = mkUri(serverAddress);
  context.connection.upstream = std::move(upstream);
  context.connection.characterName = std::move(characterName);
  auto queueLog = [record](Ref ref, DatabaseAction action) {
    auto snapshot = ref.stateHolder().snapshot();
    if (!snapshot) throw UserError("test queue: no state");
    std::lock_guard<std::mutex> lock(record->mutex);
    ++record->logActions;
    if (record->keepLogActions) record->keptLogActions.push_back(std::move(action));
    record->logOwners.push_back(snapshot->session.at("character") + "-" + snapshot->session.at("ascension number"));
  };
  auto queueState = [record](Ref ref, DatabaseAction) {
    if (!ref.connection().characterName) throw UserError("test queue: no character name");
    std::lock_guard<std::mutex> lock(record->mutex);
    ++record->stateActions;
    record->stateCharacters.push_back(*ref.connection().characterName);
  };
  context.sessionData = std::make_shared<SessionDataType>(makeSessionData(queueLog, queueState));
  context.logChannel = std::make_shared<LogChannel>();
  return context;
}

// A state with everything a store needs.
inline StateSets storableState(const std::string& character = "Bob") {
  StateSets state;
  state.session = {{"character", character}, {"ascension number", "7"}, {"day", "2"}};
  return state;
}

}  // namespace tamblor::testing
