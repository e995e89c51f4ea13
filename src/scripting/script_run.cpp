#include "scripting/script_run.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "foundation/console.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/printed_form.h"
#include "scripting/lua/bounded_state.h"
#include "scripting/lua/chunk.h"
#include "scripting/lua/lua_state.h"
#include "scripting/lua/prepared_states.h"

namespace tamblor {

namespace {

// Same order as the HookKind enumerators, because hookKindText uses the enum value as index:
// Printer is 2 and gives "printer".
constexpr const char* hookKindTexts[] = {"automate", "intercept", "printer", "process", "whenever"};
constexpr HookKind hookKinds[] = {HookKind::Automate, HookKind::Intercept, HookKind::Printer, HookKind::Process,
                                  HookKind::Whenever};

const std::string* findGlobal(const ScriptGlobals& globals, const std::string& name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : globals) {
    if (key == name) found = &value.text();  // a later pair wins, as it does in Lua
  }
  return found;
}

// "run_lua_code:<file> [Just \"<path>\", param length N, text length M]" or
// "..., no text]".
std::string runLogLine(const std::string& scriptFile, const ScriptGlobals& globals) {
  // With path "main.php", params "a=1" and no text, the bracket reads [Just "main.php", param
  // length 3, no text]. Missing params count as length 0, while a missing text is told apart from
  // an empty one.
  const std::string* path = findGlobal(globals, "path");
  const std::string* params = findGlobal(globals, "params");
  const std::string* text = findGlobal(globals, "text");
  std::string line = "run_lua_code:" + scriptFile + " [";
  line += path ? "Just " + quoteText(*path) : std::string("Nothing");
  line += ", param length " + std::to_string(params ? params->size() : 0);
  line += text ? ", text length " + std::to_string(text->size()) + "]" : std::string(", no text]");
  return line;
}

// A failure to log is printed and swallowed, so it cannot stop the script from running.
void logRun(Ref ref, const std::string& scriptFile, const ScriptGlobals& globals) {
  try {
    lua_log_line(ref, runLogLine(scriptFile, globals), [] {});
  } catch (const std::exception& error) {
    consoleLine("run_lua_code error: " + errorText(error));
  } catch (...) {
    consoleLine("run_lua_code error: unknown error");
  }
}

// The text of a Lua value shown to the player: strings and numbers as Lua
// converts them, any other value (an error object such as a table) by kind.
std::string errorValueText(lua_State* state, int position) {
  // Other values are named by type instead of being converted through __tostring, which would run
  // script code here.
  if (lua::isString(state, position)) return lua::toHostString(state, position);
  return "(error object is a " + lua::typeName(state, lua::luaType(state, position)) + " value)";
}

// Registry key (a light userdata) of the table that keeps a prepared state's
// AfterGlobals functions, in API order, until the run sets them.
char lateFunctionsKey;

struct ApiInstallRequest {
  const ApiFunctionList* api;
  HookKind kind;
  const lua::RunContextCell* runContext;
};

// Runs inside lua_cpcall, so that a memory error ends only the preparation;
// its frames hold no C++ object with a destructor. Makes every function of
// the kind bound to the state's run: those of the BeforeGlobals stage become
// globals, those of the AfterGlobals stage wait in the registry.
int installApiBody(lua_State* state) {
  const auto& request = *static_cast<const ApiInstallRequest*>(lua_touserdata(state, 1));
  const int metatable = lua::pushBoundHostFunctionMetatable(state);
  lua_pushlightuserdata(state, &lateFunctionsKey);
  lua_newtable(state);
  const int late = lua_gettop(state);
  int lateCount = 0;
  for (const ApiFunction& function : *request.api) {
    if (!function.kinds.contains(request.kind)) continue;
    lua::pushRunBoundHostFunction(state, function.body, *request.runContext, metatable);
    if (function.stage == ApiStage::BeforeGlobals) {
      lua::setGlobal(state, function.name);
    } else {
      lua_rawseti(state, late, ++lateCount);
    }
  }
  lua_rawset(state, LUA_REGISTRYINDEX);
  return 0;
}

// What every run of one hook kind with one API list gets before its own
// globals: the kind's functions, bound to the state's run (its context is
// set when a run takes the state), and the traceback handler at stack index 1.
class RunPreparation final : public lua::StatePreparation {
 public:
  RunPreparation(const ApiFunctionList& api, HookKind kind) : api_(api), kind_(kind) {}

  const ApiFunctionList& api() const { return api_; }
  HookKind kind() const { return kind_; }

  int prepare(lua::BoundedState& bounded) const override {
    lua_State* state = bounded.get();
    ApiInstallRequest request{&api_, kind_, &bounded.runContext()};
    int status = lua::cProtectedCall(state, &installApiBody, &request);
    if (status != 0) return status;
    // The message handler stays at index 1; it records the traceback of the
    // failing call and returns the error value unchanged. It may finish even
    // when the run is stopped for its time, so that the traceback is kept.
    status = lua::loadStringCompiledOnce(state, tracebackHandlerChunk);
    if (status == 0) status = lua::protectedCall(state, 0, 1, 0);
    if (status != 0) return status;
    bounded.exemptFromTimeLimit(1);
    return 0;
  }

  // Sets the kind's AfterGlobals functions, made with the state, as globals:
  // after the run's own globals, which they replace.
  void setLateFunctions(lua_State* state) const {
    lua_pushlightuserdata(state, &lateFunctionsKey);
    lua_rawget(state, LUA_REGISTRYINDEX);
    int index = 0;
    for (const ApiFunction& function : api_) {
      if (function.stage != ApiStage::AfterGlobals || !function.kinds.contains(kind_)) continue;
      lua_rawgeti(state, -1, ++index);
      lua::setGlobal(state, function.name);
    }
    lua_pop(state, 1);
    // The registry keeps nothing of it for the script.
    lua_pushlightuserdata(state, &lateFunctionsKey);
    lua_pushnil(state);
    lua_rawset(state, LUA_REGISTRYINDEX);
  }

 private:
  const ApiFunctionList& api_;
  HookKind kind_;
};

// The preparations of the system's own API, one for each hook kind (in
// HookKind order), made once and never destroyed: the stock's thread may use
// them at any time.
const RunPreparation& systemRunPreparation(HookKind kind) {
  static const auto* const preparations = new std::array<RunPreparation, std::size(hookKinds)>{
      RunPreparation(scriptApiFunctions(), HookKind::Automate),
      RunPreparation(scriptApiFunctions(), HookKind::Intercept),
      RunPreparation(scriptApiFunctions(), HookKind::Printer),
      RunPreparation(scriptApiFunctions(), HookKind::Process),
      RunPreparation(scriptApiFunctions(), HookKind::Whenever),
  };
  return (*preparations)[static_cast<std::size_t>(kind)];
}

// A fresh state with the preparation done. The system's own API is prepared
// ahead of time, in the stock. A list of the caller's may be gone by the time
// the stock's thread would use it: its run takes a state with the libraries
// alone and prepares it here.
lua::OpenedState takeRunState(const RunPreparation& preparation, const lua::ScriptLimits& limits) {
  if (&preparation.api() == &scriptApiFunctions()) {
    return lua::takeOpenedState(limits, systemRunPreparation(preparation.kind()));
  }
  lua::OpenedState opened = lua::takeOpenedState(limits);
  if (opened.status == 0) opened.status = preparation.prepare(*opened.state);
  return opened;
}

// The traceback stays empty because none of the script has run yet.
ScriptFailure loadFailure(lua_State* state, int status, const std::string& scriptFile) {
  const std::string message = errorValueText(state, -1);
  consoleLine("luaload error!");
  consoleLine("luaload error, top = " + std::to_string(lua_gettop(state)));
  consoleLine("luaload error: " + message);
  return ScriptFailure{"error " + std::to_string(status) + " loading code (" + scriptFile + "):\n" + message, ""};
}

ScriptFailure runFailure(lua_State* state, const std::string& scriptFile) {
  // Read first: the global pushed below becomes the new top, and -1 would no longer be the error
  // value.
  const std::string message = errorValueText(state, -1);
  consoleLine("lua error!");
  consoleLine("lua error, top = " + std::to_string(lua_gettop(state)));
  consoleLine("lua error: " + message);
  // Raw read: the script may have left a metatable on the globals table.
  lua::rawGetGlobal(state, "tamblor_debug_traceback");
  const std::string traceback = lua::isString(state, -1) ? lua::toHostString(state, -1) : std::string();
  consoleLine("traceback: " + traceback);
  return ScriptFailure{"error running code (" + scriptFile + "):\n" + message, traceback};
}

// A global whose text the run may hand back without copying it out of Lua:
// the global, its name and where its string lies in the state. The string is
// kept on the host's part of the stack while the script runs (no script can
// reach it there), so no other string can come to lie at that address: a
// returned string found there is that very global, unchanged.
struct LentGlobal {
  const GlobalText* global;
  const std::string* name;
  const char* inLua;
  std::size_t size;
  bool taken = false;  // a returned value took the text over
};

// Keeps each lent global's string on the stack (before the script is
// loaded); one whose global is no longer its string is not lent.
void keepLentStrings(lua_State* state, std::vector<LentGlobal>& lent) {
  std::erase_if(lent, [state](const LentGlobal& global) {
    lua::rawGetGlobal(state, *global.name);
    std::size_t size = 0;
    const char* data = lua_type(state, -1) == LUA_TSTRING ? lua_tolstring(state, -1, &size) : nullptr;
    if (data == global.inLua && size == global.size) return false;
    lua_pop(state, 1);
    return true;
  });
}

// The text a host function offered the run last (offerReturnedText), with
// where its copy lay in the state when offered. The copy is not kept alive:
// a string found at that address with that length is that very copy while no
// collection has run since the offer (nothing was freed, so nothing can have
// taken its place); after one, it is taken for it only when it also holds
// that text.
struct OfferedText {
  std::string text;
  const char* inLua = nullptr;
  std::size_t size = 0;
  std::optional<std::uint64_t> collectionsAtOffer;
  bool matches(const char* data, std::size_t length, std::optional<std::uint64_t> collectionsNow) const {
    if (inLua == nullptr || data != inLua || length != size) return false;
    const bool nothingFreed = collectionsAtOffer && collectionsNow == collectionsAtOffer;
    return nothingFreed || std::memcmp(data, text.data(), size) == 0;
  }
};

// The collections the system has started in a bounded state (see
// OfferedText); absent for a state whose collector runs by itself.
std::optional<std::uint64_t> collectionsIn(lua_State* state) {
  const lua::ScriptBudget* budget = lua::ScriptBudget::of(state);
  if (!budget) return std::nullopt;
  return budget->collectionsStarted();
}

// The offers of the runs going on on this thread, innermost last: a host
// function may start another run (a fetch runs the process hook).
thread_local std::vector<OfferedText*> runOffers;

class OfferScope {
 public:
  OfferScope() { runOffers.push_back(&offer_); }
  ~OfferScope() { runOffers.pop_back(); }
  OfferScope(const OfferScope&) = delete;
  OfferScope& operator=(const OfferScope&) = delete;
  OfferedText& offer() { return offer_; }

 private:
  OfferedText offer_;
};

ScriptValues returnValues(lua_State* state, int first, std::vector<LentGlobal>& lent, OfferedText& offered) {
  ScriptValues values;
  const int top = lua_gettop(state);
  for (int position = first; position <= top; ++position) {
    if (!lua::isString(state, position)) {
      values.emplace_back(std::nullopt);
      continue;
    }
    if (lua_type(state, position) == LUA_TSTRING) {
      std::size_t size = 0;
      const char* data = lua_tolstring(state, position, &size);
      auto same = std::find_if(lent.begin(), lent.end(), [&](const LentGlobal& global) {
        return global.inLua == data && global.size == size && !global.taken;
      });
      if (same != lent.end()) {
        same->taken = true;
        same->global->takenBy(values.size());
        values.emplace_back(std::move(*same->global->lentText()));
        continue;
      }
      if (offered.matches(data, size, collectionsIn(state))) {
        values.emplace_back(std::move(offered.text));
        offered.inLua = nullptr;
        continue;
      }
    }
    values.emplace_back(lua::toHostString(state, position));
  }
  return values;
}

// Gives the lent texts a failed run took over back to their owners.
void giveBackLent(const std::vector<LentGlobal>& lent, ScriptRunResult& result) {
  auto* values = std::get_if<ScriptValues>(&result);
  if (values == nullptr) return;
  for (const LentGlobal& global : lent) global.global->giveBack(*values);
}

}  // namespace

std::string_view hookKindText(HookKind kind) { return hookKindTexts[static_cast<unsigned>(kind)]; }

std::optional<HookKind> hookKindFromText(std::string_view text) {
  for (std::size_t i = 0; i < std::size(hookKinds); ++i) {
    if (text == hookKindTexts[i]) return hookKinds[i];
  }
  return std::nullopt;
}

lua::BoundHostBody guardedRawApiBody(std::string name, RawApiBody body) {
  return [name = std::move(name), body = std::move(body)](const void* context, lua_State* callState) -> int {
    const RefType& ref = *static_cast<const RefType*>(context);
    try {
      const int count = body(ref, callState);
      lua_log_line(ref, "runluafunction " + name, [] {});
      return count;
    } catch (...) {
      const std::string text = lua::hostFailureText(std::current_exception());
      lua::pushString(callState, text);
      consoleLine("lua error: " + text);
      return -1;
    }
  };
}

ApiFunction rawApiFunction(std::string name, HookKindSet kinds, int (*body)(Ref, lua_State*), ApiStage stage) {
  ApiFunction entry;
  entry.name = name;
  entry.kinds = kinds;
  entry.stage = stage;
  entry.body = guardedRawApiBody(std::move(name), body);
  return entry;
}

ApiFunction rawApiFunction(std::string name, HookKindSet kinds, int (*body)(lua_State*), ApiStage stage) {
  ApiFunction entry;
  entry.name = name;
  entry.kinds = kinds;
  entry.stage = stage;
  entry.body = guardedRawApiBody(std::move(name), [body](Ref, lua_State* state) { return body(state); });
  return entry;
}

void offerReturnedText(lua_State* state, int index, std::string text) {
  if (runOffers.empty()) return;
  std::size_t size = 0;
  const char* data = lua_tolstring(state, index, &size);
  if (data == nullptr || size != text.size()) return;
  OfferedText& offer = *runOffers.back();
  offer.text = std::move(text);
  offer.inLua = data;
  offer.size = size;
  offer.collectionsAtOffer = collectionsIn(state);
}

ScriptRunResult run_lua_code(const std::string& hookKind, const std::string& scriptFile, Ref ref,
                             const ScriptGlobals& globals) {
  return run_lua_code(hookKind, scriptFile, ref, globals, scriptApiFunctions());
}

ScriptRunResult run_lua_code(const std::string& hookKind, const std::string& scriptFile, Ref ref,
                             const ScriptGlobals& globals, const ApiFunctionList& api) {
  return run_lua_code(hookKind, scriptFile, ref, globals, api, lua::scriptLimitsFromEnvironment());
}

ScriptRunResult run_lua_code(const std::string& hookKind, const std::string& scriptFile, Ref ref,
                             const ScriptGlobals& globals, const ApiFunctionList& api,
                             const lua::ScriptLimits& limits) {
  logRun(ref, scriptFile, globals);
  const std::string scriptText = lua::readChunkFile(scriptFile);

  const std::optional<HookKind> kind = hookKindFromText(hookKind);
  if (!kind) throw UserError("run_lua_code: unknown hook kind " + quoteText(hookKind));
  const RunPreparation preparation(api, *kind);
  lua::OpenedState opened = takeRunState(preparation, limits);
  lua::BoundedState& bounded = *opened.state;
  lua_State* state = bounded.get();
  if (opened.status != 0) {
    return ScriptFailure{"error opening the Lua libraries for " + scriptFile + ": " + errorValueText(state, -1), ""};
  }
  // The functions made with the state serve this run, until it is closed.
  bounded.runContext().fill(&ref);
  OfferScope offers;

  std::vector<LentGlobal> lent;
  for (const auto& [name, value] : globals) {
    lua::pushString(state, value.text());
    if (value.lentText() != nullptr) {
      std::size_t size = 0;
      const char* data = lua_tolstring(state, -1, &size);
      lent.push_back(LentGlobal{&value, &name, data, size});
    }
    lua::setGlobal(state, name);
  }
  preparation.setLateFunctions(state);

  keepLentStrings(state, lent);
  const int firstResult = lua_gettop(state) + 1;  // where the chunk goes, and then its results

  // Loading and running are the script's: its limits bind there.
  const int loadStatus = bounded.loadScript([&] { return lua::loadStringCompiledOnce(state, scriptText); });
  if (loadStatus != 0) return loadFailure(state, loadStatus, scriptFile);

  const int runStatus = bounded.runScript([&] { return lua::protectedCall(state, 0, LUA_MULTRET, 1); });
  ScriptRunResult result = runStatus != 0 ? ScriptRunResult(runFailure(state, scriptFile))
                                          : ScriptRunResult(returnValues(state, firstResult, lent, offers.offer()));
  // Whatever ends the run from here on, a lent text goes back to its owner.
  struct GiveBackUnlessKept {
    const std::vector<LentGlobal>& lent;
    ScriptRunResult& result;
    bool kept = false;
    ~GiveBackUnlessKept() {
      if (!kept) giveBackLent(lent, result);
    }
  } giveBack{lent, result};
  // The script's finalizers run now, within the same budget.
  lua::finishState(bounded);
  if (bounded.budget().timeUsedUp() && runStatus == 0) {
    // The run itself ended in time, its finalizers did not.
    const std::string& message = bounded.budget().timeUsedUpMessage();
    consoleLine("lua error: " + message);
    return ScriptFailure{"error running code (" + scriptFile + "):\n" + message, ""};
  }
  giveBack.kept = true;
  return result;
}

}  // namespace tamblor
