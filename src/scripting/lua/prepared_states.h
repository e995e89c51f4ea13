#pragma once
// Bounded Lua states with the standard libraries open and a run's own setup
// done, made ahead of time.
//
// Every hook run needs a fresh state, and making one (the state, its
// libraries, the bounded pattern functions, the finalizer guard, and what
// every run of its kind adds, such as its host functions) is a good part of a
// small script's run. A background thread keeps a few such states in stock,
// so that a run takes one instead of making it on the request path. A stocked
// state is one no script has touched, made for the same limits and the same
// preparation: what the run gets is exactly what making it there and then
// would give. The "package" library reads LUA_PATH and LUA_CPATH when it is
// opened: a stocked state goes only to a taker that sees the same two
// settings now.
//
// The stock keeps up to kStatesPerPreparation states for each of the
// kMostStockedPreparations preparations taken last (one for each kind of
// run), so what it holds stays bounded however the takes come.
//
//   lua::OpenedState opened = lua::takeOpenedState(limits, preparation);
//   if (opened.status != 0) ...;   // the message is on top of opened.state
//   opened.state->runContext().fill(&context);
//   ... run the script ...
//   lua::finishState(*opened.state);
#include <cstddef>
#include <memory>

#include "scripting/lua/bounded_state.h"
#include "scripting/lua/script_limits.h"

namespace tamblor::lua {

inline constexpr int kStatesPerPreparation = 3;
inline constexpr int kMostStockedPreparations = 6;

// What every run of one kind sets up in its fresh state before anything of
// its own. The stock's thread prepares states with it at any time, so a
// preparation handed to takeOpenedState lives as long as the process (never
// destroyed, not even at exit); the stock tells preparations apart by their
// address.
class StatePreparation {
 public:
  // Sets up the state, whose libraries are open and whose stack is empty,
  // in host time (the run's limits do not bind it; what it allocates stays
  // in the state's memory, as anything the system puts there before the
  // script starts). Host functions that need the run's context are bound to
  // the state's runContext(). Runs on any thread, for one state at a time.
  // Returns 0, or a Lua status with the message on top of the stack.
  virtual int prepare(BoundedState& state) const = 0;

 protected:
  ~StatePreparation() = default;
};

// The preparation that adds nothing: a state with the libraries alone.
const StatePreparation& librariesOnly();

struct OpenedState {
  std::unique_ptr<BoundedState> state;
  // The status of opening the libraries (lua_cpcall's) and then of the
  // preparation; on failure the message is on top of the state's stack.
  int status = 0;
};

// A fresh state for the limits with every standard library open and the
// preparation done. Taken from the stock when it holds one made for these
// limits, the current search paths and this very preparation, else made now
// (a state the stock's thread failed to prepare is never handed out); either
// way the stock is refilled in the background. The wake-up of the
// background thread is idle work (foundation/idle_work.h) on a thread that
// defers it. Throws std::bad_alloc when Lua cannot make the state.
OpenedState takeOpenedState(const ScriptLimits& limits, const StatePreparation& preparation = librariesOnly());

// How many states are in stock now, in all and for one preparation (for tests).
int stockedStateCount();
int stockedStateCount(const StatePreparation& preparation);
// How many takes so far were served from the stock, and how many times takes
// have woken the background thread (for tests).
std::size_t statesTakenFromStock();
std::size_t backgroundWakeUps();

// Closes the state of a finished run (see BoundedState::closeLeavingMemory):
// its finalizers run here; what is then left is only memory, which the
// background thread frees the next time it wakes. The state is closed
// afterwards and its budget still tells how the run went.
void finishState(BoundedState& state);
// How many finished states the background thread has freed so far (for tests).
std::size_t statesFreedInBackground();

}  // namespace tamblor::lua
