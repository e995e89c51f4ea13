#pragma once
// The bounds of one script run: the Lua time it may use without returning to
// the system, the memory its Lua state may hold, and the bookkeeping both
// need. A ScriptBudget is the userdata of the state's allocator, so every
// coroutine of the state, the count hook and the system's own C functions
// find it from any lua_State of the run (ScriptBudget::of).
//
// Lua time is the wall time of the run minus the time spent inside host
// functions (submit_page waiting for the game counts as system time). Time is
// only checked where Lua code runs (the count hook, the pattern matcher):
// once it is used up the run is stopped for good (every further Lua
// instruction raises, see enforceStop), so a script cannot catch the error
// and go on.
//
// Memory: the state's small blocks come from a pool of its own
// (small_block_pool.h), the rest from malloc. The allocator refuses to grow
// the state past the limit, which Lua reports as its memory error in the
// script. The limit counts what the state holds beyond what the system had
// put into it when the script started (the libraries, the API, the request's
// globals such as the page text); freed small blocks waiting in the pool for
// reuse are held too. Host functions are exempt while they run
// (HostCallScope): the results they push are bounded by what the system hands
// them, and a refusal there would raise a Lua error across C++ frames.
#include <lua.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "scripting/lua/small_block_pool.h"

namespace tamblor::lua {

// The Lua time a run may use.
inline constexpr std::chrono::milliseconds kScriptTimeLimit{30'000};
// The memory a run's Lua state may hold.
inline constexpr std::size_t kScriptMemoryLimit = std::size_t{1} << 30;
// How many Lua instructions run between two looks at the clock.
inline constexpr int kTimeCheckInstructions = 1000;

// The environment settings that lower (or raise) the limits, for tests and
// for players who need other bounds: a positive decimal number of
// milliseconds and of mebibytes.
inline constexpr const char* kScriptTimeLimitSetting = "TAMBLOR_SCRIPT_TIME_LIMIT_MS";
inline constexpr const char* kScriptMemoryLimitSetting = "TAMBLOR_SCRIPT_MEMORY_LIMIT_MB";

struct ScriptLimits {
  std::chrono::milliseconds luaTime = kScriptTimeLimit;
  std::size_t memoryBytes = kScriptMemoryLimit;
};

// The constants, with each setting above that holds a positive number in
// place of its constant (anything else is ignored).
ScriptLimits scriptLimitsFromEnvironment();

class ScriptBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ScriptBudget(ScriptLimits limits);
  ScriptBudget(const ScriptBudget&) = delete;
  ScriptBudget& operator=(const ScriptBudget&) = delete;

  // The allocator (lua_Alloc) whose userdata is the budget.
  static void* allocate(void* budget, void* block, std::size_t oldSize, std::size_t newSize) noexcept;
  // The budget of the state's run; nullptr for a state made without one.
  static ScriptBudget* of(lua_State* state);

  const ScriptLimits& limits() const { return limits_; }

  // ---- the state this budget belongs to, and its count hook
  void attach(lua_State* mainState, lua_Hook hook);
  lua_State* mainState() const { return main_; }
  // Sets the count hook on the thread to fire after `instructions` instructions.
  void armHook(lua_State* thread, int instructions) const;

  // ---- time
  // True once the run's Lua time is used up (and from then on). Never true
  // while a host function runs.
  bool outOfTime();
  bool timeUsedUp() const { return timeUsedUp_; }
  // "script ran too long (...)": the error a stopped run raises.
  const std::string& timeUsedUpMessage() const { return timeUsedUpMessage_; }
  // Makes the thread and the main thread raise at their next instruction.
  void enforceStop(lua_State* thread) const;

  // ---- host functions
  void enterHost();
  void leaveHost();
  bool inHost() const { return hostDepth_ > 0; }

  // ---- memory
  std::size_t bytesInUse() const { return bytesInUse_; }
  // From here on the limit counts the state's growth beyond what it holds now.
  void setMemoryBaseline() { baseline_ = bytesInUse_; }
  bool memoryRefused() const { return memoryRefused_; }
  // While positive, the state may grow past its limit (the system's own
  // bookkeeping inside the state, which must not fail half way).
  void exemptMemory(int delta) { memoryExemptions_ += delta; }

  // ---- what closing the state involves
  // Learns the block size of a one-pointer userdata: every block made
  // between the two calls counts, and exactly one must be made.
  void beginBlockSizeProbe();
  void endBlockSizeProbe();
  // False when the script may have made a userdata of that size (a file it
  // opened, a C library it loaded) or when the size is not known: closing
  // the state then runs their finalizers, which must happen where the
  // script ran (a file left open is written out before the run returns).
  bool noHandleMadeByScript() const { return handleBlockSize_ != 0 && !handleSizedBlockMade_; }
  // While set, the blocks made are those of a chunk being loaded (its
  // function, constants and source name), never a userdata: a block of the
  // handle's size made then is no handle.
  void setLoadingChunk(bool loading) { loadingChunk_ = loading; }
  // The pool, for an allocator that takes over the state (closing it elsewhere).
  std::unique_ptr<SmallBlockPool> takePool() { return std::move(pool_); }

  // ---- finalizers (see finalizer_guard.h)
  // The C finalizers of the standard libraries and of the binding, which run
  // no Lua code and need no guard.
  void addSafeFinalizer(lua_CFunction finalizer);
  bool isSafeFinalizer(lua_CFunction finalizer) const;
  bool finalizersDisarmed() const { return finalizersDisarmed_; }
  void setFinalizersDisarmed() { finalizersDisarmed_ = true; }

  // ---- collections (the collector runs only when the system asks it to)
  bool collectionDue() const;
  void scheduleNextCollection();
  bool collecting() const { return collecting_; }
  void setCollecting(bool collecting) { collecting_ = collecting; }
  // How many collections the system has started in the state: between two
  // equal counts no object of the state was freed, so none can have taken
  // the place of another.
  std::uint64_t collectionsStarted() const { return collectionsStarted_; }
  void noteCollectionStarted() { ++collectionsStarted_; }
  // Set while the state is being closed: no more prompt hooks.
  void setClosing() { closing_ = true; }
  // A prompt hook was asked for (memory grew past the next collection).
  bool takePromptHookRequest();

 private:
  void requestPromptHook();
  void noteNewBlock(std::size_t size);

  ScriptLimits limits_;
  lua_State* main_ = nullptr;
  lua_Hook hook_ = nullptr;

  Clock::time_point start_;
  Clock::time_point hostEnteredAt_;
  int hostDepth_ = 0;
  bool timeUsedUp_ = false;
  std::string timeUsedUpMessage_;

  std::size_t bytesInUse_ = 0;
  std::size_t baseline_ = 0;
  std::size_t nextCollection_ = 0;
  bool memoryRefused_ = false;
  int memoryExemptions_ = 0;

  lua_CFunction safeFinalizers_[4] = {};
  bool finalizersDisarmed_ = false;
  bool collecting_ = false;
  std::uint64_t collectionsStarted_ = 0;
  bool closing_ = false;
  bool promptHookRequested_ = false;

  // The state's small blocks; it outlives the state (the budget is destroyed
  // after the state is closed, or the pool goes along with a state closed
  // elsewhere).
  std::unique_ptr<SmallBlockPool> pool_ = std::make_unique<SmallBlockPool>();

  // The size of the block of a userdata holding one pointer (what a file
  // handle or a loaded C library is), learnt by a probe; 0 until then.
  bool probing_ = false;
  int probedBlocks_ = 0;
  std::size_t probedSize_ = 0;
  std::size_t handleBlockSize_ = 0;
  bool handleSizedBlockMade_ = false;
  bool loadingChunk_ = false;
};

// Host time for the length of a host function's call: the budget (when the
// state has one) stops counting Lua time and lets the state grow past its
// memory limit.
class HostCallScope {
 public:
  explicit HostCallScope(lua_State* state) : budget_(ScriptBudget::of(state)) {
    if (budget_) budget_->enterHost();
  }
  ~HostCallScope() {
    if (budget_) budget_->leaveHost();
  }
  HostCallScope(const HostCallScope&) = delete;
  HostCallScope& operator=(const HostCallScope&) = delete;
  bool bounded() const { return budget_ != nullptr; }

 private:
  ScriptBudget* budget_;
};

// For the system's own C functions that run long loops over Lua values (the
// pattern matcher): raises the run's time error once its Lua time is used up.
// Call only where a Lua error may be raised (no C++ object with a destructor
// alive in the calling frames).
void raiseIfOutOfTime(lua_State* state);

}  // namespace tamblor::lua
