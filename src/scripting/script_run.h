#pragma once
// Running one of the player's hook scripts once: a fresh Lua state with the
// standard libraries, the system's Lua API chosen by the hook kind, the
// request's globals, a traceback handler, the script called in protected
// mode, its return values read back and the state closed again. What every
// run of a kind gets (the libraries, its API functions, the handler) is made
// ahead of time for the system's own API (scripting/lua/prepared_states.h);
// the run adds only what is its own.
//
// The Lua API is one ordered table of ApiFunction entries (scriptApiFunctions).
// Each entry names its Lua global, the hook kinds that get it, whether it is
// installed before or after the request globals, and how it is installed. A
// run installs, in table order, every entry of its kind. Adding a function is
// one line in that table, for example:
//
//   rawApiFunction("submit_page", {HookKind::Automate, HookKind::Intercept}, &submitPageFunction),
//   rawApiFunction("make_href", HookKindSet::all(), &makeHrefFunction),
//   typedApiFunction("get_state", {...}, &getStateForScript),
//   typedApiFunction("can_read_state", HookKindSet::all(), &canReadStateForScript),
//
// Raw bodies (int(Ref, lua_State*) or int(lua_State*)) read their arguments
// from the stack (argument 1 at index 1), push their results and return how
// many. They report a failure by throwing (UserError for their own checks);
// they must never raise a Lua error themselves (no lua_error, no luaL_check*,
// no metamethod-triggering access to script values: use raw access).
//
// Typed functions (R(Ref, Args...) with Args std::string or int, R std::string,
// int or void) get their arguments converted by the binding, which refuses an
// argument that does not convert with Lua's "bad argument" error; a thrown
// failure reaches the script as a Lua error carrying the failure's text.
#include <lua.hpp>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/records.h"
#include "scripting/lua/host_function.h"
#include "scripting/lua/script_limits.h"

namespace tamblor {

// ---------------------------------------------------------------- results

// A script that could not be loaded or that raised an error it did not catch.
struct ScriptFailure {
  std::string message;
  std::string traceback;
  bool operator==(const ScriptFailure&) const = default;
};

// One return value of a script: present for a Lua string or number (the
// number in Lua's own text form), absent for any other value.
using ScriptValue = std::optional<std::string>;
using ScriptValues = std::vector<ScriptValue>;

// What a run yields: the failure, or the script's return values in order.
using ScriptRunResult = std::variant<ScriptFailure, ScriptValues>;

// The text of one request global. It holds its own text, or borrows one that
// outlives the run (the page), so that a large page is copied once, into Lua,
// and not first into the list of globals. A text converts to one implicitly,
// as a global's value is always a text.
//
// A lent text is borrowed too, but the run may take it over: when the script
// returns the global's string unchanged, that value is the caller's string,
// moved (a megabyte page is not copied back out of Lua), and the global tells
// which value took it. The caller gives it back (giveBack) when it does not
// use the values after all.
class GlobalText {
 public:
  GlobalText(std::string text) : owned_(std::move(text)) {}
  GlobalText(const char* text) : owned_(text) {}
  static GlobalText borrowing(const std::string& text) {
    GlobalText value{std::string()};
    value.borrowed_ = &text;
    return value;
  }
  static GlobalText lending(std::string& text) {
    GlobalText value = borrowing(text);
    value.lent_ = &text;
    return value;
  }
  const std::string& text() const { return borrowed_ ? *borrowed_ : owned_; }
  bool operator==(const GlobalText& other) const { return text() == other.text(); }

  // The caller's string when it is lent, else nullptr.
  std::string* lentText() const { return lent_; }
  // Records that the returned value at that position took the lent text over.
  void takenBy(std::size_t position) const { takenBy_ = position; }
  // Moves a lent text that a value took over back to its owner.
  void giveBack(ScriptValues& values) const {
    if (takenBy_ && *takenBy_ < values.size() && values[*takenBy_]) *lent_ = std::move(*values[*takenBy_]);
    takenBy_.reset();
  }

 private:
  std::string owned_;
  const std::string* borrowed_ = nullptr;
  std::string* lent_ = nullptr;
  mutable std::optional<std::size_t> takenBy_;
};

// For a host function that has just pushed text (at the stack index) as one
// of its results: the run it serves keeps the text (its latest offer only),
// so that when the script returns that string unchanged the value is this
// text, moved, and not a copy out of Lua (a page a script fetched and
// returns as it is). Outside a run the text is dropped.
void offerReturnedText(lua_State* state, int index, std::string text);

// The request globals a run sets, in order: each becomes a Lua string global.
using ScriptGlobals = std::vector<std::pair<std::string, GlobalText>>;

// ---------------------------------------------------------------- hook kinds

// Selects the API a script may call; never visible to the script.
enum class HookKind { Automate, Intercept, Printer, Process, Whenever };

// "automate", "intercept", "printer", "process", "whenever".
std::string_view hookKindText(HookKind kind);
// The kind of one of the five texts; absent for anything else.
std::optional<HookKind> hookKindFromText(std::string_view text);

// A set of hook kinds.
class HookKindSet {
 public:
  constexpr HookKindSet() = default;
  constexpr HookKindSet(std::initializer_list<HookKind> kinds) {
    for (HookKind kind : kinds) bits_ |= bit(kind);
  }
  static constexpr HookKindSet all() {
    return {HookKind::Automate, HookKind::Intercept, HookKind::Printer, HookKind::Process, HookKind::Whenever};
  }
  constexpr bool contains(HookKind kind) const { return (bits_ & bit(kind)) != 0; }

 private:
  static constexpr unsigned bit(HookKind kind) { return 1u << static_cast<unsigned>(kind); }
  unsigned bits_ = 0;
};

// ---------------------------------------------------------------- API registration

// The body of a raw API function: reads its arguments, pushes its results and
// returns their count; throws to report a failure.
using RawApiBody = std::function<int(Ref, lua_State*)>;

// raw_body's guarded form, for a run's context: on success the call is logged
// as "runluafunction " + name in the Lua log; a failure pushes its text,
// prints "lua error: " + text on the console and becomes the script's Lua
// error (catchable with pcall).
lua::BoundHostBody guardedRawApiBody(std::string name, RawApiBody body);

// Whether an entry is installed before the request globals are set (so a
// global of the same name replaces it) or after them.
enum class ApiStage { BeforeGlobals, AfterGlobals };

struct ApiFunction {
  std::string name;   // the Lua global
  HookKindSet kinds;  // the hooks whose runs install it
  ApiStage stage = ApiStage::BeforeGlobals;
  // The function, made once with the entry. Each state of its kinds gets
  // it bound to the state's run: a call gets the request context (a const
  // RefType*) of the run that took the state, which outlives the state.
  lua::BoundHostBody body;
};
using ApiFunctionList = std::vector<ApiFunction>;

// A raw API function whose body needs the request context.
ApiFunction rawApiFunction(std::string name, HookKindSet kinds, int (*body)(Ref, lua_State*),
                           ApiStage stage = ApiStage::BeforeGlobals);
// A raw API function that needs only the Lua state.
ApiFunction rawApiFunction(std::string name, HookKindSet kinds, int (*body)(lua_State*),
                           ApiStage stage = ApiStage::BeforeGlobals);

// A typed API function R(Ref, Args...): the request context is bound, the
// remaining arguments come from the script (see the top of this file).
template <typename R, typename... Args>
ApiFunction typedApiFunction(std::string name, HookKindSet kinds, R (*function)(Ref, Args...),
                             ApiStage stage = ApiStage::BeforeGlobals) {
  ApiFunction entry;
  entry.name = std::move(name);
  entry.kinds = kinds;
  entry.stage = stage;
  entry.body = [function](const void* context, lua_State* state) {
    const RefType& ref = *static_cast<const RefType*>(context);
    return lua::guardHostCall<R, std::decay_t<Args>...>(
        [&ref, function](std::decay_t<Args>... args) -> R { return function(ref, std::move(args)...); }, state);
  };
  return entry;
}

// A typed API function without the request context: R(Args...).
template <typename R, typename... Args>
ApiFunction typedApiFunction(std::string name, HookKindSet kinds, R (*function)(Args...),
                             ApiStage stage = ApiStage::BeforeGlobals) {
  ApiFunction entry;
  entry.name = std::move(name);
  entry.kinds = kinds;
  entry.stage = stage;
  entry.body = [function](const void*, lua_State* state) {
    return lua::guardHostCall<R, std::decay_t<Args>...>(
        [function](std::decay_t<Args>... args) -> R { return function(std::move(args)...); }, state);
  };
  return entry;
}

// The system's Lua API in registration order (defined in script_api.cpp).
const ApiFunctionList& scriptApiFunctions();

// ---------------------------------------------------------------- running

// Runs the script file once for the hook kind ("automate", "intercept",
// "printer", "process" or "whenever") with the globals, installing the API of
// scriptApiFunctions(). A script file that cannot be read is thrown to the
// caller; a kind outside the five fails with a UserError.
//
// The run is bounded (scripting/lua/bounded_state.h) by the limits of
// lua::scriptLimitsFromEnvironment(): a script that uses up its Lua time is
// stopped and fails with a message that says it ran too long (also when only
// its finalizers did, while the state was being closed); one that needs more
// memory gets Lua's memory error; a pattern too deep for the matcher is a Lua
// error. Either way the run ends and the caller goes on.
//
// A lent global (GlobalText::lending) that the script returns unchanged is
// moved into its value instead of being copied out of Lua; a run that fails
// gives it back itself. So is the text a host function last offered the run
// (offerReturnedText).
ScriptRunResult run_lua_code(const std::string& hookKind, const std::string& scriptFile, Ref ref,
                             const ScriptGlobals& globals);

// The same with an explicit API table (tests, and callers that need a
// different set of functions). Only the system's own table is prepared ahead
// of time: a state for another one is given its functions by the run.
ScriptRunResult run_lua_code(const std::string& hookKind, const std::string& scriptFile, Ref ref,
                             const ScriptGlobals& globals, const ApiFunctionList& api);
// ... and with explicit limits.
ScriptRunResult run_lua_code(const std::string& hookKind, const std::string& scriptFile, Ref ref,
                             const ScriptGlobals& globals, const ApiFunctionList& api,
                             const lua::ScriptLimits& limits);

// The Lua source of the traceback handler every run installs at stack index 1.
inline constexpr const char* tracebackHandlerChunk =
    "local dtb = debug.traceback; return function(e) tamblor_debug_traceback = dtb(\"\", 2) return e end";

}  // namespace tamblor
