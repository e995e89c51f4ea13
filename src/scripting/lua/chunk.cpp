#include "scripting/lua/chunk.h"

#include <chrono>
#include <memory>
#include <optional>

#include "foundation/bounded_cache.h"
#include "foundation/platform.h"

namespace tamblor::lua {

namespace {

// The reader's state: the whole chunk is handed over in its first call.
struct ChunkReader {
  const std::string* text;
  bool delivered = false;
};

const char* readWholeChunk(lua_State* /*state*/, void* data, std::size_t* size) {
  auto* reader = static_cast<ChunkReader*>(data);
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
// came from, and one look at the file then tells whether it is still that
// text. Only an identity that has settled is trusted (see identitySettled):
// a file written twice within the kernel clock's step could otherwise keep
// its identity and hide the second text.
constexpr std::size_t kRememberedScripts = 16;
constexpr std::chrono::milliseconds kSettledAge{1000};

struct ScriptText {
  FileIdentity identity;
  std::shared_ptr<const std::string> text;
};

using RememberedScripts = SharedBoundedCache<std::string, ScriptText>;

RememberedScripts& rememberedScripts() {
  static auto* const instance = new RememberedScripts(kRememberedScripts);  // used until the process ends
  return *instance;
}

}  // namespace

std::string readChunkFile(const std::string& path) {
  const std::optional<FileIdentity> identity = currentFileIdentity(path);
  if (identity) {
    if (auto known = rememberedScripts().find(path); known && known->identity == *identity) return *known->text;
  }
  std::string text = readFileContents(path);
  // Kept only when the file is the same before and after the read: a file
  // replaced meanwhile may have given either text.
  if (identity && identitySettled(*identity, kSettledAge) && currentFileIdentity(path) == identity) {
    rememberedScripts().put(path, ScriptText{*identity, std::make_shared<const std::string>(text)});
  }
  return text;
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
  if (!lua_isstring(state, -1)) {
    throw UserError("Lua error value is not a string (" + typeName(state, luaType(state, -1)) + ")");
  }
  std::string message = toHostString(state, -1);
  lua_pop(state, 1);
  throw UserError(message);
}

std::string incorrectResultMessage(lua_State* state, LuaTypeTag expected, LuaTypeTag actual) {
  return "Incorrect result type (" + typeName(state, expected) + " expected, got " + typeName(state, actual) + ")";
}

}  // namespace detail

}  // namespace tamblor::lua
