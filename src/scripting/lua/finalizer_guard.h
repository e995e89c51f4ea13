#pragma once
// Keeps a script's "__gc" finalizers within the run's Lua time.
//
// Lua 5.1 runs a finalizer with the debug hooks switched off, so the count
// hook that bounds a run's Lua time never fires inside one: a finalizer
// looping for ever would hold the thread for good, also while the state is
// being closed. The guard therefore makes sure that every finalizer Lua can
// call is either one of the C finalizers of the libraries and the binding, or
// a wrapper of the system's that runs the script's finalizer in a fresh
// coroutine (where the hooks do fire) and drops its errors.
//
// To find the finalizers, the guard tracks every metatable a userdata can
// carry: those of the libraries in the registry ("FILE*", "_LOADLIB"), those
// that newproxy makes and those that debug.setmetatable gives to a userdata.
// A sweep wraps every "__gc" of those metatables that is not yet safe. The
// binding's own metatable ("HostBoundFunction") has no finalizer: a "__gc" a
// script puts in it is removed at every sweep. Because a script may set a
// "__gc" at any time, the collector is kept stopped and runs only where a sweep has
// just been made: in the run's count hook (collectGarbageGuarded), in the
// script's collectgarbage, and before the state is closed. Once the run's
// time is used up, the sweep removes every script finalizer instead.
//
// The guard replaces four functions of the standard libraries with versions
// of its own that behave like them: newproxy, debug.setmetatable and
// collectgarbage (whose "stop" and "restart" no longer change when the
// collector runs), and debug.sethook, which a script may not call (it would
// remove the hook that bounds the run). A script that takes the guard apart
// with debug.getregistry is not defended against.
#include <lua.hpp>

namespace tamblor::lua {

// Installs the guard in a state made with a ScriptBudget, after the standard
// libraries are open and before any script runs. Call in protected mode.
void installFinalizerGuard(lua_State* state);

// Counts the C finalizers of the libraries' registry metatables ("FILE*",
// "_LOADLIB") as the libraries' own, not a script's. installFinalizerGuard
// does it for the libraries open by then; a library opened after it calls
// this again.
void registerLibraryFinalizers(lua_State* state);

// Wraps (or, once the run's time is used up, removes) every script finalizer
// of the tracked metatables. Never raises. True when a script's finalizer is
// left (or the sweep could not tell).
bool sweepFinalizers(lua_State* state);

// A sweep, then a full collection, after which the collector is stopped
// again. Does nothing while a collection or a finalizer is running. Never
// raises: errors inside the collection end only the collection.
void collectGarbageGuarded(lua_State* state);

}  // namespace tamblor::lua
