#pragma once
// Host functions callable from Lua. A host function is carried in Lua by a
// full userdata whose payload holds two addresses: a body made once (such as
// an API function's) and either the context it is bound to or the state's
// run context cell (run_context_cell.h) that holds the context of the run the
// state serves; both outlive the state. Every such userdata has the shared
// metatable "HostBoundFunction"
// from the state's registry, whose only field is "__call", a static C
// function of this unit: nothing is generated at run time, a push allocates
// nothing outside Lua, and the function needs no finalizer.
//
// The boundary: no C++ exception ever reaches Lua, and no Lua error (a
// longjmp) ever crosses a C++ frame with live objects. A body reports a
// failure by leaving its error value on top and returning a negative count;
// the "__call" trampoline raises it with lua_error only after every C++
// object of the call is gone. A body that lets an exception escape fails the
// call with the exception's text. Calling "__call" with something that is not
// a host function is a Lua error, never a crash.
//
// Typed bodies (guardHostCall<R, Args...>, with StackValue argument and
// result types; void results push nil) get their arguments converted from the
// stack in order; the first one that does not convert fails the call with
// Lua's "bad argument #N to '?' (T expected, got K)" and the function does not
// run. Extra arguments are ignored. A thrown failure becomes the Lua error
// whose value is the failure's text (for a UserError "user error (...)").
#include <lua.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "scripting/lua/lua_state.h"
#include "scripting/lua/run_context_cell.h"

namespace tamblor::lua {

// The body of a host function: takes the context it was pushed with and the
// state, whose stack holds only the call's arguments; returns the number of
// results left on top (0 or more) or a negative count when it left an error
// value on top instead.
using BoundHostBody = std::function<int(const void* context, lua_State*)>;

// The registry name of the host functions' shared metatable.
inline constexpr const char* boundHostFunctionMetatableName = "HostBoundFunction";

// Pushes a new host-function userdata for the body bound to the context (one
// new userdata per call, also for the same body and context); the stack grows
// by one slot. The first push on a state creates the metatable with exactly
// "__call". The caller keeps body and context alive while the state lives.
void pushBoundHostFunction(lua_State* state, const BoundHostBody& body, const void* context);

// For pushing many functions at once: pushes the shared metatable (made if
// the state has none yet) and returns its stack index, which the other form
// of pushBoundHostFunction takes instead of looking the metatable up for
// every function. The caller pops the metatable when done.
int pushBoundHostFunctionMetatable(lua_State* state);
void pushBoundHostFunction(lua_State* state, const BoundHostBody& body, const void* context, int metatableIndex);

// The same for a function bound to the run the state serves: a call gets the
// context the cell holds at the time of the call, and fails with a Lua error
// while the cell is empty. The cell belongs to the state and lives as long.
void pushRunBoundHostFunction(lua_State* state, const BoundHostBody& body, const RunContextCell& cell,
                              int metatableIndex);

// Raises Lua's argument error for the position in protected mode: leaves the
// message "bad argument #N to '?' (message)" on top and returns -1.
int raiseArgError(lua_State* state, int position, const std::string& message);

// The display text of a caught failure (what() for standard exceptions).
std::string hostFailureText(std::exception_ptr failure);

// Pushes the binding's registered C function under a global name.
void registerCFunction(lua_State* state, const std::string& name, lua_CFunction function);

namespace detail {

template <typename T>
using ArgType = std::remove_cvref_t<T>;

// The message of an argument that did not convert: "T expected, got K".
std::string argumentKindMessage(lua_State* state, int position, LuaTypeTag expected);

// Takes the arguments at positions I+1.. into the tuple; returns the
// position (1-based) of the first one that does not convert, 0 when all did.
template <std::size_t I, typename Tuple>
int takeArguments(lua_State* state, Tuple& values) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return 0;
  } else {
    using T = typename std::tuple_element_t<I, Tuple>::value_type;
    const int position = static_cast<int>(I) + 1;
    std::get<I>(values) = peekValue<T>(state, position);
    if (!std::get<I>(values)) return position;
    return takeArguments<I + 1, Tuple>(state, values);
  }
}

template <typename... Args, std::size_t... I>
LuaTypeTag expectedKindAt(std::size_t index, std::index_sequence<I...>) {
  LuaTypeTag kinds[] = {valueTypeOf<ArgType<Args>>()..., LuaTypeTag::TNONE};
  return kinds[index];
}

}  // namespace detail

// The body of a typed function R(Args...), for a BoundHostBody to return:
// converts the arguments, runs the callable, pushes its result and returns 1;
// a failure leaves its text (or the argument error) on top and returns -1.
// Never throws.
template <typename R, typename... Args, typename Function>
int guardHostCall(const Function& function, lua_State* state) noexcept {
  try {
    std::tuple<std::optional<detail::ArgType<Args>>...> values;
    const int badPosition = detail::takeArguments<0>(state, values);
    if (badPosition != 0) {
      LuaTypeTag expected =
          detail::expectedKindAt<Args...>(static_cast<std::size_t>(badPosition - 1), std::index_sequence_for<Args...>{});
      return raiseArgError(state, badPosition, detail::argumentKindMessage(state, badPosition, expected));
    }
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... value) { function(std::move(*value)...); }, values);
      lua_pushnil(state);
    } else {
      R result = std::apply([&](auto&... value) -> R { return function(std::move(*value)...); }, values);
      pushValue<std::remove_cvref_t<R>>(state, result);
    }
    return 1;
  } catch (...) {
    pushString(state, hostFailureText(std::current_exception()));
    return -1;
  }
}

}  // namespace tamblor::lua
