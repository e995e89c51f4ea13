#pragma once
// Bounded Lua states with the standard libraries open, made ahead of time.
//
// Every hook run needs a fresh state, and making one (the state, its
// libraries, the bounded pattern functions and the finalizer guard) is a good
// part of a small script's run. A background thread keeps a few such states
// in stock, so that a run takes one instead of making it on the request path.
// A stocked state is one no script has touched, made for the same limits:
// what the run gets is exactly what making it there and then would give.
// The "package" library reads LUA_PATH and LUA_CPATH when it is opened: a
// stocked state goes only to a taker that sees the same two settings now.
//
//   lua::OpenedState opened = lua::takeOpenedState(limits);
//   if (opened.status != 0) ...;   // the message is on top of opened.state
//   ... run the script ...
//   lua::finishState(*opened.state);
#include <cstddef>
#include <memory>

#include "scripting/lua/bounded_state.h"
#include "scripting/lua/script_limits.h"

namespace tamblor::lua {

struct OpenedState {
  std::unique_ptr<BoundedState> state;
  // The status of opening the libraries (lua_cpcall's); on failure the
  // message is on top of the state's stack.
  int status = 0;
};

// A fresh state for the limits with every standard library open. Taken from
// the stock when it holds one made for these limits, else made now; either
// way the stock is refilled in the background. Throws std::bad_alloc when Lua
// cannot make the state.
OpenedState takeOpenedState(const ScriptLimits& limits);

// How many states are in stock now (for tests).
int stockedStateCount();

// Closes the state of a finished run (see BoundedState::closeLeavingMemory):
// its finalizers run here; what is then left is only memory, which the
// background thread frees the next time it wakes. The state is closed
// afterwards and its budget still tells how the run went.
void finishState(BoundedState& state);
// How many finished states the background thread has freed so far (for tests).
std::size_t statesFreedInBackground();

}  // namespace tamblor::lua
