#include "scripting/lua/prepared_states.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/idle_work.h"
#include "foundation/util.h"

namespace tamblor::lua {

namespace {

// A shelf holds enough states for the runs of its kind on the next pages
// while the background thread makes more.
constexpr std::size_t kStatesPerShelf = kStatesPerPreparation;
// Shelves for the hook kinds of a page and a few more. A take for yet
// another preparation gets the shelf taken from longest ago.
constexpr std::size_t kMostShelves = kMostStockedPreparations;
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

// What every state in stock is made for: states for other limits or other
// search paths are not handed out.
struct StateEnvironment {
  ScriptLimits limits;
  SearchPathSettings searchPaths;
  bool matches(const StateEnvironment& other) const {
    return sameLimits(limits, other.limits) && searchPaths == other.searchPaths;
  }
};

struct PreparedState {
  std::unique_ptr<BoundedState> state;
  StateEnvironment environment;
};

class NoPreparation final : public StatePreparation {
 public:
  int prepare(BoundedState&) const override { return 0; }
};

// A state with every library open and the preparation done, or nothing when
// that failed (the taker then makes its own and reports the failure).
// "package" reads the environment: that happens while no one may change it,
// and the settings it saw go with the state.
std::optional<PreparedState> prepareState(const ScriptLimits& limits, const StatePreparation& preparation) {
  try {
    auto state = std::make_unique<BoundedState>(limits);
    if (state->openLibrariesExceptPackage() != 0) return std::nullopt;
    SearchPathSettings searchPaths;
    {
      std::lock_guard<std::mutex> environment(environmentChangeMutex());
      searchPaths = currentSearchPathSettings();
      if (state->openPackageLibrary() != 0) return std::nullopt;
    }
    if (preparation.prepare(*state) != 0) return std::nullopt;
    return PreparedState{std::move(state), StateEnvironment{limits, std::move(searchPaths)}};
  } catch (...) {
    // Out of memory, or a preparation that threw: the taker makes its own.
    return std::nullopt;
  }
}

using States = std::vector<std::unique_ptr<BoundedState>>;

void moveAll(States& from, States& to) {
  for (auto& state : from) to.push_back(std::move(state));
  from.clear();
}

// The states in stock for one preparation.
struct Shelf {
  const StatePreparation* preparation = nullptr;
  States states;
  std::uint64_t lastTake = 0;  // the number of the take that last came for it
  bool paused = false;         // its last preparation failed: no more until it is taken from
};

class StateStock {
 public:
  OpenedState take(const ScriptLimits& limits, const StatePreparation& preparation) {
    // Read here, on the thread that runs the script, as opening "package"
    // here would.
    const StateEnvironment wanted{limits, currentSearchPathSettings()};
    std::unique_ptr<BoundedState> taken;
    States outdated;  // closed below, outside the lock
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      startWorker();
      paused_ = false;
      if (!environment_ || !environment_->matches(wanted)) {
        environment_ = wanted;
        for (Shelf& shelf : shelves_) moveAll(shelf.states, outdated);
      }
      Shelf& shelf = shelfFor(preparation, outdated);
      shelf.lastTake = ++takes_;
      shelf.paused = false;
      if (!shelf.states.empty()) {
        taken = std::move(shelf.states.back());
        shelf.states.pop_back();
        ++takenFromStock_;
      }
      // Only now and then, as each wake-up costs the taker a system call:
      // when this take found none or left its shelf below half full, or
      // when enough finished states wait to be freed.
      wake = !taken || 2 * shelf.states.size() < kStatesPerShelf || toFree_.size() >= kFreeInBatchesOf;
    }
    if (wake) wakeBackgroundThread();
    outdated.clear();
    if (!taken) {
      auto made = std::make_unique<BoundedState>(limits);
      int status = made->openLibraries();
      if (status == 0) status = preparation.prepare(*made);
      return OpenedState{std::move(made), status};
    }
    return OpenedState{std::move(taken), 0};
  }

  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(stockedLocked());
  }

  int count(const StatePreparation& preparation) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Shelf* shelf = findShelf(&preparation);
    return shelf ? static_cast<int>(shelf->states.size()) : 0;
  }

  std::size_t takenFromStock() {
    std::lock_guard<std::mutex> lock(mutex_);
    return takenFromStock_;
  }

  std::size_t wakeUps() const { return wakeUps_; }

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
  void startWorker() {
    if (workerStarted_) return;
    // Never joined: the thread waits for work for as long as the process
    // lives, and the stock (made once, never destroyed) outlives it.
    std::thread([this] { refillLoop(); }).detach();
    workerStarted_ = true;
  }

  // The wake-up is a system call on the taker's way: a thread that defers
  // idle work makes it once it is idle, and only once for all its takes
  // until then.
  void wakeBackgroundThread() {
    if (!idleWorkDeferred()) {
      wakeNow();
      return;
    }
    if (wakeDeferred_.exchange(true)) return;
    try {
      deferIdleWork([this] {
        wakeDeferred_ = false;
        wakeNow();
      });
    } catch (...) {
      wakeDeferred_ = false;
      wakeNow();
    }
  }

  void wakeNow() {
    ++wakeUps_;
    refill_.notify_one();
  }

  std::size_t stockedLocked() const {
    std::size_t count = 0;
    for (const Shelf& shelf : shelves_) count += shelf.states.size();
    return count;
  }

  Shelf* findShelf(const StatePreparation* preparation) {
    for (Shelf& shelf : shelves_) {
      if (shelf.preparation == preparation) return &shelf;
    }
    return nullptr;
  }

  // The preparation's shelf, made now if it has none; once there are
  // kMostShelves, it takes the place of the one taken from longest ago,
  // whose states go to `dropped`.
  Shelf& shelfFor(const StatePreparation& preparation, States& dropped) {
    if (Shelf* found = findShelf(&preparation)) return *found;
    if (shelves_.size() < kMostShelves) return shelves_.emplace_back(Shelf{&preparation, {}, 0, false});
    Shelf& oldest = *std::min_element(shelves_.begin(), shelves_.end(),
                                      [](const Shelf& a, const Shelf& b) { return a.lastTake < b.lastTake; });
    moveAll(oldest.states, dropped);
    oldest = Shelf{&preparation, {}, 0, false};
    return oldest;
  }

  // The shelf the background thread fills next: the one with the fewest
  // states; none when every shelf is full or paused.
  Shelf* shelfToRefill() {
    if (!environment_ || paused_) return nullptr;
    Shelf* emptiest = nullptr;
    for (Shelf& shelf : shelves_) {
      if (shelf.paused || shelf.states.size() >= kStatesPerShelf) continue;
      if (!emptiest || shelf.states.size() < emptiest->states.size()) emptiest = &shelf;
    }
    return emptiest;
  }

  void refillLoop() {
    while (true) {
      std::optional<ScriptLimits> limits;
      const StatePreparation* preparation = nullptr;
      std::vector<DetachedState> freeing;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        refill_.wait(lock, [&] { return shelfToRefill() != nullptr || !toFree_.empty(); });
        if (Shelf* shelf = shelfToRefill()) {
          limits = environment_->limits;
          preparation = shelf->preparation;
        }
        freeing.swap(toFree_);
      }
      if (!freeing.empty()) {
        const std::size_t count = freeing.size();
        freeing.clear();  // the states of finished runs: memory only
        std::lock_guard<std::mutex> lock(mutex_);
        freedInBackground_ += count;
      }
      if (preparation) refillOnce(*limits, *preparation);
    }
  }

  void refillOnce(const ScriptLimits& limits, const StatePreparation& preparation) {
    // Declared before the lock: a state not stocked is closed after the lock
    // is released.
    std::optional<PreparedState> made = prepareState(limits, preparation);
    std::lock_guard<std::mutex> lock(mutex_);
    Shelf* shelf = findShelf(&preparation);
    if (!made) {
      // Out of memory, or the preparation failed: try again after the next
      // take from this shelf, not in a loop.
      if (shelf) shelf->paused = true;
    } else if (!environment_->matches(made->environment)) {
      // The environment (or the wanted limits) changed since the last take:
      // wait for the next one to say what is wanted now, rather than make
      // states no one takes.
      if (sameLimits(environment_->limits, made->environment.limits)) paused_ = true;
    } else if (shelf && shelf->states.size() < kStatesPerShelf) {
      shelf->states.push_back(std::move(made->state));
    }
  }

  std::mutex mutex_;
  std::condition_variable refill_;
  bool workerStarted_ = false;
  std::optional<StateEnvironment> environment_;  // what the last taker needed
  bool paused_ = false;                          // the environment changed under the background thread
  std::vector<Shelf> shelves_;
  std::uint64_t takes_ = 0;
  std::size_t takenFromStock_ = 0;
  std::vector<DetachedState> toFree_;  // closed states whose memory is still to be freed
  std::size_t freedInBackground_ = 0;
  std::atomic<bool> wakeDeferred_{false};  // a wake-up waits in some thread's idle work
  std::atomic<std::size_t> wakeUps_{0};
};

StateStock& stock() {
  static StateStock* const instance = new StateStock;  // never destroyed, see startWorker
  return *instance;
}

}  // namespace

const StatePreparation& librariesOnly() {
  static const NoPreparation* const instance = new NoPreparation;  // never destroyed, see StatePreparation
  return *instance;
}

OpenedState takeOpenedState(const ScriptLimits& limits, const StatePreparation& preparation) {
  return stock().take(limits, preparation);
}

int stockedStateCount() { return stock().count(); }

int stockedStateCount(const StatePreparation& preparation) { return stock().count(preparation); }

std::size_t statesTakenFromStock() { return stock().takenFromStock(); }

std::size_t backgroundWakeUps() { return stock().wakeUps(); }

void finishState(BoundedState& state) {
  if (std::optional<DetachedState> rest = state.closeLeavingMemory()) stock().freeLater(std::move(*rest));
}

std::size_t statesFreedInBackground() { return stock().freedInBackground(); }

}  // namespace tamblor::lua
