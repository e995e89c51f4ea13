#pragma once
// A Lua state for one script run, bounded by a ScriptBudget: its allocator
// refuses to grow past the memory limit, its count hook stops the run once
// its Lua time is used up, the pattern functions of the string library are
// bounded (bounded_patterns.h) and its finalizers are guarded
// (finalizer_guard.h).
//
// The limits bind the script, not the system: while the system sets the state
// up (libraries, API functions, globals) and while it reads the results back,
// it counts as host time (no Lua time, no memory limit), as it does while a
// host function runs. runScript brackets the parts that are the script's
// (loading and running it); closing the state is the script's too, because
// its finalizers run then.
//
//   BoundedState state(scriptLimitsFromEnvironment());
//   if (state.openLibraries() != 0) ...;       // message on top
//   ... register functions, set globals, load the chunk ...
//   int status = state.runScript([&] { return lua_pcall(state.get(), 0, LUA_MULTRET, 1); });
//   if (state.budget().timeUsedUp()) ...;      // the run was stopped
//   state.close();                             // finalizers run within the same budget
#include <lua.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "scripting/lua/run_context_cell.h"
#include "scripting/lua/script_limits.h"

namespace tamblor::lua {

// What is left of a closed state that still holds its memory: a Lua state no
// budget bounds any more (its allocator is the pool's and malloc's, without
// limits) whose closing runs no code of the script's. free() (or the
// destructor) releases it, on any thread.
class DetachedState {
 public:
  DetachedState(lua_State* state, std::unique_ptr<SmallBlockPool> pool);
  DetachedState(DetachedState&& other) noexcept;
  DetachedState& operator=(DetachedState&&) = delete;
  DetachedState(const DetachedState&) = delete;
  DetachedState& operator=(const DetachedState&) = delete;
  ~DetachedState();
  void free();

 private:
  lua_State* state_;
  std::unique_ptr<SmallBlockPool> pool_;
};

class BoundedState {
 public:
  // Fails with std::bad_alloc when Lua cannot make the state.
  explicit BoundedState(ScriptLimits limits);
  ~BoundedState();
  BoundedState(const BoundedState&) = delete;
  BoundedState& operator=(const BoundedState&) = delete;

  lua_State* get() const { return state_; }
  ScriptBudget& budget() const { return *budget_; }
  // The context of the run the state serves, for the host functions bound to
  // the state (pushRunBoundHostFunction): the run fills it before its script
  // starts; closing the state empties it.
  RunContextCell& runContext() { return runContext_; }

  // Opens Lua's standard libraries and installs the bounded pattern functions
  // and the finalizer guard, in protected mode. Returns lua_cpcall's status;
  // on failure the message is on top.
  int openLibraries();
  // The two halves of openLibraries: every library but "package", then
  // "package", which reads LUA_PATH and LUA_CPATH from the environment (a
  // thread other than the script's opens it only while holding
  // environmentChangeMutex, see prepared_states.h).
  int openLibrariesExceptPackage();
  int openPackageLibrary();

  // The function at the index may run to its end even after the run's time
  // is used up (the run's message handler, so that a stopped run keeps its
  // traceback).
  void exemptFromTimeLimit(int index);

  // Runs the call (loading or running the script) with the limits in force.
  // Returns its result.
  template <typename Call>
  auto runScript(Call&& call) {
    beginScript();
    auto result = std::forward<Call>(call)();
    endScript();
    return result;
  }

  // Loads the script's chunk with the limits in force (runScript): what the
  // load makes is the chunk's function and constants, which never hold a
  // handle whose finalizer must run where the script ran.
  template <typename Load>
  int loadScript(Load&& load) {
    struct Loading {
      ScriptBudget& budget;
      explicit Loading(ScriptBudget& loading) : budget(loading) { budget.setLoadingChunk(true); }
      ~Loading() { budget.setLoadingChunk(false); }
    } loading(*budget_);
    return runScript(std::forward<Load>(load));
  }

  // Closes the state (also done by the destructor). The finalizers still to
  // run do so within the run's budget: afterwards budget().timeUsedUp() tells
  // whether the run ran too long, closing included.
  void close();
  // close, except when nothing but memory is left to free: when the script
  // left no finalizer of its own and made no file or library handle (so that
  // closing runs none of its code and closes nothing of its) and the state
  // holds no more than a few MiB, it is handed back detached, for any thread
  // to free. Either way this object is closed afterwards.
  std::optional<DetachedState> closeLeavingMemory();

 private:
  void beginScript();
  void endScript();

  std::unique_ptr<ScriptBudget> budget_;
  RunContextCell runContext_;
  lua_State* state_ = nullptr;
  bool scriptStarted_ = false;
};

}  // namespace tamblor::lua
