#pragma once
// The five statesets of a request and the per-request cell that holds them.
// The operations over them (reading and setting keys, the state files, loading
// and storing per request) belong to the session subsystem; the types live here
// so that the shared records can name them.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/state_map.h"

namespace tamblor {

// One stateset (StateMap, foundation/state_map.h): text keys to text values
// in ascending key order; copies share their structure, so copying the five
// statesets costs five reference counts.

struct StateSets {
  StateMap request;
  StateMap session;
  StateMap character;
  StateMap ascension;
  StateMap day;
  bool operator==(const StateSets&) const = default;
};

// The keys the system itself keeps.
inline const std::string kCharacterKey = "character";                     // "session": the character's name
inline const std::string kPwdKey = "pwd";                                 // "session": the game's form hash
inline const std::string kAscensionNumberKey = "ascension number";        // "session": decimal integer
inline const std::string kDayKey = "day";                                 // "session": day of this run
inline const std::string kRunAutomationScriptsKey = "run automation scripts";  // "character": "no" = hooks off
inline const std::string kFightKeyPrefix = "fight.";                      // "day": the current fight's keys

// The cell holding a request's statesets: empty until the state is loaded.
// The worker replaces the content whole; other threads (the page-load logger,
// queued database actions) read a snapshot that never changes under them.
class StateHolder {
 public:
  StateHolder() = default;
  explicit StateHolder(std::optional<StateSets> initial) { set(std::move(initial)); }

  // The current content, or nullptr when no state is loaded.
  std::shared_ptr<const StateSets> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }
  std::optional<StateSets> get() const {
    auto snap = snapshot();
    if (!snap) return std::nullopt;
    return *snap;
  }
  bool hasState() const { return snapshot() != nullptr; }

  void set(std::optional<StateSets> content) {
    std::shared_ptr<const StateSets> next;
    if (content) next = std::make_shared<const StateSets>(std::move(*content));
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const StateSets> current_;
};

using StateHolderPtr = std::shared_ptr<StateHolder>;

}  // namespace tamblor
