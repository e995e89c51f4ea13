#include "scripting/lua/prepared_states.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tamblor::lua {

namespace {

// Enough for the hooks of a page (a process hook runs inside the intercept
// hook's submit_page, so two are taken back to back) with one to spare.
constexpr std::size_t kStockSize = 4;

bool sameLimits(const ScriptLimits& a, const ScriptLimits& b) {
  return a.luaTime == b.luaTime && a.memoryBytes == b.memoryBytes;
}

// A state with every library but "package" open, or nothing when that
// failed (the taker then makes its own and reports the failure).
std::unique_ptr<BoundedState> prepareState(const ScriptLimits& limits) {
  try {
    auto state = std::make_unique<BoundedState>(limits);
    if (state->openLibrariesExceptPackage() != 0) return nullptr;
    return state;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

class StateStock {
 public:
  OpenedState take(const ScriptLimits& limits) {
    std::unique_ptr<BoundedState> taken;
    std::vector<std::unique_ptr<BoundedState>> outdated;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!workerStarted_) {
        // Never joined: the thread waits for work for as long as the process
        // lives, and the stock (made once, never destroyed) outlives it.
        std::thread([this] { refillLoop(); }).detach();
        workerStarted_ = true;
      }
      paused_ = false;
      if (!limits_ || !sameLimits(*limits_, limits)) {
        limits_ = limits;
        outdated.swap(states_);  // closed below, outside the lock
      } else if (!states_.empty()) {
        taken = std::move(states_.back());
        states_.pop_back();
      }
    }
    refill_.notify_one();
    outdated.clear();
    if (!taken) {
      auto made = std::make_unique<BoundedState>(limits);
      const int status = made->openLibraries();
      return OpenedState{std::move(made), status};
    }
    const int status = taken->openPackageLibrary();
    return OpenedState{std::move(taken), status};
  }

  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(states_.size());
  }

 private:
  void refillLoop() {
    while (true) {
      ScriptLimits limits;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        refill_.wait(lock, [&] { return limits_ && !paused_ && states_.size() < kStockSize; });
        limits = *limits_;
      }
      std::unique_ptr<BoundedState> made = prepareState(limits);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!made) {
        paused_ = true;  // out of memory: try again after the next take, not in a loop
      } else if (limits_ && sameLimits(*limits_, limits) && states_.size() < kStockSize) {
        states_.push_back(std::move(made));
      }
      // A state made for limits that changed meanwhile is closed here, as it
      // goes out of scope: it was never handed out.
    }
  }

  std::mutex mutex_;
  std::condition_variable refill_;
  bool workerStarted_ = false;
  std::optional<ScriptLimits> limits_;  // what the stocked states were made for
  bool paused_ = false;                 // the last preparation failed
  std::vector<std::unique_ptr<BoundedState>> states_;
};

StateStock& stock() {
  static StateStock* const instance = new StateStock;  // never destroyed, see take
  return *instance;
}

}  // namespace

OpenedState takeOpenedState(const ScriptLimits& limits) { return stock().take(limits); }

int stockedStateCount() { return stock().count(); }

}  // namespace tamblor::lua
