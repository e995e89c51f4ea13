#include "scripting/lua/bounded_state.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "scripting/lua/bounded_patterns.h"
#include "scripting/lua/finalizer_guard.h"

namespace tamblor::lua {

namespace {

// Registry key (a light userdata) of the function exempt from the time limit.
char exemptFunctionKey;

// True when the function the hook interrupted is the exempt one.
bool runningExemptFunction(lua_State* state, lua_Debug* activation) {
  lua_pushlightuserdata(state, &exemptFunctionKey);
  lua_rawget(state, LUA_REGISTRYINDEX);
  if (lua_isnil(state, -1) || !lua_getinfo(state, "f", activation)) {
    lua_pop(state, 1);
    return false;
  }
  const bool exempt = lua_rawequal(state, -1, -2) != 0;
  lua_pop(state, 2);
  return exempt;
}

// The count hook of every thread of a bounded state. A plain C function: the
// error it raises leaves no C++ frame behind.
void scriptHook(lua_State* state, lua_Debug* activation) {
  ScriptBudget* budget = ScriptBudget::of(state);
  if (!budget) return;
  if (budget->outOfTime()) {
    if (runningExemptFunction(state, activation)) return;
    budget->enforceStop(state);
    luaL_error(state, "%s", budget->timeUsedUpMessage().c_str());
    return;
  }
  // Back to the usual pace after a prompt hook (a coroutine may have inherited it).
  if (budget->takePromptHookRequest()) budget->armHook(budget->mainState(), kTimeCheckInstructions);
  if (lua_gethookcount(state) != kTimeCheckInstructions) budget->armHook(state, kTimeCheckInstructions);
  if (budget->collectionDue()) collectGarbageGuarded(state);
}

int panicHandler(lua_State* state) {
  const char* message = lua_tostring(state, -1);
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", message ? message : "?");
  return 0;
}

// os.exit would end the whole server from inside one hook: the page in
// progress, the other requests and the log and database writes still queued
// would be cut off. A script that calls it fails its own run instead.
int refuseExit(lua_State* state) {
  return luaL_error(state, "os.exit is not available to hook scripts: it would end the server");
}

void replaceOsExit(lua_State* state) {
  lua_getglobal(state, "os");
  if (lua_istable(state, -1)) {
    lua_pushcfunction(state, &refuseExit);
    lua_setfield(state, -2, "exit");
  }
  lua_pop(state, 1);
}

// Lua's standard libraries in luaL_openlibs's order, except "package": that
// one reads LUA_PATH and LUA_CPATH from the environment, and opens apart
// (see openPackageLibrary). The bounded pattern functions, the finalizer
// guard and the refusing os.exit go in with them.
int openLibrariesExceptPackageBody(lua_State* state) {
  const luaL_Reg libraries[] = {
      {"", luaopen_base},           {LUA_TABLIBNAME, luaopen_table}, {LUA_IOLIBNAME, luaopen_io},
      {LUA_OSLIBNAME, luaopen_os},  {LUA_STRLIBNAME, luaopen_string}, {LUA_MATHLIBNAME, luaopen_math},
      {LUA_DBLIBNAME, luaopen_debug},
  };
  for (const luaL_Reg& library : libraries) {
    lua_pushcfunction(state, library.func);
    lua_pushstring(state, library.name);
    lua_call(state, 1, 0);
  }
  replaceOsExit(state);
  installBoundedPatterns(state);
  installFinalizerGuard(state);
  return 0;
}

// Learns the block size of a one-pointer userdata (see ScriptBudget), in
// protected mode: a state that cannot even make that one block is closed
// where it ran, as when the size is unknown.
int probeHandleBlockSize(lua_State* state) {
  ScriptBudget* budget = ScriptBudget::of(state);
  budget->beginBlockSizeProbe();
  lua_newuserdata(state, sizeof(void*));
  budget->endBlockSizeProbe();
  return 0;
}

// A state holding more than this is freed where it ran, whatever it holds:
// the states left to free elsewhere stay small together.
constexpr std::size_t kMostBytesLeftToFree = std::size_t{8} << 20;

int openPackageLibraryBody(lua_State* state) {
  lua_pushcfunction(state, luaopen_package);
  lua_pushstring(state, LUA_LOADLIBNAME);
  lua_call(state, 1, 0);
  registerLibraryFinalizers(state);  // the finalizer of its loaded C modules
  return 0;
}

}  // namespace

BoundedState::BoundedState(ScriptLimits limits) : budget_(std::make_unique<ScriptBudget>(limits)) {
  // Setting the state up is the system's work.
  budget_->enterHost();
  state_ = lua_newstate(&ScriptBudget::allocate, budget_.get());
  if (!state_) throw std::bad_alloc();
  lua_atpanic(state_, &panicHandler);
  // The collector runs only where the finalizer guard has made every
  // finalizer safe (see finalizer_guard.h).
  lua_gc(state_, LUA_GCSTOP, 0);
  budget_->attach(state_, &scriptHook);
  budget_->armHook(state_, kTimeCheckInstructions);
  if (lua_cpcall(state_, &probeHandleBlockSize, nullptr) != 0) {
    lua_pop(state_, 1);
    budget_->endBlockSizeProbe();
  }
}

BoundedState::~BoundedState() { close(); }

int BoundedState::openLibraries() {
  const int status = openLibrariesExceptPackage();
  return status != 0 ? status : openPackageLibrary();
}

int BoundedState::openLibrariesExceptPackage() {
  return lua_cpcall(state_, &openLibrariesExceptPackageBody, nullptr);
}

int BoundedState::openPackageLibrary() { return lua_cpcall(state_, &openPackageLibraryBody, nullptr); }

void BoundedState::exemptFromTimeLimit(int index) {
  const int absolute = index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(state_) + index + 1;
  lua_pushlightuserdata(state_, &exemptFunctionKey);
  lua_pushvalue(state_, absolute);
  lua_rawset(state_, LUA_REGISTRYINDEX);
}

void BoundedState::beginScript() {
  if (!scriptStarted_) {
    scriptStarted_ = true;
    budget_->setMemoryBaseline();
    // What the run starts with (a page of a megabyte among its globals) is
    // live: the first collection waits for the script's own growth, as every
    // later one does, rather than running at once over what it cannot free.
    budget_->scheduleNextCollection();
  }
  budget_->leaveHost();
}

void BoundedState::endScript() { budget_->enterHost(); }

void BoundedState::close() {
  if (std::optional<DetachedState> rest = closeLeavingMemory()) rest->free();
}

std::optional<DetachedState> BoundedState::closeLeavingMemory() {
  if (!state_) return std::nullopt;
  // The finalizers that run now are the script's code.
  budget_->leaveHost();
  budget_->setClosing();
  const bool scriptFinalizersLeft = sweepFinalizers(state_);
  std::optional<DetachedState> rest;
  if (!scriptFinalizersLeft && budget_->noHandleMadeByScript() && budget_->bytesInUse() <= kMostBytesLeftToFree) {
    rest.emplace(state_, budget_->takePool());
  } else {
    lua_close(state_);
  }
  state_ = nullptr;
  // The finalizers that ran while closing served the run; what is left runs
  // no code of the script's.
  runContext_.empty();
  budget_->enterHost();
  return rest;
}

DetachedState::DetachedState(lua_State* state, std::unique_ptr<SmallBlockPool> pool)
    : state_(state), pool_(std::move(pool)) {
  lua_setallocf(state_, &SmallBlockPool::allocate, pool_.get());
}

DetachedState::DetachedState(DetachedState&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), pool_(std::move(other.pool_)) {}

DetachedState::~DetachedState() { free(); }

void DetachedState::free() {
  if (!state_) return;
  lua_close(state_);
  state_ = nullptr;
  pool_.reset();
}

}  // namespace tamblor::lua
