/*
 * Wraps the Lua C interface in functions that each work on the lua_State they are given; the only
 * data held here are constant name tables. Kind tests such as isNil and isTable take lua_type's
 * code through luaTypeTagFromCode and compare the resulting tag, while isString, isNumber,
 * isCFunction and isUserdata ask Lua directly. Dotted lookups split the name first, then walk it
 * one protected call per part. Codes out of range and failed lookups surface as UserError, a state
 * that cannot be allocated as std::bad_alloc, and a failed protected opening of the libraries as a
 * status.
 */
#include "scripting/lua/lua_state.h"

#include <new>
#include <vector>

#include "foundation/errors.h"

namespace tamblor::lua {

namespace {

struct TagEntry {
  LuaTypeTag tag;
  const char* name;
};
// Searched by tag or by code instead of indexed, because the codes start at -1 (LUA_TNONE).
constexpr TagEntry tagEntries[] = {
    {LuaTypeTag::TNONE, "TNONE"},         {LuaTypeTag::TNIL, "TNIL"},
    {LuaTypeTag::TBOOLEAN, "TBOOLEAN"},   {LuaTypeTag::TLIGHTUSERDATA, "TLIGHTUSERDATA"},
    {LuaTypeTag::TNUMBER, "TNUMBER"},     {LuaTypeTag::TSTRING, "TSTRING"},
    {LuaTypeTag::TTABLE, "TTABLE"},       {LuaTypeTag::TFUNCTION, "TFUNCTION"},
    {LuaTypeTag::TUSERDATA, "TUSERDATA"}, {LuaTypeTag::TTHREAD, "TTHREAD"},
};

// Indexed directly by command code, so the order must follow Lua's numbering from LUA_GCSTOP (0)
// to LUA_GCSETSTEPMUL (7).
constexpr const char* gcControlNames[] = {"GCSTOP",  "GCRESTART", "GCCOLLECT",  "GCCOUNT",
                                          "GCCOUNTB", "GCSTEP",    "GCSETPAUSE", "GCSETSTEPMUL"};

// Runs inside lua_cpcall: index 1 is the light userdata of the call.
int openLibsBody(lua_State* state) {
  luaL_openlibs(state);
  return 0;
}

// Indexes the value at 1 with the key at 2 (metamethods honoured); runs as a
// protected call of its own so a value that cannot be indexed gives a status.
int indexStep(lua_State* state) {
  // Replaces the key on top with the looked-up value, which is then the single result.
  lua_gettable(state, 1);
  return 1;
}

// Splits at dots and drops empty parts: ".string..format" gives "string" and "format", while ""
// and ".." give an empty list.
std::vector<std::string> dottedParts(const std::string& name) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : name) {
    if (c == '.') {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has an unspecified value, so the clear is what makes the next part
      // start empty.
      current.clear();
    } else {
      current += c;
    }
  }
  // The last part has no dot after it to store it.
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// A C string for Lua: the text up to its first NUL.
const char* nameText(const std::string& name) { return name.c_str(); }

}  // namespace

std::string_view luaTypeTagName(LuaTypeTag tag) {
  for (const auto& entry : tagEntries) {
    if (entry.tag == tag) return entry.name;
  }
  return "TNONE";
}

int luaTypeTagCode(LuaTypeTag tag) { return static_cast<int>(tag); }

LuaTypeTag luaTypeTagFromCode(int code) {
  for (const auto& entry : tagEntries) {
    if (static_cast<int>(entry.tag) == code) return entry.tag;
  }
  throw UserError("not a Lua type code: " + std::to_string(code));
}

std::ostream& operator<<(std::ostream& out, LuaTypeTag tag) { return out << luaTypeTagName(tag); }

std::string_view gcControlName(GCCONTROL command) {
  int code = gcControlCode(command);
  // An enum value made by a cast can lie outside the table; printing it gives a placeholder
  // instead of reading past the array.
  if (code < 0 || code > 7) return "GCCONTROL?";
  return gcControlNames[code];
}

int gcControlCode(GCCONTROL command) { return static_cast<int>(command); }

GCCONTROL gcControlFromCode(int code) {
  if (code < 0 || code > 7) {
    throw UserError("GCCONTROL code " + std::to_string(code) + " is outside the range 0 to 7");
  }
  return static_cast<GCCONTROL>(code);
}

GCCONTROL gcControlNext(GCCONTROL command) { return gcControlFromCode(gcControlCode(command) + 1); }
GCCONTROL gcControlPrevious(GCCONTROL command) { return gcControlFromCode(gcControlCode(command) - 1); }

std::ostream& operator<<(std::ostream& out, GCCONTROL command) { return out << gcControlName(command); }

lua_State* newState() { return luaL_newstate(); }
void openLibs(lua_State* state) { luaL_openlibs(state); }
void closeState(lua_State* state) { lua_close(state); }

// On a nonzero status lua_cpcall leaves the error value on top for the caller to remove; on
// success the stack is unchanged.
int openLibsProtected(lua_State* state) { return lua_cpcall(state, &openLibsBody, nullptr); }

OwnedLuaState newOwnedState() {
  lua_State* state = newState();
  if (!state) throw std::bad_alloc();
  return OwnedLuaState(state);
}

void pushString(lua_State* state, const std::string& text) { lua_pushlstring(state, text.data(), text.size()); }

std::string toHostString(lua_State* state, int position) {
  std::size_t length = 0;
  const char* bytes = lua_tolstring(state, position, &length);
  if (!bytes) return std::string();
  // Copies the bytes because Lua owns the buffer and may free it once the value has left the
  // stack.
  return std::string(bytes, length);
}

LuaTypeTag luaType(lua_State* state, int position) { return luaTypeTagFromCode(lua_type(state, position)); }

std::string typeName(lua_State* state, LuaTypeTag tag) {
  const char* name = lua_typename(state, luaTypeTagCode(tag));
  return name ? std::string(name) : std::string();
}

bool isNil(lua_State* state, int position) { return luaType(state, position) == LuaTypeTag::TNIL; }
bool isTable(lua_State* state, int position) { return luaType(state, position) == LuaTypeTag::TTABLE; }
bool isBoolean(lua_State* state, int position) { return luaType(state, position) == LuaTypeTag::TBOOLEAN; }
bool isFunction(lua_State* state, int position) { return luaType(state, position) == LuaTypeTag::TFUNCTION; }
bool isLightUserdata(lua_State* state, int position) {
  return luaType(state, position) == LuaTypeTag::TLIGHTUSERDATA;
}
bool isThread(lua_State* state, int position) { return luaType(state, position) == LuaTypeTag::TTHREAD; }
bool isString(lua_State* state, int position) { return lua_isstring(state, position) != 0; }
bool isNumber(lua_State* state, int position) { return lua_isnumber(state, position) != 0; }
bool isCFunction(lua_State* state, int position) { return lua_iscfunction(state, position) != 0; }
bool isUserdata(lua_State* state, int position) { return lua_isuserdata(state, position) != 0; }

void getGlobal(lua_State* state, const std::string& name) { lua_getfield(state, LUA_GLOBALSINDEX, nameText(name)); }
void setGlobal(lua_State* state, const std::string& name) { lua_setfield(state, LUA_GLOBALSINDEX, nameText(name)); }

void rawGetGlobal(lua_State* state, const std::string& name) {
  lua_pushstring(state, nameText(name));
  lua_rawget(state, LUA_GLOBALSINDEX);
}

void rawSetGlobal(lua_State* state, const std::string& name) {
  lua_pushstring(state, nameText(name));
  // lua_rawset wants the key below the value, so "value, name" becomes "name, value"; it then pops
  // both.
  lua_insert(state, -2);
  lua_rawset(state, LUA_GLOBALSINDEX);
}

void getDottedGlobal(lua_State* state, const std::string& dottedName) {
  std::vector<std::string> parts = dottedParts(dottedName);
  if (parts.empty()) throw UserError("getDottedGlobal: no name in " + dottedName);
  // The globals table is the first container, so the first part is looked up like the later ones,
  // metamethods included.
  lua_pushvalue(state, LUA_GLOBALSINDEX);
  for (const std::string& part : parts) {
    // stack: ..., container
    lua_pushcclosure(state, &indexStep, 0);
    // lua_pcall expects the function below its arguments, so indexStep moves under the container.
    lua_insert(state, -2);
    lua_pushstring(state, nameText(part));
    // stack: ..., indexStep, container, key
    if (lua_pcall(state, 2, 1, 0) != 0) {
      // A metamethod can raise any value, such as a table; one without text gets a message naming
      // the part.
      std::string message = lua_isstring(state, -1) ? toHostString(state, -1) : std::string("error indexing ") + part;
      // The message is already copied, and popping the error value, which took the container's
      // slot, restores the original height.
      lua_pop(state, 1);
      throw UserError(message);
    }
  }
}

int gcControl(lua_State* state, GCCONTROL command, int data) { return lua_gc(state, gcControlCode(command), data); }

}  // namespace tamblor::lua
