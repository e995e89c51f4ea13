#include "scripting/lua/prepared_states.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/util.h"

namespace tamblor::lua {

namespace {

// Enough for the four hooks of a page and the next page's first ones. A
// take wakes the background thread only once the stock is down to
// kRefillBelow (or a take found none): one wake-up for every few takes, each
// of which costs the taker a system call.
constexpr std::size_t kStockSize = 8;
constexpr std::size_t kRefillBelow = 4;
// More detached states than this waiting to be freed are freed by the thread
// that closed them: what they hold stays bounded however the requests come.
constexpr std::size_t kMostStatesWaitingToBeFreed = 8;
constexpr std::size_t kFreeInBatchesOf = 4;

bool sameLimits(const ScriptLimits& a, const ScriptLimits& b) {
  return a.luaTime == b.luaTime && a.memoryBytes == b.memoryBytes;
}

// The environment settings the "package" library reads when it is opened:
// its search paths come from them.
struct SearchPathSettings {
  std::optional<std::string> path;
  std::optional<std::string> cpath;
  bool operator==(const SearchPathSettings&) const = default;
};

SearchPathSettings currentSearchPathSettings() {
  return {getEnvSetting("LUA_PATH"), getEnvSetting("LUA_CPATH")};
}

// What the stock is made for: states for other limits or other search paths
// are not handed out.
struct StockKey {
  ScriptLimits limits;
  SearchPathSettings searchPaths;
  bool matches(const StockKey& other) const {
    return sameLimits(limits, other.limits) && searchPaths == other.searchPaths;
  }
};

struct PreparedState {
  std::unique_ptr<BoundedState> state;
  StockKey key;
};

// A state with every library open, or nothing when that failed (the taker
// then makes its own and reports the failure). "package" reads the
// environment: that happens while no one may change it, and the settings it
// saw go with the state.
std::optional<PreparedState> prepareState(const ScriptLimits& limits) {
  try {
    auto state = std::make_unique<BoundedState>(limits);
    if (state->openLibrariesExceptPackage() != 0) return std::nullopt;
    std::lock_guard<std::mutex> environment(environmentChangeMutex());
    SearchPathSettings searchPaths = currentSearchPathSettings();
    if (state->openPackageLibrary() != 0) return std::nullopt;
    return PreparedState{std::move(state), StockKey{limits, std::move(searchPaths)}};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

class StateStock {
 public:
  OpenedState take(const ScriptLimits& limits) {
    // Read here, on the thread that runs the script, as opening "package"
    // here would.
    StockKey wanted{limits, currentSearchPathSettings()};
    std::unique_ptr<BoundedState> taken;
    std::vector<PreparedState> outdated;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!workerStarted_) {
        // Never joined: the thread waits for work for as long as the process
        // lives, and the stock (made once, never destroyed) outlives it.
        std::thread([this] { refillLoop(); }).detach();
        workerStarted_ = true;
      }
      paused_ = false;
      if (!wanted_ || !wanted_->matches(wanted)) {
        wanted_ = wanted;
        outdated.swap(states_);  // closed below, outside the lock
      } else if (!states_.empty()) {
        taken = std::move(states_.back().state);
        states_.pop_back();
      }
      wake = !taken || states_.size() < kRefillBelow || toFree_.size() >= kFreeInBatchesOf;
    }
    if (wake) refill_.notify_one();
    outdated.clear();
    if (!taken) {
      auto made = std::make_unique<BoundedState>(limits);
      const int status = made->openLibraries();
      return OpenedState{std::move(made), status};
    }
    return OpenedState{std::move(taken), 0};
  }

  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(states_.size());
  }

  // Keeps the state for the background thread, which frees it the next time
  // it wakes (a take wakes it once kFreeInBatchesOf wait): no wake-up of its
  // own. Freed here when too many wait.
  void freeLater(DetachedState detached) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (workerStarted_ && toFree_.size() < kMostStatesWaitingToBeFreed) {
        toFree_.push_back(std::move(detached));
        return;
      }
    }
    detached.free();
  }

  std::size_t freedInBackground() {
    std::lock_guard<std::mutex> lock(mutex_);
    return freedInBackground_;
  }

 private:
  bool refillWanted() const { return wanted_ && !paused_ && states_.size() < kStockSize; }

  void refillLoop() {
    while (true) {
      std::optional<ScriptLimits> limits;
      std::vector<DetachedState> freeing;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        refill_.wait(lock, [&] { return refillWanted() || !toFree_.empty(); });
        if (refillWanted()) limits = wanted_->limits;
        freeing.swap(toFree_);
      }
      if (!freeing.empty()) {
        const std::size_t count = freeing.size();
        freeing.clear();  // the states of finished runs: memory only
        std::lock_guard<std::mutex> lock(mutex_);
        freedInBackground_ += count;
      }
      if (limits) refillOnce(*limits);
    }
  }

  void refillOnce(const ScriptLimits& limits) {
    std::optional<PreparedState> made = prepareState(limits);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!made) {
      paused_ = true;  // out of memory: try again after the next take, not in a loop
    } else if (!wanted_ || !wanted_->matches(made->key)) {
      // The environment (or the wanted limits) changed since the last take:
      // wait for the next one to say what is wanted now, rather than make
      // states no one takes. This one is closed as it goes out of scope.
      if (wanted_ && sameLimits(wanted_->limits, made->key.limits)) paused_ = true;
    } else if (states_.size() < kStockSize) {
      states_.push_back(std::move(*made));
    }
  }

  std::mutex mutex_;
  std::condition_variable refill_;
  bool workerStarted_ = false;
  std::optional<StockKey> wanted_;  // what the last taker needed
  bool paused_ = false;             // the last preparation failed
  std::vector<PreparedState> states_;
  std::vector<DetachedState> toFree_;  // closed states whose memory is still to be freed
  std::size_t freedInBackground_ = 0;
};

StateStock& stock() {
  static StateStock* const instance = new StateStock;  // never destroyed, see take
  return *instance;
}

}  // namespace

OpenedState takeOpenedState(const ScriptLimits& limits) { return stock().take(limits); }

int stockedStateCount() { return stock().count(); }

void finishState(BoundedState& state) {
  if (std::optional<DetachedState> rest = state.closeLeavingMemory()) stock().freeLater(std::move(*rest));
}

std::size_t statesFreedInBackground() { return stock().freedInBackground(); }

}  // namespace tamblor::lua
