#pragma once
// The pattern functions of Lua's string library (string.find, match, gmatch,
// gsub) with the matching of Lua 5.1, bounded in two ways the library's own
// matcher is not:
//
// - depth: Lua 5.1's matcher recurses in C once per pattern item that can
//   backtrack ("?", "*", "+", "-", captures), so a long pattern overflows the
//   thread's stack and ends the process. Here a match that nests deeper than
//   kPatternDepthLimit fails with the Lua error "pattern too complex";
// - time: a pattern can backtrack for longer than any limit ("(.-)x(.-)y" over
//   a large text that does not match). The matcher looks at the run's Lua time
//   (script_limits.h) as it goes and stops with the run's time error.
//
// Everything else is Lua 5.1's behaviour: the same results, captures,
// anchors, character classes, replacement forms and error messages.
#include <lua.hpp>

namespace tamblor::lua {

// The deepest nesting of backtracking pattern items a match may reach. Each
// level costs two small C frames, so the matcher stays far within a thread's
// stack; no pattern a script writes by hand comes near it.
inline constexpr int kPatternDepthLimit = 1000;

// Replaces find, match, gmatch and gsub (and gfind, where it exists) in the
// state's "string" table. Call after the standard libraries are open.
void installBoundedPatterns(lua_State* state);

}  // namespace tamblor::lua
