// The functions here are plain C functions that Lua calls or that raise Lua
// errors: their frames hold no C++ object with a destructor, so a Lua error
// (a longjmp) may leave them at any point.
#include "scripting/lua/finalizer_guard.h"

#include "scripting/lua/host_function.h"
#include "scripting/lua/script_limits.h"

namespace tamblor::lua {

namespace {

// Registry key (a light userdata) of the weak-keyed set of tracked metatables.
char trackedMetatablesKey;

// The registry metatables of the libraries (the binding's is kept apart).
constexpr const char* kLibraryMetatables[] = {"FILE*", "_LOADLIB"};

// How many metatables a sweep handles between two looks at the clock.
constexpr int kSweepTimeCheckInterval = 64;

int guardedFinalizer(lua_State* state);

void pushTrackedMetatables(lua_State* state) {
  lua_pushlightuserdata(state, &trackedMetatablesKey);
  lua_rawget(state, LUA_REGISTRYINDEX);
}

// Adds the table at the index to the tracked set.
void trackMetatable(lua_State* state, int index) {
  if (lua_type(state, index) != LUA_TTABLE) return;
  lua_pushvalue(state, index);
  pushTrackedMetatables(state);
  if (lua_type(state, -1) != LUA_TTABLE) {
    lua_pop(state, 2);
    return;
  }
  lua_insert(state, -2);
  lua_pushboolean(state, 1);
  lua_rawset(state, -3);
  lua_pop(state, 1);
}

// True when the "__gc" value at the top needs no guard: absent, a C finalizer
// of the libraries or the binding, or (unless finalizers are being removed)
// already a guarded wrapper.
bool finalizerIsSafe(lua_State* state, ScriptBudget* budget, bool disarming) {
  if (lua_isnil(state, -1)) return true;
  if (!lua_iscfunction(state, -1)) return false;
  lua_CFunction function = lua_tocfunction(state, -1);
  if (function == &guardedFinalizer) return !disarming;
  return budget->isSafeFinalizer(function);
}

// Guards (or removes) the "__gc" of the metatable at the top of the stack.
// True when a script's finalizer (guarded) is left in it.
bool guardMetatable(lua_State* state, ScriptBudget* budget, bool disarming) {
  lua_pushliteral(state, "__gc");
  lua_rawget(state, -2);
  if (finalizerIsSafe(state, budget, disarming)) {
    const bool scripts = lua_tocfunction(state, -1) == &guardedFinalizer;
    lua_pop(state, 1);
    return scripts;
  }
  if (disarming) {
    lua_pop(state, 1);
    lua_pushnil(state);
  } else {
    lua_pushcclosure(state, &guardedFinalizer, 1);  // the script's finalizer is the upvalue
  }
  lua_pushliteral(state, "__gc");
  lua_insert(state, -2);
  lua_rawset(state, -3);
  return !disarming;
}

// The binding's host functions have no finalizer and keep none a script put
// in their metatable: it is removed, never run.
void removeHostFunctionFinalizer(lua_State* state) {
  lua_getfield(state, LUA_REGISTRYINDEX, boundHostFunctionMetatableName);
  if (lua_type(state, -1) == LUA_TTABLE) {
    lua_pushliteral(state, "__gc");
    lua_rawget(state, -2);
    const bool present = !lua_isnil(state, -1);
    lua_pop(state, 1);
    if (present) {  // only then: setting an absent key may allocate
      lua_pushliteral(state, "__gc");
      lua_pushnil(state);
      lua_rawset(state, -3);
    }
  }
  lua_pop(state, 1);
}

// True when a script's finalizer is left anywhere.
bool sweep(lua_State* state, ScriptBudget* budget) {
  removeHostFunctionFinalizer(state);
  if (budget->finalizersDisarmed()) return false;
  bool disarming = budget->outOfTime();
  bool scripts = false;
  for (const char* name : kLibraryMetatables) {
    lua_getfield(state, LUA_REGISTRYINDEX, name);
    if (lua_type(state, -1) == LUA_TTABLE) scripts = guardMetatable(state, budget, disarming) || scripts;
    lua_pop(state, 1);
  }
  pushTrackedMetatables(state);
  if (lua_type(state, -1) == LUA_TTABLE) {
    int handled = 0;
    lua_pushnil(state);
    while (lua_next(state, -2) != 0) {
      lua_pop(state, 1);  // the value; the key (a metatable) stays
      if (lua_type(state, -1) == LUA_TTABLE) scripts = guardMetatable(state, budget, disarming) || scripts;
      // Once the time is used up no Lua code runs any more: what is still
      // unguarded is removed instead, and no later sweep is needed.
      if (!disarming && ++handled % kSweepTimeCheckInterval == 0) disarming = budget->outOfTime();
    }
  }
  lua_pop(state, 1);
  if (disarming) budget->setFinalizersDisarmed();
  return scripts && !disarming;
}

// The wrapper every guarded finalizer becomes: runs upvalue 1 with the
// userdata in a fresh coroutine, whose hooks are on, and drops its outcome.
int guardedFinalizer(lua_State* state) {
  ScriptBudget* budget = ScriptBudget::of(state);
  if (!budget || budget->outOfTime()) return 0;
  lua_State* thread = lua_newthread(state);
  lua_pushvalue(state, lua_upvalueindex(1));
  lua_pushvalue(state, 1);
  lua_xmove(state, thread, 2);
  lua_setlevel(state, thread);
  const bool wasCollecting = budget->collecting();
  budget->setCollecting(true);  // no collection from inside a finalizer
  lua_resume(thread, 1);
  budget->setCollecting(wasCollecting);
  lua_pop(state, 1);
  // The finalizer may have set other finalizers.
  sweepFinalizers(state);
  return 0;
}

// ---- the replaced library functions

// newproxy([boolean or proxy]): a new empty userdata; with true it gets a new
// metatable, with a proxy it shares that proxy's metatable (which must be
// one that newproxy made).
int guardedNewproxy(lua_State* state) {
  lua_settop(state, 1);
  lua_newuserdata(state, 0);
  if (lua_toboolean(state, 1) == 0) return 1;
  if (lua_isboolean(state, 1)) {
    lua_newtable(state);
    trackMetatable(state, -1);
  } else {
    bool validProxy = false;
    if (lua_type(state, 1) == LUA_TUSERDATA && lua_getmetatable(state, 1)) {
      pushTrackedMetatables(state);
      lua_pushvalue(state, -2);
      lua_rawget(state, -2);
      validProxy = lua_toboolean(state, -1) != 0;
      lua_pop(state, 2);
      if (!validProxy) lua_pop(state, 1);
    }
    if (!validProxy) return luaL_argerror(state, 1, "boolean or proxy expected");
  }
  lua_setmetatable(state, 2);
  return 1;
}

// debug.setmetatable(object, table or nil) -> whether it was set.
int guardedSetmetatable(lua_State* state) {
  int kind = lua_type(state, 2);
  luaL_argcheck(state, kind == LUA_TNIL || kind == LUA_TTABLE, 2, "nil or table expected");
  lua_settop(state, 2);
  if (kind == LUA_TTABLE && lua_type(state, 1) == LUA_TUSERDATA) trackMetatable(state, 2);
  lua_pushboolean(state, lua_setmetatable(state, 1));
  return 1;
}

int refusedSethook(lua_State* state) {
  return luaL_error(state, "debug.sethook is not available to scripts: the hook bounds the run's Lua time");
}

// collectgarbage([option [, argument]]) with the options of Lua 5.1.
int guardedCollectgarbage(lua_State* state) {
  static const char* const options[] = {"stop", "restart", "collect", "count", "step", "setpause", "setstepmul",
                                        nullptr};
  const int option = luaL_checkoption(state, 1, "collect", options);
  const int argument = luaL_optint(state, 2, 0);
  switch (option) {
    case 0:  // "stop"
    case 1:  // "restart": the system decides when the collector runs
      lua_pushnumber(state, 0);
      return 1;
    case 2:  // "collect"
      collectGarbageGuarded(state);
      lua_pushnumber(state, 0);
      return 1;
    case 3:  // "count"
      lua_pushnumber(state, lua_gc(state, LUA_GCCOUNT, 0) + lua_gc(state, LUA_GCCOUNTB, 0) / 1024.0);
      return 1;
    case 4: {  // "step": a whole cycle, as the collector only runs in whole cycles here
      ScriptBudget* budget = ScriptBudget::of(state);
      const bool ran = budget && !budget->collecting();
      collectGarbageGuarded(state);
      lua_pushboolean(state, ran ? 1 : 0);
      return 1;
    }
    default:  // "setpause", "setstepmul"
      lua_pushnumber(state, lua_gc(state, option == 5 ? LUA_GCSETPAUSE : LUA_GCSETSTEPMUL, argument));
      return 1;
  }
}

// Replaces table[name] (the table at the top) with the C function.
void replaceField(lua_State* state, const char* name, lua_CFunction function) {
  lua_pushcclosure(state, function, 0);
  lua_setfield(state, -2, name);
}

void captureSafeFinalizer(lua_State* state, ScriptBudget* budget, const char* registryName) {
  lua_getfield(state, LUA_REGISTRYINDEX, registryName);
  if (lua_type(state, -1) == LUA_TTABLE) {
    lua_getfield(state, -1, "__gc");
    if (lua_iscfunction(state, -1)) budget->addSafeFinalizer(lua_tocfunction(state, -1));
    lua_pop(state, 1);
  }
  lua_pop(state, 1);
}

int sweepBody(lua_State* state) {
  ScriptBudget* budget = ScriptBudget::of(state);
  auto* scriptFinalizersLeft = static_cast<bool*>(lua_touserdata(state, 1));
  if (budget) *scriptFinalizersLeft = sweep(state, budget);
  return 0;
}

int collectBody(lua_State* state) {
  sweepFinalizers(state);
  lua_gc(state, LUA_GCCOLLECT, 0);
  return 0;
}

}  // namespace

void registerLibraryFinalizers(lua_State* state) {
  ScriptBudget* budget = ScriptBudget::of(state);
  if (!budget) return;
  for (const char* name : kLibraryMetatables) captureSafeFinalizer(state, budget, name);
}

void installFinalizerGuard(lua_State* state) {
  ScriptBudget* budget = ScriptBudget::of(state);
  if (!budget) return;
  registerLibraryFinalizers(state);

  lua_pushlightuserdata(state, &trackedMetatablesKey);
  lua_newtable(state);
  lua_newtable(state);
  lua_pushliteral(state, "k");
  lua_setfield(state, -2, "__mode");
  lua_setmetatable(state, -2);
  lua_rawset(state, LUA_REGISTRYINDEX);

  lua_pushvalue(state, LUA_GLOBALSINDEX);
  replaceField(state, "newproxy", &guardedNewproxy);
  replaceField(state, "collectgarbage", &guardedCollectgarbage);
  lua_pop(state, 1);
  lua_getfield(state, LUA_GLOBALSINDEX, "debug");
  if (lua_type(state, -1) == LUA_TTABLE) {
    replaceField(state, "setmetatable", &guardedSetmetatable);
    replaceField(state, "sethook", &refusedSethook);
  }
  lua_pop(state, 1);
}

bool sweepFinalizers(lua_State* state) {
  ScriptBudget* budget = ScriptBudget::of(state);
  if (!budget) return true;
  // The sweep is the system's own work: it may not fail on the run's limit.
  budget->exemptMemory(1);
  // Until the sweep says otherwise, a finalizer may be left.
  bool scriptFinalizersLeft = true;
  if (lua_cpcall(state, &sweepBody, &scriptFinalizersLeft) != 0) {
    lua_pop(state, 1);
    scriptFinalizersLeft = true;
  }
  budget->exemptMemory(-1);
  return scriptFinalizersLeft;
}

void collectGarbageGuarded(lua_State* state) {
  ScriptBudget* budget = ScriptBudget::of(state);
  if (!budget || budget->collecting()) return;
  budget->noteCollectionStarted();
  budget->setCollecting(true);
  // The finalizers' own errors are dropped by their wrappers; what is left
  // (the run's memory running out inside the collector) ends only the collection.
  if (lua_cpcall(state, &collectBody, nullptr) != 0) lua_pop(state, 1);
  lua_gc(state, LUA_GCSTOP, 0);
  budget->setCollecting(false);
  budget->scheduleNextCollection();
}

}  // namespace tamblor::lua
