#include "scripting/lua/chunk.h"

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

}  // namespace

std::string readChunkFile(const std::string& path) { return readFileContents(path); }

int loadString(lua_State* state, const std::string& text) { return luaL_loadstring(state, text.c_str()); }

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
