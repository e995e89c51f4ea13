// Written in the style of a C library on purpose: every function here may be
// left by a Lua error (a longjmp), so no frame holds a C++ object with a
// destructor. Patterns end at their first zero byte, as in Lua 5.1.
#include "scripting/lua/bounded_patterns.h"

#include <cctype>
#include <cstddef>
#include <cstring>

#include "scripting/lua/script_limits.h"

namespace tamblor::lua {

namespace {

constexpr int kMaxCaptures = 32;  // Lua 5.1's LUA_MAXCAPTURES
// Both marks live in a capture's length field. They are negative so that they cannot be mistaken
// for a real length, which is zero or more.
constexpr std::ptrdiff_t kCaptureUnfinished = -1;
constexpr std::ptrdiff_t kCapturePosition = -2;
constexpr char kEscape = '%';
// find uses a plain byte search when the pattern has none of these. ")" is not among them, so find
// with ")" alone looks for that character, where match raises "invalid pattern capture".
constexpr const char* kSpecials = "^$*+?.([%-";
// Matcher steps between two looks at the run's Lua time.
constexpr unsigned kStepsPerTimeCheck = 1024;

// The state of one search, shared by the mutually recursive matcher functions. Only capture
// entries below level are meaningful. level and the lengths change on the way into a recursion and
// are put back when it fails, which is what lets another alternative be tried.
struct MatchState {
  const char* sourceInit;  // the subject
  const char* sourceEnd;   // its end
  lua_State* state;
  int level;  // captures opened so far
  int depthLeft;
  unsigned steps;
  struct {
    const char* init;
    std::ptrdiff_t length;
  } capture[kMaxCaptures];
};

// The <cctype> functions are undefined for negative values other than EOF, and plain char may be
// signed. Subject and pattern bytes pass through here first, so that both sides of a comparison
// lie in 0 to 255.
int uchar(char c) { return static_cast<unsigned char>(c); }

void initMatch(MatchState* ms, lua_State* state, const char* source, std::size_t length) {
  ms->state = state;
  ms->sourceInit = source;
  ms->sourceEnd = source + length;
  ms->level = 0;
  ms->depthLeft = kPatternDepthLimit;
  ms->steps = 0;
}

// The counter may wrap: the range of unsigned is a multiple of 1024, so the checks keep their
// spacing.
void step(MatchState* ms) {
  if (++ms->steps % kStepsPerTimeCheck == 0) raiseIfOutOfTime(ms->state);
}

// Turns the digit of a back reference into an index: "%1" gives 0, and "%0" gives -1 and raises
// the error. A capture still open is refused too, as in "(a%1)", because its length is not known
// yet.
int checkCapture(MatchState* ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].length == kCaptureUnfinished) {
    return luaL_error(ms->state, "invalid capture index");
  }
  return l;
}

// Scans from the newest capture down, so ")" closes the innermost open one: in "((a)b)" the first
// ")" closes index 1 and the second index 0. luaL_error does not return; the return only satisfies
// the compiler.
int captureToClose(MatchState* ms) {
  int level = ms->level;
  for (level--; level >= 0; level--) {
    if (ms->capture[level].length == kCaptureUnfinished) return level;
  }
  return luaL_error(ms->state, "invalid pattern capture");
}

// Returns the position just after one pattern item, where a repetition mark may stand. The
// pattern's terminating zero bounds the scan.
const char* classEnd(MatchState* ms, const char* p) {
  switch (*p++) {
    case kEscape:
      if (*p == '\0') luaL_error(ms->state, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      // The body runs before "]" is looked for, so a "]" directly after "[" or "[^" is a member of
      // the set: "[]]" is a complete set holding "]".
      do {  // look for a ']'
        if (*p == '\0') luaL_error(ms->state, "malformed pattern (missing ']')");
        if (*(p++) == kEscape && *p != '\0') p++;  // skip escapes (e.g. "%]")
      } while (*p != ']');
      return p + 1;
    default:
      return p;
  }
}

bool matchClass(int c, int cl) {
  bool result;
  switch (std::tolower(cl)) {
    case 'a': result = std::isalpha(c); break;
    case 'c': result = std::iscntrl(c); break;
    case 'd': result = std::isdigit(c); break;
    case 'l': result = std::islower(c); break;
    case 'p': result = std::ispunct(c); break;
    case 's': result = std::isspace(c); break;
    case 'u': result = std::isupper(c); break;
    case 'w': result = std::isalnum(c); break;
    case 'x': result = std::isxdigit(c); break;
    case 'z': result = (c == 0); break;
    default: return cl == c;
  }
  // An upper-case letter is the complement of its class: for "%D" and '7' the test for 'd' is
  // true, so the answer is false.
  return std::islower(cl) ? result : !result;
}

// p points at the "[" of a set, ec at its closing "]".
bool matchBracketClass(int c, const char* p, const char* ec) {
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;  // skip the "^"
  }
  while (++p < ec) {
    // The escape is tested before the range, so "%a-z" in a set means the class, a "-" and a "z".
    // The p + 2 < ec test keeps a "-" just before the closing "]" literal, as in "[a-]".
    if (*p == kEscape) {
      p++;
      if (matchClass(c, uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
    } else if (uchar(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool singleMatch(int c, const char* p, const char* ep) {
  switch (*p) {
    case '.': return true;
    case kEscape: return matchClass(c, uchar(*(p + 1)));
    case '[': return matchBracketClass(c, p, ep - 1);
    default: return uchar(*p) == c;
  }
}

const char* match(MatchState* ms, const char* s, const char* p);

const char* matchBalance(MatchState* ms, const char* s, const char* p) {
  if (*p == '\0' || *(p + 1) == '\0') luaL_error(ms->state, "unbalanced pattern");
  if (s >= ms->sourceEnd || *s != *p) return nullptr;
  const int open = *p;
  const int close = *(p + 1);
  int depth = 1;
  while (++s < ms->sourceEnd) {
    // The closing character is compared first, so equal delimiters work: with "%b||" the second
    // "|" closes the first instead of nesting deeper.
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      depth++;
    }
  }
  return nullptr;
}

// Greedy repetition. For "a*ab" on "aaab" it counts i = 3, fails to match "ab" at the last "b",
// then succeeds with i = 2. i = 0 is tried as well, so the item may be absent.
const char* maxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  std::ptrdiff_t i = 0;  // counts the maximum expansion of the item
  while (s + i < ms->sourceEnd && singleMatch(uchar(*(s + i)), p, ep)) i++;
  // tries with the maximum repetitions, then fewer
  while (i >= 0) {
    const char* result = match(ms, s + i, ep + 1);
    if (result) return result;
    i--;
  }
  return nullptr;
}

// Tries the rest of the pattern before taking another character, which gives the shortest
// repetition: "<.->" on "<a><b>" ends after "<a>".
const char* minExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    const char* result = match(ms, s, ep + 1);
    if (result) return result;
    if (s < ms->sourceEnd && singleMatch(uchar(*s), p, ep)) {
      s++;  // one more repetition
    } else {
      return nullptr;
    }
  }
}

// The match call covers the whole remaining pattern, not just the group. A null result therefore
// means that nothing after this point fits, and the capture has to be dropped before the caller
// tries another way.
const char* startCapture(MatchState* ms, const char* s, const char* p, std::ptrdiff_t what) {
  const int level = ms->level;
  if (level >= kMaxCaptures) luaL_error(ms->state, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].length = what;
  ms->level = level + 1;
  const char* result = match(ms, s, p);
  if (!result) ms->level--;  // undo the capture
  return result;
}

const char* endCapture(MatchState* ms, const char* s, const char* p) {
  const int l = captureToClose(ms);
  ms->capture[l].length = s - ms->capture[l].init;  // close it
  const char* result = match(ms, s, p);
  if (!result) ms->capture[l].length = kCaptureUnfinished;  // undo the close
  return result;
}

const char* matchCapture(MatchState* ms, const char* s, int l) {
  l = checkCapture(ms, l);
  // A position capture passes checkCapture, but its -2 becomes a huge unsigned length here, so a
  // back reference to it does not match.
  const std::size_t length = static_cast<std::size_t>(ms->capture[l].length);
  if (static_cast<std::size_t>(ms->sourceEnd - s) >= length && std::memcmp(ms->capture[l].init, s, length) == 0) {
    return s + length;
  }
  return nullptr;
}

// The matcher of Lua 5.1: the pattern items without backtracking loop here,
// the others recurse through match (which counts the depth).
const char* matchItems(MatchState* ms, const char* s, const char* p) {
init:
  step(ms);
  switch (*p) {
    case '(':
      if (*(p + 1) == ')') return startCapture(ms, s, p + 2, kCapturePosition);
      return startCapture(ms, s, p + 1, kCaptureUnfinished);
    case ')':
      return endCapture(ms, s, p + 1);
    case kEscape:
      switch (*(p + 1)) {
        case 'b':  // balanced string
          s = matchBalance(ms, s, p + 2);
          if (!s) return nullptr;
          p += 4;
          goto init;
        case 'f': {  // frontier
          p += 2;
          if (*p != '[') luaL_error(ms->state, "missing '[' after '%%f' in pattern");
          const char* ep = classEnd(ms, p);
          // Both ends of the subject count as a zero byte. That lets "%f[%w]" match before a word
          // at the very start and "%f[%W]" after a word at the very end. ep - 1 is the set's
          // closing "]".
          const char previous = (s == ms->sourceInit) ? '\0' : *(s - 1);
          const char current = (s < ms->sourceEnd) ? *s : '\0';
          if (matchBracketClass(uchar(previous), p, ep - 1) || !matchBracketClass(uchar(current), p, ep - 1)) {
            return nullptr;
          }
          p = ep;
          goto init;
        }
        default:
          if (std::isdigit(uchar(*(p + 1)))) {  // back reference %1-%9
            s = matchCapture(ms, s, uchar(*(p + 1)));
            if (!s) return nullptr;
            p += 2;
            goto init;
          }
          goto single;
      }
    case '\0':  // end of the pattern
      return s;
    case '$':
      // "$" is an anchor only as the last pattern character; elsewhere it is compared literally.
      if (*(p + 1) == '\0') return (s == ms->sourceEnd) ? s : nullptr;
      goto single;
    default:
      goto single;
  }
single: {
  // s may equal sourceEnd here. The bound is tested before *s is read, and an item with "?", "*"
  // or "-" can still succeed without a character.
  const char* ep = classEnd(ms, p);  // the item's end
  const bool matched = s < ms->sourceEnd && singleMatch(uchar(*s), p, ep);
  switch (*ep) {
    case '?': {
      if (matched) {
        const char* result = match(ms, s + 1, ep + 1);
        if (result) return result;
      }
      p = ep + 1;
      goto init;
    }
    case '*':
      return maxExpand(ms, s, p, ep);
    case '+':
      // The first repetition is already matched, so maxExpand starts after it and may add none.
      return matched ? maxExpand(ms, s + 1, p, ep) : nullptr;
    case '-':
      return minExpand(ms, s, p, ep);
    default:
      if (!matched) return nullptr;
      s++;
      p = ep;
      goto init;
  }
}
}

// Counts nested calls, not pattern length: plain items loop inside matchItems, whereas captures,
// repetitions and a matched "?" come back here. The depth is restored on success and on failure,
// so one MatchState serves many start positions.
const char* match(MatchState* ms, const char* s, const char* p) {
  if (ms->depthLeft-- == 0) luaL_error(ms->state, "pattern too complex");
  const char* result = matchItems(ms, s, p);
  ms->depthLeft++;
  return result;
}

// Without captures, index 0 stands for the whole match from s to e. A position capture is pushed
// as a 1-based number: "()ll" on "hello" gives 3.
void pushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
  if (i >= ms->level) {
    if (i == 0) {
      lua_pushlstring(ms->state, s, static_cast<std::size_t>(e - s));  // the whole match
    } else {
      luaL_error(ms->state, "invalid capture index");
    }
    return;
  }
  const std::ptrdiff_t length = ms->capture[i].length;
  if (length == kCaptureUnfinished) luaL_error(ms->state, "unfinished capture");
  if (length == kCapturePosition) {
    lua_pushinteger(ms->state, ms->capture[i].init - ms->sourceInit + 1);
  } else {
    lua_pushlstring(ms->state, ms->capture[i].init, static_cast<std::size_t>(length));
  }
}

// A null s means that the whole match is not wanted. find passes it because it has already pushed
// the start and end.
int pushCaptures(MatchState* ms, const char* s, const char* e) {
  const int levels = (ms->level == 0 && s) ? 1 : ms->level;
  luaL_checkstack(ms->state, levels, "too many captures");
  for (int i = 0; i < levels; i++) pushOneCapture(ms, i, s, e);
  return levels;
}

// A relative string position: negative counts back from the end.
std::ptrdiff_t relativePosition(std::ptrdiff_t position, std::size_t length) {
  // With length 5, -1 becomes 5 and -3 becomes 3. -9 would be -3 and is returned as 0.
  if (position < 0) position += static_cast<std::ptrdiff_t>(length) + 1;
  return position >= 0 ? position : 0;
}

const char* plainFind(const char* s1, std::size_t l1, const char* s2, std::size_t l2) {
  if (l2 == 0) return s1;  // the empty string is everywhere
  if (l2 > l1) return nullptr;
  l2--;  // the first character is found with memchr
  // l1 now counts possible start positions: for 2 bytes in 5 it is 4. The memcmp after a hit thus
  // stays inside the subject.
  l1 = l1 - l2;  // s2 cannot start after that
  const char* init;
  while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
    init++;
    if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
    l1 -= static_cast<std::size_t>(init - s1);
    s1 = init;
  }
  return nullptr;
}

int findOrMatch(lua_State* state, bool find) {
  std::size_t l1;
  std::size_t l2;
  const char* s = luaL_checklstring(state, 1, &l1);
  const char* p = luaL_checklstring(state, 2, &l2);
  std::ptrdiff_t init = relativePosition(luaL_optinteger(state, 3, 1), l1) - 1;
  // A start beyond the end is moved to the end, where an empty pattern still matches.
  if (init < 0) {
    init = 0;
  } else if (static_cast<std::size_t>(init) > l1) {
    init = static_cast<std::ptrdiff_t>(l1);
  }
  if (find && (lua_toboolean(state, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
    // a plain search
    const char* found = plainFind(s + init, l1 - static_cast<std::size_t>(init), p, l2);
    if (found) {
      lua_pushinteger(state, found - s + 1);
      // For an empty search text the end is one less than the start, for example 1 and 0.
      lua_pushinteger(state, found - s + static_cast<std::ptrdiff_t>(l2));
      return 2;
    }
  } else {
    MatchState ms;
    const bool anchor = (*p == '^');
    if (anchor) p++;
    const char* s1 = s + init;
    initMatch(&ms, state, s, l1);
    do {
      ms.level = 0;
      const char* result = match(&ms, s1, p);
      if (result) {
        if (find) {
          lua_pushinteger(state, s1 - s + 1);  // start
          lua_pushinteger(state, result - s);  // end
          return pushCaptures(&ms, nullptr, nullptr) + 2;
        }
        return pushCaptures(&ms, s1, result);
      }
      // s1 is compared before it is advanced, so the end position is tried as well: a subject of 3
      // bytes has 4 starts.
      step(&ms);
    } while (s1++ < ms.sourceEnd && !anchor);
  }
  lua_pushnil(state);
  return 1;
}

int boundedFind(lua_State* state) { return findOrMatch(state, true); }
int boundedMatch(lua_State* state) { return findOrMatch(state, false); }

// The iterator of gmatch: upvalues subject, pattern and the next position.
int gmatchStep(lua_State* state) {
  MatchState ms;
  std::size_t length;
  const char* s = lua_tolstring(state, lua_upvalueindex(1), &length);
  // No leading "^" is skipped here, unlike in find, match and gsub, so the matcher compares it as
  // an ordinary character.
  const char* p = lua_tostring(state, lua_upvalueindex(2));
  initMatch(&ms, state, s, length);
  for (const char* source = s + static_cast<std::size_t>(lua_tointeger(state, lua_upvalueindex(3)));
       source <= ms.sourceEnd; source++) {
    ms.level = 0;
    const char* e = match(&ms, source, p);
    if (e) {
      lua_Integer nextStart = e - s;
      // Without this the iterator would return the same empty match forever. "x*" on "ab" matches
      // at 0, 1 and 2; the next position, 3, lies past the end and finishes the loop.
      if (e == source) nextStart++;  // an empty match: go on at least one position
      lua_pushinteger(state, nextStart);
      lua_replace(state, lua_upvalueindex(3));
      return pushCaptures(&ms, source, e);
    }
    step(&ms);
  }
  return 0;  // not found
}

int boundedGmatch(lua_State* state) {
  // The checks also turn number arguments into strings in place, so the closure's first two
  // upvalues are strings.
  luaL_checkstring(state, 1);
  luaL_checkstring(state, 2);
  lua_settop(state, 2);
  lua_pushinteger(state, 0);
  lua_pushcclosure(state, &gmatchStep, 3);
  return 1;
}

// A replacement string: "%0" the whole match, "%1".."%9" the captures, "%"
// before any other character that character.
void addReplacementString(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  std::size_t length;
  const char* replacement = lua_tolstring(ms->state, 3, &length);
  for (std::size_t i = 0; i < length; i++) {
    if (replacement[i] != kEscape) {
      luaL_addchar(b, replacement[i]);
      continue;
    }
    i++;  // skip the escape
    if (!std::isdigit(uchar(replacement[i]))) {
      luaL_addchar(b, replacement[i]);
    } else if (replacement[i] == '0') {
      luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
    } else {
      // "%1" gives the whole match when the pattern has no captures; a higher digit without its
      // capture raises an error.
      pushOneCapture(ms, replacement[i] - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

// Leaves the stack as it found it, since the buffer may keep pieces there between calls. A
// function receives all captures, while a table is looked up with the first one, or with the whole
// match if there are none.
void addReplacement(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* state = ms->state;
  switch (lua_type(state, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
      addReplacementString(ms, b, s, e);
      return;
    case LUA_TFUNCTION: {
      lua_pushvalue(state, 3);
      const int n = pushCaptures(ms, s, e);
      lua_call(state, n, 1);
      break;
    }
    case LUA_TTABLE:
      pushOneCapture(ms, 0, s, e);
      lua_gettable(state, 3);
      break;
  }
  if (!lua_toboolean(state, -1)) {  // nil or false: keep the original text
    lua_pop(state, 1);
    lua_pushlstring(state, s, static_cast<std::size_t>(e - s));
  } else if (!lua_isstring(state, -1)) {
    luaL_error(state, "invalid replacement value (a %s)", luaL_typename(state, -1));
  }
  luaL_addvalue(b);
}

int boundedGsub(lua_State* state) {
  std::size_t length;
  const char* source = luaL_checklstring(state, 1, &length);
  const char* p = luaL_checkstring(state, 2);
  const int replacementType = lua_type(state, 3);
  // The default is the most matches possible, one at each position including the end: gsub("abc",
  // "", "-") gives "-a-b-c-" and 4.
  const int maxReplacements = luaL_optint(state, 4, static_cast<int>(length + 1));
  const bool anchor = (*p == '^');
  if (anchor) p++;
  luaL_argcheck(state,
                replacementType == LUA_TNUMBER || replacementType == LUA_TSTRING ||
                    replacementType == LUA_TFUNCTION || replacementType == LUA_TTABLE,
                3, "string/function/table expected");
  MatchState ms;
  luaL_Buffer b;
  luaL_buffinit(state, &b);
  initMatch(&ms, state, source, length);
  int n = 0;
  while (n < maxReplacements) {
    // A successful match leaves its captures counted in level, so they must be cleared before the
    // next attempt.
    ms.level = 0;
    const char* e = match(&ms, source, p);
    if (e) {
      n++;
      addReplacement(&ms, &b, source, e);
    }
    // An empty match copies one subject character to make progress. After a non-empty match the
    // end is tried again, so gsub("abc", "%w*", "x") gives "xx" and 2.
    if (e && e > source) {  // a non-empty match: go on after it
      source = e;
    } else if (source < ms.sourceEnd) {
      luaL_addchar(&b, *source++);
    } else {
      break;
    }
    if (anchor) break;
    step(&ms);
  }
  // Copies what the loop did not reach, because the replacement limit was met or the anchored
  // pattern had its single attempt.
  luaL_addlstring(&b, source, static_cast<std::size_t>(ms.sourceEnd - source));
  luaL_pushresult(&b);
  lua_pushinteger(state, n);  // the number of replacements
  return 2;
}

}  // namespace

void installBoundedPatterns(lua_State* state) {
  // The functions are replaced inside the existing table. In Lua 5.1 the string metatable's
  // __index is that table, so method calls such as s:find(p) get the bounded versions too.
  lua_getfield(state, LUA_GLOBALSINDEX, "string");
  if (lua_type(state, -1) != LUA_TTABLE) {
    lua_pop(state, 1);
    return;
  }
  struct Replacement {
    const char* name;
    lua_CFunction function;
  };
  static const Replacement replacements[] = {
      {"find", &boundedFind}, {"match", &boundedMatch}, {"gmatch", &boundedGmatch}, {"gsub", &boundedGsub}};
  for (const Replacement& replacement : replacements) {
    lua_pushcclosure(state, replacement.function, 0);
    lua_setfield(state, -2, replacement.name);
  }
  // Lua's old name for gmatch, in builds that keep it.
  lua_getfield(state, -1, "gfind");
  const bool hasGfind = !lua_isnil(state, -1);
  lua_pop(state, 1);
  if (hasGfind) {
    lua_pushcclosure(state, &boundedGmatch, 0);
    lua_setfield(state, -2, "gfind");
  }
  lua_pop(state, 1);
}

}  // namespace tamblor::lua
