#include "scripting/lua/script_limits.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "foundation/util.h"

namespace tamblor::lua {

namespace {

// The collector runs again once the state has grown by as much as survived
// its last run (Lua's own pace), but not before it has grown by this much.
// Running it often matters: Lua 5.1 hashes long strings only in part, so a
// string table full of similar dead strings makes every new one slow.
constexpr std::size_t kMinimumGrowth = std::size_t{256} << 10;

std::optional<std::uint64_t> positiveSetting(const char* name) {
  std::optional<std::string> text = getEnvSetting(name);
  if (!text || text->empty() || text->size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::string durationText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

ScriptLimits scriptLimitsFromEnvironment() {
  ScriptLimits limits;
  if (auto ms = positiveSetting(kScriptTimeLimitSetting)) {
    limits.luaTime = std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
  }
  if (auto mb = positiveSetting(kScriptMemoryLimitSetting)) {
    // Beyond what any machine holds, the bound is simply not reached.
    constexpr std::uint64_t kMaxMebibytes = std::numeric_limits<std::size_t>::max() >> 21;
    limits.memoryBytes = static_cast<std::size_t>(std::min(*mb, kMaxMebibytes)) << 20;
  }
  return limits;
}

ScriptBudget::ScriptBudget(ScriptLimits limits)
    : limits_(limits),
      start_(Clock::now()),
      timeUsedUpMessage_("script ran too long: more than " + durationText(limits.luaTime) +
                         " of Lua time without returning to the system"),
      nextCollection_(kMinimumGrowth) {}

void* ScriptBudget::allocate(void* userdata, void* block, std::size_t oldSize, std::size_t newSize) noexcept {
  auto* budget = static_cast<ScriptBudget*>(userdata);
  if (!block) oldSize = 0;
  if (newSize > oldSize && !budget->inHost() && budget->memoryExemptions_ == 0) {
    const std::size_t growth = newSize - oldSize;
    // Freed small blocks wait in the pool for reuse: they are still held.
    const std::size_t held = budget->bytesInUse_ + budget->pool_->idleBytes();
    const std::size_t counted = held - std::min(budget->baseline_, held);
    if (growth > budget->limits_.memoryBytes - std::min(counted, budget->limits_.memoryBytes)) {
      budget->memoryRefused_ = true;
      return nullptr;  // Lua raises its memory error
    }
  }
  void* result = budget->pool_->reallocate(block, oldSize, newSize);
  if (newSize != 0 && !result) return nullptr;  // it could not grow
  // Lua counts the block by the size it asked for from now on (also a block
  // that could not shrink).
  budget->bytesInUse_ = budget->bytesInUse_ - oldSize + newSize;
  if (newSize == 0) return nullptr;
  if (!block) budget->noteNewBlock(newSize);
  if (budget->bytesInUse_ > budget->nextCollection_) budget->requestPromptHook();
  return result;
}

void ScriptBudget::noteNewBlock(std::size_t size) {
  if (probing_) {
    ++probedBlocks_;
    probedSize_ = size;
  } else if (!inHost() && !loadingChunk_ && size == handleBlockSize_) {
    handleSizedBlockMade_ = true;
  }
}

void ScriptBudget::beginBlockSizeProbe() {
  probing_ = true;
  probedBlocks_ = 0;
}

void ScriptBudget::endBlockSizeProbe() {
  probing_ = false;
  handleBlockSize_ = probedBlocks_ == 1 ? probedSize_ : 0;
}

ScriptBudget* ScriptBudget::of(lua_State* state) {
  void* userdata = nullptr;
  lua_Alloc allocator = lua_getallocf(state, &userdata);
  if (allocator != &ScriptBudget::allocate) return nullptr;
  return static_cast<ScriptBudget*>(userdata);
}

void ScriptBudget::attach(lua_State* mainState, lua_Hook hook) {
  main_ = mainState;
  hook_ = hook;
  start_ = Clock::now();
}

void ScriptBudget::armHook(lua_State* thread, int instructions) const {
  if (thread && hook_) lua_sethook(thread, hook_, LUA_MASKCOUNT, instructions);
}

bool ScriptBudget::outOfTime() {
  if (timeUsedUp_) return true;
  if (inHost()) return false;
  if (Clock::now() - start_ > limits_.luaTime) timeUsedUp_ = true;
  return timeUsedUp_;
}

void ScriptBudget::enforceStop(lua_State* thread) const {
  armHook(thread, 1);
  if (main_ != thread) armHook(main_, 1);
}

void ScriptBudget::enterHost() {
  if (hostDepth_++ == 0) hostEnteredAt_ = Clock::now();
}

void ScriptBudget::leaveHost() {
  if (hostDepth_ > 0 && --hostDepth_ == 0) start_ += Clock::now() - hostEnteredAt_;
}

void ScriptBudget::addSafeFinalizer(lua_CFunction finalizer) {
  if (!finalizer || isSafeFinalizer(finalizer)) return;
  for (lua_CFunction& slot : safeFinalizers_) {
    if (!slot) {
      slot = finalizer;
      return;
    }
  }
}

bool ScriptBudget::isSafeFinalizer(lua_CFunction finalizer) const {
  for (lua_CFunction slot : safeFinalizers_) {
    if (slot && slot == finalizer) return true;
  }
  return false;
}

bool ScriptBudget::collectionDue() const { return !collecting_ && !closing_ && bytesInUse_ > nextCollection_; }

void ScriptBudget::scheduleNextCollection() {
  const std::size_t live = bytesInUse_;
  const std::size_t limit = limits_.memoryBytes + baseline_;
  std::size_t growth = std::max(live, kMinimumGrowth);
  // Near the limit the collector runs sooner (after half of what is left),
  // so that garbage does not use up what a live value could still get; a
  // few runs more, not one per allocation.
  if (live < limit) growth = std::min(growth, std::max((limit - live) / 2, kMinimumGrowth));
  nextCollection_ = live > std::numeric_limits<std::size_t>::max() - growth ? std::numeric_limits<std::size_t>::max()
                                                                            : live + growth;
}

void ScriptBudget::requestPromptHook() {
  if (promptHookRequested_ || collecting_ || closing_ || timeUsedUp_ || !main_) return;
  promptHookRequested_ = true;
  // Only the main thread is safe to touch here: a coroutine may be gone. A
  // running coroutine reaches its own next hook within kTimeCheckInstructions.
  armHook(main_, 1);
}

bool ScriptBudget::takePromptHookRequest() {
  const bool requested = promptHookRequested_;
  promptHookRequested_ = false;
  return requested;
}

void raiseIfOutOfTime(lua_State* state) {
  ScriptBudget* budget = ScriptBudget::of(state);
  if (!budget || !budget->outOfTime()) return;
  budget->enforceStop(state);
  luaL_error(state, "%s", budget->timeUsedUpMessage().c_str());
}

}  // namespace tamblor::lua
