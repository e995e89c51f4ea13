#include "scripting/lua/host_function.h"

#include <cstdint>
#include <new>

#include "scripting/lua/script_limits.h"

namespace tamblor::lua {

namespace {

// The payload of a host-function userdata: the addresses of a body and of
// the context it is bound to, or of the state's cell that holds it; all of
// them outlive the state.
struct BoundFunctionPayload {
  static constexpr std::uint32_t liveMagic = 0x426f756e;  // tells our payload from a foreign block
  std::uint32_t magic = liveMagic;
  const BoundHostBody* body = nullptr;
  const void* context = nullptr;             // when bound to one context
  const RunContextCell* runContext = nullptr;  // when bound to the state's run

  // The context a call runs with; nullptr when bound to a run and no run
  // has the state.
  const void* callContext() const { return runContext ? runContext->context() : context; }
};

// The payload of the value at the position when it is one of our userdata: a
// full userdata of the payload's size and magic whose metatable is the
// registry's table of that name. Anything else gives nullptr.
BoundFunctionPayload* ownPayload(lua_State* state, int position) {
  if (lua_type(state, position) != LUA_TUSERDATA) return nullptr;
  if (lua_objlen(state, position) != sizeof(BoundFunctionPayload)) return nullptr;
  if (!lua_getmetatable(state, position)) return nullptr;
  lua_pushstring(state, boundHostFunctionMetatableName);  // raw: no metamethod is consulted
  lua_rawget(state, LUA_REGISTRYINDEX);
  const bool ours = lua_rawequal(state, -1, -2) != 0;
  lua_pop(state, 2);
  if (!ours) return nullptr;
  auto* payload = static_cast<BoundFunctionPayload*>(lua_touserdata(state, position));
  if (payload->magic != BoundFunctionPayload::liveMagic) return nullptr;
  return payload;
}

// Keeps the collector from starting a step while host code runs. A step can
// run a script's "__gc" finalizer, and an error raised there would longjmp
// out of the allocating Lua call, across the C++ frames of the host function
// (their destructors skipped). Collection goes on once the call is over. A
// bounded state's collector is stopped anyway and runs only where the system
// starts it (finalizer_guard.h), so it is left alone.
class CollectorPause {
 public:
  CollectorPause(lua_State* state, bool bounded) : state_(bounded ? nullptr : state) {
    if (state_) lua_gc(state_, LUA_GCSTOP, 0);
  }
  ~CollectorPause() {
    if (state_) lua_gc(state_, LUA_GCRESTART, 0);
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  lua_State* state_;
};

struct ArgErrorRequest {
  int position;
  const char* message;
};

// Runs inside lua_cpcall; luaL_argerror raises, which ends the protected call
// with its message on top. No C++ object lives in this frame.
int argErrorBody(lua_State* state) {
  auto* request = static_cast<ArgErrorRequest*>(lua_touserdata(state, 1));
  return luaL_argerror(state, request->position, request->message);
}

// Runs the body of the host function in slot 1 with the arguments after it:
// the host function's time is not the script's Lua time, and what it pushes
// may not fail on the script's memory limit (a Lua error here would cross
// this function's C++ frames). Every C++ object of the call lives and dies
// in here.
int hostFunctionCall(lua_State* state) noexcept {
  HostCallScope host(state);
  CollectorPause pause(state, host.bounded());
  try {
    const BoundFunctionPayload* payload = ownPayload(state, 1);
    if (!payload) {
      lua_pushstring(state, "host function call on a value that is not a host function");
      return -1;
    }
    const BoundFunctionPayload bound = *payload;
    const void* context = bound.callContext();
    if (bound.runContext && !context) {
      lua_pushstring(state, "host function called while no run has its Lua state");
      return -1;
    }
    lua_remove(state, 1);
    return (*bound.body)(context, state);
  } catch (...) {
    // A body that let a failure escape: report it as the script's error.
    pushString(state, hostFailureText(std::current_exception()));
    return -1;
  }
}

// The metatable's "__call": lua_error only once the C++ objects of the call
// are gone, so its longjmp crosses no frame that owns anything.
int callMetamethodTrampoline(lua_State* state) {
  const int count = hostFunctionCall(state);
  if (count < 0) return lua_error(state);
  return count;
}

}  // namespace

namespace detail {

std::string argumentKindMessage(lua_State* state, int position, LuaTypeTag expected) {
  return typeName(state, expected) + " expected, got " + typeName(state, luaType(state, position));
}

}  // namespace detail

int pushBoundHostFunctionMetatable(lua_State* state) {
  if (luaL_newmetatable(state, boundHostFunctionMetatableName)) {
    lua_pushcclosure(state, &callMetamethodTrampoline, 0);
    lua_setfield(state, -2, "__call");
  }
  return lua_gettop(state);
}

namespace {

void pushPayload(lua_State* state, const BoundFunctionPayload& bound, int metatableIndex) {
  void* block = lua_newuserdata(state, sizeof(BoundFunctionPayload));
  new (block) BoundFunctionPayload(bound);
  lua_pushvalue(state, metatableIndex);
  lua_setmetatable(state, -2);
}

}  // namespace

void pushBoundHostFunction(lua_State* state, const BoundHostBody& body, const void* context, int metatableIndex) {
  BoundFunctionPayload bound;
  bound.body = &body;
  bound.context = context;
  pushPayload(state, bound, metatableIndex);
}

void pushRunBoundHostFunction(lua_State* state, const BoundHostBody& body, const RunContextCell& cell,
                              int metatableIndex) {
  BoundFunctionPayload bound;
  bound.body = &body;
  bound.runContext = &cell;
  pushPayload(state, bound, metatableIndex);
}

void pushBoundHostFunction(lua_State* state, const BoundHostBody& body, const void* context) {
  const int metatable = pushBoundHostFunctionMetatable(state);
  pushBoundHostFunction(state, body, context, metatable);
  lua_remove(state, metatable);
}

int raiseArgError(lua_State* state, int position, const std::string& message) {
  ArgErrorRequest request{position, message.c_str()};
  lua_cpcall(state, &argErrorBody, &request);
  return -1;
}

std::string hostFailureText(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
    return "unknown error";
  } catch (const std::exception& error) {
    const char* text = error.what();
    return text ? std::string(text) : std::string("unknown error");
  } catch (...) {
    return "unknown error";
  }
}

void registerCFunction(lua_State* state, const std::string& name, lua_CFunction function) {
  lua_pushcclosure(state, function, 0);
  setGlobal(state, name);
}

}  // namespace tamblor::lua
