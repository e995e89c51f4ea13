#include "scripting/lua/chunk.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/bounded_cache.h"
#include "foundation/change_watch.h"
#include "foundation/platform.h"

namespace tamblor::lua {

namespace {

// The reader's state: the whole chunk is handed over in its first call.
struct ChunkReader {
  // Borrowed, not copied: the text must outlive the load, which holds because lua_load does all
  // its reading before it returns.
  const std::string* text;
  bool delivered = false;
};

const char* readWholeChunk(lua_State* /*state*/, void* data, std::size_t* size) {
  auto* reader = static_cast<ChunkReader*>(data);
  // Lua keeps asking until it gets a null piece or size 0, so the flag is what ends the chunk;
  // without it the same text would be delivered again and again.
  if (reader->delivered) {
    *size = 0;
    return nullptr;
  }
  reader->delivered = true;
  *size = reader->text->size();
  return reader->text->data();
}

// Appends each piece Lua writes; a failed append stops the dump instead of
// letting an exception run through Lua.
int appendDumpPiece(lua_State* /*state*/, const void* piece, std::size_t size, void* data) noexcept {
  try {
    static_cast<std::string*>(data)->append(static_cast<const char*>(piece), size);
    return 0;
  } catch (...) {
    return 1;
  }
}

// A script's text is read for every run, page after page, while it rarely
// changes: the texts read last are kept with the identity of the file they
// came from. The change watch then vouches for most of them without a look
// at the file (a write, a rename or a removal is reported); for the others,
// one look tells whether the file still has that identity.
//
// An identity alone is trusted only once it has settled (see
// identitySettled): a file written twice within the kernel clock's step could
// otherwise keep its identity and hide the second text. A text the watch
// vouches for needs no settled identity, as the second write is reported;
// but once the watch has stopped vouching (a reset loses reports), a text
// kept with an identity that had not settled is read again.
constexpr std::size_t kRememberedScripts = 16;
constexpr std::chrono::milliseconds kSettledAge{1000};

struct ScriptText {
  FileIdentity identity;
  std::shared_ptr<const std::string> text;
  // The absolute path the watch knows the file by (empty when there is none).
  std::string watchedPath;
  // The moment from which the watch vouches for the text (kUnwatched when it
  // does not).
  ChangeWatch::Moment seenAt = ChangeWatch::kUnwatched;
  // The watch could not vouch for the file when it was looked at (a link, a
  // file with a second name, a directory it cannot watch, no absolute path):
  // it is looked at as without the watch.
  bool unwatchable = false;
  // The identity had settled when the text was read.
  bool identitySettled = false;
};

using RememberedScripts = SharedBoundedCache<std::string, ScriptText>;

RememberedScripts& rememberedScripts() {
  static auto* const instance = new RememberedScripts(kRememberedScripts);  // used until the process ends
  return *instance;
}

std::atomic<std::uint64_t> scriptFileLooks{0}, scriptFileReads{0};

// True when the kept text is still the file's without a look at the file:
// the watch vouches that nothing has happened to it since it was kept.
bool vouchedFor(const ScriptText& known) {
  if (known.seenAt == ChangeWatch::kUnwatched) return false;
  ChangeWatch& watch = ChangeWatch::shared();
  ChangeWatchBatch::catchUp(watch);  // the one look at the watch's reports of this read
  return watch.unchangedSince(known.watchedPath, known.seenAt);
}

// True when one look finds the file the watch cannot vouch for still with
// the identity kept, as without the watch. Such a text was kept only with a
// settled identity.
bool stillTheUnwatchableFile(const std::string& path, const ScriptText& known) {
  if (!known.unwatchable) return false;
  scriptFileLooks.fetch_add(1, std::memory_order_relaxed);
  return currentFileIdentity(path) == known.identity;
}

}  // namespace

std::string readChunkFile(const std::string& path) {
  const std::optional<ScriptText> known = rememberedScripts().find(path);
  if (known && (vouchedFor(*known) || stillTheUnwatchableFile(path, *known))) return *known->text;
  // The process never changes its working directory, so the absolute path
  // keeps naming the file the relative one names while the text is kept: a
  // working directory moved or removed is a directory on the way to the
  // file, which the watch reports.
  const std::optional<std::string> watchedPath = absolutePathFor(path);
  ChangeWatch& watch = ChangeWatch::shared();
  const std::uint64_t resetsBefore = watch.resets();
  const ChangeWatch::Moment moment = watchedPath ? watch.beforeLook(*watchedPath) : ChangeWatch::kUnwatched;
  // The look the watch vouches from is made at the name it watches.
  scriptFileLooks.fetch_add(1, std::memory_order_relaxed);
  const std::optional<LookedAtFile> looked = lookAtFile(watchedPath.value_or(path));
  if (!looked) return readFileContents(path);  // fails as the file does, or is read once as it appeared
  const ChangeWatch::Moment seenAt = vouchedFrom(moment, looked);
  // A watch that started afresh meanwhile may vouch at the next look.
  const bool unwatchable = seenAt == ChangeWatch::kUnwatched && watch.resets() == resetsBefore;
  ScriptText seen{looked->identity, nullptr, watchedPath.value_or(std::string()), seenAt, unwatchable, false};
  if (known && known->identitySettled && known->identity == looked->identity) {
    // Still the text kept, from now on vouched for by the watch when it can.
    seen.text = known->text;
    seen.identitySettled = true;
    rememberedScripts().put(path, seen);
    return *seen.text;
  }
  scriptFileReads.fetch_add(1, std::memory_order_relaxed);
  std::string text = readFileContents(path);
  // Kept only when the file is the same before and after the read (a file
  // replaced meanwhile may have given either text), and when the watch
  // vouches for it or its identity has settled.
  if (currentFileIdentity(path) == looked->identity) {
    seen.identitySettled = identitySettled(looked->identity, kSettledAge);
    if (seen.identitySettled || seenAt != ChangeWatch::kUnwatched) {
      seen.text = std::make_shared<const std::string>(text);
      rememberedScripts().put(path, std::move(seen));
    }
  }
  return text;
}

ScriptFileVisits scriptFileVisits() {
  return ScriptFileVisits{scriptFileLooks.load(std::memory_order_relaxed),
                          scriptFileReads.load(std::memory_order_relaxed)};
}

int loadString(lua_State* state, const std::string& text) { return luaL_loadstring(state, text.c_str()); }

namespace {

// The precompiled chunks of the texts compiled last, shared by every thread
// that runs scripts. A page runs a handful of hook scripts, each the same text
// page after page until the player edits it.
constexpr std::size_t kCompiledTexts = 16;

using CompiledChunks = SharedBoundedCache<std::string, std::shared_ptr<const std::string>>;

CompiledChunks& compiledChunks() {
  static auto* const instance = new CompiledChunks(kCompiledTexts);  // used until the process ends
  return *instance;
}

}  // namespace

int loadStringCompiledOnce(lua_State* state, const std::string& text) {
  // A precompiled chunk keeps the name (and so the messages) of its source.
  if (auto chunk = compiledChunks().find(text)) return loadChunk(state, **chunk, "=precompiled");
  const int status = loadString(state, text);
  if (status != 0) return status;
  auto dumped = std::make_shared<const std::string>(dumpFunction(state));
  if (!dumped->empty()) compiledChunks().put(text, std::move(dumped));
  return status;
}

int loadChunk(lua_State* state, const std::string& text, const std::string& chunkName) {
  ChunkReader reader{&text};
  return lua_load(state, &readWholeChunk, &reader, chunkName.c_str());
}

int loadFile(lua_State* state, const std::string& path) { return loadChunk(state, readChunkFile(path), path); }

std::string dumpFunction(lua_State* state) {
  std::string bytes;
  lua_dump(state, &appendDumpPiece, &bytes);
  return bytes;
}

int protectedCall(lua_State* state, int nargs, int nresults, int handler) {
  return lua_pcall(state, nargs, nresults, handler);
}

int call(lua_State* state, int nargs, int nresults) { return lua_pcall(state, nargs, nresults, 0); }

int cProtectedCall(lua_State* state, lua_CFunction function, void* data) { return lua_cpcall(state, function, data); }

namespace detail {

void callPushedFunction(lua_State* state, int nargs, int nresults) {
  if (lua_pcall(state, nargs, nresults, 0) == 0) return;
  // lua_isstring also accepts numbers, so error(42) passes and yields the message "42", while a
  // table or nil as error value is reported by its type.
  if (!lua_isstring(state, -1)) {
    throw UserError("Lua error value is not a string (" + typeName(state, luaType(state, -1)) + ")");
  }
  // Copied into a host string before the pop, after which Lua may collect the original.
  std::string message = toHostString(state, -1);
  lua_pop(state, 1);
  throw UserError(message);
}

std::string incorrectResultMessage(lua_State* state, LuaTypeTag expected, LuaTypeTag actual) {
  return "Incorrect result type (" + typeName(state, expected) + " expected, got " + typeName(state, actual) + ")";
}

}  // namespace detail

}  // namespace tamblor::lua
